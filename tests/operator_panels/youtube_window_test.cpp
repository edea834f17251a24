// The YouTube search from the menu bar in the real projection window under Xvfb, with a stream
// resolving so that the box is in its video mode: a query typed into the box runs the search
// through a fake yt-dlp, the results window lists the hits as they come and the finished search
// is stored in the cache folder; the window keeps drawing while the fakes are silent, and once
// "Close" was clicked it stays closed while that search's later hits arrive, and that search is
// not stored.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "media_pipeline/media_pipeline.h"
#include "operator/operator_ui.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"

namespace ostrel::runtime::operator_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::RuntimeCommand;

// The real overlay with the menu shown, and what each frame drew of the search copied out.
class SearchProbeOverlay : public app::OperatorOverlay {
 public:
  SearchProbeOverlay() : real_(make_operator_overlay()) {}
  void setup_gui() override { real_->setup_gui(); }
  void release_gui() override { real_->release_gui(); }
  void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
    state.menu_visible = true;
    real_->draw(in, state);
    const ImGuiWindow* w = ImGui::FindWindowByName("YouTube Search Results");
    std::lock_guard lock(mutex);
    const auto field = state.address_mode ? std::nullopt : state.text_field_rect;
    // The menu panel settles over a few frames (an auto-sized window learns its width, then is
    // placed): the box counts once it stood still for three frames.
    field_still_frames = field && field == text_field ? field_still_frames + 1 : 0;
    text_field = field;
    close_button = state.results_close_rect;
    window_shown = w && w->WasActive;
    listed = state.youtube_results ? state.youtube_results->size() : 0;
    searching = state.youtube_searching;
    ++frames;
  }
  std::mutex mutex;
  std::optional<app::PointBox> text_field, close_button;
  bool window_shown = false, searching = false;
  std::size_t listed = 0;
  int frames = 0, field_still_frames = 0;

 private:
  std::shared_ptr<app::OperatorOverlay> real_;
};

void click_at(const std::string& window, const app::PointBox& box) {
  const int x = static_cast<int>((box[0] + box[2]) / 2), y = static_cast<int>((box[1] + box[3]) / 2);
  test::run_tool("xdotool", {"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  test::run_tool("xdotool", {"click", "1"});
}

// Types a query into the menu bar's box and submits it with Return.
void type_query(const std::string& window, const app::PointBox& box, const std::string& text) {
  click_at(window, box);
  test::run_tool("xdotool", {"key", "End"});
  test::run_tool("xdotool", {"key", "--repeat", "20", "--delay", "10", "BackSpace"});
  test::run_tool("xdotool", {"type", "--delay", "20", text});
  test::run_tool("xdotool", {"key", "Return"});
}

// The fake tools of a search: yt-dlp answers searches with `search_script` (the query in $q) and
// lets every other run (a stream's) wait, and so do ffmpeg and ffprobe. Put into the fixture's
// shared state; the search cache folder of its data folder is made. The data paths.
config::DataPaths use_fake_search_tools(test::LoopFixture& fx, const fs::path& tools,
                                        const std::string& search_script) {
  const fs::path search_fake = video_stream::testing::write_fake_ytdlp_search(tools / "search");
  test::write_text(tools / "search" / "search.sh", search_script);
  video_stream::testing::write_script(
      tools / "yt-dlp",
      "[ \"$2\" = --flat-playlist ] && exec '" + search_fake.string() + "' \"$@\"\nexec sleep 45\n");
  for (const char* name : {"ffmpeg", "ffprobe"})
    video_stream::testing::write_script(tools / name, "exec sleep 45\n");
  const config::DataPaths paths = config::DataPaths::from_data_dir(fx.data.path());
  fs::create_directories(paths.search_cache_dir);
  fx.shared.with_write([&](runtime::SharedState& s) {
    s.tools.ytdlp = tools / "yt-dlp";
    s.tools.ffmpeg = tools / "ffmpeg";
    s.config.test_resolve_overrides = {"www.youtube.com:443:127.0.0.1"};  // no name lookup
  });
  return paths;
}

TEST(YoutubeSearchWindow, TypedQueryListsItsHitsStoresThemAndCloseHolds) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::TempDir tools;
  // "ocean": every variant prints its hit and ends. "reef": silence first, then a new hit from
  // every variant each second until the limit ends the search.
  test::LoopFixture fx;
  const config::DataPaths paths = use_fake_search_tools(
      fx, tools.path(),
      "case \"$q\" in\n"
      "  *reef*) sleep 3; i=0\n"
      "    while :; do echo \"{\\\"id\\\":\\\"$q-$i\\\"}\"; i=$((i+1)); sleep 1; done ;;\n"
      "  *) echo \"{\\\"id\\\":\\\"$q\\\",\\\"title\\\":\\\"Hit $q\\\",\\\"duration\\\":75}\" ;;\n"
      "esac\n");
  auto in = fx.inputs();
  in.paths = paths;
  auto overlay = std::make_shared<SearchProbeOverlay>();
  in.operator_ui = overlay;
  const auto seen = [&](auto&& pred) {
    std::lock_guard lock(overlay->mutex);
    return pred(*overlay);
  };
  const fs::path ocean_file = media_pipeline::search_cache_file(paths.search_cache_dir, "ocean");
  const fs::path reef_file = media_pipeline::search_cache_file(paths.search_cache_dir, "reef");
  test::LogCapture logs;
  bool listed = false, stored = false, kept_drawing = false, closed = false, stayed_closed = false;

  std::thread controller([&] {
    auto id = test::find_projection_window(30s);
    if (id && test::wait_until([&] { return fx.frames.load() > 0; }, 30s)) {
      fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});  // shows the projection
      fx.sender.send(RuntimeCommand::StreamYoutube{"https://www.youtube.com/watch?v=playing"});
      std::optional<app::PointBox> box;
      const auto settled_box = [&] {
        box.reset();
        return test::wait_until(
            [&] {
              return seen([&](SearchProbeOverlay& o) {
                if (o.field_still_frames >= 3) box = o.text_field;
                return box.has_value();
              });
            },
            30s);
      };
      settled_box();
      // Shown again should anything have hidden it meanwhile, and drawn so before typing, where
      // the box then stands.
      fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});
      const bool visible =
          fx.wait_drawn([](const test::LoopFixture::Drawn& d) { return d.projection_visible; }, 30s) &&
          settled_box();
      if (box && visible) {
        type_query(*id, *box, "Ocean");
        listed = test::wait_until(
            [&] { return seen([](SearchProbeOverlay& o) { return o.window_shown && o.listed == 7; }); }, 30s);
        stored = test::wait_until([&] { return fs::exists(ocean_file); }, 30s);

        type_query(*id, *box, "reef");
        // Nothing arrives at first; the spinner keeps the window drawing.
        int before = 0;
        test::wait_until(
            [&] {
              return seen([&](SearchProbeOverlay& o) {
                before = o.frames;
                return o.window_shown && o.searching && o.listed == 0;
              });
            },
            30s);
        kept_drawing = test::wait_until(
            [&] {
              return seen([&](SearchProbeOverlay& o) { return o.frames >= before + 3 && o.listed == 0; });
            },
            30s);
        // Closed while the hits come in; the later ones neither reopen it nor get stored.
        test::wait_until([&] { return seen([](SearchProbeOverlay& o) { return o.listed > 0; }); }, 30s);
        std::optional<app::PointBox> close;
        seen([&](SearchProbeOverlay& o) { return (close = o.close_button).has_value(); });
        if (close) click_at(*id, *close);
        closed = test::wait_until([&] { return seen([](SearchProbeOverlay& o) { return !o.window_shown; }); },
                                  30s);
        if (test::wait_until(
                [&] { return logs.find("YouTube search done: 50 360° results found").size() == 1; }, 60s)) {
          const int at = seen([](SearchProbeOverlay& o) { return o.frames; });
          fx.sender.send(RuntimeCommand::SetYaw{3.0f});  // a frame after the late hits
          test::wait_until([&] { return seen([&](SearchProbeOverlay& o) { return o.frames > at; }); }, 30s);
          stayed_closed = seen([](SearchProbeOverlay& o) { return !o.window_shown && o.listed == 0; });
        }
      }
    }
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();

  EXPECT_TRUE(listed);
  ASSERT_TRUE(stored);
  const std::string cached = test::read_text(ocean_file);
  EXPECT_TRUE(cached.starts_with(R"({"query":"ocean","results":[{"duration_secs":75,"title":"Hit )"))
      << cached;
  EXPECT_NE(cached.find(R"({"duration_secs":75,"title":"Hit Ocean","video_id":"Ocean"})"), std::string::npos);
  EXPECT_TRUE(kept_drawing);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(stayed_closed);
  EXPECT_FALSE(fs::exists(reef_file)) << "a closed search is not stored";
}

// The overlay asks for the frames its changes need: text typed into the menu bar's box and
// search hits that arrive are on screen once the loop has stopped drawing, with the pointer still
// where it was. Each picture is compared with the one the loop draws after the pointer moved by
// one point (which brings frames of its own). The cursor does not blink here, so that only the
// text can differ.
TEST(YoutubeSearchWindow, TypedTextAndArrivingHitsAreOnScreenWithoutMovingThePointer) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::TempDir tools;
  // A hit after a second: it arrives while nothing else happens.
  test::LoopFixture fx;
  const config::DataPaths paths = use_fake_search_tools(
      fx, tools.path(),
      "sleep 1; echo \"{\\\"id\\\":\\\"$q\\\",\\\"title\\\":\\\"Hit $q\\\",\\\"duration\\\":75}\"\n");
  struct SteadyCursorOverlay : SearchProbeOverlay {
    void setup_gui() override {
      SearchProbeOverlay::setup_gui();
      ImGui::GetIO().ConfigInputTextCursorBlink = false;
    }
    void draw(app::OverlayFrameInput& in, app::OperatorUiState& state) override {
      SearchProbeOverlay::draw(in, state);
      const ImGuiWindow* w = ImGui::FindWindowByName("YouTube Search Results");
      std::lock_guard lock(mutex);
      if (w && w->WasActive)
        results_box = app::PointBox{w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
      text = state.menu_text;
    }
    std::optional<app::PointBox> results_box;
    std::string text;
  };
  auto in = fx.inputs();
  in.paths = paths;
  auto overlay = std::make_shared<SteadyCursorOverlay>();
  in.operator_ui = overlay;
  const auto seen = [&](auto&& pred) {
    std::lock_guard lock(overlay->mutex);
    return pred(*overlay);
  };
  const fs::path shots(::testing::TempDir());
  // Waits until no frame has come for 400 ms (the loop has nothing more to draw).
  const auto drawing_stopped = [&] {
    int last = fx.frames.load();
    auto since = std::chrono::steady_clock::now();
    return test::wait_until(
        [&] {
          const int now = fx.frames.load();
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= 400ms;
        },
        20s);
  };
  // The pixels of `box` in a picture.
  const auto crop = [](const test::WindowImage& image, const app::PointBox& box) {
    std::vector<std::uint32_t> out;
    for (int y = std::max(0, static_cast<int>(box[1])); y < std::min(image.height, static_cast<int>(box[3]));
         ++y)
      for (int x = std::max(0, static_cast<int>(box[0])); x < std::min(image.width, static_cast<int>(box[2]));
           ++x)
        out.push_back(image.at(x, y));
    return out;
  };
  std::optional<test::WindowImage> typed, typed_moved, hits, hits_moved;
  std::optional<app::PointBox> field, results;
  std::string typed_text;

  std::thread controller([&] {
    auto id = test::find_projection_window(30s);
    if (id && test::wait_until([&] { return fx.frames.load() > 0; }, 30s)) {
      fx.sender.send(RuntimeCommand::StopIntuifacePlayer{});
      // A video counts as playing (the box is in its video mode) without any resolving card
      // or spinner that would keep the loop drawing anyway.
      fx.shared.with_write([](runtime::SharedState& s) { s.video_frame_active = true; });
      // The box, where the loop's last frame put it once it has nothing more to draw.
      test::wait_until([&] { return seen([](SearchProbeOverlay& o) { return o.text_field.has_value(); }); },
                       30s);
      drawing_stopped();
      field = seen([](SearchProbeOverlay& o) { return o.text_field; });
      if (field) {
        click_at(*id, *field);
        drawing_stopped();
        test::run_tool("xdotool", {"type", "--delay", "30", "coral"});
        // The loop takes the keys on its own time: a busy machine may leave it no frame for longer
        // than the quiet spell, so the whole text is waited for first.
        test::wait_until([&] { return seen([](SteadyCursorOverlay& o) { return o.text == "coral"; }); }, 30s);
        drawing_stopped();
        typed = test::capture_window(*id);
        typed_text = seen([](SteadyCursorOverlay& o) { return o.text; });
        const int x = static_cast<int>((*field)[0] + (*field)[2]) / 2 + 1,
                  y = static_cast<int>((*field)[1] + (*field)[3]) / 2;
        test::run_tool("xdotool", {"mousemove", "--window", *id, std::to_string(x), std::to_string(y)});
        drawing_stopped();
        typed_moved = test::capture_window(*id);

        test::run_tool("xdotool", {"key", "Return"});
        test::wait_until([&] { return seen([](SearchProbeOverlay& o) { return o.listed > 0; }); }, 30s);
        drawing_stopped();
        hits = test::capture_window(*id);
        results = seen([](SteadyCursorOverlay& o) { return o.results_box; });
        test::run_tool("xdotool", {"mousemove", "--window", *id, std::to_string(x - 1), std::to_string(y)});
        drawing_stopped();
        hits_moved = test::capture_window(*id);
      }
    }
    fx.sender.send(RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();

  ASSERT_TRUE(field);
  EXPECT_EQ(typed_text, "coral");
  ASSERT_TRUE(typed && typed_moved);
  test::save_window_picture(*typed, shots / "menu_text_typed.png");
  test::save_window_picture(*typed_moved, shots / "menu_text_after_pointer_move.png");
  EXPECT_TRUE(crop(*typed, *field) == crop(*typed_moved, *field))
      << "see menu_text_typed.png and menu_text_after_pointer_move.png in " << shots;
  ASSERT_TRUE(hits && hits_moved && results);
  test::save_window_picture(*hits, shots / "youtube_hits_arrived.png");
  test::save_window_picture(*hits_moved, shots / "youtube_hits_after_pointer_move.png");
  EXPECT_TRUE(crop(*hits, *results) == crop(*hits_moved, *results))
      << "see youtube_hits_arrived.png and youtube_hits_after_pointer_move.png in " << shots;
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
