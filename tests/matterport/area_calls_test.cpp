// The matterport area called directly, without the routes: the Model API inspection against the
// TLS fake, the credential lookup's order, the catalog installer's refusal before any download
// and the catalog status, and the answer each error kind becomes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/matterport/matterport.h"
#include "fakes/file_server.h"
#include "matterport/catalog.h"
#include "matterport/credentials.h"
#include "matterport/network.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace ostrel::matterport {
namespace {

using nlohmann::json;
using Kind = MatterportError::Kind;

constexpr const char* kApiHost = "api.model.test";

class MatterportInspection : public ::testing::Test {
 protected:
  MatterportInspection() {
    util::HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.resolve_overrides = server.resolve_overrides();
    client = std::make_unique<util::HttpClient>(options);
  }
  expected<ModelInspection, MatterportError> inspect(const std::string& endpoint = "/api/models/graph") {
    return inspect_matterport_model(*client, server.url_at(kApiHost, endpoint), "id:secret", "SxQL3iGyoDo");
  }

  test::FileServer server{test::FileServerTls{{kApiHost}}};
  std::unique_ptr<util::HttpClient> client;
};

TEST_F(MatterportInspection, TheModelsIdAndNameWithTheAnswersErrors) {
  server.serve("/api/models/graph",
               json{{"data", {{"model", {{"id", "SxQL3iGyoDo"}, {"label", "Loft"}}}}},
                    {"errors", {{{"message", "partial"}}}}}
                   .dump(),
               {.status = 500});
  const auto seen = inspect();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(seen->model_id, "SxQL3iGyoDo");
  EXPECT_EQ(seen->model_name, "Loft");  // the label stands in for a missing name
  EXPECT_EQ(seen->api_errors, (std::vector<std::string>{"partial", "HTTP 500 Internal Server Error"}));
  const auto request = server.last_request("/api/models/graph");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_FALSE(request->authorization.empty());

  // A redirect is not followed, so the token goes nowhere else; the answer is then no JSON.
  server.redirect("/moved", server.url_at(kApiHost, "/api/models/graph"));
  const int before = server.hits("/api/models/graph");
  const auto moved = inspect("/moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Kind::Invalid);
  EXPECT_TRUE(moved.error().message.starts_with("Matterport API response was not JSON: "))
      << moved.error().message;
  EXPECT_EQ(server.hits("/api/models/graph"), before);

  const auto down = inspect_matterport_model(*client, "https://127.0.0.1:1/graph", "t", "SxQL3iGyoDo");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Matterport API request failed: ")) << down.error().message;
}

TEST(MatterportCredentialLookup, TheSettingThenTheFirstVariableThenTheSecond) {
  struct Case {
    const char* what;
    std::optional<std::string> stored, first, second;
    std::optional<std::string> text;
    CredentialSource source = CredentialSource::Stored;
  };
  const Case cases[] = {
      {"stored, trimmed", " key ", "env", std::nullopt, "key", CredentialSource::Stored},
      {"blank setting", "  ", "env-1", "env-2", "env-1", CredentialSource::Environment},
      {"second variable", std::nullopt, std::nullopt, " env-2 ", "env-2", CredentialSource::Environment},
      {"blank first hides the second", std::nullopt, "  ", "env-2", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::EnvOverride env;
    env.set(kMatterportApiToken.first_variable, c.first);
    env.set(kMatterportApiToken.second_variable, c.second);
    const auto found = find_matterport_credential(c.stored, kMatterportApiToken);
    EXPECT_EQ(found ? std::optional(found->text) : std::nullopt, c.text) << c.what;
    if (found) {
      EXPECT_EQ(found->source, c.source) << c.what;
    }
  }
}

TEST(MatterportSceneCatalog, APlainAddressIsRefusedBeforeAnyDownloadAndTheStatusSaysWhereTheCatalogIs) {
  test::TempDir tmp;
  test::EnvOverride env;
  for (const char* name : {"OSTREL_SCENE_CATALOG_MANIFEST_URL", "OSTREL_MATTERPORT_INDEX_MANIFEST_URL",
                           "OSTREL_MATTERPORT_INDEX"})
    env.set(name, std::nullopt);
  env.set("OSTREL_SCENE_CATALOG_PATH", (tmp.path() / "catalog.json").string());
  const util::HttpClient client(util::HttpClientOptions{});
  MatterportCatalogState state;
  EXPECT_EQ(install_scene_catalog(client, state, std::string("http://catalog.test/m.json")).error(),
            (MatterportError{Kind::Invalid, "Scene catalog manifest URL must use HTTPS"}));

  SceneCatalogStatus status = scene_catalog_status(state);
  EXPECT_EQ(status.manifest_url, kDefaultSceneCatalogManifestUrl);
  EXPECT_EQ(status.local_path, tmp.path() / "catalog.json");
  EXPECT_FALSE(status.local_exists);
  EXPECT_EQ(status.local_size, std::nullopt);
  EXPECT_FALSE(status.catalog_loaded);
  test::write_text(tmp.path() / "catalog.json", "12345");
  status = scene_catalog_status(state);
  EXPECT_TRUE(status.local_exists);
  EXPECT_EQ(status.local_size, 5u);
}

TEST(MatterportErrorAnswers, EachKindBecomesItsAnswer) {
  struct Case {
    Kind kind;
    api::ApiErrorCode code;
    unsigned status;
  };
  const Case cases[] = {
      {Kind::Invalid, api::ApiErrorCode::InvalidRequest, 400},
      {Kind::Unavailable, api::ApiErrorCode::VideoNotAvailable, 503},
  };
  for (const auto& c : cases) {
    const api::ApiError answer = api::matterport_api_error(MatterportError{c.kind, "why"});
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.message, "why");
  }
}

}  // namespace
}  // namespace ostrel::matterport
