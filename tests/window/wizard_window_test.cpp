// The calibration wizard and the safe-mode window of the real program on an X server of its
// own: the wizard on a first start and on Ctrl+L, a save through it, and safe mode's window with
// its listing, Exit and Load. Clicks land where a headless GUI of the same size lays the controls
// out.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <map>

#include "config/config.h"
#include "main/operator/operator_ui.h"
#include "main/safe_mode.h"
#include "platform/gui_window.h"
#include "profile/profile.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "support/x11_close.h"
#include "util/http_client.h"
#include "wizard/wizard.h"
#include "wizard/wizard_ui.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where a headless GUI of the given size draws each labelled control (its centre, in points).
class Layout {
 public:
  Layout(float width, float height) : width_(width), height_(height) {}

  // Two frames of `body` in a GUI of its own (the first one lays out, the second one settles);
  // `setup` styles the GUI and loads its fonts first, as the window that shows the body does.
  template <class Body>
  void draw(Body&& body, const std::function<void()>& setup = {}) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width_, height_);
    if (setup) setup();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    wizard::set_gui_item_recorder([this](std::string_view label, float x0, float y0, float x1, float y1) {
      at_.emplace(std::string(label),
                  std::pair{static_cast<int>((x0 + x1) / 2), static_cast<int>((y0 + y1) / 2)});
    });
    for (int i = 0; i < 2; ++i) {
      at_.clear();
      ImGui::NewFrame();
      body();
      ImGui::Render();
    }
    wizard::set_gui_item_recorder({});
    ImGui::DestroyContext(ctx);
  }
  // The same full-window panel and font as the program's own dialog windows.
  template <class Body>
  void draw_panel(Body&& body) {
    draw(
        [&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
          ImGui::Begin("##central_panel", nullptr,
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
          body();
          ImGui::End();
        },
        [] { platform::load_gui_window_fonts(1.0f); });
  }
  std::pair<int, int> at(const std::string& label) const {
    auto it = at_.find(label);
    EXPECT_NE(it, at_.end()) << label;
    return it == at_.end() ? std::pair{0, 0} : it->second;
  }

 private:
  float width_, height_;
  std::multimap<std::string, std::pair<int, int>> at_;
};

void click_at(const std::string& window, std::pair<int, int> p) {
  run_tool("xdotool", {"mousemove", "--window", window, std::to_string(p.first), std::to_string(p.second)});
  run_tool("xdotool", {"click", "1"});
}

// A pixel the GUI drew: nearly opaque (window backgrounds are slightly translucent) and not black.
bool opaque_and_lit(const WindowImage& img, int x, int y) {
  if (x >= img.width || y >= img.height) return false;
  const auto p = img.at(x, y);
  const bool ok = (img.depth != 32 || WindowImage::alpha(p) >= 200) && (p & 0xffffffu) != 0;
  if (!ok)
    std::cerr << fmt::format("pixel {},{} of {}x{} depth {}: {:08x}\n", x, y, img.width, img.height,
                             img.depth, p);
  return ok;
}

std::string read_file(const fs::path& p) { return read_text(p); }

class WizardWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  RuntimeProcess start(const fs::path& data, std::vector<std::string> args = {},
                       std::vector<std::string> launcher = {}) {
    RuntimeOptions options;
    options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    options.args = std::move(args);
    options.launcher = std::move(launcher);
    return RuntimeProcess::start(data, options);
  }
  PrivateDisplay display_;
  TempDir tmp_;
};

// Where the inline wizard's controls are on the 1920 x 1080 projection window, on a step.
Layout inline_wizard_layout(unsigned step) {
  Layout layout(1920, 1080);
  auto [app, rx] =
      wizard::create_wizard_app(1920, 1080, "/nonexistent", std::nullopt, std::nullopt, std::nullopt, false);
  app.step = step;
  // Inside the projection window the operator overlay's style and fonts apply.
  layout.draw([&] { (void)wizard::wizard_overlay_window(app); },
              [] { runtime::make_operator_overlay()->setup_gui(); });
  return layout;
}

TEST_F(WizardWindowTest, FirstStartShowsTheWizardAndItsSaveBecomesTheRoom) {
  const fs::path data = tmp_ / "data";
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(msg("Calibration wizard opened inline"), 60s)) << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id);
  // The wizard's window is drawn over the hidden projection (its title bar and its body).
  std::optional<WindowImage> shot;
  EXPECT_TRUE(wait_until(
      [&] {
        return (shot = capture_window(*id)) && opaque_and_lit(*shot, 300, 50) &&
               opaque_and_lit(*shot, 300, 400);
      },
      20s));

  const Layout step0 = inline_wizard_layout(0);
  run_tool("xdotool", {"windowfocus", "--sync", *id});
  click_at(*id, step0.at("New password:"));
  run_tool("xdotool", {"type", "--delay", "30", "secret1"});
  click_at(*id, step0.at("Confirm:"));
  run_tool("xdotool", {"type", "--delay", "30", "secret1"});
  click_at(*id, step0.at("4. Preview & Save"));
  const Layout step3 = inline_wizard_layout(3);
  // A click lost on a loaded machine is repeated; a second save would only add a second file.
  bool saved = false;
  for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
    click_at(*id, step3.at("Save Profile"));
    saved = rt.wait_for_log(msg("Profile saved from inline wizard"), 10s);
  }
  ASSERT_TRUE(saved) << rt.console();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "profiles")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const auto cfg = nlohmann::json::parse(read_file(data / "config.json"));
  EXPECT_EQ(cfg["last_profile_id"], files[0].stem().string());
  ASSERT_TRUE(cfg["setup_password_hash"].is_string()) << cfg.dump();
  EXPECT_TRUE(config::setup_password_hash_matches(cfg["setup_password_hash"].get<std::string>(),
                                                  config::hash_setup_password("secret1")));

  // Shown, the projection draws the saved room's test pattern in its three viewports.
  bool shown = false;
  for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
    run_tool("xdotool", {"windowfocus", "--sync", *id});
    run_tool("xdotool", {"key", "--clearmodifiers", "space"});
    shown = rt.wait_for_log(msg("Projection window shown"), 8s);
  }
  ASSERT_TRUE(shown) << rt.console();
  EXPECT_TRUE(wait_until(
      [&] {
        shot = capture_window(*id);
        return shot && opaque_and_lit(*shot, 320, 900) && opaque_and_lit(*shot, 960, 900) &&
               opaque_and_lit(*shot, 1600, 900);
      },
      20s));
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

TEST_F(WizardWindowTest, CtrlLOnAConfiguredRoomShowsTheWizard) {
  const fs::path data = tmp_ / "data";
  const auto room = wizard::three_wall_room_profile();
  write_text(data / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id);
  bool opened = false;
  for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
    run_tool("xdotool", {"windowfocus", "--sync", *id});
    run_tool("xdotool", {"key", "--clearmodifiers", "ctrl+l"});
    opened = rt.wait_for_log(msg("Calibration wizard opened inline"), 8s);
  }
  ASSERT_TRUE(opened) << rt.console();
  EXPECT_TRUE(wait_until(
      [&] {
        auto shot = capture_window(*id);
        return shot && opaque_and_lit(*shot, 300, 50) && opaque_and_lit(*shot, 300, 400);
      },
      20s));
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

struct WizardApi {
  std::uint16_t port;
  util::HttpClient http{
      util::HttpClientOptions{.timeout = std::chrono::milliseconds(10'000), .allow_local_addresses = true}};
  std::optional<util::HttpResponse> get(const std::string& path) {
    util::HttpRequest r;
    r.method = "GET";
    r.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port, path);
    auto res = http.send(r);
    if (!res) return std::nullopt;
    return std::move(*res);
  }
};

class SafeModeWindowTest : public WizardWindowTest {
 protected:
  // A profiles folder with one valid room, a file with only an id, and two files not listed.
  fs::path prepare() {
    const fs::path data = tmp_ / "data";
    write_text(data / "profiles" / (room_.id.to_string() + ".json"), profile::write_room_profile_text(room_));
    write_text(data / "profiles" / "room.json", R"({"id":"abc"})");
    write_text(data / "profiles" / "notes.txt", R"({"id":"n1","name":"Notes"})");
    write_text(data / "profiles" / "room.JSON", R"({"id":"n2","name":"Capitals"})");
    return data;
  }
  // Where safe mode's controls are in its 500 x 400 window, for this folder.
  Layout safe_mode_layout(const fs::path& data, std::optional<std::size_t> selected = std::nullopt) {
    Layout layout(500, 400);
    auto [tx, rx] = runtime::SafeModeChoiceChannel::create();
    runtime::SafeModeApp app = runtime::create_safe_mode_app(
        "No profile loaded. Please configure a room profile.", std::move(tx), data / "profiles");
    app.selected = selected;
    layout.draw_panel([&] { runtime::safe_mode_window_ui(app); });
    return layout;
  }
  // The separate wizard window, opened from safe mode's window by its button.
  std::optional<std::string> open_wizard(const RuntimeProcess& rt, const fs::path& data) {
    if (!rt.wait_for_log(msg("Showing the safe-mode window"), 60s)) return std::nullopt;
    const auto id = find_window_named("Safe Mode$", 20s);
    if (!id) return std::nullopt;
    const Layout layout = safe_mode_layout(data);
    std::optional<std::string> wizard;
    for (int attempt = 0; attempt < 3 && !wizard; ++attempt) {
      click_at(*id, layout.at("Reconfigure (Launch Wizard)"));
      wizard = find_window_named("Room Calibration Wizard$", 10s);
    }
    return wizard;
  }
  profile::RoomProfile room_ = wizard::three_wall_room_profile();
};

TEST_F(SafeModeWindowTest, ShowsTheWindowAnswersStatusAndExitsOnExit) {
  const fs::path data = prepare();
  auto rt = start(data, {"--safe-mode"});
  ASSERT_TRUE(rt.wait_for_log(msg("Showing the safe-mode window"), 60s)) << rt.console();
  auto id = find_window_named("Safe Mode$", 20s);
  ASSERT_TRUE(id) << rt.console();
  EXPECT_EQ(run_tool("xdotool", {"getwindowname", *id}), "Ostrel — Safe Mode\n");
  EXPECT_TRUE(wait_until(
      [&] {
        auto shot = capture_window(*id);
        return shot && shot->width == 500 && shot->height == 400 && opaque_and_lit(*shot, 10, 10);
      },
      20s));

  WizardApi api{rt.port()};
  std::optional<util::HttpResponse> status;
  ASSERT_TRUE(wait_until([&] { return (status = api.get("/status")) && status->status == 200; }, 20s));
  EXPECT_EQ(nlohmann::json::parse(status->body)["state"], "safe_mode") << status->body;

  const Layout layout = safe_mode_layout(data);
  bool ended = false;
  for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
    click_at(*id, layout.at("Exit"));
    ended = rt.wait_exit(10s).has_value();
  }
  ASSERT_TRUE(ended) << rt.console();
  EXPECT_EQ(rt.wait_exit(), 0);
  EXPECT_NE(rt.console().find(msg("Exiting from safe mode")), std::string::npos) << rt.console();
}

TEST_F(SafeModeWindowTest, LoadingAListedProfileStartsTheProjection) {
  const fs::path data = prepare();
  auto rt = start(data, {"--safe-mode"});
  ASSERT_TRUE(rt.wait_for_log(msg("Showing the safe-mode window"), 60s)) << rt.console();
  auto id = find_window_named("Safe Mode$", 20s);
  ASSERT_TRUE(id) << rt.console();

  std::size_t index = 0;
  {
    auto [tx, rx] = runtime::SafeModeChoiceChannel::create();
    const auto app = runtime::create_safe_mode_app("", std::move(tx), data / "profiles");
    while (index < app.profiles.size() && app.profiles[index].name != "Three Wall Room") ++index;
  }
  const Layout listed = safe_mode_layout(data);
  const Layout selected = safe_mode_layout(data, index);
  // Once the click selected the room, the load button takes the action row's place and pushes
  // the row down: the wizard's button shows (bluish) where the window was empty before. The load
  // button's own place proves nothing, since the wizard's button was there until then. A click
  // lost on a loaded machine is repeated.
  const auto load_at = selected.at("Load Selected Profile");
  const auto moved_at = selected.at("Reconfigure (Launch Wizard)");
  const auto button_shown = [&] {
    auto shot = capture_window(*id);
    if (!shot || moved_at.first >= shot->width || moved_at.second >= shot->height) return false;
    const auto p = shot->at(moved_at.first, moved_at.second);
    return WindowImage::blue(p) > WindowImage::red(p) + 30;
  };
  bool ready = false;
  for (int attempt = 0; attempt < 4 && !ready; ++attempt) {
    click_at(*id, listed.at("Three Wall Room"));
    ready = wait_until(button_shown, 5s);
  }
  ASSERT_TRUE(ready) << rt.console();
  bool loaded = false;
  for (int attempt = 0; attempt < 3 && !loaded; ++attempt) {
    click_at(*id, load_at);
    loaded = rt.wait_for_log(msg("Profile loaded from safe mode: " + room_.id.to_string()), 10s);
  }
  ASSERT_TRUE(loaded) << rt.console();
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  EXPECT_TRUE(find_projection_window(10s).has_value());
  const auto cfg = nlohmann::json::parse(read_file(data / "config.json"));
  EXPECT_EQ(cfg["last_profile_id"], room_.id.to_string());
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

TEST_F(SafeModeWindowTest, ClosingTheWizardReturnsToSafeModeAndClosingSafeModeExits) {
  const fs::path data = prepare();
  auto rt = start(data, {"--safe-mode"});
  const auto wizard = open_wizard(rt, data);
  ASSERT_TRUE(wizard) << rt.console();

  // The wizard's close button sends nothing: no profile, and safe mode's window comes back.
  ASSERT_TRUE(request_window_close(*wizard));
  ASSERT_TRUE(rt.wait_for_log(msg("Safe mode wizard cancelled"), 20s)) << rt.console();
  const auto shown_count = [&] {
    const std::string text = rt.console(), needle = msg("Showing the safe-mode window");
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return shown_count() == 2; }, 20s)) << rt.console();
  auto again = find_window_named("Safe Mode$", 20s);
  ASSERT_TRUE(again) << rt.console();

  // Safe mode's own close button leaves the program with success.
  ASSERT_TRUE(request_window_close(*again));
  EXPECT_EQ(rt.wait_exit(30s), 0) << rt.console();
  EXPECT_NE(rt.console().find(msg("Exiting from safe mode")), std::string::npos) << rt.console();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "profiles")) ++files;
  EXPECT_EQ(files, 4u);  // the four the test wrote
  EXPECT_EQ(rt.console().find("Profile saved"), std::string::npos);
}

TEST_F(SafeModeWindowTest, TermWhileItsWizardIsOpenEndsTheProgram) {
  const fs::path data = prepare();
  auto rt = start(data, {"--safe-mode"});
  const auto wizard = open_wizard(rt, data);
  ASSERT_TRUE(wizard) << rt.console();
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(30s), 0) << rt.console();
  EXPECT_NE(rt.console().find(msg("Exiting from safe mode")), std::string::npos) << rt.console();
}

TEST_F(SafeModeWindowTest, WithoutADisplaySafeModeEndsWithAFailure) {
  const fs::path data = prepare();
  auto rt =
      start(data, {"--safe-mode"}, {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11"});
  EXPECT_EQ(rt.wait_exit(60s), 1) << rt.console();
  EXPECT_NE(rt.console().find("Safe mode window could not open: "), std::string::npos) << rt.console();
  EXPECT_EQ(rt.console().find(msg("Exiting from safe mode")), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
