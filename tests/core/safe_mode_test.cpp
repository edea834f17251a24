// The safe-mode window's listing and body, drawn headless with scripted clicks.
#include <gtest/gtest.h>
#include <imgui.h>

#include "main/safe_mode.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"
#include "wizard/wizard_ui.h"

namespace ostrel::runtime {
namespace {

namespace fs = std::filesystem;

TEST(SafeModeListing, ListsJsonObjectsWithAStringIdOnly) {
  test::TempDir tmp;
  const fs::path dir = tmp / "profiles";
  const auto room = wizard::three_wall_room_profile();
  test::write_text(dir / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
  test::write_text(dir / "room.json", R"({"id":"abc"})");
  test::write_text(dir / "notes.txt", R"({"id":"n1","name":"notes"})");
  test::write_text(dir / "room.JSON", R"({"id":"n2","name":"caps"})");
  test::write_text(dir / ".json", R"({"id":"n3","name":"dot"})");
  test::write_text(dir / "broken.json", R"({"id":)");
  test::write_text(dir / "noid.json", R"({"name":"no id"})");
  test::write_text(dir / "emptyid.json", R"({"id":"","name":"empty"})");
  test::write_text(dir / "array.json", R"([{"id":"x"}])");

  auto [tx, rx] = SafeModeChoiceChannel::create();
  const SafeModeApp app = create_safe_mode_app("why", std::move(tx), dir);
  ASSERT_EQ(app.profiles.size(), 2u);
  std::map<std::string, std::string> names;
  for (const auto& p : app.profiles) names[p.id] = p.name;
  EXPECT_EQ(names["abc"], "Unnamed");
  EXPECT_EQ(names[room.id.to_string()], "Three Wall Room");

  // Only a UUID id names the file to load; any other id loads the listed file itself.
  EXPECT_EQ(safe_mode_profile_path(dir, {"abc", dir / "room.json"}), dir / "room.json");
  EXPECT_EQ(safe_mode_profile_path(dir, {"../../etc/passwd", dir / "room.json"}), dir / "room.json");
  EXPECT_EQ(safe_mode_profile_path(dir, {room.id.to_string(), dir / "other.json"}),
            dir / (room.id.to_string() + ".json"));

  auto [tx2, rx2] = SafeModeChoiceChannel::create();
  EXPECT_TRUE(create_safe_mode_app("why", std::move(tx2), tmp / "missing").profiles.empty());
}

// One headless GUI with the safe-mode body in a window-filling panel.
class SafeModeGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(500.0f, 400.0f);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    wizard::set_gui_item_recorder([this](std::string_view label, float x0, float y0, float x1, float y1) {
      items_.emplace_back(std::string(label), ImVec2((x0 + x1) * 0.5f, (y0 + y1) * 0.5f));
    });
  }
  void TearDown() override {
    wizard::set_gui_item_recorder({});
    ImGui::DestroyContext(ctx_);
  }
  bool frame(SafeModeApp& app) {
    items_.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##central_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    const bool open = app.update();
    ImGui::End();
    ImGui::Render();
    return open;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& [l, at] : items_) out.push_back(l);
    return out;
  }
  bool click(SafeModeApp& app, std::string_view label) {
    auto it = std::ranges::find_if(items_, [&](const auto& i) { return i.first == label; });
    if (it == items_.end()) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = it->second;
    bool open = frame(app);
    io.MouseDown[0] = true;
    open = frame(app) && open;
    io.MouseDown[0] = false;
    return frame(app) && open;
  }
  ImGuiContext* ctx_ = nullptr;
  std::vector<std::pair<std::string, ImVec2>> items_;
};

TEST_F(SafeModeGui, EmptyFolderOffersOnlyTheWizardAndExit) {
  test::TempDir tmp;
  auto [tx, rx] = SafeModeChoiceChannel::create();
  SafeModeApp app = create_safe_mode_app("No profile", std::move(tx), tmp.path());
  frame(app);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Reconfigure (Launch Wizard)", "Exit"}));
  EXPECT_FALSE(click(app, "Reconfigure (Launch Wizard)"));  // the window asks to close
  auto choice = rx.try_recv();
  ASSERT_TRUE(choice);
  EXPECT_TRUE(std::holds_alternative<SafeModeChoice::LaunchWizard>(choice->value));
}

TEST_F(SafeModeGui, SelectingAProfileOffersItsLoad) {
  test::TempDir tmp;
  test::write_text(tmp / "room.json", R"({"id":"abc"})");
  auto [tx, rx] = SafeModeChoiceChannel::create();
  SafeModeApp app = create_safe_mode_app("No profile", std::move(tx), tmp.path());
  frame(app);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Unnamed", "Reconfigure (Launch Wizard)", "Exit"}));
  EXPECT_TRUE(click(app, "Unnamed"));
  EXPECT_EQ(app.selected, 0u);
  frame(app);
  EXPECT_FALSE(click(app, "Load Selected Profile"));
  auto choice = rx.try_recv();
  ASSERT_TRUE(choice);
  const auto* load = std::get_if<SafeModeChoice::LoadProfile>(&choice->value);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->id, "abc");
  EXPECT_EQ(load->file, tmp / "room.json");
}

}  // namespace
}  // namespace ostrel::runtime
