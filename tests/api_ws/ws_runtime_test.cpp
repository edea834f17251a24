// The real program under a private X server: /ws upgrades, and a yaw command sent over it
// shows up in a later status push from the projection window's loop.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "support/ws_support.h"

namespace ostrel::api {
namespace {

using namespace wstest;

TEST(WsRuntime, RealProgramUpgradesAndPushesTheNewYaw) {
  ostrel::test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  ostrel::test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  ostrel::test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  ostrel::test::RuntimeOptions options;
  options.env = {{"SDL_AUDIODRIVER", "dummy"}};
  auto rt = ostrel::test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();

  WsClient client(rt.port());
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  ASSERT_TRUE(client.send(R"({"cmd":"yaw","value":90})"));
  // Pushes from start-up may come first; the one after the command carries the new yaw.
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    auto text = client.read(30s);
    ASSERT_TRUE(text) << client.error().message() << "\n" << rt.console();
    seen = text->find("\"yaw\":90.0") != std::string::npos &&
           text->find("\"type\":\"state\"") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace ostrel::api
