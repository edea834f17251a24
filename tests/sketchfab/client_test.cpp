// The calls to Sketchfab made directly against the loopback fake of the service, without the
// routes: the sign-in's state and code exchange, the search, the checked download and the import
// of a downloaded archive, each with the kind of its failures; and the answer each kind becomes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sketchfab/sketchfab.h"
#include "fakes/sketchfab_server.h"
#include "sketchfab/client.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace ostrel::sketchfab {
namespace {

using nlohmann::json;
using Kind = SketchfabError::Kind;

class SketchfabClient : public ::testing::Test {
 protected:
  SketchfabClient() {
    for (const char* name :
         {"SKETCHFAB_API_TOKEN", "OSTREL_SKETCHFAB_PUBLIC_API_TOKEN", "SKETCHFAB_PUBLIC_API_TOKEN",
          "SKETCHFAB_CLIENT_ID", "SKETCHFAB_CLIENT_SECRET", "SKETCHFAB_REDIRECT_URI"})
      env.set(name, std::nullopt);
    util::HttpClientOptions options;
    options.resolve_overrides = fake.resolve_overrides();
    client = std::make_unique<util::HttpClient>(options);
    hosts = SketchfabHosts{fake.api_base(), fake.site()};
  }
  std::filesystem::path downloads() const { return tmp.path() / "downloads"; }
  bool downloads_empty() const {
    std::error_code ec;
    return std::filesystem::is_empty(downloads(), ec) || ec;
  }

  test::EnvOverride env;
  test::TempDir tmp;
  test::SketchfabServer fake;
  std::unique_ptr<util::HttpClient> client;
  SketchfabHosts hosts;
  SketchfabAuth auth = SketchfabAuth::make();
};

TEST_F(SketchfabClient, TheSignInTakesOneCodeForTheStateItStartedWith) {
  EXPECT_EQ(start_sketchfab_sign_in(auth, hosts).error(),
            (SketchfabError{Kind::Invalid, "SKETCHFAB_CLIENT_ID is not configured"}));
  env.set("SKETCHFAB_CLIENT_ID", "client-1");
  env.set("SKETCHFAB_CLIENT_SECRET", "very-secret");
  env.set("SKETCHFAB_REDIRECT_URI", "http://localhost/cb");
  const auto url = start_sketchfab_sign_in(auth, hosts);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_TRUE(url->starts_with(fake.site() + "/oauth2/authorize/?response_type=code&client_id=client-1&"));
  const std::string state = url->substr(url->find("&state=") + 7);

  EXPECT_EQ(complete_sketchfab_sign_in(*client, hosts, auth, "code-1", "other").error(),
            (SketchfabError{Kind::Invalid, "invalid OAuth state"}));
  EXPECT_TRUE(fake.token_requests().empty());
  // The wrong state cleared nothing: the started one still completes, once.
  fake.set_token({{"access_token", "oauth-1"}, {"refresh_token", "refresh-1"}});
  ASSERT_TRUE(complete_sketchfab_sign_in(*client, hosts, auth, "code-1", state));
  EXPECT_EQ(sketchfab_user_token(auth), (SketchfabToken{"oauth-1", "refresh-1", SketchfabTokenKind::OAuth}));
  ASSERT_EQ(fake.token_requests().size(), 1u);
  EXPECT_NE(fake.token_requests()[0].body.find("code=code-1"), std::string::npos);
  EXPECT_EQ(complete_sketchfab_sign_in(*client, hosts, auth, "code-1", state).error().kind, Kind::Invalid);

  // A refused exchange is an authorization failure and leaves the earlier token.
  const auto again = start_sketchfab_sign_in(auth, hosts);
  ASSERT_TRUE(again);
  fake.set_token({{"error", "invalid_grant"}}, 401);
  EXPECT_EQ(
      complete_sketchfab_sign_in(*client, hosts, auth, "code-2", again->substr(again->find("&state=") + 7))
          .error(),
      (SketchfabError{Kind::Unauthorized, "Sketchfab OAuth failed with HTTP 401 Unauthorized"}));
  EXPECT_EQ(sketchfab_user_token(auth)->access_token, "oauth-1");
}

TEST_F(SketchfabClient, TheSearchListsWithTheUsersTokenAndNamesItsFailures) {
  env.set("SKETCHFAB_API_TOKEN", "user-token");
  const json listed = {{"uid", "m1"},
                       {"name", "Chair"},
                       {"isDownloadable", true},
                       {"license", "cc0"},
                       {"archives", {{"glb", {{"size", 10}, {"vertexCount", 10}, {"faceCount", 10}}}}}};
  fake.set_search({{"results", {listed, {{"uid", "m2"}, {"isDownloadable", false}}}}});
  const auto found = search_sketchfab_models(*client, hosts, auth, "chair", 99);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->results.size(), 1u);  // the one that is not downloadable is not listed
  EXPECT_EQ(found->results[0]["uid"], "m1");
  EXPECT_TRUE(found->user_authenticated && found->authenticated && !found->public_access);
  ASSERT_EQ(fake.searches().size(), 1u);
  EXPECT_EQ(fake.searches()[0].authorization, "Token user-token");
  EXPECT_NE(fake.searches()[0].target.find("q=chair&"), std::string::npos);
  EXPECT_NE(fake.searches()[0].target.find("&count=24"), std::string::npos);  // the limit clamped

  struct Case {
    unsigned status;
    SketchfabError error;
  };
  const Case cases[] = {
      {401, {Kind::Unauthorized, "Sketchfab search failed with HTTP 401 Unauthorized"}},
      {503, {Kind::Invalid, "Sketchfab search failed with HTTP 503 Service Unavailable"}},
  };
  for (const auto& c : cases) {
    fake.set_search_text("{}", c.status);
    EXPECT_EQ(search_sketchfab_models(*client, hosts, auth, "chair", std::nullopt).error(), c.error)
        << c.status;
  }
}

TEST_F(SketchfabClient, TheDownloadChecksThenStoresTheArchiveAndLeavesNoFileOfAFailure) {
  fake.add_model("m1", json::object(), "glb-bytes");
  EXPECT_EQ(download_sketchfab_model(*client, hosts, auth, downloads(), "m1").error(),
            (SketchfabError{Kind::Unauthorized, "Sketchfab authorization required"}));
  env.set("SKETCHFAB_API_TOKEN", "user-token");

  const auto downloaded = download_sketchfab_model(*client, hosts, auth, downloads(), " m1 ");
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ(downloaded->file.parent_path(), downloads());
  EXPECT_EQ(test::read_text(downloaded->file), "glb-bytes");
  EXPECT_EQ(downloaded->attribution.uid, "m1");
  EXPECT_EQ(downloaded->detail["uid"], "m1");
  remove_sketchfab_file(downloaded->file);
  EXPECT_TRUE(downloads_empty());

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string uid;
    SketchfabError error;  // the message's start
  };
  const Case cases[] = {
      {"bad uid", [] {}, "m/1", {Kind::Invalid, "invalid Sketchfab UID"}},
      {"not downloadable",
       [&] {
         fake.add_model("m2", {{"isDownloadable", false}}, "x");
       },
       "m2",
       {Kind::Invalid, "Sketchfab model is not downloadable"}},
      {"archive refused",
       [&] { fake.set_archive("m3.glb", "", {.status = 401}); },
       "m3",
       {Kind::Unauthorized, "Sketchfab GLB archive failed with HTTP 401 Unauthorized"}},
      {"folder blocked",
       [&] { test::write_text(tmp.path() / "blocked", "a file"); },
       "m1",
       {Kind::DiskFull, "Could not create Sketchfab temp dir: "}},
  };
  fake.add_model("m3", json::object(), "x");
  for (const auto& c : cases) {
    c.arrange();
    const auto folder = std::string(c.what) == "folder blocked" ? tmp.path() / "blocked" / "d" : downloads();
    const auto failed = download_sketchfab_model(*client, hosts, auth, folder, c.uid);
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().kind, c.error.kind) << c.what;
    EXPECT_TRUE(failed.error().message.starts_with(c.error.message))
        << c.what << ": " << failed.error().message;
    EXPECT_TRUE(downloads_empty()) << c.what;
  }
}

TEST_F(SketchfabClient, AnArchiveThatIsNoModelFailsTheImportByItsKindAndIsRemoved) {
  struct Case {
    SketchfabImportKind kind;
    std::string prefix;
  };
  for (const Case& c : {Case{SketchfabImportKind::Object, "Sketchfab import failed: "},
                        Case{SketchfabImportKind::Environment, "Sketchfab environment import failed: "}}) {
    SketchfabDownload download{{}, tmp.path() / "broken.glb", json::object()};
    download.attribution.name = "Broken";
    test::write_text(download.file, "not a glb");
    const auto imported = import_sketchfab_download(download, c.kind);
    ASSERT_FALSE(imported) << c.prefix;
    EXPECT_EQ(imported.error().kind, Kind::Invalid);
    EXPECT_TRUE(imported.error().message.starts_with(c.prefix)) << imported.error().message;
    EXPECT_FALSE(std::filesystem::exists(download.file)) << c.prefix;
  }
}

TEST(SketchfabErrorAnswers, EachKindBecomesItsAnswer) {
  struct Case {
    Kind kind;
    api::ApiErrorCode code;
    unsigned status;
  };
  const Case cases[] = {
      {Kind::Invalid, api::ApiErrorCode::InvalidRequest, 400},
      {Kind::Unauthorized, api::ApiErrorCode::Unauthorized, 401},
      {Kind::DiskFull, api::ApiErrorCode::DiskFull, 500},
  };
  for (const auto& c : cases) {
    const api::ApiError answer = api::sketchfab_api_error(SketchfabError{c.kind, "why"});
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.message, "why");
  }
}

}  // namespace
}  // namespace ostrel::sketchfab
