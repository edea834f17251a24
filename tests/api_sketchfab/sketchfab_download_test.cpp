// The Sketchfab model checks and the archive download against the loopback fake: the UID and
// token checks, the policy in its order, the licence classes, the size cap before and while the
// archive streams, the file's name and that no file outlives a failure or the download route.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_sketchfab/sketchfab_fixture.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using test::envelope;

constexpr std::uint64_t kCap = 67'108'864;

class SketchfabDownloads : public test::SketchfabRoutes {
 protected:
  void SetUp() override {
    SketchfabRoutes::SetUp();
    env.set("SKETCHFAB_API_TOKEN", "user-token");
  }
  Response download(const std::string& uid) { return uid_route(download_sketchfab, uid); }
  expected<SketchfabDownload, sketchfab::SketchfabError> run(const std::string& uid) {
    const auto hosts =
        f.state.with_read([](const runtime::SharedState& s) { return sketchfab::sketchfab_hosts(s.config); });
    return sketchfab::download_sketchfab_model(*f.context.http, hosts, sign_in(), downloads(), uid);
  }
  // The refusal's envelope for the model with these detail members over the fake's defaults.
  std::string refusal_for(const json& extra) {
    fake.add_model("m1", extra, "glb-bytes");
    return download("m1").body;
  }
};

TEST_F(SketchfabDownloads, TheUidIsTrimmedAndChecked) {
  fake.add_model("abc_DEF-123", json::object(), "glb-bytes");
  const Response ok = download("  abc_DEF-123 \t");
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_TRUE(fake.last_api_request("/v3/models/abc_DEF-123").has_value());
  for (const char* uid : {"", "   ", "a.b", "a/b", "a%20b", "caf\xc3\xa9"}) {
    const Response r = download(uid);
    EXPECT_EQ(r.status, 400u) << uid;
    EXPECT_EQ(r.body, envelope("INVALID_REQUEST", "invalid Sketchfab UID")) << uid;
  }
  // The body forms the record reader takes and refuses.
  EXPECT_EQ(call(download_sketchfab, "POST", "/", R"(["abc_DEF-123"])").status, 200u);
  EXPECT_EQ(call(download_sketchfab, "POST", "/", R"({"uid":"a","uid":"b"})").status, 422u);
  EXPECT_EQ(call(download_sketchfab, "POST", "/", R"({"uid":5})").status, 422u);
  EXPECT_EQ(call(download_sketchfab, "POST", "/", R"({})").status, 422u);
}

TEST_F(SketchfabDownloads, TokensAndTheirHeaders) {
  fake.add_model("m1", json::object(), "glb-bytes");
  env.set("SKETCHFAB_API_TOKEN", std::nullopt);
  const Response none = download("m1");
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.body, envelope("UNAUTHORIZED", "Sketchfab authorization required"));
  EXPECT_TRUE(fake.files().requests().empty());

  env.set("SKETCHFAB_PUBLIC_API_TOKEN", "pub");
  ASSERT_EQ(download("m1").status, 200u);
  EXPECT_EQ(fake.last_api_request("/v3/models/m1")->authorization, "Token pub");
  EXPECT_EQ(fake.last_api_request("/v3/models/m1/download")->authorization, "Token pub");
  // The archive's host never receives the token.
  EXPECT_EQ(fake.files().last_request("/archives/m1.glb")->authorization, "");
  sign_in().with_write([](SketchfabAuthState& s) {
    s.token = SketchfabToken{"oauth", std::nullopt, SketchfabTokenKind::OAuth};
  });
  ASSERT_EQ(download("m1").status, 200u);
  EXPECT_EQ(fake.last_api_request("/v3/models/m1")->authorization, "Bearer oauth");
}

TEST_F(SketchfabDownloads, StatusesOfTheThreeRequests) {
  fake.add_model("m1", json::object(), "glb-bytes");
  fake.set_model_text("m1", "{}", 404);
  EXPECT_EQ(download("m1").body,
            envelope("INVALID_REQUEST", "Sketchfab model detail failed with HTTP 404 Not Found"));
  fake.set_model_text("m1", "{}", 401);
  const Response unauthorized = download("m1");
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.body,
            envelope("UNAUTHORIZED", "Sketchfab model detail failed with HTTP 401 Unauthorized"));
  fake.set_model_text("m1", "not json");
  EXPECT_NE(download("m1").body.find("Sketchfab detail response invalid: "), std::string::npos);

  fake.add_model("m1", json::object(), "glb-bytes");
  fake.set_download("m1", json::object(), 500);
  EXPECT_EQ(download("m1").body,
            envelope("INVALID_REQUEST", "Sketchfab download failed with HTTP 500 Internal Server Error"));
  fake.set_archive("m1.glb", "gone", {.status = 403});
  fake.set_download("m1", {{"glb", {{"url", fake.archive_url("m1.glb")}}}});
  EXPECT_EQ(download("m1").body,
            envelope("INVALID_REQUEST", "Sketchfab GLB archive failed with HTTP 403 Forbidden"));
  fake.set_archive("m1.glb", "gone", {.status = 401});
  EXPECT_EQ(download("m1").status, 401u);
  EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(SketchfabDownloads, ThePolicyInItsOrder) {
  const std::string not_downloadable = envelope("INVALID_REQUEST", "Sketchfab model is not downloadable");
  const std::string paid = envelope("INVALID_REQUEST", "Paid Sketchfab models are out of scope");
  const std::string age = envelope("INVALID_REQUEST", "Age-restricted Sketchfab models are out of scope");
  const std::string missing = envelope("INVALID_REQUEST", "Sketchfab model license is missing");
  const std::string not_allowed = envelope("INVALID_REQUEST", "Sketchfab license is not allowed for V1");
  const std::pair<json, std::string> cases[] = {
      {{{"isDownloadable", false}}, not_downloadable},
      {{{"isDownloadable", nullptr}}, not_downloadable},
      {{{"price", "0.00"}}, paid},
      {{{"price", "free"}}, paid},
      {{{"price", 0.0}}, paid},
      {{{"price", -1}}, paid},
      {{{"price", false}}, paid},
      {{{"price", 2}, {"isAgeRestricted", true}, {"license", nullptr}}, paid},
      {{{"isAgeRestricted", true}, {"license", nullptr}}, age},
      {{{"license", {{"label", "Standard"}, {"url", nullptr}}}}, missing},
      {{{"license", {{"slug", "st"}}}}, not_allowed},
      {{{"license", "st"}}, not_allowed},
  };
  for (const auto& [extra, expected] : cases) EXPECT_EQ(refusal_for(extra), expected) << extra.dump();
  for (const json& price : {json(nullptr), json(""), json(" 0 "), json(0)}) {
    fake.add_model("m1", {{"price", price}}, "glb-bytes");
    EXPECT_EQ(download("m1").status, 200u) << price.dump();
  }
}

TEST_F(SketchfabDownloads, ANonPublicModelUnderAnyLicencePassesOnlyWithAUserToken) {
  const json unlisted = {{"license", {{"label", "Standard"}}}, {"visibility", "Unlisted"}};
  fake.add_model("m1", unlisted, "glb-bytes");
  EXPECT_EQ(download("m1").status, 200u);
  sign_in().with_write([](SketchfabAuthState& s) {
    s.token = SketchfabToken{"oauth", std::nullopt, SketchfabTokenKind::OAuth};
  });
  EXPECT_EQ(download("m1").status, 200u);
  sign_in().with_write([](SketchfabAuthState& s) { s.token.reset(); });
  env.set("SKETCHFAB_API_TOKEN", std::nullopt);
  env.set("SKETCHFAB_PUBLIC_API_TOKEN", "pub");
  EXPECT_EQ(download("m1").body, envelope("INVALID_REQUEST", "Sketchfab model license is missing"));
}

TEST_F(SketchfabDownloads, TheSizeCapBeforeAndWhileTheArchiveStreams) {
  const std::string too_large = envelope("INVALID_REQUEST", "Sketchfab GLB archive exceeds V1 size limit");
  fake.add_model("m1", json::object(), "glb-bytes");
  const auto links = [&](const json& size) {
    fake.set_download("m1", {{"glb", {{"url", fake.archive_url("m1.glb")}, {"size", size}}}});
  };
  links(kCap);
  EXPECT_EQ(download("m1").status, 200u);
  for (const json& untested : {json("99999999999"), json(1e12), json(-5)}) {
    links(untested);
    EXPECT_EQ(download("m1").status, 200u) << untested.dump();
  }
  links(kCap + 1);
  EXPECT_EQ(download("m1").body, too_large);
  EXPECT_EQ(fake.files().hits("/archives/m1.glb"), 4);  // the refused one was never fetched

  // A Content-Length over the cap is refused before a file exists.
  links(nullptr);
  fake.set_archive("m1.glb", "x", {.announced_length = kCap + 1});
  EXPECT_EQ(download("m1").body, too_large);
  EXPECT_TRUE(downloaded_files().empty());

  // Without a length, the running total refuses the byte past the cap and the partial file goes.
  fake.set_archive("m1.glb", std::string(1 << 20, 'g'), {.content_length = false, .repeat = 64});
  auto exactly = run("m1");
  ASSERT_TRUE(exactly) << exactly.error().message;
  EXPECT_EQ(std::filesystem::file_size(exactly->file), kCap);
  std::filesystem::remove(exactly->file);
  fake.set_archive("m1.glb", std::string(1 << 20, 'g') + "!", {.content_length = false, .repeat = 64});
  EXPECT_EQ(download("m1").body, too_large);
  EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(SketchfabDownloads, GlbEntryChecksAndOnlyWebAddressesAreFetched) {
  fake.add_model("m1", json::object(), "glb-bytes");
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Sketchfab model has no GLB archive for V1 import"},
      {{{"glb", json::object()}}, "Sketchfab model has no GLB archive for V1 import"},
      {{{"gltf", {{"url", "x"}}}}, "Sketchfab model has no GLB archive for V1 import"},
      {json::array(), "Sketchfab model has no GLB archive for V1 import"},
      {{{"glb", {{"size", 5}}}}, "Sketchfab GLB download URL missing"},
      {{{"glb", {{"url", 5}}}}, "Sketchfab GLB download URL missing"},
      {{{"glb", {{"url", "file:///etc/passwd"}}}},
       "Sketchfab request failed: the GLB download URL is not an http or https address"},
  };
  for (const auto& [links, message] : cases) {
    fake.set_download("m1", links);
    EXPECT_EQ(download("m1").body, envelope("INVALID_REQUEST", message)) << links.dump();
  }
  // A redirect is checked again: one that leaves the web is not followed.
  fake.files().redirect("/archives/moved.glb", "file:///etc/passwd");
  fake.set_download("m1", {{"glb", {{"url", fake.archive_url("moved.glb")}}}});
  const Response redirected = download("m1");
  EXPECT_EQ(redirected.status, 400u);
  EXPECT_NE(redirected.body.find("Sketchfab request failed: "), std::string::npos) << redirected.body;
  EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(SketchfabDownloads, TheFileItsNameAndTheAttribution) {
  fake.add_model("m1", json::object(), "glb-bytes");
  auto first = run("m1");
  auto second = run("m1");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->file, second->file);
  const std::string name = first->file.filename().string();
  EXPECT_EQ(first->file.parent_path(), downloads());
  EXPECT_TRUE(name.starts_with("sketchfab-m1-") && name.ends_with(".glb") && name.size() == 13 + 36 + 4)
      << name;
  EXPECT_EQ(test::read_text(first->file), "glb-bytes");
  EXPECT_EQ(std::filesystem::status(first->file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(first->detail["uid"], "m1");
  EXPECT_EQ(
      sketchfab::serialize_sketchfab_attribution(first->attribution).dump(),
      R"({"uid":"m1","name":"Sketchfab test model","viewer_url":"https://sketchfab.com/3d-models/m1",)"
      R"("creator":"Test Creator","creator_url":"https://sketchfab.com/test","license":"CC Attribution",)"
      R"("license_url":"https://creativecommons.org/licenses/by/4.0/","provider":"Sketchfab"})");
  std::filesystem::remove(first->file);
  std::filesystem::remove(second->file);

  // The route answers the attribution, nulls for what the document lacks, and keeps no file.
  fake.set_model("bare", {{"isDownloadable", true}, {"license", "cc0"}});
  fake.set_archive("bare.glb", "");
  fake.set_download("bare", {{"glb", {{"url", fake.archive_url("bare.glb")}}}});
  const Response r = download("bare");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"uid":"","name":"Sketchfab model","viewer_url":null,"creator":null,"creator_url":null,)"
            R"("license":"cc0","license_url":null,"provider":"Sketchfab"})");
  EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(SketchfabDownloads, AFolderThatCannotBeMadeIsADiskFailure) {
  fake.add_model("m1", json::object(), "glb-bytes");
  std::filesystem::create_directories(tmp.path() / "data" / "temp");
  test::write_text(downloads(), "a file where the folder belongs");
  const Response r = download("m1");
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("Could not create Sketchfab temp dir: "), std::string::npos) << r.body;
}

}  // namespace
}  // namespace ostrel::api
