// The panels in the real projection window under Xvfb: the dashboard QR code, scanned from a
// screenshot with zbarimg, carries the login address of the running program, and that address
// logs a browser in from another machine (a network namespace of the test's own); the loading
// screen covers the central surface with the dim logo while a stream is stuck resolving; the
// tool strip follows the tool status.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "api/dashboard/access_info.h"
#include "config/config.h"
#include "operator/dashboard_panels.h"
#include "operator/loading_screen.h"
#include "operator/operator_ui.h"
#include "support/netns.h"
#include "support/raw_exchange.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "util/percent.h"
#include "video_stream/video_stream.h"

namespace ostrel::runtime::operator_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::RuntimeCommand;

int status_of(const std::string& raw) {
  if (raw.size() < 12 || raw.rfind("HTTP/1.", 0) != 0) return 0;
  return std::stoi(raw.substr(9, 3));
}

bool have_program(const std::string& name) {
  auto r = platform::run_process("sh", {"-c", "command -v \"$0\"", name});
  return r && r->success();
}

// The real overlay, with a window opened for the test on its first frame and what it drew
// copied out for the test thread.
class ProbedOverlay : public app::OperatorOverlay {
 public:
  explicit ProbedOverlay(std::function<void(app::OperatorUiState&)> open = {})
      : real_(make_operator_overlay()), open_(std::move(open)) {}
  void setup_gui() override { real_->setup_gui(); }
  void release_gui() override { real_->release_gui(); }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    if (open_) std::exchange(open_, {})(state);
    real_->draw(in, state);
    const ImGuiWindow* w = ImGui::FindWindowByName("Open controls on a phone");
    dashboard_width = w && w->WasActive ? w->Size.x : 0.f;
    ++frames;
  }
  std::atomic<float> dashboard_width{0.f};
  std::atomic<int> frames{0};

 private:
  std::shared_ptr<app::OperatorOverlay> real_;
  std::function<void(app::OperatorUiState&)> open_;
};

// Turns the view a little until `done` holds, so that the loop, which draws only on change,
// draws frames with whatever the overlay shows by then.
bool nudge_until(test::LoopFixture& fx, const std::function<bool()>& done, std::chrono::seconds timeout) {
  float yaw = 0.f;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    yaw += 1.f;
    fx.sender.send(RuntimeCommand::SetYaw{yaw});
    const float want = yaw;
    if (!fx.wait_drawn([&](const test::LoopFixture::Drawn& d) { return d.yaw_degrees == want; }, 10s))
      return false;
    if (done()) return true;
  }
  return false;
}

bool teal(const test::WindowImage& image, int x, int y) {
  const auto p = image.at(x, y);
  return test::WindowImage::red(p) == 8 && test::WindowImage::green(p) == 35 &&
         test::WindowImage::blue(p) == 50;
}

TEST(OperatorPanelsWindow, DashboardQrScansToALoginThatWorksFromTheNetwork) {
  if (!have_program("zbarimg")) GTEST_SKIP() << "zbarimg is not installed (zbar-tools)";
  auto ns = test::NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  // The program first, on a display of its own; then this test's display for the panel.
  test::TempDir tmp;
  auto rt = test::RuntimeProcess::start(tmp / "data");
  ASSERT_TRUE(rt.wait_for_log("REST API listening on 0.0.0.0")) << rt.console();
  auto parsed = config::parse_config(rt.data_dir() / "config.json");
  ASSERT_TRUE(parsed && parsed->config.api_key);
  const std::string key = *parsed->config.api_key;

  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::LoopFixture fx;
  // The loop's settings are the program's; the route towards the other machine leaves from this
  // machine's LAN address.
  fx.shared.with_write([&](runtime::SharedState& s) {
    s.config.rest_bind_address = "0.0.0.0";
    s.config.api_key = key;
    s.rest_port = rt.port();
  });
  const std::string lan = ns->host_address();
  runtime::set_lan_address_source([lan] { return std::optional<std::string>(lan); });
  const runtime::AccessResponse access =
      runtime::build_access_info({"0.0.0.0", rt.port(), key, std::nullopt}, lan);
  ASSERT_NE(access.primary_url.find(lan), std::string::npos) << access.primary_url;
  // The menu's "QR Code" button opens the window as this does.
  auto probe = std::make_shared<ProbedOverlay>([](app::OperatorUiState& s) {
    s.menu_visible = true;
    s.dashboard_link_open = true;
  });
  auto in = fx.inputs();
  in.operator_ui = probe;
  std::string decoded;
  const fs::path shot = tmp / "dashboard_panel.png";
  fx.run(std::move(in), [&] {
    auto id = test::find_projection_window(10s);
    ASSERT_TRUE(id);
    // A few frames more once the code is up, so that the window has its settled size.
    ASSERT_TRUE(nudge_until(
        fx, [&] { return probe->dashboard_width.load() > 300.f; }, 30s));
    int settle = 0;
    ASSERT_TRUE(nudge_until(
        fx, [&] { return ++settle >= 3; }, 30s));
    test::run_tool("import", {"-window", *id, shot.string()});
    auto out = platform::run_process("zbarimg", {"--raw", "-q", shot.string()});
    if (out) decoded = out->stdout_text;
  });
  runtime::set_lan_address_source({});
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  ASSERT_EQ(decoded, access.primary_url) << "screenshot: " << shot;

  // The scanned address from the other machine: the login page, then what its script does
  // with the key of the address's fragment, then the dashboard and the API with the cookie.
  const auto hash = decoded.find("#api_key=");
  ASSERT_NE(hash, std::string::npos);
  const std::string path = decoded.substr(0, hash).substr(decoded.find('/', decoded.find("//") + 2));
  const std::string scanned_key = util::percent_decode(decoded.substr(hash + 9));
  EXPECT_EQ(scanned_key, key);
  const std::string host = fmt::format("{}:{}", ns->host_address(), rt.port());
  const auto call = [&](const std::string& method, const std::string& target, const std::string& extra) {
    return ns->exchange(ns->host_address(), rt.port(),
                        fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}\r\n", method,
                                    target, host, extra));
  };
  EXPECT_EQ(path, "/dashboard/login");
  const std::string page = call("GET", path, "");
  ASSERT_EQ(status_of(page), 200) << page.substr(0, 300);
  EXPECT_NE(page.find("/dashboard/session"), std::string::npos);
  EXPECT_EQ(status_of(call("GET", "/api/v1/status", "")), 401);  // not let in without the key
  const std::string session =
      call("POST", "/dashboard/session", "Authorization: Bearer " + scanned_key + "\r\n");
  ASSERT_EQ(status_of(session), 204) << session;
  const std::string set_cookie = test::header_value(session, "set-cookie");
  ASSERT_EQ(set_cookie.rfind("zq_dashboard_key=", 0), 0u) << session;
  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
  EXPECT_EQ(status_of(call("GET", "/dashboard", cookie)), 200);
  EXPECT_EQ(status_of(call("GET", "/api/v1/status", cookie)), 200);
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

TEST(OperatorPanelsWindow, LoadingScreenCoversTheCentralSurfaceWhileAVideoResolves) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  // Tools that never answer: the worker stays "resolving" while its probe waits.
  test::TempDir tools;
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe"}) {
    std::ofstream(tools / name) << "#!/bin/sh\nexec sleep 45\n";
    fs::permissions(tools / name, fs::perms::owner_all);
  }
  std::ofstream(tools / "clip.mp4") << "not really a video";

  test::LoopFixture fx;
  fx.shared.with_write([&](runtime::SharedState& s) {
    s.tools.ytdlp = tools / "yt-dlp";
    s.tools.ffmpeg = tools / "ffmpeg";
    s.config.test_resolve_overrides = {"www.youtube.com:443:127.0.0.1"};  // no name lookup
  });
  auto in = fx.inputs();
  in.operator_ui = std::make_shared<ProbedOverlay>();
  std::optional<test::WindowImage> image;
  const auto dim_and_bright = [&](const test::WindowImage& shot) {
    std::pair<int, int> counts{0, 0};
    for (int y = 440; y < 640; y += 2)
      for (int x = 710; x < 1210; x += 2) {
        if (teal(shot, x, y)) continue;
        ++(test::WindowImage::green(shot.at(x, y)) > 100 ? counts.second : counts.first);
      }
    return counts;
  };
  fx.run(std::move(in), [&] {
    auto id = test::find_projection_window(10s);
    ASSERT_TRUE(id);
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    fx.sender.send(RuntimeCommand::StreamYoutube{"https://www.youtube.com/watch?v=aqz-KE-bpKQ"});
    // The logo is rasterised off the frame: the screen shows teal first, then the dim logo.
    test::wait_until(
        [&] {
          image = test::capture_window(*id);
          return image && teal(*image, 645, 540) && dim_and_bright(*image).first > 200;
        },
        30s);
  });
  ASSERT_TRUE(image);
  // The room's three walls are 640 px each; the front one, in the middle, is the target.
  for (int y : {10, 540, 1070}) {
    const auto p = image->at(645, y);
    EXPECT_TRUE(teal(*image, 645, y)) << y << ": " << test::WindowImage::red(p) << ","
                                      << test::WindowImage::green(p) << "," << test::WindowImage::blue(p);
    EXPECT_TRUE(teal(*image, 1275, y)) << y;
    EXPECT_FALSE(teal(*image, 600, y)) << y;
    EXPECT_FALSE(teal(*image, 1320, y)) << y;
  }
  // The logo (512 x 215 around the middle) shows dim; the stream asked for and not yet taken up
  // shows the first sliver (0.05) at most, so nearly all of it is dim.
  const auto [dim, bright] = dim_and_bright(*image);
  EXPECT_GT(dim, 200);
  EXPECT_LT(bright, dim / 4);
}

// The strip follows the tool status with no other reason to draw: a failure shows the red strip
// along the bottom, and it goes once the bootstrap is done.
TEST(OperatorPanelsWindow, ToolStripFollowsTheToolStatus) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::LoopFixture fx;
  auto in = fx.inputs();
  in.operator_ui = std::make_shared<ProbedOverlay>();
  const auto red_strip = [](const test::WindowImage& shot) {
    const auto p = shot.at(960, shot.height - 30);
    return test::WindowImage::red(p) == 120 && test::WindowImage::green(p) == 30 &&
           test::WindowImage::blue(p) == 30;
  };
  bool shown = false, gone = false;
  fx.run(std::move(in), [&] {
    auto id = test::find_projection_window(10s);
    ASSERT_TRUE(id);
    fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
    const auto set_status = [&](tool_downloader::ToolDownloadState status) {
      auto guarded = fx.shared.with_read([](const runtime::SharedState& s) { return s.tool_download; });
      guarded.with_write([&](tool_downloader::ToolDownloadState& t) { t = std::move(status); });
    };
    set_status(tool_downloader::ToolDownloadState::failed("yt-dlp", "HTTP 404"));
    shown = test::wait_until(
        [&] {
          auto shot = test::capture_window(*id);
          return shot && red_strip(*shot);
        },
        30s);
    set_status(tool_downloader::ToolDownloadState::done());
    gone = test::wait_until(
        [&] {
          auto shot = test::capture_window(*id);
          return shot && !red_strip(*shot);
        },
        30s);
  });
  EXPECT_TRUE(shown);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
