// Model files whose JSON nests deeper than any document the program reads: each is refused
// through the entry point the import routes use, naming the file as the user gave it, before the
// loader (which recurses once per level) sees it; a document just under the limit still imports.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/nesting.h"
#include "model_asset/model_import.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel::model_asset {
namespace {

TEST(NestedModelJson, DeepDocumentsAreRefusedWithTheFileAndTheReason) {
  test::TempDir dir;
  for (const test::NestedModelCase& c : test::nested_model_cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    test::write_text(path, c.bytes);
    const auto r = import_model_file(path, "user-" + c.name);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    // The reason is the answer's own words; where the reader stopped is the cause, for the log.
    EXPECT_EQ(r.error().message, "the JSON of user-" + c.name + " nests 128 or more levels deep");
    EXPECT_TRUE(
        text.starts_with("the JSON of user-" + c.name +
                         " nests 128 or more levels deep: recursion limit exceeded at line 1 column "))
        << text;
  }
}

TEST(NestedModelJson, ADocumentJustUnderTheLimitImports) {
  test::TempDir dir;
  const auto with_extras = [&](int arrays) {
    test::GltfBuilder b;
    test::add_mesh(b, {test::box_part()});
    b.doc["scenes"] = nlohmann::json::array({{{"nodes", {b.node({{"mesh", 0}})}}}});
    b.finish();
    nlohmann::json nest = 1;
    for (int i = 0; i < arrays; ++i) nest = nlohmann::json::array({nest});
    b.doc["extras"] = nest;
    test::write_text(dir / "box.glb", test::glb_file(b.doc, b.bin));
    return import_model_file(dir / "box.glb", std::nullopt);
  };
  // The document's own object is the first level.
  EXPECT_TRUE(with_extras(json::kNestingLimit - 2));
  const auto refused = with_extras(json::kNestingLimit - 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("the JSON of box.glb nests 128"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace ostrel::model_asset
