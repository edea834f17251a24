// The windows the overlay hosts: the dashboard link and pairing windows and the YouTube results
// window (shown with the menu panel), the inline calibration wizard's window and the native map
// window. Each window's frame, placement and closing live here; its body is its panel's own.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "operator/dashboard_panels.h"
#include "operator/native_map_panel.h"
#include "operator/operator_ui.h"
#include "runtime/access_info.h"
#include "runtime/pairing.h"

namespace ostrel::runtime {

namespace {

// What a hosted body hands back to its window.
struct BodyResult {
  bool close_requested = false;
  bool pairing_requested = false;  // the dashboard window hands over to the pairing window
  std::optional<app::PointBox> pair_button;
};

// One line of text in place of a body: a panel not part of this build yet, or one that cannot be
// drawn in this frame (no device for its image).
BodyResult pending_body(const OverlayGui& gui, const char* text) {
  gui::label(gui.fonts, gui::FontRole::Body, gui::kLightText, text);
  return {};
}

// How other devices reach the dashboard, made afresh for the frame from the loop's copy of the
// settings (the LAN address is looked up without sending anything).
runtime::AccessResponse frame_access_info(const app::OverlayFrameInput& in) {
  return runtime::build_access_info(in.bind_address, in.rest_port, in.api_key, in.public_dashboard_url);
}

BodyResult dashboard_link_body(OverlayGui& gui, app::OverlayFrameInput& in) {
  if (!in.device) return pending_body(gui, "Could not create QR code.");
  const runtime::AccessResponse access = frame_access_info(in);
  operator_window::DashboardPanelActions actions;
  operator_window::dashboard_qr_panel(gui.fonts, *in.device, gui.dashboard_qr, access,
                                      operator_window::this_pc_address(access), actions);
  return {actions.close_requested, actions.pairing_requested, actions.pair_button};
}

// The open window keeps the pairing session alive: each frame renews it, or opens a new one
// once it has expired or been used (which changes the link and the code).
BodyResult pairing_body(OverlayGui& gui, app::OverlayFrameInput& in) {
  if (!in.device || !in.shared) return pending_body(gui, "Creating pairing token...");
  BodyResult result;
  const runtime::AccessResponse access = frame_access_info(in);
  const runtime::RemotePairingInfo status = in.shared.with_write(
      [](runtime::SharedState& s) { return runtime::open_pairing_session(s, runtime::pairing_now_ms()); });
  if (const auto after = operator_window::android_pairing_panel(gui.fonts, *in.device, gui.pairing_qr, access,
                                                                status, result.close_requested))
    in.request_repaint(std::chrono::duration<double>(*after).count());
  return result;
}

// A movable, non-collapsing window with a title bar at a default position, framed in its style;
// its rectangle goes into the frame's panel list while shown. Returns the title bar's close state.
template <class Body>
bool framed_window(app::OverlayFrameInput& in, const char* title, ImVec2 default_pos,
                   const gui::PanelStyle& style, bool closable, bool resizable,
                   std::optional<float> default_width, bool topmost, Body&& body) {
  ImGui::SetNextWindowPos(default_pos, ImGuiCond_FirstUseEver);
  if (default_width) ImGui::SetNextWindowSize(ImVec2(*default_width, 0.0f), ImGuiCond_FirstUseEver);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
  if (!resizable) flags |= ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize;
  bool open = true;
  gui::push_panel_style(style);
  const bool expanded = ImGui::Begin(title, closable ? &open : nullptr, flags);
  if (topmost) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  if (expanded) body();
  const app::PointBox box = gui::current_window_box();
  ImGui::End();
  gui::pop_panel_style();
  gui::draw_shadow(style, ImVec2(box[0], box[1]), ImVec2(box[2], box[3]));
  in.overlay_panel_rects.push_back(box);
  return open;
}

}  // namespace

std::string local_dashboard_link(const std::vector<std::string>& urls, const std::string& primary_url) {
  for (const char* needle : {"127.0.0.1", "localhost"}) {
    const auto hit = std::find_if(urls.begin(), urls.end(),
                                  [&](const std::string& u) { return u.find(needle) != std::string::npos; });
    if (hit != urls.end()) return *hit;
  }
  return primary_url;
}

void hosted_windows(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                    const gui::ContentRect& area) {
  const float cx = area.cx();
  if (state.dashboard_link_open) {
    BodyResult result;
    const bool open =
        framed_window(in, "Open controls on a phone", ImVec2(cx - 180.0f, 82.0f), gui::kLinkWindowStyle, true,
                      false, std::nullopt, true, [&] { result = dashboard_link_body(gui, in); });
    state.dashboard_link_open = open && !result.close_requested && !result.pairing_requested;
    state.pair_button_rect = result.pair_button;
    if (result.pairing_requested) {
      state.pairing_open = true;
      in.request_repaint(0.0);  // the pairing window comes in the next frame
    }
  } else {
    state.pair_button_rect.reset();
  }
  if (state.pairing_open) {
    BodyResult result;
    const bool open = framed_window(in, "Pair Android app", ImVec2(cx - 190.0f, 98.0f), gui::kLinkWindowStyle,
                                    true, false, std::nullopt, true, [&] { result = pairing_body(gui, in); });
    state.pairing_open = open && !result.close_requested;
  }
  state.results_close_rect.reset();
  if (state.youtube_results || state.youtube_searching) {
    if (!state.youtube_results) state.youtube_results.emplace();
    BodyResult result;
    framed_window(in, "YouTube Search Results", ImVec2(cx - 200.0f, 64.0f), gui::kResultsWindowStyle, false,
                  false, std::nullopt, false,
                  [&] { result.close_requested = youtube_results_window_body(gui, in, state); });
    if (result.close_requested) {
      // The search still running is left behind: its later batches are dropped, so it can
      // neither reopen the window nor be filed under another search's query.
      state.youtube_results.reset();
      state.youtube_searching = false;
      state.results_scroll_offset = 0.0f;
      state.results_list_height = 0.0f;
      ++state.youtube_search_generation;
      in.request_repaint(0.0);  // the window goes in the next frame
    }
  }
}

void native_map_window(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                       const gui::ContentRect& area) {
  app::NativeMapState& map = state.native_map;
  if (!state.map_visible) {
    // A hidden map keeps no picture, request or gesture.
    map.texture.reset();
    map.last_request_key.reset();
    map.loader_receiver.reset();
    map.drag_centre.reset();
    map.scroll_accumulator = 0.0f;
    return;
  }
  operator_window::take_map_image(map, in);
  const operator_window::ScreenRect content{area.left, area.top, area.right, area.bottom};
  // Pinned over the expanded surface (under its own identity, so the free window's remembered
  // place survives), else free.
  std::optional<operator_window::ScreenRect> pinned;
  if (map.expanded && in.shared)
    pinned = in.shared.with_read([&](const runtime::SharedState& s) {
      return operator_window::mosaic_rect_to_screen(s.active_profile ? &*s.active_profile : nullptr,
                                                    *map.expanded, content);
    });
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  const char* title = "Map###native_map_free";
  if (pinned) {
    ImGui::SetNextWindowPos(ImVec2(pinned->min_x, pinned->min_y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(pinned->width(), pinned->height()), ImGuiCond_Always);
    flags |= ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize;
    title = "Map###native_map_pinned";
  } else {
    const float w = std::clamp(area.right - area.left - 32.0f, 360.0f, 540.0f);
    ImGui::SetNextWindowPos(ImVec2(area.right - w - 12.0f, 100.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(ImVec2(w, 360.0f), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(390.0f, 285.0f), ImVec2(FLT_MAX, FLT_MAX));
  }
  bool open = true;
  gui::push_panel_style(gui::kMapWindowStyle);
  if (ImGui::Begin(title, &open, flags)) {
    const operator_window::MapPanelContext context{&gui.fonts, &in, &in.map_marker,
                                                   &state.street_view_jobs.nav_in_progress, content};
    operator_window::native_map_panel(map, context);
  }
  const app::PointBox box = gui::current_window_box();
  ImGui::End();
  gui::pop_panel_style();
  gui::draw_shadow(gui::kMapWindowStyle, ImVec2(box[0], box[1]), ImVec2(box[2], box[3]));
  in.overlay_panel_rects.push_back(box);
  if (!map.expanded) map.panel_rect = box;
  if (!open) {
    map.expanded.reset();
    map.panel_rect.reset();
    map.last_request_key.reset();
    map.loader_receiver.reset();
    map.drag_centre.reset();
    map.scroll_accumulator = 0.0f;
    state.map_visible = false;
    in.request_repaint(0.0);  // the window and its picture go in the next frame
  }
}

}  // namespace ostrel::runtime
