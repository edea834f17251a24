// The video picker in headless GUI frames: what the results window says while a search runs and
// after it ended, the details line, "Play" and "Close", and the loop's merge of result batches by
// search generation (a closed or overtaken search can neither reopen the window nor end or fill
// the current one).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/search_results.h"
#include "operator/operator_ui.h"
#include "runtime/shared_state.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

using media_pipeline::YoutubeSearchResult;
using runtime::RuntimeCommand;

YoutubeSearchResult hit(std::string id, std::string title = "A walk") {
  YoutubeSearchResult r;
  r.video_id = std::move(id);
  r.title = std::move(title);
  return r;
}

class PickerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920.0f, 1080.0f);
    gui.fonts = runtime::gui::load_operator_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    shared = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir(dir.path()),
                                        config::RuntimeMode::Standalone);
    auto [tx, rx] = runtime::make_runtime_command_channel();
    sender = std::move(tx);
    receiver.emplace(std::move(rx));
    state.menu_visible = true;
  }
  void TearDown() override { ImGui::DestroyContext(ctx_); }

  app::OverlayFrameInput input() {
    app::OverlayFrameInput in;
    in.window_width = 1920.0f;
    in.window_height = 1080.0f;
    in.sender = sender;
    in.shared = shared;
    in.video_active = true;
    in.playback_state = "playing";
    return in;
  }
  // One frame of the whole overlay with the pointer at `mouse`.
  app::OverlayFrameInput frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    app::OverlayFrameInput in = input();
    runtime::operator_ui(gui, in, state);
    ImGui::Render();
    return in;
  }
  // One frame of the results window's body alone; the text it drew goes to `text`.
  app::OverlayFrameInput body_frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    app::OverlayFrameInput in = input();
    ImGui::Begin("picker test", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::LogToBuffer();
    (void)runtime::youtube_results_window_body(gui, in, state);
    text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return in;
  }
  bool shows(const std::string& part) const { return text.find(part) != std::string::npos; }
  void click(const app::PointBox& box) {
    const ImVec2 c((box[0] + box[2]) * 0.5f, (box[1] + box[3]) * 0.5f);
    (void)frame(c, false);
    (void)frame(c, true);
    (void)frame(c, false);
  }
  std::vector<RuntimeCommand> commands() {
    std::vector<RuntimeCommand> out;
    while (auto c = receiver->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  ImGuiContext* ctx_ = nullptr;
  TempDir dir;
  runtime::SharedStateHandle shared;
  runtime::RuntimeCommandSender sender;
  std::optional<runtime::RuntimeCommandReceiver> receiver;
  runtime::OverlayGui gui;
  app::OperatorUiState state;
  std::string text;
};

TEST(VideoPickerDetails, ChannelViewsAndLength) {
  EXPECT_EQ(runtime::youtube_result_details(hit("a")), "Unknown \u2022  \u2022 Live");
  struct Case {
    std::uint32_t seconds;
    std::string length;
  };
  for (const Case& c : std::vector<Case>{{59, "0:59"}, {60, "1:00"}, {3599, "59:59"}, {3600, "1:00:00"}}) {
    YoutubeSearchResult r = hit("a");
    r.uploader = "Deep Sea";
    r.view_count = 1200;
    r.duration_secs = c.seconds;
    EXPECT_EQ(runtime::youtube_result_details(r), "Deep Sea \u2022 1200 views \u2022 " + c.length);
  }
}

TEST_F(PickerFixture, SpinnerWhileSearchingAndTheNoResultsTextOnlyAfterwards) {
  state.youtube_searching = true;
  app::OverlayFrameInput in = body_frame();
  EXPECT_TRUE(shows("Select a 360 Video"));
  EXPECT_TRUE(shows("Searching..."));
  EXPECT_FALSE(shows("No 360° results found"));
  ASSERT_TRUE(in.repaint_after);
  EXPECT_LE(*in.repaint_after, 0.1) << "the window keeps drawing while nothing arrives";

  state.youtube_results = std::vector<YoutubeSearchResult>{hit("a", "Reef dive")};
  (void)body_frame();
  EXPECT_TRUE(shows("Loading more..."));
  EXPECT_TRUE(shows("Reef dive"));
  EXPECT_TRUE(shows("Unknown \u2022  \u2022 Live"));

  state.youtube_searching = false;
  state.youtube_results->clear();
  (void)body_frame();
  EXPECT_FALSE(shows("Searching..."));
  EXPECT_TRUE(
      shows("No 360° results found. Try a broader term like space, travel, underwater, city, or nature."));
}

TEST_F(PickerFixture, PlayStreamsTheWatchPageAndClosesForGood) {
  state.youtube_searching = true;
  state.youtube_search_generation = 4;
  state.last_query = "reef";
  state.youtube_results = std::vector<YoutubeSearchResult>{hit("abc-1", "Reef dive")};
  (void)frame();
  (void)frame();  // the list takes its height
  const ImGuiWindow* window = ImGui::FindWindowByName("YouTube Search Results");
  ASSERT_TRUE(window && window->WasActive);
  // "Play" is the first button of the list, at the child's left edge below the header.
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->ParentWindow == window && (w->Flags & ImGuiWindowFlags_ChildWindow)) list = w;
  ASSERT_TRUE(list);
  const ImVec2 origin = list->InnerRect.Min;
  click({origin.x + 2.0f, origin.y + 2.0f, origin.x + 40.0f, origin.y + 20.0f});
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is<RuntimeCommand::StopYoutube>());
  ASSERT_TRUE(sent[1].is<RuntimeCommand::StreamYoutube>());
  EXPECT_EQ(sent[1].get_if<RuntimeCommand::StreamYoutube>()->url, "https://www.youtube.com/watch?v=abc-1");
  EXPECT_FALSE(state.youtube_results);
  EXPECT_FALSE(state.youtube_searching);

  // Results of the search still running arrive and are dropped: the window stays closed.
  YoutubeSearchResult later = hit("later");
  EXPECT_FALSE(app::merge_search_batch(state, 4, {later}).appended);
  EXPECT_FALSE(app::merge_search_batch(state, 4, {}).ended);
  (void)frame();
  EXPECT_FALSE(shows("Select a 360 Video"));
  EXPECT_FALSE(state.youtube_results);
}

TEST_F(PickerFixture, CloseClosesTheWindow) {
  state.youtube_results = std::vector<YoutubeSearchResult>{hit("a")};
  (void)frame();
  (void)frame();  // the window has its size and place
  ASSERT_TRUE(state.results_close_rect);
  click(*state.results_close_rect);
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(state.youtube_results);
  (void)frame();
  EXPECT_FALSE(state.results_close_rect);
}

TEST(SearchBatches, MergeOnlyTheCurrentSearchAndFileItUnderItsOwnQuery) {
  app::OperatorUiState ui;
  ui.last_query = "  Reef ";
  ui.youtube_search_generation = 2;
  ui.youtube_searching = true;
  // 60 results for one query: 50 are listed; an already listed video adds nothing.
  for (int i = 0; i < 60; ++i) (void)app::merge_search_batch(ui, 2, {hit("v" + std::to_string(i))});
  ASSERT_TRUE(ui.youtube_results);
  EXPECT_EQ(ui.youtube_results->size(), 50u);
  EXPECT_FALSE(app::merge_search_batch(ui, 2, {hit("v3")}).appended);
  EXPECT_EQ(ui.search_cache.at("reef").size(), 50u);

  // The window closes and a new search starts at once: the old search's later hits and its end
  // are dropped; the new one lists its own hits at once, and only its end ends the search.
  ui.youtube_results.reset();
  ui.youtube_searching = false;
  ++ui.youtube_search_generation;  // closed
  ui.last_query = "Wreck";
  ui.youtube_searching = true;
  ++ui.youtube_search_generation;  // the new search: 4
  EXPECT_FALSE(app::merge_search_batch(ui, 2, {hit("old")}).appended);
  EXPECT_TRUE(app::merge_search_batch(ui, 4, {hit("w1")}).appended);
  const app::SearchBatchOutcome old_end = app::merge_search_batch(ui, 2, {});
  EXPECT_FALSE(old_end.ended);
  EXPECT_FALSE(old_end.cache_write);
  EXPECT_TRUE(ui.youtube_searching);
  ASSERT_TRUE(ui.youtube_results);
  ASSERT_EQ(ui.youtube_results->size(), 1u);
  EXPECT_EQ(ui.search_cache.at("reef").size(), 50u) << "the old query keeps its own list";

  const app::SearchBatchOutcome end = app::merge_search_batch(ui, 4, {});
  EXPECT_TRUE(end.ended);
  EXPECT_FALSE(ui.youtube_searching);
  ASSERT_TRUE(end.cache_write);
  EXPECT_EQ(end.cache_write->first, "wreck");
  ASSERT_EQ(end.cache_write->second.size(), 1u);
  EXPECT_EQ(end.cache_write->second[0].video_id, "w1");

  // A search that ends with nothing writes no file.
  ui.last_query = "nothing";
  ui.youtube_results->clear();
  ++ui.youtube_search_generation;
  EXPECT_FALSE(app::merge_search_batch(ui, ui.youtube_search_generation, {}).cache_write);
}

}  // namespace
}  // namespace ostrel::test
