// The menu bar inside the menu panel: Hide, QR Code, Map, Play/Pause and Stop, and the text box
// that streams a YouTube address, searches YouTube or looks up a Street View address. Nothing
// here waits: commands go to the runtime loop, lookups and searches to threads of their own.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "operator/operator_ui.h"
#include "runtime/log_target.h"
#include "runtime/youtube_search_ui.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::runtime {

namespace {

constexpr std::size_t kSearchLimit = 50;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

void send(const app::OverlayFrameInput& in, runtime::RuntimeCommand cmd) {
  (void)in.sender.send(std::move(cmd));  // the loop may have ended
}

// Starts the search of `text` on a thread of its own, as the window's current search.
void start_youtube_search(app::OverlayFrameInput& in, app::OperatorUiState& state, const std::string& text) {
  runtime::UiSearchRequest request;
  request.query = text;
  request.ytdlp = *in.ytdlp_path;
  request.limit = kSearchLimit;
  request.web_host = in.youtube_web_host;
  request.generation = ++state.youtube_search_generation;
  try {
    std::thread([request = std::move(request), sender = in.sender]() mutable {
      run_guarded("youtube-search", [&] { runtime::run_youtube_search_ui(std::move(request), sender); });
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "YouTube search could not start: {}", e.what());
    return;
  }
  state.youtube_searching = true;
  state.youtube_results.reset();
  state.results_list_height = 0.0f;
}

}  // namespace

std::string clock_text(double seconds) {
  std::uint64_t s = 0;
  if (std::isnan(seconds) || seconds <= 0.0) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  const std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s > 3599) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

PlaybackButtons playback_buttons(std::string_view state, bool content_present) {
  PlaybackButtons b;
  b.shows_pause = state == "playing" || state == "buffering" || state == "resolving";
  b.play_enabled = !b.shows_pause && content_present &&
                   (state == "idle" || state == "paused" || state == "ended" || state == "stopped");
  b.stop_enabled = state != "idle" && state != "stopped";
  return b;
}

void run_map_search(const std::string& text, const std::optional<std::string>& api_key, std::uint16_t port) {
  const bool by_url = text.starts_with("http");
  util::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/api/v1/streetview/{}", port, by_url ? "pano" : "address");
  request.headers.emplace_back("Content-Type", "application/json");
  if (api_key && !api_key->empty()) {
    // A key that cannot be a header value fails the request before anything is sent.
    const bool control = std::any_of(api_key->begin(), api_key->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\t') || u == 0x7f;
    });
    if (control) {
      log::error(kTarget, "Maps search request failed: {}", "the API key is not a valid header value");
      return;
    }
    request.headers.emplace_back("Authorization", "Bearer " + *api_key);
  }
  request.body = nlohmann::json{{by_url ? "url" : "address", text}}.dump();
  request.follow_redirects = false;
  request.max_response_bytes = 1024 * 1024;
  util::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.allow_local_addresses = true;  // this program's own API
  const util::HttpClient client(options);
  auto answer = client.send(request);
  if (!answer) {
    log::error(kTarget, "Maps search request failed: {}", answer.error());
    return;
  }
  if (answer->status < 200 || answer->status > 299)
    log::error(kTarget, "Maps search failed: HTTP {}", util::http_status_text(answer->status));
}

void submit_menu_text(app::OverlayFrameInput& in, app::OperatorUiState& state) {
  const std::string text = trim(state.menu_text);
  if (text.empty()) return;
  if (state.address_mode) {
    send(in, runtime::RuntimeCommand::StopYoutube{});
    std::thread([text, key = in.api_key, port = in.rest_port] { run_map_search(text, key, port); }).detach();
    return;
  }
  if (text.starts_with("http")) {
    send(in, runtime::RuntimeCommand::StopYoutube{});
    send(in, runtime::RuntimeCommand::StreamYoutube{text});
    return;
  }
  state.last_query = text;
  const std::string key = media_pipeline::search_query_key(text);
  if (auto cached = state.search_cache.find(key); cached != state.search_cache.end()) {
    // The cached list replaces whatever search ran: that one's later batches are dropped.
    ++state.youtube_search_generation;
    state.youtube_results = cached->second;
    state.youtube_searching = false;
    state.results_list_height = 0.0f;
    return;
  }
  if (!in.ytdlp_path) {
    log::warn(kTarget, "yt-dlp not found, cannot search YouTube");
    return;
  }
  start_youtube_search(in, state, text);
}

void operator_menu_bar(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                       const gui::ContentRect& area) {
  const auto& fonts = gui.fonts;
  if (gui::menu_button_text(fonts, "Hide", 52.0f, false, true, "Hide Menu (F4 to toggle)")) {
    state.menu_visible = false;
    state.menu_position[0] = area.left;
  }
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  if (gui::menu_button_text(fonts, "QR Code", 86.0f, true, true,
                            "Show the secure phone/tablet control QR code")) {
    state.dashboard_link_open = true;
    in.request_repaint(0.0);
  }
  const bool map_button = !in.video_active && in.street_view_shown;
  state.map_button_rect.reset();
  if (map_button) {
    ImGui::SameLine();
    if (gui::menu_button_text(fonts, "Map", 62.0f, true, true, "Show native map controls")) {
      state.map_visible = true;
      in.request_repaint(0.0);
    }
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    state.map_button_rect = app::PointBox{a.x, a.y, b.x, b.y};
  }
  if (!in.video_active && !map_button) {
    state.text_field_rect.reset();
    return;
  }
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  if (in.video_active) {
    const PlaybackButtons b = playback_buttons(in.playback_state, in.has_media);
    ImGui::SameLine();
    if (b.shows_pause) {
      if (gui::menu_button_text(fonts, "Pause", 80.0f)) send(in, runtime::RuntimeCommand::Pause{});
    } else if (gui::menu_button_text(fonts, "Play", 80.0f, true, b.play_enabled)) {
      send(in, runtime::RuntimeCommand::Play{});
    }
    ImGui::SameLine();
    if (gui::menu_button_text(fonts, "Stop", 80.0f, true, b.stop_enabled))
      send(in, runtime::RuntimeCommand::Stop{});
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  }

  // The text box in its frame, then "Go".
  state.address_mode = !in.video_active;
  ImGui::SameLine();
  ImGui::PushFont(fonts.get(gui::FontRole::Body));
  // Margins 10 and 4, grown vertically to the 32-point row of the buttons beside it.
  const float pad_y = std::max(4.0f, (32.0f - ImGui::GetFontSize()) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10.0f, pad_y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 16.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(gui::with_alpha(gui::kWhite, 18)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered,
                        ImGui::ColorConvertU32ToFloat4(gui::with_alpha(gui::kWhite, 28)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive,
                        ImGui::ColorConvertU32ToFloat4(gui::with_alpha(gui::kWhite, 36)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(gui::with_alpha(gui::kAccent, 120)));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(gui::kLightText));
  ImGui::SetNextItemWidth(240.0f + 20.0f);
  const bool entered = ImGui::InputTextWithHint(
      "##menu_text", state.address_mode ? "Address or Maps URL..." : "YouTube URL or search...",
      &state.menu_text, ImGuiInputTextFlags_EnterReturnsTrue);
  const ImVec2 fmin = ImGui::GetItemRectMin(), fmax = ImGui::GetItemRectMax();
  state.text_field_rect = app::PointBox{fmin.x, fmin.y, fmax.x, fmax.y};
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(3);
  ImGui::PopFont();
  if (entered) {
    ImGui::ClearActiveID();  // Enter ends the editing
    submit_menu_text(in, state);
    return;
  }
  ImGui::SameLine();
  if (gui::menu_button_text(fonts, "Go", 40.0f)) submit_menu_text(in, state);
}

}  // namespace ostrel::runtime
