// The video picker: the body of the "YouTube Search Results" window, in which the operator picks
// a 360° video from the menu bar's search while its results still arrive. "Play" streams the
// pick and closes the window; "Close" closes it. The window's frame and its closing live with the
// other hosted windows.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "operator/operator_ui.h"

namespace ostrel::runtime {

namespace {

constexpr ImU32 kStatusGrey = IM_COL32(160, 160, 160, 255);
constexpr float kPickerWidth = 400.0f;         // points: the list's width
constexpr float kMaxListHeight = 500.0f;       // points
constexpr double kSearchRepaintSeconds = 0.1;  // the spinner turns while a search runs
constexpr float kDetailsFontSize = 10.0f;      // points

// A turning arc in the text colour, one line high, in place of an item.
void spinner(ImU32 colour) {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
  const float start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2.0 * M_PI));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, size * 0.4f, start, start + static_cast<float>(M_PI) * 1.5f, 16);
  draw->PathStroke(colour, false, 2.0f);
}

// Heading and "Close" at the right edge; true when "Close" was clicked.
bool video_picker_header(OverlayGui& gui, app::OperatorUiState& state) {
  const float row_y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(row_y + (32.0f - ImGui::GetTextLineHeight()) * 0.5f);
  gui::label(gui.fonts, gui::FontRole::Title, gui::kLightText, "Select a 360 Video");
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 70.0f));
  ImGui::SetCursorPosY(row_y);
  const bool clicked = gui::menu_button_text(gui.fonts, "Close", 70.0f);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  state.results_close_rect = app::PointBox{min.x, min.y, max.x, max.y};
  return clicked;
}

void video_picker_status(OverlayGui& gui, const app::OperatorUiState& state) {
  ImGui::PushFont(gui.fonts.get(gui::FontRole::Small));
  spinner(kStatusGrey);
  ImGui::SameLine();
  const bool empty = !state.youtube_results || state.youtube_results->empty();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(kStatusGrey));
  ImGui::TextUnformatted(empty ? "Searching..." : "Loading more...");
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// One row; true when its "Play" was clicked.
bool youtube_result_row(OverlayGui& gui, const media_pipeline::YoutubeSearchResult& result) {
  const bool play = gui::menu_button_text(gui.fonts, "Play", 60.0f);
  ImGui::SameLine();
  ImGui::BeginGroup();
  const float wrap = ImGui::GetCursorPosX() + std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::PushTextWrapPos(wrap);
  ImGui::PushFont(gui.fonts.get(gui::FontRole::Strong));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(gui::kLightText));
  ImGui::TextUnformatted(result.title.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImFont* small = gui.fonts.get(gui::FontRole::Small);
  ImGui::PushFont(small);
  ImGui::SetWindowFontScale(small && small->FontSize > 0.0f ? kDetailsFontSize / small->FontSize : 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(gui::with_alpha(gui::kLightText, 170)));
  const std::string details = youtube_result_details(result);
  ImGui::TextUnformatted(details.c_str());
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return play;
}

// The rows, or the no-results text once a search has ended with none; the video picked, if any.
const media_pipeline::YoutubeSearchResult* youtube_results_list(OverlayGui& gui,
                                                                const app::OperatorUiState& state) {
  const media_pipeline::YoutubeSearchResult* picked = nullptr;
  if (state.youtube_results && !state.youtube_results->empty()) {
    for (std::size_t i = 0; i < state.youtube_results->size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (youtube_result_row(gui, (*state.youtube_results)[i])) picked = &(*state.youtube_results)[i];
      ImGui::PopID();
      ImGui::Separator();
    }
  } else if (!state.youtube_searching) {
    ImGui::PushTextWrapPos(0.0f);
    gui::label(gui.fonts, gui::FontRole::Body, gui::kLightText,
               "No 360° results found. Try a broader term like space, travel, underwater, city, or nature.");
    ImGui::PopTextWrapPos();
  }
  return picked;
}

}  // namespace

std::string youtube_result_details(const media_pipeline::YoutubeSearchResult& result) {
  const std::string views = result.view_count ? fmt::format("{} views", *result.view_count) : std::string();
  const std::string length =
      result.duration_secs ? clock_text(static_cast<double>(*result.duration_secs)) : std::string("Live");
  return fmt::format("{} \u2022 {} \u2022 {}", result.uploader.value_or("Unknown"), views, length);
}

bool youtube_results_window_body(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state) {
  bool close = video_picker_header(gui, state);
  if (state.youtube_searching) {
    in.request_repaint(kSearchRepaintSeconds);
    video_picker_status(gui, state);
  }
  ImGui::Separator();

  // The list shrinks to its content up to its greatest height; its content height is known after
  // it was drawn once, so a change shows in the next frame.
  const bool has_rows = state.youtube_results && !state.youtube_results->empty();
  const float shown_height = state.results_list_height > 0.0f
                                 ? std::min(state.results_list_height, kMaxListHeight)
                                 : (has_rows ? kMaxListHeight : ImGui::GetTextLineHeightWithSpacing() * 3.0f);
  const media_pipeline::YoutubeSearchResult* picked = nullptr;
  float content_height = 0.0f;
  if (ImGui::BeginChild("##youtube_results", ImVec2(kPickerWidth, shown_height), false)) {
    picked = youtube_results_list(gui, state);
    content_height = ImGui::GetCursorPosY();
    state.results_scroll_offset = ImGui::GetScrollY();
  }
  ImGui::EndChild();
  if (content_height > 0.0f && std::abs(content_height - state.results_list_height) > 0.5f) {
    state.results_list_height = content_height;
    in.request_repaint(0.0);
  }

  if (picked) {
    (void)in.sender.send(runtime::RuntimeCommand::StopYoutube{});
    (void)in.sender.send(runtime::RuntimeCommand::StreamYoutube{
        media_pipeline::youtube_watch_url(picked->video_id, in.youtube_web_host)});
    close = true;
  }
  return close;
}

}  // namespace ostrel::runtime
