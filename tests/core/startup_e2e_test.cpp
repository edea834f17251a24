// The real binary with --data-dir in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "profile/profile.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using test::RuntimeOptions;
using test::RuntimeProcess;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string msg_of(const std::string& line) { return nlohmann::json::parse(line)["msg"]; }

TEST(StartupE2E, EmptyDataFolderThenOrderlyShutdown) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  auto rt = RuntimeProcess::start(data);
  ASSERT_TRUE(rt.wait_until_serving()) << rt.console();
  for (const char* sub : {"profiles", "media/thumbnails", "schedules", "logs", "temp/downloads",
                          "temp/transcode", "splats/cache", "tools", "cache/search"})
    EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
  auto cfg = nlohmann::json::parse(test::read_text(data / "config.json"));
  EXPECT_EQ(std::string(cfg["api_key"]).size(), 131u);
  EXPECT_EQ(std::string(cfg["remote_runtime_id"]).size(), 11u);
  EXPECT_EQ(std::string(cfg["remote_runtime_secret"]).size(), 133u);
  EXPECT_EQ(std::string(cfg["setup_password_hash"]).rfind("sha256:", 0), 0u);
  EXPECT_EQ(cfg["rest_bind_address"], "0.0.0.0");
  EXPECT_EQ(cfg["rest_port"], 8080);  // --port is not saved at start-up
  EXPECT_EQ(fs::status(data / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto log = rt.log_file();
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(fs::exists(data / "logs" / "runtime-heartbeat.json"));
  // Only the owner may look into the data folder and its working folder, or read what is saved.
  for (const fs::path& dir : {data, data / "temp"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  for (const fs::path& file : {*log, data / "logs" / "runtime-heartbeat.json"})
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  EXPECT_LE(fs::last_write_time(data / "config.json"), fs::last_write_time(*log));

  // The heartbeat "process" advances about once a second.
  auto process_beat = [&]() -> std::uint64_t {
    auto text = test::read_text(data / "logs" / "runtime-heartbeat.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j["heartbeats"].contains("process")) return 0;
    return j["heartbeats"]["process"];
  };
  ASSERT_TRUE(test::wait_until([&] { return process_beat() != 0; }));
  const auto first = process_beat();
  ASSERT_TRUE(test::wait_until([&] { return process_beat() > first; }, std::chrono::seconds(3)));
  EXPECT_NEAR(static_cast<double>(process_beat() - first), 1000.0, 300.0);

  rt.interrupt();  // Ctrl+C
  EXPECT_EQ(rt.wait_exit(), 0);
  const auto lines = lines_of(test::read_text(*log));
  ASSERT_GE(lines.size(), 4u);
  const std::regex line_re(
      R"re(\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00","level":"(error|warn|info|debug|trace)","module":"[^"]+","msg":".*"\})re");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_re)) << l;
  EXPECT_EQ(msg_of(lines[0]), "Runtime log file: " + log->string());
  EXPECT_EQ(msg_of(lines[1]), "Ostrel Vuriduzev Irezeza v0.1.2");
  std::vector<std::string> msgs;
  for (const auto& l : lines) msgs.push_back(msg_of(l));
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("Mode: Standalone"));
  EXPECT_TRUE(has("First launch — opening setup wizard"));
  EXPECT_TRUE(has("REST API on 0.0.0.0:" + std::to_string(rt.port())));
  EXPECT_TRUE(has("Shutting down..."));
  // The shutdown save writes the running port, but not the id of the first-launch room: it has
  // no file, and the next start would only fail to load it.
  const auto saved = nlohmann::json::parse(test::read_text(data / "config.json"));
  EXPECT_EQ(saved["rest_port"], rt.port());
  EXPECT_TRUE(saved["last_profile_id"].is_null()) << saved["last_profile_id"];
}

// The libraries that only some paths need are opened when one of them is first taken, never
// bound at start-up: the system loader's list for the program holds none of them.
TEST(StartupE2E, StartsWithoutTheLibrariesOpenedOnFirstUse) {
  platform::ProcessOptions options;
  options.extra_env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  options.timeout = std::chrono::seconds(30);
  auto traced = platform::run_process(OSTREL_RUNTIME_EXE, {}, options);
  ASSERT_TRUE(traced.has_value()) << traced.error();
  ASSERT_TRUE(traced->success()) << traced->stderr_text;
  ASSERT_NE(traced->stdout_text.find("libc.so.6"), std::string::npos) << traced->stdout_text;
  for (const char* library : {"libSDL2-2.0.so", "libepoxy.so", "libcrypto.so", "libicuuc.so", "libicudata.so",
                              "libtiff.so", "libzip.so", "libcurl.so", "librsvg-2.so"})
    EXPECT_EQ(traced->stdout_text.find(library), std::string::npos) << library << " in\n"
                                                                    << traced->stdout_text;
}

// Without a usable window library the program still comes up to its control server, and the window's
// failure names the library and why it could not be opened.
TEST(StartupE2E, BrokenWindowLibraryIsReportedWhenTheWindowOpens) {
  test::TempDir tmp;
  const fs::path libraries = tmp / "libraries";
  fs::create_directories(libraries);
  test::write_text(libraries / "libSDL2-2.0.so.0", "not a library");
  auto rt = RuntimeProcess::start(tmp / "data", {.env = {{"LD_LIBRARY_PATH", libraries.string()}}});
  ASSERT_TRUE(rt.wait_for_log(test::msg("REST API on 0.0.0.0:" + std::to_string(rt.port())))) << rt.console();
  EXPECT_EQ(rt.wait_exit(), 1);
  const std::string console = rt.console();
  EXPECT_NE(console.find("Failed to create window: libSDL2-2.0.so.0 could not be loaded: "),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("it is needed for the projection window"), std::string::npos) << console;
  EXPECT_LT(console.find("REST API on"), console.find("Failed to create window")) << console;
}

TEST(StartupE2E, SecondInstanceThenAbandonedLock) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  auto first = RuntimeProcess::start(data, {.name = "first"});
  ASSERT_TRUE(first.wait_for_log("REST API on")) << first.console();
  // Only the run logs count: the first instance's heartbeat file is briefly joined by its
  // temporary twin while it is replaced.
  auto run_logs = [&] {
    return std::ranges::count_if(fs::directory_iterator(data / "logs"),
                                 [](const fs::directory_entry& e) { return e.path().extension() == ".log"; });
  };
  const auto logs_before = run_logs();
  auto second = RuntimeProcess::start(data, {.name = "second"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.console(), "Another instance is already running\n");
  EXPECT_EQ(run_logs(), logs_before);
  first.kill();
  ASSERT_TRUE(first.wait_exit().has_value());
  auto third = RuntimeProcess::start(data, {.name = "third"});
  ASSERT_TRUE(third.wait_for_log("REST API on")) << third.console();
  EXPECT_EQ(third.console().rfind("Warning: acquired abandoned mutex from crashed instance\n", 0), 0u);
  third.terminate();
  EXPECT_EQ(third.wait_exit(), 0);
}

TEST(StartupE2E, InvalidSettingsFileStopsStartUp) {
  // Broken JSON, and JSON that is not an object (which must not read as every default).
  for (const std::string text : {"[", "[]", "[1, \"standalone\"]", "42"}) {
    SCOPED_TRACE(text);
    test::TempDir tmp;
    const fs::path data = tmp / "data";
    test::write_text(data / "config.json", text);
    auto rt = RuntimeProcess::start(data);
    EXPECT_EQ(rt.wait_exit(), 1);
    EXPECT_EQ(rt.console().rfind("Error: Failed to read settings from ", 0), 0u) << rt.console();
    EXPECT_EQ(test::read_text(data / "config.json"), text);
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "logs"), fs::directory_iterator()), 0);
  }
}

TEST(StartupE2E, IntuifaceModeOverrideIsNotSavedAndSafeModeEndsOnCtrlC) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  auto rt = RuntimeProcess::start(data, {.args = {"--mode", "intuiface"}});
  ASSERT_TRUE(rt.wait_for_log("Showing the safe-mode window")) << rt.console();
  EXPECT_NE(rt.console().find("\"msg\":\"Mode: Intuiface\""), std::string::npos);
  EXPECT_NE(rt.console().find("No valid profile — entering safe mode"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(test::read_text(data / "config.json"))["mode"], "standalone");
  rt.interrupt();
  EXPECT_EQ(rt.wait_exit(), 0);
  EXPECT_NE(rt.console().find("Exiting from safe mode"), std::string::npos);
}

TEST(StartupE2E, SettingsFileReplacedByFolderStillExitsCleanly) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  auto rt = RuntimeProcess::start(data);
  ASSERT_TRUE(rt.wait_until_serving());
  fs::remove(data / "config.json");
  fs::create_directory(data / "config.json");
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
  EXPECT_NE(rt.console().find("Failed to save config: "), std::string::npos);
}

TEST(StartupE2E, WatchdogEndsAHangingExit) {
  test::TempDir tmp;
  // The Intuiface mode with a saved profile runs the offscreen loop, which takes the stop request.
  auto room = wizard::three_wall_room_profile();
  test::write_text(tmp / "data" / "profiles" / (room.id.to_string() + ".json"),
                   profile::write_room_profile_text(room));
  auto rt = RuntimeProcess::start(
      tmp / "data", {.args = {"--mode", "intuiface"}, .env = {{"OSTREL_TEST_HANG_AFTER_SHUTDOWN", "1"}}});
  ASSERT_TRUE(rt.wait_for_log("Intuiface mode: offscreen rendering (no window)")) << rt.console();
  rt.terminate();
  ASSERT_TRUE(rt.wait_for_log("Shutting down..."));
  EXPECT_EQ(rt.wait_exit(std::chrono::seconds(20)), 1);
  EXPECT_NE(rt.console().find("Shutdown timeout (10s) — force exiting"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
