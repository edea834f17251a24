// The update check against a loopback manifest and package server, short of the hand-over (the
// real program's hand-over is in hand_over_test.cpp): the version comparison, the status file
// of each outcome, the refusals before anything is fetched and the download's checks.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater/updater.h"
#include "util/sha256.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;

TEST(UpdateVersions, ComparesNumberByNumberWithMissingAndOddPartsAsZero) {
  struct Case {
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.2", false},
      {"0.1.2.0", false},
      {"0.1.2-beta", false},
      {"0.1.1", false},
      {"0.1.2.", false},
      {"0.0.99", false},
      {"", false},
      {"0.1.2-1", true},
      {"0.1.10", true},
      {"V0.2.0", true},
      {"0.1.3", true},
      {" 0.1.3", true},
      {"0.1.2+1", true},
      {"1..2", true},
      {"0.1.18446744073709551615", true},
      {"0.1.18446744073709551616", false},  // overflows: 0
  };
  for (const auto& c : cases) EXPECT_EQ(updater::is_newer_version(c.offered, "0.1.2"), c.newer) << c.offered;
  EXPECT_EQ(updater::version_numbers("1..2"), (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(updater::version_numbers("0.1.2."), (std::vector<std::uint64_t>{0, 1, 2, 0}));
  EXPECT_EQ(updater::version_numbers("v1-2+x"), (std::vector<std::uint64_t>{0, 2, 0}));
}

TEST(UpdateVersions, OnlyAPlainNameNamesTheVersionFolder) {
  for (const char* good : {"0.2.0", "0.2.0-rc.1", "2026.12+build7", ".hidden0"})
    EXPECT_TRUE(updater::is_plain_folder_name(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"0.2.0/../../evil", "0.2.0/x", " 0.1.3", "0.1.3 ", "0.1.3\t", "..", ".",
                                "...", "0.2\\x", std::string("0.2\0x", 5), "", "C:0.2", "/0.2"})
    EXPECT_FALSE(updater::is_plain_folder_name(bad)) << bad;
}

TEST(UpdateAddresses, HttpsOrPlainHttpToALoopbackLiteral) {
  for (const char* ok : {"https://updates.example/native/latest.json", "HTTPS://updates.example/x",
                         "http://127.0.0.1:8080/x", "http://127.9.8.7/x", "http://[::1]:80/x"})
    EXPECT_TRUE(updater::check_update_address(ok, "the address")) << ok;
  for (const char* refused : {"http://updates.example/x", "http://localhost/x", "http://192.0.2.1/x",
                              "http://127.0.0.1.example/x", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    const auto r = updater::check_update_address(refused, "the address");
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().find("must use https"), std::string::npos) << r.error();
  }
}

class UpdateCheck : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_ / "data"; }
  fs::path status_file() const { return data() / "updates" / "native-update-status.json"; }
  fs::path version_dir(const std::string& v) const { return data() / "updates" / "native" / v; }

  // Serves the manifest with `native` as its member (or `text` as it is) and runs one check.
  nlohmann::json check_with(const nlohmann::json& native, unsigned status = 200) {
    return check_text(nlohmann::json{{"native", native}}.dump(), status);
  }
  nlohmann::json check_text(const std::string& text, unsigned status = 200) {
    server_.serve("/native/latest.json", text, {.status = status});
    return check(server_.url("/native/latest.json"));
  }
  nlohmann::json check(const std::string& manifest_url) {
    updater::UpdateCheck c;
    c.data_dir = data();
    c.manifest_url = manifest_url;
    c.resolve_overrides = {fmt::format("updates.example:{}:127.0.0.1", server_.port())};
    updater::run_update_check(c);
    status_text_ = test::read_text(status_file());
    return nlohmann::json::parse(status_text_);
  }
  // A newer version with a package of `body` at /pkg.zip.
  nlohmann::json offer(const std::string& body) {
    server_.serve("/pkg.zip", body);
    return {{"version", "0.2.0"},
            {"linuxZipUrl", server_.url("/pkg.zip")},
            {"sizeBytes", body.size()},
            {"sha256", util::sha256_hex(body)}};
  }
  void expect_error_status(const nlohmann::json& status, const std::string& error) {
    EXPECT_EQ(status["error"], error) << status_text_;
    EXPECT_EQ(status["latestVersion"], "");
    EXPECT_EQ(status["updateAvailable"], false);
    EXPECT_EQ(status["required"], false);
    EXPECT_EQ(status["notes"], "");
    EXPECT_TRUE(status["downloadedPath"].is_null());
    EXPECT_TRUE(status["applyScriptPath"].is_null());
    EXPECT_EQ(status["applyStarted"], false);
  }

  test::TempDir tmp_;
  test::FileServer server_;
  std::string status_text_;
};

TEST_F(UpdateCheck, UpToDateWritesTheStatusFileInItsFixedForm) {
  test::LogCapture logs;
  auto native = offer("package");
  native["version"] = "0.1.2-beta";
  native["notes"] = "Fixes";
  native["required"] = true;
  const auto status = check_with(native);
  EXPECT_EQ(logs.find("Ostrel Runtime is up to date (0.1.2)").size(), 1u);
  EXPECT_EQ(server_.hits("/pkg.zip"), 0);
  EXPECT_EQ(server_.last_user_agent(), "OstrelRuntime/0.1.2");

  const std::regex form(
      R"(\{
  "checkedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",
  "currentVersion": "0\.1\.2",
  "latestVersion": "0\.1\.2-beta",
  "updateAvailable": false,
  "required": true,
  "notes": "Fixes",
  "downloadedPath": null,
  "applyScriptPath": null,
  "applyStarted": false,
  "error": null
\})");
  EXPECT_TRUE(std::regex_match(status_text_, form)) << status_text_;
}

TEST_F(UpdateCheck, NewerWithoutAPackageAddressIsReportedAndNothingIsFetched) {
  for (const nlohmann::json& native :
       {nlohmann::json{{"version", "0.1.3"}}, nlohmann::json{{"version", "0.1.3"}, {"linuxZipUrl", "  \t"}},
        // The other platform's package is not ours.
        nlohmann::json{{"version", "0.1.3"}, {"windowsZipUrl", "https://x/y.zip"}}}) {
    test::LogCapture logs;
    const auto status = check_with(native);
    EXPECT_EQ(status["latestVersion"], "0.1.3") << native;
    EXPECT_EQ(status["updateAvailable"], true);
    EXPECT_EQ(status["applyStarted"], false);
    EXPECT_TRUE(status["error"].is_null());
    EXPECT_TRUE(status["downloadedPath"].is_null());
    EXPECT_EQ(
        logs.find("Ostrel Runtime update 0.1.3 is available, but no native download URL is published yet")
            .size(),
        1u);
    EXPECT_FALSE(fs::exists(version_dir("0.1.3")));
  }
}

TEST_F(UpdateCheck, ManifestsThatCannotBeUsedGiveTheErrorStatus) {
  struct Case {
    std::string text;
    unsigned status;
    std::string error_start;
  };
  const std::string valid = R"({"native": {"version": "0.2.0"}})";
  const Case cases[] = {
      {valid, 404, "HTTP status 404 Not Found for url ("},
      {valid, 503, "HTTP status 503 Service Unavailable for url ("},
      {R"({"other": 1})", 200, "native update manifest missing native.version"},
      {R"({"native": {"version": "   "}})", 200, "native update manifest missing native.version"},
      {R"({"native": {"version": "0.2.0", "version": "0.3.0"}})", 200, "duplicate field `version`"},
      {R"({"native": {"version": "0.2.0", "sizeBytes": "5"}})", 200,
       "invalid type: string \"5\", expected u64"},
      {R"({"native": {"version": "0.2.0", "required": null}})", 200,
       "invalid type: null, expected a boolean"},
      {"<html>", 200, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    const auto status = check_text(c.text, c.status);
    EXPECT_TRUE(status["error"].get<std::string>().starts_with(c.error_start)) << c.text << "\n"
                                                                               << status_text_;
    expect_error_status(status, status["error"]);
    EXPECT_EQ(logs.find("Native updater check failed: " + c.error_start, log::Level::Warn).size(), 1u)
        << c.text;
  }
}

TEST_F(UpdateCheck, RefusalsBeforeTheDownloadFetchNothingAndMakeNoFolder) {
  struct Case {
    const char* what;
    nlohmann::json change;
    std::string error;
  };
  const Case cases[] = {
      {"over the cap", {{"sizeBytes", 1073741825ull}}, "native update too large: 1073741825 bytes"},
      {"63-digit digest", {{"sha256", std::string(63, 'a')}}, "native update manifest missing sha256"},
      {"65-digit digest", {{"sha256", std::string(65, 'a')}}, "native update manifest missing sha256"},
      {"climbing version",
       {{"version", "0.2.0/../../evil"}},
       "native update version is not usable as a folder name"},
      {"nested version", {{"version", "0.2.0/x"}}, "native update version is not usable as a folder name"},
      {"blank-led version", {{"version", " 0.1.3"}}, "native update version is not usable as a folder name"},
  };
  for (const auto& c : cases) {
    auto native = offer("package bytes");
    native.update(c.change);
    expect_error_status(check_with(native), c.error);
    EXPECT_EQ(server_.hits("/pkg.zip"), 0) << c.what;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data() / "updates" / "native", ec) || fs::is_empty(data() / "updates" / "native"))
        << c.what;
    EXPECT_FALSE(fs::exists(tmp_ / "evil")) << c.what;
  }
}

TEST_F(UpdateCheck, PlainHttpToANamedHostIsRefusedBeforeConnecting) {
  // The name resolves to the fake (test resolve list), so a request that went out would be counted.
  const auto named = [&](const std::string& path) {
    return fmt::format("http://updates.example:{}{}", server_.port(), path);
  };
  server_.serve("/native/latest.json", R"({"native": {"version": "0.1.2"}})");
  const auto status = check(named("/native/latest.json"));
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("the update manifest address must use https"))
      << status_text_;
  EXPECT_EQ(server_.hits("/native/latest.json"), 0);

  auto native = offer("package");
  native["linuxZipUrl"] = named("/pkg.zip");
  EXPECT_TRUE(
      check_with(native)["error"].get<std::string>().starts_with("the update package address must use https"))
      << status_text_;
  EXPECT_EQ(server_.hits("/pkg.zip"), 0);

  // Each redirect hop is held to the same rule; one to a loopback literal is followed.
  server_.serve("/elsewhere.json", R"({"native": {"version": "0.1.1"}})");
  server_.redirect("/moved.json", named("/elsewhere.json"), 302);
  EXPECT_TRUE(check(server_.url("/moved.json"))["error"].get<std::string>().starts_with(
      "a redirect of the update manifest address must use https"))
      << status_text_;
  EXPECT_EQ(server_.hits("/elsewhere.json"), 0);
  server_.redirect("/moved-here.json", server_.url("/elsewhere.json"), 301);
  const auto followed = check(server_.url("/moved-here.json"));
  EXPECT_TRUE(followed["error"].is_null()) << status_text_;
  EXPECT_EQ(followed["latestVersion"], "0.1.1");
}

TEST_F(UpdateCheck, ADownloadThatFailsItsChecksKeepsOnlyThePartFile) {
  const std::string body = "the package's bytes";
  {
    auto native = offer(body + "!");
    native["sizeBytes"] = body.size();
    native["sha256"] = util::sha256_hex(body + "!");
    expect_error_status(check_with(native), fmt::format("native update size mismatch: got {}, expected {}",
                                                        body.size() + 1, body.size()));
    EXPECT_EQ(test::read_text(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip.part"), body + "!");
    EXPECT_FALSE(fs::exists(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip"));
  }
  {
    auto native = offer(body);
    native["sha256"] = util::sha256_hex("something else");
    expect_error_status(check_with(native), "native update sha256 mismatch");
    EXPECT_EQ(test::read_text(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip.part"), body);
    EXPECT_FALSE(fs::exists(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip"));
  }
  {
    // A verified package that is no ZIP archive fails at unpacking; the runtime runs on.
    test::LogCapture logs;
    const auto status = check_with(offer(body));
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("could not unpack")) << status_text_;
    EXPECT_TRUE(fs::exists(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip"));
    EXPECT_FALSE(fs::exists(version_dir("0.2.0") / "ostrel-runtime-linux-x86_64.zip.part"));
    EXPECT_TRUE(logs.find("Prepared native update apply script").empty());
  }
  // A package answered with an error status is an error, whatever its body.
  auto native = offer(body);
  server_.serve("/pkg.zip", body, {.status = 404});
  EXPECT_TRUE(
      check_with(native)["error"].get<std::string>().starts_with("HTTP status 404 Not Found for url ("))
      << status_text_;
}

}  // namespace
}  // namespace ostrel
