#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "main/settings.h"
#include "support/temp_dir.h"

namespace ostrel::runtime {
namespace {
namespace fs = std::filesystem;

struct Completed {
  config::Config config;
  bool written = false;
  nlohmann::json file;
};

Completed complete(const std::optional<std::string>& file_text,
                   std::optional<std::uint16_t> port = std::nullopt) {
  test::TempDir tmp;
  const fs::path file = tmp / "config.json";
  if (file_text) test::write_text(file, *file_text);
  auto parsed = config::parse_config(file);
  EXPECT_TRUE(parsed.has_value());
  Completed out;
  out.config = parsed->config;
  const std::string before = test::read_text(file);
  EXPECT_TRUE(
      complete_startup_settings(out.config, parsed->file_existed, parsed->has_api_key_member, file, port));
  const std::string after = test::read_text(file);
  out.written = after != before;
  if (!after.empty()) out.file = nlohmann::json::parse(after);
  return out;
}

const std::string kComplete =
    R"({"api_key": null, "remote_runtime_id": "anything", "remote_runtime_secret": "s",
        "setup_password_hash": "sha256:0000000000000000000000000000000000000000000000000000000000000000",
        "rest_bind_address": "0.0.0.0", "rest_port": 8080})";

TEST(SettingsCompletion, FreshInstallationGetsCredentials) {
  auto c = complete(std::nullopt);
  ASSERT_TRUE(c.written);
  const std::string key = c.file["api_key"];
  EXPECT_EQ(key.size(), 131u);
  EXPECT_EQ(key.rfind("zq_", 0), 0u);
  const std::string id = c.file["remote_runtime_id"];
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(id.rfind("ZQ-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 3), std::string::npos);
  const std::string secret = c.file["remote_runtime_secret"];
  EXPECT_EQ(secret.size(), 133u);
  EXPECT_EQ(secret.rfind("zqrt_", 0), 0u);
  EXPECT_EQ(c.file["setup_password_hash"], default_setup_password_hash());
  EXPECT_EQ(c.file["rest_bind_address"], "0.0.0.0");
  // Version-4 identifiers: the version digit of each 32-digit block.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(key[3 + 32 * i + 12], '4');
}

TEST(SettingsCompletion, ApiKeyCases) {
  struct Case {
    std::string api_key_json;
    bool expect_null;
    bool expect_written;
  } cases[] = {
      {"null", true, false},
      {"\"   \"", true, true},
      {"\"\\u00a0\\u3000\"", true, true},  // Unicode white space only
      {"\"zq_previous\"", false, true},
  };
  for (const auto& c : cases) {
    std::string text = kComplete;
    text.replace(text.find("null"), 4, c.api_key_json);
    auto r = complete(text);
    EXPECT_EQ(r.written, c.expect_written) << c.api_key_json;
    EXPECT_EQ(r.file["api_key"].is_null(), c.expect_null) << c.api_key_json;
    if (!c.expect_null) {
      EXPECT_NE(r.file["api_key"], "zq_previous");
    }
  }
  auto missing = complete(R"({"remote_runtime_id": "x"})");
  EXPECT_EQ(std::string(missing.file["api_key"]).size(), 131u);
  EXPECT_EQ(missing.file["remote_runtime_id"], "x");
}

TEST(SettingsCompletion, BindAddressAndPortOverride) {
  for (const char* addr : {"127.0.0.1", "localhost"}) {
    std::string text = kComplete;
    text.replace(text.find("\"0.0.0.0\""), 9, std::string("\"") + addr + "\"");
    EXPECT_EQ(complete(text).file["rest_bind_address"], "0.0.0.0") << addr;
  }
  std::string upper = kComplete;
  upper.replace(upper.find("\"0.0.0.0\""), 9, "\"LOCALHOST\"");
  EXPECT_FALSE(complete(upper).written);
  auto ported = complete(std::nullopt, 9000);
  EXPECT_EQ(ported.config.rest_port, 9000);
  EXPECT_EQ(ported.file["rest_port"], 8080);  // the file keeps its port until the next save
}

TEST(SettingsCompletion, DefaultHashFromTheEnvironment) {
  const std::string h = "sha256:" + std::string(64, 'a');
  setenv("OSTREL_DEFAULT_SETUP_PASSWORD_HASH", h.c_str(), 1);
  EXPECT_EQ(default_setup_password_hash(), h);
  setenv("OSTREL_DEFAULT_SETUP_PASSWORD_HASH", "sha256:ABC", 1);
  const std::string fallback = default_setup_password_hash();
  unsetenv("OSTREL_DEFAULT_SETUP_PASSWORD_HASH");
  EXPECT_EQ(fallback, default_setup_password_hash());
  EXPECT_EQ(fallback.size(), 71u);
}

TEST(SettingsCompletion, TokenWithNulIsNotExported) {
  config::Config c;
  c.sketchfab_api_token = std::string("ab\0c", 4);
  EXPECT_TRUE(export_sketchfab_token(c).has_value());
  c.sketchfab_api_token = "tok";
  EXPECT_FALSE(export_sketchfab_token(c).has_value());
  EXPECT_STREQ(getenv("SKETCHFAB_API_TOKEN"), "tok");
  unsetenv("SKETCHFAB_API_TOKEN");
}

}  // namespace
}  // namespace ostrel::runtime
