// The calibration wizard and the safe-mode window of the real program on an X server of its
// own: the wizard on a first start and on Ctrl+L, a save through it, and safe mode's window with
// its listing, Exit and Load. Clicks land where a headless GUI of the same size lays the controls
// out.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "config/config.h"
#include "main/safe_mode.h"
#include "operator/operator_ui.h"
#include "platform/gui_window.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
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

// The pointer's move onto the control and the click in one burst of events, as a quick hand, a
// tap or a tool sends them: the control acts on this alone.
void click_at(const std::string& window, std::pair<int, int> p) {
  run_tool("xdotool", {"mousemove", "--window", window, std::to_string(p.first), std::to_string(p.second),
                       "click", "1"});
}

// How many console lines carry `needle`.
int lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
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

struct WizardApi {
  std::uint16_t port;
  util::HttpClient http{test::program_client_options()};
  std::optional<util::HttpResponse> get(const std::string& path) { return call("GET", path); }
  std::optional<util::HttpResponse> post(const std::string& path) { return call("POST", path); }
  std::optional<util::HttpResponse> call(const std::string& method, const std::string& path) {
    util::HttpRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port, path);
    auto res = http.send(r);
    if (!res) return std::nullopt;
    return std::move(*res);
  }
};

// Where the inline wizard's controls are on the 1920 x 1080 projection window, on a step.
// `room` is the room the wizard edits (none: the default room, without surfaces).
Layout inline_wizard_layout(unsigned step, std::optional<profile::RoomProfile> room = std::nullopt) {
  Layout layout(1920, 1080);
  auto [app, rx] = wizard::create_wizard_app(1920, 1080, "/nonexistent", std::move(room), std::nullopt,
                                             std::nullopt, false);
  app.step = step;
  // Inside the projection window the operator overlay's style and fonts apply.
  layout.draw([&] { (void)wizard::wizard_overlay_window(app); },
              [] { runtime::make_operator_overlay()->setup_gui(); });
  return layout;
}

// A pixel of the projection that shows nothing: transparent, or black without an alpha channel.
bool dark(const WindowImage& img, int x, int y) {
  const auto p = img.at(x, y);
  return img.depth == 32 ? WindowImage::alpha(p) == 0 : (p & 0xffffffu) == 0;
}

// The first start: the wizard opens in its window at (72, 48), 680 x 760 points, while the walls
// beside it show the room's live test pattern; each control acts on one quick click; the saved
// room is listed by the API at once, becomes the active room, and the projection goes back to
// how it was before the wizard (hidden) until Space shows it.
TEST_F(WizardWindowTest, FirstStartShowsTheWizardAndItsSaveBecomesTheRoom) {
  const fs::path data = tmp_ / "data";
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(msg("Calibration wizard opened inline"), 60s)) << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id);
  std::optional<WindowImage> shot;
  const auto wizard_over_pattern = [&] {
    shot = capture_window(*id);
    // The title bar and the body, and the lit walls right of the window and under it.
    return shot && opaque_and_lit(*shot, 300, 58) && opaque_and_lit(*shot, 300, 400) &&
           opaque_and_lit(*shot, 960, 900) && opaque_and_lit(*shot, 1600, 900);
  };
  ASSERT_TRUE(wait_until(wizard_over_pattern, 30s)) << rt.console();
  // The window's edges over the lit pattern: it spans x 72..752 and y 48..808 (the title bar
  // at its top is dark, or blue once the window has the focus).
  const auto max_channel = [&](int x, int y) {
    const auto p = shot->at(x, y);
    return std::max({WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p)});
  };
  const auto title = shot->at(400, 52);
  EXPECT_TRUE(max_channel(400, 52) < 70 || WindowImage::blue(title) > WindowImage::red(title) + 30)
      << "title bar at 400,52";
  using Point = std::pair<int, int>;
  for (const auto& [inside, outside] : std::vector<std::pair<Point, Point>>{{{76, 300}, {69, 300}},
                                                                            {{748, 300}, {755, 300}},
                                                                            {{400, 100}, {400, 45}},
                                                                            {{400, 804}, {400, 811}}}) {
    EXPECT_LT(max_channel(inside.first, inside.second), 70)
        << "inside at " << inside.first << "," << inside.second;
    EXPECT_GT(max_channel(outside.first, outside.second), 90)
        << "outside at " << outside.first << "," << outside.second;
  }
  WizardApi api{rt.port()};

  const Layout step0 = inline_wizard_layout(0);
  run_tool("xdotool", {"windowfocus", "--sync", *id});
  click_at(*id, step0.at("New password:"));
  run_tool("xdotool", {"type", "--delay", "30", "secret1"});
  click_at(*id, step0.at("Confirm:"));
  run_tool("xdotool", {"type", "--delay", "30", "secret1"});
  // Next checks the password; then the header takes the wizard to its last step.
  click_at(*id, step0.at("Next"));
  click_at(*id, inline_wizard_layout(1).at("4. Preview & Save"));
  click_at(*id, inline_wizard_layout(3).at("Save Profile"));
  ASSERT_TRUE(rt.wait_for_log(msg("Profile saved from inline wizard"), 20s)) << rt.console();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data / "profiles")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string saved_id = files[0].stem().string();
  const auto listed = api.get("/profiles");
  ASSERT_TRUE(listed && listed->status == 200);
  const auto profiles = nlohmann::json::parse(listed->body)["profiles"];
  ASSERT_TRUE(profiles.is_array()) << listed->body;
  ASSERT_EQ(profiles.size(), 1u) << listed->body;
  EXPECT_EQ(profiles[0]["id"], saved_id);
  EXPECT_EQ(profiles[0]["name"], "Three Wall Room");
  const auto cfg = nlohmann::json::parse(read_file(data / "config.json"));
  EXPECT_EQ(cfg["last_profile_id"], saved_id);
  ASSERT_TRUE(cfg["setup_password_hash"].is_string()) << cfg.dump();
  EXPECT_TRUE(config::setup_password_hash_matches(cfg["setup_password_hash"].get<std::string>(),
                                                  config::hash_setup_password("secret1")));

  // The wizard gone, the projection is hidden again, as it was before the wizard opened.
  EXPECT_TRUE(wait_until([&] { return (shot = capture_window(*id)) && dark(*shot, 1600, 900); }, 20s));
  const int shown_before = lines_with(rt.console(), msg("Projection window shown"));
  EXPECT_EQ(shown_before, 1) << rt.console();
  // Space shows the saved room's test pattern in its three viewports. The key is sent again
  // only when the focus change took it (the window must hold the focus to get it).
  for (int attempt = 0; attempt < 4; ++attempt) {
    run_tool("xdotool", {"windowfocus", "--sync", *id});
    run_tool("xdotool", {"key", "--clearmodifiers", "space"});
    if (wait_until([&] { return lines_with(rt.console(), msg("Projection window shown")) > shown_before; },
                   8s))
      break;
  }
  ASSERT_GT(lines_with(rt.console(), msg("Projection window shown")), shown_before) << rt.console();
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

// The viewport step lays itself out over two frames: once the loop has stopped drawing, the
// step is shown settled (the same picture as after the pointer moved by a point), and its Next,
// clicked where the settled layout puts it, goes on to the last step, whose Save then saves.
TEST_F(WizardWindowTest, TheViewportStepIsShownSettledAndItsNextActsWhereItIsDrawn) {
  const fs::path data = tmp_ / "data";
  auto rt = start(data);
  ASSERT_TRUE(rt.wait_for_log(msg("Calibration wizard opened inline"), 60s)) << rt.console();
  auto id = find_projection_window(10s);
  ASSERT_TRUE(id);
  // A picture of the wizard's window (72..752 x 48..808) once it stayed the same for 300 ms.
  const auto settled_wizard = [&] {
    std::vector<std::uint32_t> last, now;
    auto since = std::chrono::steady_clock::now();
    const bool ok = wait_until(
        [&] {
          const auto shot = capture_window(*id);
          if (!shot) return false;
          now.clear();
          for (int y = 48; y < 808; ++y)
            for (int x = 72; x < 752; ++x) now.push_back(shot->at(x, y));
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= 300ms;
        },
        20s);
    EXPECT_TRUE(ok);
    return now;
  };
  ASSERT_TRUE(wait_until([&] { return capture_window(*id).has_value(); }, 30s));
  run_tool("xdotool", {"windowfocus", "--sync", *id});
  click_at(*id, inline_wizard_layout(0).at("2. Surfaces"));
  (void)settled_wizard();
  // Next of the surfaces step (of the first start's room, three walls); the pointer stays on it
  // while the viewport step is looked at.
  const auto header = inline_wizard_layout(1, wizard::three_wall_room_profile()).at("Next");
  click_at(*id, header);
  const auto first = settled_wizard();
  if (auto shot = capture_window(*id))
    save_window_picture(*shot, fs::path(::testing::TempDir()) / "wizard_viewport_step.png");
  // One point further: what is under the pointer stays, and the loop draws again.
  run_tool("xdotool",
           {"mousemove", "--window", *id, std::to_string(header.first + 1), std::to_string(header.second)});
  const auto moved = settled_wizard();
  EXPECT_TRUE(first == moved) << "see wizard_viewport_step.png in " << ::testing::TempDir();
  click_at(*id, inline_wizard_layout(2, wizard::three_wall_room_profile()).at("Next"));
  (void)settled_wizard();
  click_at(*id, inline_wizard_layout(3).at("Save Profile"));
  EXPECT_TRUE(rt.wait_for_log(msg("Profile saved from inline wizard"), 20s)) << rt.console();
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

// POST /api/v1/shutdown in safe mode ends it as Exit does, from its own window and from the
// wizard it opened: the window closes and the program ends with status 0.
TEST_F(SafeModeWindowTest, TheApiShutdownEndsSafeModeAndItsWizard) {
  for (const bool wizard_open : {false, true}) {
    SCOPED_TRACE(wizard_open ? "wizard open" : "safe mode's window");
    const fs::path data = prepare();
    auto rt = start(data, {"--safe-mode"});
    if (wizard_open) {
      ASSERT_TRUE(open_wizard(rt, data)) << rt.console();
    } else {
      ASSERT_TRUE(rt.wait_for_log(msg("Showing the safe-mode window"), 60s)) << rt.console();
      ASSERT_TRUE(find_window_named("Safe Mode$", 20s)) << rt.console();
    }
    WizardApi api{rt.port()};
    std::optional<util::HttpResponse> answer;
    ASSERT_TRUE(wait_until([&] { return (answer = api.post("/shutdown")).has_value(); }, 20s));
    EXPECT_EQ(answer->status, 202);
    EXPECT_EQ(rt.wait_exit(30s), 0) << rt.console();
    EXPECT_NE(rt.console().find(msg("Shutting down...")), std::string::npos) << rt.console();
    EXPECT_NE(rt.console().find(msg("Exiting from safe mode")), std::string::npos) << rt.console();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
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
