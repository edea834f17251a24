// The local Player routes with a stub Player (a shell script that records its folder and
// arguments, then waits on a pipe) installed under a temporary ProgramFiles: launch, close and
// restart as the dashboard uses them, the search's depth and the setting that overrides it, and
// the loop's stop before content of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/intuiface/intuiface_player.h"
#include "app/loop_services.h"
#include "intuiface/intuiface_player.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "support/api_handler.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class IntuifacePlayerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkfifo((dir / "hold").c_str(), 0600);
    env.set("ProgramFiles", (dir / "pf").string());
    env.set("ProgramFiles(x86)", std::nullopt);
    env.set("LOCALAPPDATA", (dir / "local").string());
  }
  void TearDown() override {
    for (const auto& stub : stubs) (void)platform::end_processes_running(stub);
  }
  // A stub Player: its folder and arguments go to "<pid>.run" in the test folder.
  fs::path install(const fs::path& file) {
    fs::create_directories(file.parent_path());
    test::write_text(file, "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"" + (dir / "runs").string() +
                               "/$$.run\"\nread x < \"" + (dir / "hold").string() + "\"\n");
    fs::permissions(file, fs::perms::owner_all);
    fs::create_directories(dir / "runs");
    stubs.push_back(file);
    return file;
  }
  json call(test::AsyncHandler handler, const std::string& route, unsigned status = 200) {
    const auto r = f.call(handler, "POST", "/api/v1/intuiface/player/" + route, "", "");
    EXPECT_EQ(r.status, status) << r.body;
    return json::parse(r.body);
  }
  // What a stub run recorded, once it has (the stub is another program: its file is looked at
  // until it is there).
  std::vector<std::string> record_of(int pid) {
    const fs::path file = dir / "runs" / (std::to_string(pid) + ".run");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string text;
    while ((text = test::read_text(file)).empty() || text.back() != '\n') {
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
  bool yielded() {
    for (const auto& c : f.sent())
      if (std::holds_alternative<runtime::RuntimeCommand::YieldToIntuifacePlayer>(c.value)) return true;
    return false;
  }

  test::TempDir dir;
  test::EnvOverride env;
  test::ApiFixture f;
  std::vector<fs::path> stubs;
};

TEST_F(IntuifacePlayerRoutes, LaunchCloseAndRestartTheInstalledPlayer) {
  const fs::path player = install(dir / "pf" / "Intuiface" / "Player" / "intuiface-player");
  const fs::path copy = install(dir / "elsewhere" / "intuiface-player");
  auto other = platform::ChildProcess::spawn(copy.string(), {});
  ASSERT_TRUE(other);

  const auto launched =
      f.call(post_intuiface_player_launch, "POST", "/api/v1/intuiface/player/launch", "", "");
  EXPECT_EQ(launched.body, R"({"launched":true,"path":")" + player.string() +
                               R"(","message":"Intuiface Player launch requested"})");
  EXPECT_TRUE(yielded());
  const auto first = platform::processes_running(player);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  const fs::path cache = dir / "local" / "Ostrel" / "IntuifacePlayerCache";
  EXPECT_EQ(record_of(first->front()), (std::vector<std::string>{fs::canonical(player.parent_path()).string(),
                                                                 "--disable-gpu-shader-disk-cache",
                                                                 "--disk-cache-dir=" + cache.string()}));
  EXPECT_TRUE(fs::is_directory(cache));
  // The cache lies outside the data folder: owner-only, with the folders made for it.
  for (const fs::path& folder : {cache, cache.parent_path()})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  const json again = call(post_intuiface_player_launch, "launch");
  EXPECT_EQ(again, (json{{"launched", false},
                         {"path", player.string()},
                         {"message", "Intuiface Player is already running"}}));
  EXPECT_EQ(platform::processes_running(player)->size(), 1u);

  EXPECT_EQ(call(post_intuiface_player_close, "close")["message"], "Intuiface Player close requested");
  EXPECT_TRUE(platform::processes_running(player)->empty());
  EXPECT_TRUE(test::wait_until_ended(first->front(), 10s));
  EXPECT_FALSE(test::process_ended(other->pid()));  // the same program from another folder
  const json idle = call(post_intuiface_player_close, "close");
  EXPECT_EQ(
      idle,
      (json{{"launched", false}, {"path", player.string()}, {"message", "Intuiface Player is not running"}}));

  const json restarted = call(post_intuiface_player_restart, "restart");
  EXPECT_TRUE(restarted["launched"].get<bool>());
  const auto second = platform::processes_running(player);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_NE(second->front(), first->front());
  EXPECT_TRUE(yielded());

  // Restarting a running Player ends it first.
  EXPECT_TRUE(call(post_intuiface_player_restart, "restart")["launched"].get<bool>());
  const auto third = platform::processes_running(player);
  ASSERT_EQ(third->size(), 1u);
  EXPECT_NE(third->front(), second->front());
  EXPECT_FALSE(test::process_ended(other->pid()));
}

TEST_F(IntuifacePlayerRoutes, NoPlayerFoundIsRefusedAfterYielding) {
  fs::create_directories(dir / "pf");
  const std::pair<const char*, test::AsyncHandler> routes[] = {{"launch", post_intuiface_player_launch},
                                                               {"close", post_intuiface_player_close},
                                                               {"restart", post_intuiface_player_restart}};
  for (const auto& [route, handler] : routes) {
    EXPECT_EQ(
        call(handler, route, 400),
        json::parse(test::envelope("INVALID_REQUEST",
                                   "Intuiface Player executable was not found in common install locations")));
    EXPECT_TRUE(yielded()) << route;
  }
}

TEST_F(IntuifacePlayerRoutes, TheSearchLooksTwoFolderLevelsDeepAndTheSettingWins) {
  const fs::path pf = dir / "pf";
  struct Case {
    fs::path file;
    bool executable;
    bool found;
  };
  const Case cases[] = {
      {pf / "Intuiface" / "v1" / "bin" / "My Intuiface Player", true, true},  // two levels below
      {pf / "Intuiface" / "v1" / "bin" / "deep" / "intuiface-player-x", true, false},
      {pf / "Intuiface" / "Player" / "Player", false, false},  // not executable
      {pf / "Intuiface" / "notes" / "intuiface.txt", true, false},
      {pf / "Programs" / "intuiface-player" / "IntuifacePlayer", true, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(pf);
    fs::create_directories(c.file.parent_path());
    test::write_text(c.file, "#!/bin/sh\n");
    fs::permissions(c.file,
                    c.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    const auto found = intuiface::find_player_exe_under({pf});
    EXPECT_EQ(found.has_value(), c.found) << c.file;
    if (found && c.found) {
      EXPECT_EQ(*found, c.file);
    }
  }

  // Roots in order: ProgramFiles, ProgramFiles(x86), LOCALAPPDATA, then the fixed folders.
  env.set("ProgramFiles(x86)", (dir / "pf86").string());
  EXPECT_EQ(intuiface::player_search_roots(),
            (std::vector<fs::path>{pf, dir / "pf86", dir / "local", "/opt", "/usr/local"}));

  fs::remove_all(pf);
  const fs::path installed = install(pf / "Intuiface" / "Player" / "intuiface-player");
  const fs::path chosen = install(dir / "chosen" / "kiosk");
  EXPECT_EQ(intuiface::find_intuiface_player_exe(chosen.string()), chosen);
  EXPECT_EQ(intuiface::find_intuiface_player_exe((dir / "chosen" / "absent").string()), installed);
  f.state.with_write([&](runtime::SharedState& s) { s.config.intuiface_player_path = chosen.string(); });
  EXPECT_EQ(call(post_intuiface_player_close, "close")["path"], chosen.string());
}

TEST_F(IntuifacePlayerRoutes, TheLoopEndsThePlayerBeforeShowingItsOwnContent) {
  const fs::path player = install(dir / "pf" / "Intuiface" / "Intuiface Player" / "Intuiface Player");
  ASSERT_TRUE(intuiface::launch_intuiface_player(player));
  ASSERT_EQ(platform::processes_running(player)->size(), 1u);
  f.state.with_write([](runtime::SharedState& s) { s.projection_window_visible = false; });
  app::stop_intuiface_player(f.state);
  EXPECT_TRUE(platform::processes_running(player)->empty());
  EXPECT_TRUE(f.state.with_read([](const runtime::SharedState& s) { return s.projection_window_visible; }));
}

}  // namespace
}  // namespace ostrel::api
