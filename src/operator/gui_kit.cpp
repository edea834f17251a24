// The operator window's toolkit helpers on Dear ImGui: palette, content rectangle, fonts, framed
// areas with shadows, the boolean animation and the panel button.
#include "operator/gui_kit.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/ui_font.h"
#include "runtime/log_target.h"
#include "util/log.h"

namespace ostrel::runtime::gui {

namespace {

float round_to_32th(float v) { return std::round(v * 32.0f) / 32.0f; }

}  // namespace

ImU32 with_alpha(ImU32 colour, int alpha) {
  return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(std::clamp(alpha, 0, 255)) << IM_COL32_A_SHIFT);
}

ContentRect content_rect(const app::OverlayFrameInput& in) {
  ContentRect r;
  r.left = round_to_32th(in.safe_area_insets[0]);
  r.right = round_to_32th(in.window_width - in.safe_area_insets[1]);
  r.top = round_to_32th(in.safe_area_insets[2]);
  r.bottom = round_to_32th(in.window_height - in.safe_area_insets[3]);
  return r;
}

ImFont* OperatorFonts::get(FontRole role) const {
  switch (role) {
    case FontRole::Small:
      return small;
    case FontRole::Title:
      return title;
    case FontRole::Strong:
      return strong;
    case FontRole::Body:
      break;
  }
  return body;
}

OperatorFonts load_operator_fonts(float pixels_per_point) {
  ImGuiIO& io = ImGui::GetIO();
  const float scale = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  const auto regular = platform::ui_font_file(platform::UiFontFace::Regular);
  const auto bold = platform::ui_font_file(platform::UiFontFace::Bold);
  if (!regular) log::warn(kTarget, "Operator window font DejaVuSans.ttf not found; using the built-in font");
  if (!bold) log::warn(kTarget, "Operator window font DejaVuSans-Bold.ttf not found; using the regular face");
  const auto add = [&](const std::optional<std::filesystem::path>& file, float points) {
    return platform::add_ui_font(file, points * scale);
  };
  OperatorFonts fonts;
  fonts.body = add(regular, 14.0f);  // the first font added is the default one
  fonts.small = add(regular, 11.0f);
  fonts.title = add(regular, 13.0f);
  fonts.strong = add(bold ? bold : regular, 14.0f);
  if (scale != 1.0f) io.FontGlobalScale = 1.0f / scale;
  return fonts;
}

void push_panel_style(const PanelStyle& style) {
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(style.fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(style.inner_margin, style.inner_margin));
}

void pop_panel_style() {
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void draw_shadow(const PanelStyle& style, ImVec2 min, ImVec2 max) {
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  const float rounding = ImGui::GetStyle().WindowRounding;
  const ImVec2 a(min.x + style.shadow_offset.x - style.shadow_spread,
                 min.y + style.shadow_offset.y - style.shadow_spread);
  const ImVec2 b(max.x + style.shadow_offset.x + style.shadow_spread,
                 max.y + style.shadow_offset.y + style.shadow_spread);
  // A blur of radius B as rings growing outwards, each fainter; together they reach the
  // shadow's alpha at the panel's edge and fade to nothing B points out.
  const int steps = std::max(1, static_cast<int>(style.shadow_blur / 2.0f));
  const int alpha = static_cast<int>((style.shadow >> IM_COL32_A_SHIFT) & 0xff);
  for (int i = steps; i >= 1; --i) {
    const float grow = style.shadow_blur * 0.5f * static_cast<float>(i) / static_cast<float>(steps);
    const float weight = 1.0f - static_cast<float>(i - 1) / static_cast<float>(steps);
    const int a_i =
        static_cast<int>(static_cast<float>(alpha) * weight * weight / static_cast<float>(steps) * 2.0f);
    dl->AddRectFilled(ImVec2(a.x - grow, a.y - grow), ImVec2(b.x + grow, b.y + grow),
                      with_alpha(style.shadow, a_i), rounding + grow);
  }
}

void begin_area(const char* id, ImVec2 pos, Layer layer, const PanelStyle* style, ImVec2 pivot) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  if (layer != Layer::Topmost) flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (style) {
    push_panel_style(*style);
  } else {
    flags |= ImGuiWindowFlags_NoBackground;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  }
  ImGui::Begin(id, nullptr, flags);
  // Raised each frame: foreground areas over every ordinary window (a clicked window comes to the
  // front only among those), and the topmost ones, begun after them, over everything.
  if (layer != Layer::Background) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
}

app::PointBox current_window_box() {
  const ImVec2 p = ImGui::GetWindowPos();
  const ImVec2 s = ImGui::GetWindowSize();
  return {p.x, p.y, p.x + s.x, p.y + s.y};
}

bool area_outgrown() {
  // The measure the toolkit takes at the next Begin for the window's automatic size.
  const ImGuiWindow* w = ImGui::GetCurrentWindowRead();
  const float width = IM_FLOOR(std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x);
  const float height = IM_FLOOR(std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
  return width != w->ContentSizeIdeal.x || height != w->ContentSizeIdeal.y;
}

app::PointBox end_area(const PanelStyle* style) {
  const app::PointBox box = current_window_box();
  ImGui::End();
  if (style) {
    pop_panel_style();
    draw_shadow(*style, ImVec2(box[0], box[1]), ImVec2(box[2], box[3]));
  } else {
    ImGui::PopStyleVar(2);
  }
  return box;
}

float BoolAnimations::animate(ImGuiID id, bool value, float duration, float dt) {
  Entry& e = entries_[id];
  const float target = value ? 1.0f : 0.0f;
  if (e.t == target) {
    e.moving = false;
    return e.t;
  }
  // The first frame of a change only starts the clock.
  const float step = e.moving && duration > 0.0f ? std::max(dt, 0.0f) / duration : 0.0f;
  e.moving = true;
  e.t = value ? std::min(1.0f, e.t + step) : std::max(0.0f, e.t - step);
  if (duration <= 0.0f) e.t = target;
  return e.t;
}

ImTextureID texture_id(const gpu::Texture& texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(texture.gl_name()));
}

bool menu_button_text(const OperatorFonts& fonts, const char* label_text, float min_width, bool fixed,
                      bool enabled, const char* hover_text) {
  ImGui::PushFont(fonts.get(FontRole::Strong));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 16.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(kLightText));
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(with_alpha(kAccent, 34)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(with_alpha(kAccent, 70)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(with_alpha(kAccent, 110)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(with_alpha(kAccent, 130)));
  ImVec2 size(min_width, 32.0f);
  if (!fixed) {
    const ImVec2 text = ImGui::CalcTextSize(label_text, nullptr, true);
    size.x = std::max(min_width, text.x + ImGui::GetStyle().FramePadding.x * 2.0f);
  }
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(label_text, size);
  ImGui::EndDisabled();
  if (hover_text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", hover_text);
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  return clicked && enabled;
}

void label(const OperatorFonts& fonts, FontRole role, ImU32 colour, const std::string& text) {
  ImGui::PushFont(fonts.get(role));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour));
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace ostrel::runtime::gui
