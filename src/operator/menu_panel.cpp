// The menu panel that slides in from the left edge with the menu bar, the title and the seek
// bar; the half-disc pill that stands for it while it is hidden; their drags and the saved
// vertical position (`native_menu_pill_y`).
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "operator/operator_ui.h"
#include "util/log.h"

namespace ostrel::runtime {

namespace {

constexpr const char* kPanelId = "##operator_menu_panel";
constexpr const char* kPillId = "##operator_menu_pill";
constexpr float kSlideDistance = 560.0f;

// clamp() whose lower bound wins when the range is empty (a window too short for it).
float clamp_low(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

ImGuiID slide_id() { return ImHashStr("operator_menu_slide"); }

// Stores the position when it moved by more than 2 points from the stored one (or, before any
// was stored, from where the drag began), and saves the settings after the lock is let go.
void save_menu_position(const app::OverlayFrameInput& in, float y, float drag_start_y) {
  if (!in.shared) return;
  struct Save {
    config::Config config;
    std::filesystem::path file;
  };
  auto save = in.shared.with_write([&](runtime::SharedState& s) -> std::optional<Save> {
    const float reference = s.config.native_menu_pill_y.value_or(drag_start_y);
    if (!(std::fabs(reference - y) > 2.0f)) return std::nullopt;
    s.config.native_menu_pill_y = y;
    return Save{runtime::config_to_persist(s), s.paths.config_file};
  });
  // A failed save is dropped: the value stays in the settings copy for the next save.
  if (save && !save->file.empty()) (void)config::save_config(save->config, save->file);
}

void seek_bar(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state) {
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  const float width = std::max(ImGui::GetContentRegionAvail().x, 160.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##seek_bar", ImVec2(width, 18.0f));
  const bool active = ImGui::IsItemActive();
  const bool released = ImGui::IsItemDeactivated();
  const ImVec2 max(min.x + width, min.y + 18.0f);
  state.seek_bar_rect = app::PointBox{min.x, min.y, max.x, max.y};

  const double duration = in.duration_secs;
  const ImGuiIO& io = ImGui::GetIO();
  const bool primary_click = clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  if ((primary_click || active || released) && ImGui::IsMousePosValid(&io.MousePos)) {
    const double frac =
        std::clamp(static_cast<double>(io.MousePos.x - min.x) / static_cast<double>(width), 0.0, 1.0);
    state.pending_seek = duration * frac;
  }
  const double shown = state.pending_seek.value_or(in.position_secs);
  double f = std::min(duration, std::max(shown, 0.0)) / duration;
  if (!(f >= 0.0)) f = 0.0;
  f = std::min(f, 1.0);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float knob_x = min.x + static_cast<float>(f) * width;
  dl->AddRectFilled(min, max, gui::kTrackGrey, 4.0f);
  dl->AddRectFilled(min, ImVec2(knob_x, max.y), gui::kLightGrey, 4.0f);
  dl->AddCircleFilled(ImVec2(knob_x, (min.y + max.y) * 0.5f), 5.0f, gui::kWhite);

  if (state.pending_seek) {
    if (primary_click || released || !ImGui::IsAnyMouseDown()) {
      (void)in.sender.send(runtime::RuntimeCommand::Seek{*state.pending_seek});  // the loop may be gone
      state.pending_seek.reset();
    } else {
      in.request_repaint(0.05);  // the knob follows the held pointer
    }
  }

  // The time row: the shown value at the left, the duration at the right.
  const std::string left = clock_text(shown);
  const std::string right = clock_text(duration);
  ImGui::PushFont(gui.fonts.get(gui::FontRole::Small));
  const float right_w = ImGui::CalcTextSize(right.c_str()).x;
  ImGui::PopFont();
  const float row_left = ImGui::GetCursorPosX();
  gui::label(gui.fonts, gui::FontRole::Small, gui::kLightGrey, left);
  ImGui::SameLine(std::max(row_left + width - right_w, row_left));
  gui::label(gui.fonts, gui::FontRole::Small, gui::kLightGrey, right);
}

// The label "🔴 LIVE": the font has no emoji, so the red disc is painted before the text.
void live_marker(OverlayGui& gui) {
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::PushFont(gui.fonts.get(gui::FontRole::Small));
  const float h = ImGui::GetTextLineHeight();
  ImGui::PopFont();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + h * 0.5f, at.y + h * 0.5f), h * 0.4f,
                                              gui::kLiveRed);
  ImGui::Dummy(ImVec2(h, h));
  ImGui::SameLine(0.0f, 4.0f);
  gui::label(gui.fonts, gui::FontRole::Small, gui::kLiveRed, "LIVE");
}

void menu_drag(app::OverlayFrameInput& in, app::OperatorUiState& state, const gui::ContentRect& area,
               const app::PointBox& panel, ImGuiID panel_move_id, float& drag_start_y) {
  const ImGuiIO& io = ImGui::GetIO();
  const bool down = ImGui::IsAnyMouseDown();
  if (!down) {
    if (state.menu_dragging) {
      state.menu_dragging = false;
      save_menu_position(in, state.menu_position[1], drag_start_y);
    }
    return;
  }
  if (!state.menu_dragging) {
    // The panel's own background is no widget: clicking it makes the toolkit note its window.
    const ImGuiID active = ImGui::GetActiveID();
    const bool widget_owns_pointer = active != 0 && active != panel_move_id;
    int button = -1;
    for (int b = 0; b < 5; ++b)
      if (io.MouseDown[b]) {
        button = b;
        break;
      }
    if (widget_owns_pointer || io.WantTextInput || button < 0) return;
    const ImVec2 origin = io.MouseClickedPos[button];
    if (!(origin.x >= panel[0] && origin.x <= panel[2] && origin.y >= panel[1] && origin.y <= panel[3]))
      return;
    state.menu_dragging = true;
    state.menu_drag_anchor = ImGui::IsMousePosValid(&io.MousePos) ? std::array{io.MousePos.x, io.MousePos.y}
                                                                  : std::array{origin.x, origin.y};
    drag_start_y = state.menu_position[1];
  }
  if (!ImGui::IsMousePosValid(&io.MousePos)) return;
  const float dx = io.MousePos.x - state.menu_drag_anchor[0];
  const float dy = io.MousePos.y - state.menu_drag_anchor[1];
  if (dx == 0.0f && dy == 0.0f) return;
  const float w = panel[2] - panel[0];
  const float h = panel[3] - panel[1];
  state.menu_position[0] =
      std::clamp(state.menu_position[0] + dx, area.left, std::max(area.left, area.right - w - kPillWidth));
  state.menu_position[1] = std::clamp(state.menu_position[1] + dy, area.top + 8.0f,
                                      std::max(area.top + 8.0f, area.bottom - std::max(h, kPillHeight)));
  state.menu_drag_anchor = {io.MousePos.x, io.MousePos.y};
  in.request_repaint(0.0);
}

void menu_panel(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
                const gui::ContentRect& area, float& drag_start_y) {
  float& x = state.menu_position[0];
  float& y = state.menu_position[1];
  x = std::max(x, area.left);
  // The whole panel stays on screen, its seek bar included: a place near the bottom edge (the
  // pill's, say) moves up by the panel's height as last laid out, not only by the least height.
  float height = 80.0f;
  if (const ImGuiWindow* laid_out = ImGui::FindWindowByName(kPanelId))
    height = std::max(height, laid_out->Size.y);
  y = clamp_low(y, area.top + 8.0f, area.bottom - height);

  const float t = gui.animations.animate(slide_id(), true, kMenuSlideSeconds, gui.dt);
  const float s = t * t * (3.0f - 2.0f * t);
  // Frames are asked for until the slide reaches its end exactly: a last frame drawn a hair
  // before it would leave the panel (and its input region) a pixel short of its rest place.
  if (t < 1.0f) in.request_repaint(0.0);

  gui::begin_area(kPanelId, ImVec2(x + kPillWidth - kSlideDistance * (1.0f - s), y), gui::Layer::Foreground,
                  &gui::kMenuPanelStyle);
  const ImGuiID move_id = ImGui::GetCurrentWindow()->MoveId;
  operator_menu_bar(gui, in, state, area);
  if (in.title && !in.title->empty()) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    gui::label(gui.fonts, gui::FontRole::Title, gui::kLightGrey, *in.title);
  }
  if (in.live) {
    live_marker(gui);
    state.pending_seek.reset();
    state.seek_bar_rect.reset();
  } else if (in.duration_secs > 0.0) {
    seek_bar(gui, in, state);
  } else {
    state.pending_seek.reset();
    state.seek_bar_rect.reset();
  }
  const app::PointBox panel = gui::end_area(&gui::kMenuPanelStyle);
  in.overlay_panel_rects.push_back(panel);
  // It grew past the bottom edge this frame (a title or the seek bar came): the next frame
  // lifts it.
  if (panel[3] > area.bottom && y > area.top + 8.0f) in.request_repaint(0.0);
  menu_drag(in, state, area, panel, move_id, drag_start_y);
}

void menu_pill(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state,
               const gui::ContentRect& area, float& drag_start_y) {
  const float t = gui.animations.animate(slide_id(), false, kMenuSlideSeconds, gui.dt);
  (void)t;  // runs back so that the panel slides in again next time
  state.menu_dragging = false;
  state.seek_bar_rect.reset();
  state.text_field_rect.reset();
  float& y = state.menu_position[1];
  state.menu_position[0] = area.left;
  y = clamp_low(y, area.top + 8.0f, area.bottom - 96.0f);

  gui::begin_area(kPillId, ImVec2(area.left, y), gui::Layer::Foreground, nullptr);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool released_over = ImGui::InvisibleButton("##pill", ImVec2(kPillWidth, kPillHeight));
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  const bool activated = ImGui::IsItemActivated();
  const bool deactivated = ImGui::IsItemDeactivated();
  const ImVec2 max(min.x + kPillWidth, min.y + kPillHeight);
  in.pill_rect = app::PointBox{min.x, min.y, max.x, max.y};

  const ImU32 fill = hovered ? gui::kAccent : gui::kDeepTeal;
  const ImU32 mark = hovered ? gui::kDark : gui::kAccent;
  const float l = min.x, r = max.x, c = (min.y + max.y) * 0.5f, h = (max.y - min.y) * 0.5f;
  std::array<ImVec2, 36> pts;
  pts[0] = ImVec2(l, min.y);
  for (int i = 0; i <= 32; ++i) {
    const double a = (-90.0 + i * 180.0 / 32.0) * std::numbers::pi / 180.0;
    pts[static_cast<std::size_t>(i) + 1] =
        ImVec2(l + h * static_cast<float>(std::cos(a)), c + h * static_cast<float>(std::sin(a)));
  }
  pts[34] = ImVec2(l, max.y);
  pts[35] = pts[0];
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddConvexPolyFilled(pts.data(), 35, fill);
  dl->AddPolyline(pts.data(), 36, gui::kAccent, ImDrawFlags_None, 2.0f);
  for (float dy : {-18.0f, 0.0f, 18.0f}) dl->AddCircleFilled(ImVec2(l + 10.0f, c + dy), 2.2f, mark);
  const float m = (l + r) * 0.5f;
  dl->AddTriangleFilled(ImVec2(m + 8.0f, c), ImVec2(m - 6.0f, c - 15.0f), ImVec2(m - 6.0f, c + 15.0f), mark);
  gui::end_area(nullptr);

  // Any movement while held makes the press a drag; a press released where it began is a click.
  const ImGuiIO& io = ImGui::GetIO();
  if (activated) {
    drag_start_y = y;
    gui.pill_moved = false;
  }
  // Only motion after the press drags: the frame of the press itself may carry the pointer's
  // jump onto the pill, which is no movement of the operator's.
  if (active && !activated && io.MouseDelta.y != 0.0f && ImGui::IsMousePosValid(&io.MousePos)) {
    y = clamp_low(y + io.MouseDelta.y, area.top + 8.0f, area.bottom - 96.0f);
    gui.pill_moved = true;
    in.request_repaint(0.0);
  }
  const bool moved = gui.pill_moved || io.MouseDragMaxDistanceSqr[0] > 0.0f;
  if (deactivated && moved) {
    gui.pill_moved = false;
    save_menu_position(in, y, drag_start_y);
  } else if (released_over && !moved) {
    state.menu_visible = true;
    in.request_repaint(0.0);
  }
}

}  // namespace

void place_menu_position(const app::OverlayFrameInput& in, app::OperatorUiState& state,
                         const gui::ContentRect& area) {
  if (state.menu_position[1] >= 0.0f) return;
  std::optional<float> stored;
  if (in.shared)
    stored = in.shared.with_read([](const runtime::SharedState& s) { return s.config.native_menu_pill_y; });
  state.menu_position = {area.left, stored.value_or((area.top + area.bottom) * 0.5f - kPillHeight * 0.5f)};
}

void menu_panel_or_pill(OverlayGui& gui, app::OverlayFrameInput& in, app::OperatorUiState& state) {
  const gui::ContentRect area = gui::content_rect(in);
  place_menu_position(in, state, area);
  if (state.menu_visible)
    menu_panel(gui, in, state, area, gui.drag_start_y);
  else
    menu_pill(gui, in, state, area, gui.drag_start_y);
}

}  // namespace ostrel::runtime
