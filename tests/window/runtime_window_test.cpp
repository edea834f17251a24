// The projection window of the real program on an X server of its own: the window's
// attributes and start-up lines, the transparent hidden projection with its one-pixel input
// region, the global Ctrl+M from another client's focus, the test pattern turned by a yaw
// request, the keys (Space, Escape, Ctrl+Q, kiosk locks), and the idle processor load.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/input_shape.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "util/http_client.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RuntimeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }

  // A data folder with one stored room profile (so start-up opens no wizard) and `settings`.
  fs::path prepare(const std::string& settings) {
    const fs::path data = tmp_.path() / "data";
    fs::create_directories(data / "profiles");
    const auto room = wizard::three_wall_room_profile();
    write_text(data / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
    write_text(data / "config.json", settings);
    return data;
  }

  RuntimeProcess start(const fs::path& data) {
    RuntimeOptions options;
    options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    return RuntimeProcess::start(data, options);
  }

  PrivateDisplay display_;
  TempDir tmp_;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The share of one processor core the process used over `span` (user + system time).
double cpu_share(int pid, std::chrono::milliseconds span) {
  const auto ticks = [pid]() -> long long {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the command name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
  };
  const long long hz = std::stoll(run_tool("getconf", {"CLK_TCK"}).value_or("100"));
  const long long t0 = ticks();
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);  // measuring a span of time, not waiting for a thread
  const long long t1 = ticks();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  if (t0 < 0 || t1 < 0) return -1.0;
  return static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall;
}

struct Api {
  std::uint16_t port;
  util::HttpClient http{test::program_client_options()};

  std::optional<util::HttpResponse> send(const std::string& method, const std::string& path,
                                         std::optional<std::string> body = std::nullopt) {
    util::HttpRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port, path);
    if (body) {
      r.body = std::move(body);
      r.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = http.send(r);
    if (!res) return std::nullopt;
    return std::move(*res);
  }
};

// Every sampled pixel transparent; the samples keep clear of the operator overlay's pill at the
// left edge and of the top-left corner, where the calibration wizard's window sits once it is open.
bool all_transparent(const WindowImage& img) {
  for (int x : {1000, 1500, 1915})
    for (int y : {5, 300, 540, 1075})
      if (img.at(x, y) != 0u) return false;
  return true;
}

TEST_F(RuntimeWindowTest, ProjectionWindowOfTheProgram) {
  const auto data = prepare(R"({"rest_bind_address": "::1"})");
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id) << rt.console();
  const std::uint64_t xid = std::stoull(*id, nullptr, 0);

  // Undecorated, 32 bits deep, covering the computed bounds (the one 1920 x 1080 monitor).
  const std::string info = run_tool("xwininfo", {"-id", *id}).value_or("");
  EXPECT_NE(info.find("\"Ostrel Vuriduzev Irezeza\""), std::string::npos) << info;
  EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
  EXPECT_NE(info.find("-geometry 1920x1080+0+0"), std::string::npos) << info;
  const std::string hints = run_tool("xprop", {"-id", *id, "_MOTIF_WM_HINTS"}).value_or("");
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos) << hints;

  const std::string start_log = rt.console();
  for (const char* line : {"Mosaic extent: 1920x1080",
                           "Borderless windowed projection bounds: 1920x1080 at 0,0 (OS fullscreen disabled)",
                           "Renderer ready."})
    EXPECT_NE(start_log.find(msg(line)), std::string::npos) << line;
  EXPECT_NE(start_log.find("\"msg\":\"GPU adapter: "), std::string::npos);

  // Hidden (pill-only): every pixel beside the menu pill transparent, and the input region the
  // pill alone (within its 46 x 92 rectangle at the left edge), so clicks reach what lies behind.
  const auto pill_only = [](const std::vector<platform::ShapeRect>& rects) {
    if (rects.empty()) return false;
    for (const auto& r : rects)
      if (r.left < 0 || r.right > 46 || r.top < 494 || r.bottom > 586) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = platform::window_input_shape_by_id(xid);
        return r && pill_only(*r);
      },
      10s));
  std::optional<WindowImage> hidden;
  EXPECT_TRUE(wait_until([&] { return (hidden = capture_window(*id)) && all_transparent(*hidden); }, 10s));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->depth, 32);

  const double idle = cpu_share(rt.pid(), 3s);
  std::cout << "idle CPU at target_fps 60, projection hidden: " << idle * 100.0 << "% of one core\n";

  // Ctrl+M while another client's window has the focus queues the wizard, which the loop opens.
  ASSERT_TRUE(rt.wait_for_log(msg("Global Ctrl+M wizard hotkey registered"), 20s));
  auto other = platform::ChildProcess::spawn("xmessage", {"-name", "other", "focus here"});
  ASSERT_TRUE(other) << other.error();
  std::optional<std::string> other_id;
  wait_until(
      [&] {
        auto out = run_tool("xdotool", {"search", "--name", "^other$"});
        if (out && !out->empty()) other_id = out->substr(0, out->find('\n'));
        return other_id.has_value();
      },
      10s);
  ASSERT_TRUE(other_id);
  run_tool("xdotool", {"windowfocus", "--sync", *other_id});
  run_tool("xdotool", {"key", "ctrl+m"});
  EXPECT_TRUE(rt.wait_for_log(msg("Calibration wizard opened inline"), 20s)) << rt.console();
  other->kill();
  (void)other->wait_for(5s);  // gone before the projection takes the focus back

  // The open wizard shows the projection: the calibration test pattern is drawn opaque (Space
  // plays, which would show it too). On a loaded machine the focus change can lose the first
  // press; only an unseen press is repeated.
  bool shown = false;
  for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
    key_on(*id, "space");
    shown = rt.wait_for_log(msg("Projection window shown"), 8s);
  }
  EXPECT_TRUE(shown) << rt.console();

  Api api{rt.port()};
  auto yaw = api.send("POST", "/view/yaw", R"({"degrees":30})");
  ASSERT_TRUE(yaw);
  EXPECT_EQ(yaw->status, 204) << yaw->body;
  // Turned by 30 degrees each wall's quad no longer fills its viewport: the left edge of every
  // viewport is the opaque background, its middle the pattern (below the wizard's window).
  std::optional<WindowImage> shot;
  const bool turned = wait_until(
      [&] {
        shot = capture_window(*id);
        if (!shot) return false;
        for (int vp = 0; vp < 3; ++vp) {
          const auto edge = shot->at(vp * 640 + 20, 900);
          const auto middle = shot->at(vp * 640 + 400, 900);
          if ((edge & 0xffffffu) != 0 || WindowImage::alpha(middle) != 255 || (middle & 0xffffffu) == 0)
            return false;
        }
        return true;
      },
      20s);
  EXPECT_TRUE(turned);

  // Escape unloads and hides: transparent again, and the input region only what the pill and the
  // open wizard's window cover.
  key_on(*id, "Escape");
  EXPECT_TRUE(rt.wait_for_log(msg("Escape pressed; requesting active module unload"), 20s));
  EXPECT_TRUE(rt.wait_for_log(msg("Projection window hidden"), 20s)) << rt.console();
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = platform::window_input_shape_by_id(xid);
        return r && !r->empty() && !pill_only(*r) &&
               *r != std::vector<platform::ShapeRect>{{0, 0, 1920, 1080}};
      },
      10s));
  EXPECT_TRUE(wait_until(
      [&] {
        auto img = capture_window(*id);
        return img && all_transparent(*img);
      },
      10s));

  // Ctrl+Q on the window shuts down; the process ends normally before the 10 s watchdog.
  const auto pressed = std::chrono::steady_clock::now();
  key_on(*id, "ctrl+q");
  EXPECT_TRUE(rt.wait_for_log(msg("Shutting down..."), 20s)) << rt.console();
  EXPECT_EQ(rt.wait_exit(9s), 0) << rt.console();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s);
  EXPECT_EQ(count_of(rt.console(), msg("Projection window shown")), 1u);
  EXPECT_EQ(count_of(rt.console(), msg("Projection window hidden")), 1u);
}

TEST_F(RuntimeWindowTest, KioskModeLocksPanelAndWizardKeys) {
  const auto data = prepare(R"({"rest_bind_address": "::1", "kiosk_mode": true, "target_fps": 0})");
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id);

  const double idle = cpu_share(rt.pid(), 3s);
  std::cout << "idle CPU at target_fps 0 (one frame a second): " << idle * 100.0 << "% of one core\n";

  key_on(*id, "F7");      // locked
  key_on(*id, "ctrl+l");  // locked
  key_on(*id, "ctrl+shift+k");
  ASSERT_TRUE(rt.wait_for_log(msg("Kiosk mode: false"), 20s)) << rt.console();
  key_on(*id, "F7");
  ASSERT_TRUE(rt.wait_for_log(msg("Street View nav debug overlay shown"), 20s)) << rt.console();
  const std::string log = rt.console();
  EXPECT_EQ(count_of(log, "Street View nav debug overlay"), 1u) << log;
  EXPECT_EQ(log.find(msg("Calibration wizard opened inline")), std::string::npos) << log;
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

// The X server going away (a crash, the end of a kiosk session) ends the program in order: the
// loss is logged, the shutdown runs as for a quit and finishes before its watchdog, the process
// exits normally (Xlib's own answer would end it from another thread mid-flight), and the data
// folder is whole.
TEST_F(RuntimeWindowTest, TheProgramEndsInOrderWhenItsXServerGoesAway) {
  const auto data = prepare(R"({"rest_bind_address": "::1"})");
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  // SDL 2.26 hands a window's focus on 200 ms after the server reports it, and that hand-over
  // dereferences the modifier map Xlib returns, which is null once the server is gone: a loss
  // inside those 200 ms still ends in SDL. The server goes once the new window's focus settled.
  std::this_thread::sleep_for(600ms);
  display_.kill_server();
  EXPECT_EQ(rt.wait_exit(20s), 0) << rt.console();
  EXPECT_NE(rt.console().find(msg("Lost the connection to the X server; shutting down")), std::string::npos)
      << rt.console();
  EXPECT_NE(rt.console().find(msg("Shutting down...")), std::string::npos) << rt.console();
  EXPECT_EQ(rt.console().find("Shutdown timeout"), std::string::npos) << rt.console();
  const auto config = nlohmann::json::parse(read_text(data / "config.json"));
  EXPECT_TRUE(config.contains("api_key"));
}

}  // namespace
}  // namespace ostrel::test
