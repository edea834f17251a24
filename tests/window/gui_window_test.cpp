// The dialog windows' own runner (the separate wizard window, safe mode) on a real X server: the
// font their texts are drawn with, and the window manager's close button.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "platform/gui_window.h"
#include "platform/ui_font.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "support/x11_close.h"
#include "wizard/wizard_ui.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GuiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  PrivateDisplay display_;
};

// The characters outside ASCII of what these windows write: titles, units, canvas sizes, and
// profile names as people type them.
constexpr const char* kWindowTexts[] = {
    wizard::kWizardTitle, "Ostrel — Safe Mode", "90°", "size 3840×1080", "Salle d’été", "Зал Ω", "Next →"};

TEST_F(GuiWindowTest, DrawsItsTextsWithAFontThatHasTheirCharacters) {
  if (!platform::ui_font_file(platform::UiFontFace::Regular))
    GTEST_SKIP() << "DejaVuSans.ttf is not installed (fonts-dejavu-core)";
  std::vector<std::string> missing;
  int frames = 0;
  auto ran = platform::run_gui_window({"Font check", "Ostrel Test", 320, 200}, [&] {
    ++frames;
    ImFont* font = ImGui::GetFont();
    for (const char* text : kWindowTexts) {
      for (const char* p = text; *p != '\0';) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (!font->FindGlyphNoFallback(static_cast<ImWchar>(c)))
          missing.push_back(fmt::format("U+{:04X}", c));
      }
      ImGui::TextUnformatted(text);
    }
    return false;
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(missing.empty()) << fmt::format("{}", fmt::join(missing, ", "));
}

TEST_F(GuiWindowTest, TheWizardWindowsCloseButtonEndsItWithoutAnOutcome) {
  TempDir tmp;
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    const auto id = find_window_named("Room Calibration Wizard$", 30s);
    EXPECT_EQ(id ? run_tool("xdotool", {"getwindowname", *id}) : std::nullopt,
              std::string(wizard::kWizardTitle) + "\n");
    if (!id || !request_window_close(*id)) {
      ADD_FAILURE() << "the wizard window could not be found and closed";
    } else if (!wait_until([&] { return returned.load(); }, 20s)) {
      ADD_FAILURE() << "the wizard window stayed open after its close request";
    } else {
      return;
    }
    SDL_Event quit{};
    quit.type = SDL_QUIT;  // ends the window all the same, so that the test does not hang
    SDL_PushEvent(&quit);
  });
  auto result =
      wizard::launch_wizard_window(1920, 1080, tmp / "profiles", std::nullopt, "stored-hash", std::nullopt);
  returned = true;
  closer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(fs::exists(tmp / "profiles"));
}

}  // namespace
}  // namespace ostrel::test
