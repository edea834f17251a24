#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/system/openapi.h"

namespace {
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
const std::string kSource = OSTREL_SOURCE_DIR;
}  // namespace

TEST(OpenApiDocument, EmbeddedBytesAreTheCommittedFileAndStable) {
  auto doc = ostrel::api::openapi_document();
  EXPECT_EQ(doc, read_file(kSource + "/web/openapi.json"));
  EXPECT_EQ(doc.data(), ostrel::api::openapi_document().data());
  EXPECT_TRUE(doc.ends_with("}\n"));
  for (unsigned char c : doc) ASSERT_LT(c, 0x80) << "the document is plain ASCII";
}

TEST(OpenApiDocument, ReserialisingGivesTheSameBytes) {
  auto parsed = nlohmann::ordered_json::parse(ostrel::api::openapi_document());
  // Two-space indentation with ", " / ": " separators is what the writer below produces too,
  // except that nlohmann writes "," at line ends exactly like the document does.
  EXPECT_EQ(parsed.dump(2) + "\n", std::string(ostrel::api::openapi_document()));
}

TEST(OpenApiDocument, ShapeAndCounts) {
  auto d = nlohmann::ordered_json::parse(ostrel::api::openapi_document());
  std::vector<std::string> top;
  for (auto& [k, v] : d.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"openapi", "info", "servers", "components", "security", "paths"}));
  EXPECT_EQ(d["openapi"], "3.0.0");
  EXPECT_EQ(d["info"]["title"], "Ostrel Vuriduzev Irezeza API");
  EXPECT_EQ(d["info"]["version"], "0.1.0");
  EXPECT_EQ(d["servers"][0]["url"], "/api/v1");
  EXPECT_EQ(d["components"]["securitySchemes"].size(), 3u);
  EXPECT_EQ(d["components"]["schemas"].size(), 14u);
  EXPECT_EQ(d["paths"].size(), 89u);
  std::map<std::string, int> methods;
  std::set<std::string> ids;
  for (auto& [path, item] : d["paths"].items()) {
    for (auto& [method, op] : item.items()) {
      ++methods[method];
      EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second) << path;
      std::vector<std::string> keys;
      for (auto& [k, v] : op.items()) keys.push_back(k);
      EXPECT_EQ(keys.front(), "summary") << path;
      EXPECT_EQ(keys[1], "operationId") << path;
      EXPECT_EQ(keys.back(), "responses") << path;
    }
  }
  EXPECT_EQ(methods, (std::map<std::string, int>{{"get", 31}, {"post", 58}, {"put", 4}, {"delete", 6}}));
  // No text cites a document section.
  std::string text(ostrel::api::openapi_document());
  EXPECT_EQ(text.find("(A."), std::string::npos);
  EXPECT_EQ(text.find("Appendix"), std::string::npos);
}

TEST(OpenApiDocument, MatchesItsGenerator) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(std::system(("python3 " + kSource + "/tools/gen_openapi.py --check").c_str()), 0)
      << "web/openapi.json is out of date: run python3 tools/gen_openapi.py";
}

TEST(OpenApiDocument, IsValidOpenApi3) {
  const std::string tools = kSource + "/tests/node";
  if (std::system(("test -d " + tools + "/node_modules/@apidevtools/swagger-parser").c_str()) != 0)
    GTEST_SKIP() << "the Node.js validator is not installed (scripts/install-deps.sh installs it)";
  EXPECT_EQ(std::system(("node " + tools + "/validate_openapi.mjs " + kSource + "/web/openapi.json").c_str()),
            0);
}
