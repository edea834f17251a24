// The real program on a private X server with the three-wall room: its data folder, its API key,
// its port and its projection window, started before each test and shut down through the API.
// Header-only: the program started is the one the test program was built with.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/private_display.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "wizard/wizard.h"

namespace ostrel::test {

class RoomProgramTest : public ::testing::Test {
 protected:
  // Skips the test without an X server; fails it when the program or its window does not come.
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
    write_text(data / "config.json", config.dump(2));
    ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                    .has_value());
    RuntimeOptions options;
    options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    rt.emplace(RuntimeProcess::start(data, options));
    port = rt->port();
    ASSERT_TRUE(rt->wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port), 60s))
        << rt->console();
    key = nlohmann::json::parse(read_text(data / "config.json"))["api_key"];
    auto found = find_projection_window(20s);
    ASSERT_TRUE(found) << rt->console();
    window = *found;
  }
  // POST /api/v1/shutdown, then the program's own shutdown line and a clean exit.
  void shut_down() {
    EXPECT_EQ(http_call(port, "POST", "/api/v1/shutdown", key).status, 202u);
    EXPECT_TRUE(rt->wait_for_log(msg("Shutting down..."), 20s)) << rt->console();
    EXPECT_EQ(rt->wait_exit(30s), 0) << rt->console();
  }

  PrivateDisplay display;
  // The settings file the program starts with; a test may add members before SetUp runs.
  nlohmann::json config = {{"rest_bind_address", "::1"}};
  TempDir tmp;
  const std::filesystem::path data = tmp.path() / "data";
  const profile::RoomProfile room = wizard::three_wall_room_profile();
  std::optional<RuntimeProcess> rt;
  std::uint16_t port = 0;
  std::string key;
  std::string window;  // the projection window's X id
};

}  // namespace ostrel::test
