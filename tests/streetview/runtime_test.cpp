// The real program: the status push carries the full Street View record from start, no cache
// folder is made, and a Street View address that is no web address stops start-up.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "support/ws_support.h"

namespace ostrel::streetview {
namespace {

using namespace std::chrono_literals;

TEST(StreetViewRuntime, StatusPushCarriesTheWholeRecordAndNoCacheFolderIsMade) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "config.json",
                   R"({"rest_bind_address": "::1", "streetview_rpc_url": "http://imagery.invalid:9"})");
  test::RuntimeOptions options;
  options.env = {{"SDL_AUDIODRIVER", "dummy"}};
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();

  api::wstest::WsClient client(rt.port());
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  ASSERT_TRUE(client.send(R"({"cmd":"yaw","value":45})"));
  std::optional<nlohmann::json> push;
  for (int i = 0; i < 50 && !push; ++i) {
    auto text = client.read(30s);
    ASSERT_TRUE(text) << client.error().message() << "\n" << rt.console();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "state") push = std::move(j);
  }
  ASSERT_TRUE(push);
  const nlohmann::json& sv = (*push)["streetview"];
  ASSERT_TRUE(sv.is_object()) << push->dump();
  EXPECT_EQ(sv.size(), 12u);
  EXPECT_EQ(sv["active"], false);
  EXPECT_EQ(sv["cached_count"], 0);
  EXPECT_EQ(sv["loading"], false);
  EXPECT_EQ(sv["quality"], "dynamic");
  EXPECT_EQ(sv["links"], nlohmann::json::array());
  EXPECT_TRUE(sv["pano_id"].is_null());
  const nlohmann::json& trace = sv["nav_debug"];
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace.size(), 17u);
  EXPECT_EQ(trace["updated_at_ms"], 0);
  EXPECT_EQ(trace["outcome"], "");
  EXPECT_TRUE(trace["projected"].is_null());
  EXPECT_EQ(trace["center_heading"], 0.0);

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit(20s).has_value());
  EXPECT_TRUE(std::filesystem::exists(data / "logs"));
  EXPECT_FALSE(std::filesystem::exists(data / "streetview_cache"));
}

TEST(StreetViewRuntime, AStreetViewAddressThatIsNoWebAddressStopsStartUp) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "config.json",
                   R"({"rest_bind_address": "::1", "streetview_tile_url": "ftp://tiles"})");
  auto rt = test::RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  const auto code = rt.wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  const std::string out = rt.console() + rt.stdout_text();
  EXPECT_NE(out.find("Failed to build StreetView HTTP client"), std::string::npos) << out;
  EXPECT_NE(out.find("streetview_tile_url is not an http or https address: ftp://tiles"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace ostrel::streetview
