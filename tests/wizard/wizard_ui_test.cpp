// The wizard's window driven by scripted input: ImGui frames without a window or a renderer,
// the pointer moved onto the controls the wizard reports, clicks and typed characters.
#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "diagnostics/diagnostics.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "wizard/wizard_ui.h"

namespace ostrel::wizard {
namespace {

namespace fs = std::filesystem;

// One headless GUI with the wizard drawn into a window-filling panel, as in its own window.
class WizardGui {
 public:
  WizardGui() : ctx_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(600.0f, 1000.0f);  // tall enough for every step without scrolling
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    set_gui_item_recorder([this](std::string_view label, float x0, float y0, float x1, float y1) {
      items_.push_back({std::string(label), ImVec2(x0, y0), ImVec2(x1, y1)});
    });
  }
  ~WizardGui() {
    set_gui_item_recorder({});
    ImGui::DestroyContext(ctx_);
  }
  WizardGui(const WizardGui&) = delete;
  WizardGui& operator=(const WizardGui&) = delete;

  void frame(WizardApp& app) {
    items_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##central_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    wizard_window_ui(app);
    ImGui::End();
    ImGui::Render();
  }

  bool has(std::string_view label) const { return find(label, 0) != nullptr; }

  // Presses and releases the pointer on the nth control drawn under `label` in the last frame.
  void click(WizardApp& app, std::string_view label, int nth = 0) {
    frame(app);  // areas that shrink to their content settle first
    frame(app);
    const Item* item = find(label, nth);
    ASSERT_NE(item, nullptr) << "no control " << label;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f);
    frame(app);
    io.MouseDown[0] = true;
    frame(app);
    io.MouseDown[0] = false;
    frame(app);
    frame(app);
  }

  void type(WizardApp& app, std::string_view label, const char* text) {
    click(app, label);
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(app);
  }

 private:
  struct Item {
    std::string label;
    ImVec2 min, max;
  };
  const Item* find(std::string_view label, int nth) const {
    for (const Item& i : items_)
      if (i.label == label && nth-- == 0) return &i;
    return nullptr;
  }
  ImGuiContext* ctx_;
  std::vector<Item> items_;
};

class WizardWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::reset_for_testing();
    diagnostics::init_heartbeat_file(tmp_ / "logs");
    auto [app, rx] =
        create_wizard_app(1920, 1080, tmp_ / "profiles", std::nullopt, std::nullopt, std::nullopt, false);
    app_ = std::move(app);
    results_.emplace(std::move(rx));
    gui_.frame(app_);
  }
  void TearDown() override { diagnostics::reset_for_testing(); }

  std::vector<std::string> mapping_events() {
    std::ifstream in(tmp_ / "logs" / "runtime-heartbeat.json");
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::pair<std::uint64_t, std::string>> found;
    const auto file = nlohmann::json::parse(ss.str(), nullptr, false);
    if (file.is_discarded()) return {};
    for (const auto& e : file["events"])
      if (e["component"] == "projection_mapping")
        found.emplace_back(e["seq"].get<std::uint64_t>(),
                           e["event"].get<std::string>() + " " + e["details"]["path"].get<std::string>());
    std::ranges::sort(found);  // in the order they were recorded
    std::vector<std::string> out;
    for (auto& [seq, text] : found) out.push_back(std::move(text));
    return out;
  }

  test::TempDir tmp_;
  WizardGui gui_;
  WizardApp app_;
  std::optional<WizardResultChannel::Receiver> results_;
};

TEST_F(WizardWindow, NextOnTheMosaicStepJudgesThePasswordFields) {
  gui_.type(app_, "New password:", "abc");
  gui_.type(app_, "Confirm:", "abc");
  EXPECT_EQ(app_.state.new_password, "abc");
  gui_.click(app_, "Next");
  EXPECT_EQ(app_.step, 0u);
  EXPECT_EQ(app_.state.error_message, "Setup password must be at least 4 characters.");

  // The header goes anywhere without the check; the error line stays.
  gui_.click(app_, "2. Surfaces");
  EXPECT_EQ(app_.step, 1u);
  EXPECT_TRUE(gui_.has("Add Surface"));
  EXPECT_EQ(app_.state.error_message, "Setup password must be at least 4 characters.");

  // Both fields blank: Next goes on and clears the error.
  gui_.click(app_, "1. Mosaic");
  app_.state.new_password.clear();
  app_.state.confirm_password.clear();
  gui_.frame(app_);
  gui_.click(app_, "Next");
  EXPECT_EQ(app_.step, 1u);
  EXPECT_FALSE(app_.state.error_message.has_value());
  // Steps 1 and 2 go on unchecked; the last step has no Next, and Back goes one step back.
  gui_.click(app_, "Next");
  gui_.click(app_, "Next");
  EXPECT_EQ(app_.step, 3u);
  EXPECT_FALSE(gui_.has("Next"));
  gui_.click(app_, "Back");
  EXPECT_EQ(app_.step, 2u);
}

TEST_F(WizardWindow, SaveWritesTheProfileLogsRecordsAndSendsTheOutcome) {
  app_.state.setup_password_hash = "stored-hash";
  test::LogCapture logs;
  gui_.click(app_, "4. Preview & Save");
  gui_.click(app_, "Save Profile");

  auto message = results_->try_recv();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->has_value()) << app_.state.error_message.value_or("");
  const WizardOutcome& outcome = **message;
  EXPECT_EQ(outcome.setup_password_hash, "stored-hash");  // blank fields keep the stored one
  const fs::path path = tmp_ / "profiles" / (outcome.profile.id.to_string() + ".json");
  ASSERT_TRUE(fs::exists(path));
  const auto saved_lines = logs.find("Profile saved: ");
  ASSERT_EQ(saved_lines.size(), 1u);
  EXPECT_EQ(saved_lines[0], "Profile saved: " + path.string());
  const auto events = mapping_events();
  const std::vector<std::string> want{"profile_save " + path.string(), "wizard_save_apply " + path.string()};
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), want);
  EXPECT_FALSE(app_.close_requested);  // the inline host closes it itself
  auto loaded = profile::load_room_profile(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->surfaces.size(), 3u);

  // A second save in the same wizard writes a second file.
  gui_.click(app_, "Save Profile");
  auto second = results_->try_recv();
  ASSERT_TRUE(second && *second);
  EXPECT_NE((*second)->profile.id, outcome.profile.id);
}

TEST_F(WizardWindow, SaveRefusesARoomWithoutItsFrontWall) {
  gui_.click(app_, "2. Surfaces");
  gui_.click(app_, "2 — Front Wall");     // open the front wall's section
  gui_.click(app_, "Remove Surface", 0);  // the first open section is the front wall's
  ASSERT_EQ(app_.state.surfaces.size(), 2u);
  EXPECT_FALSE(app_.state.selected_surface.has_value());
  gui_.click(app_, "4. Preview & Save");
  gui_.click(app_, "Save Profile");
  EXPECT_EQ(app_.state.error_message,
            "Validation failed: left_wall/right_wall requires an enabled front_wall");
  EXPECT_FALSE(results_->try_recv().has_value());
  EXPECT_FALSE(fs::exists(tmp_ / "profiles"));
}

TEST_F(WizardWindow, FloorPlacedOnTheFloorCanvasGrowsTheMosaic) {
  gui_.click(app_, "2. Surfaces");
  gui_.click(app_, "Add");
  gui_.click(app_, "Floor");
  EXPECT_EQ(app_.add_kind, 3u);
  gui_.click(app_, "Add Surface");
  ASSERT_EQ(app_.state.surfaces.size(), 4u);
  EXPECT_EQ(app_.state.surfaces[3].viewport_rect, (ViewportRect{1920, 0, 640, 1080}));
  gui_.click(app_, "Place on floor canvas");
  EXPECT_EQ(app_.state.surfaces[3].viewport_rect, (ViewportRect{1920, 0, 1920, 1080}));
  EXPECT_EQ(app_.state.surfaces[3].mosaic_group, "floor");
  EXPECT_EQ(app_.state.mosaic_width, 3840u);
  EXPECT_EQ(app_.state.mosaic_height, 1080u);

  gui_.click(app_, "3. Viewport");
  EXPECT_TRUE(gui_.has("main canvas — offset 0,0 size 3840×1080"));
  EXPECT_TRUE(gui_.has("floor canvas — offset 1920,0 size 1920×1080"));
}

TEST_F(WizardWindow, CancelSendsAnAbsentOutcomeAndAVanishedWizardClosesTheChannel) {
  gui_.click(app_, "4. Preview & Save");
  gui_.click(app_, "Cancel");
  auto message = results_->try_recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->has_value());
  EXPECT_FALSE(results_->closed());  // empty, but the wizard can still send
  app_ = WizardApp{};                // the wizard goes, and its sender with it
  EXPECT_TRUE(results_->closed());
}

TEST(WizardPreview, ChangedFramesSendOnePreviewAndUnchangedOnesNone) {
  WizardGui gui;
  std::vector<profile::RoomProfile> previews;
  auto [app, rx] = create_wizard_app(1920, 1080, "/nonexistent", std::nullopt, std::nullopt,
                                     WizardPreviewSender([&](profile::RoomProfile p) {
                                       previews.push_back(std::move(p));
                                       return true;
                                     }),
                                     false);
  gui.frame(app);
  gui.frame(app);
  EXPECT_TRUE(previews.empty());
  gui.click(app, "Redistribute");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].surfaces.size(), 3u);
}

struct PasswordCase {
  const char* fresh;
  const char* confirm;
  std::optional<std::string> error;
  const char* hashed;  // the text whose hash is stored, when accepted
};

TEST(ResolveSetupPassword, LengthRuleBeforeMatchOnTrimmedBytes) {
  const std::vector<PasswordCase> cases{
      {"abc", "abc", "Setup password must be at least 4 characters.", nullptr},
      {"", "abcd", "Setup password must be at least 4 characters.", nullptr},
      {"abcd", "abce", "Setup password confirmation does not match.", nullptr},
      {"  abcd ", "abcd", std::nullopt, "abcd"},
      {"äöü", "äöü", std::nullopt, "äöü"},  // six bytes
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.fresh);
    WizardState st = default_wizard_state(1920, 1080);
    st.new_password = c.fresh;
    st.confirm_password = c.confirm;
    auto got = resolve_setup_password(st);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, config::hash_setup_password(c.hashed));
    }
  }
  WizardState blank = default_wizard_state(1920, 1080);
  EXPECT_EQ(resolve_setup_password(blank).value(), std::nullopt);
}

TEST(WizardGroups, MainSwapsToTheFrontAndGroupsAreTrimmed) {
  WizardState st = default_wizard_state(1920, 1080);
  st.surfaces[0].mosaic_group = "ceiling";
  st.surfaces[1].mosaic_group = " floor ";
  EXPECT_EQ(wizard_canvas_groups(st), (std::vector<std::string>{"main", "floor", "ceiling"}));
}

}  // namespace
}  // namespace ostrel::wizard
