#include "operator/dashboard_panels.h"

#include <imgui.h>

#include <fmt/format.h>

#include "operator/operator_ui.h"
#include "platform/browser_open.h"
#include "runtime/log_target.h"
#include "util/log.h"

namespace ostrel::runtime::operator_window {

namespace {

constexpr ImU32 kPanelText = IM_COL32(220, 220, 220, 255);
constexpr ImU32 kNoteColour = IM_COL32(189, 214, 51, 255);
constexpr ImU32 kErrorColour = IM_COL32(255, 0, 0, 255);
constexpr float kQrSide = 252.f;

// A label in the panel's body font, wrapped at the panel's width.
void coloured_label(const gui::OperatorFonts& fonts, gui::FontRole role, std::string_view text, ImU32 colour,
                    float wrap_width) {
  ImGui::PushFont(fonts.get(role));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The panels' advisory note: 12 points (the body face scaled), note colour, wrapped at the
// panel's width.
void note_text(const gui::OperatorFonts& fonts, std::string_view text, float wrap_width) {
  ImGui::PushFont(fonts.get(gui::FontRole::Body));
  const float base = ImGui::GetFontSize();
  ImGui::SetWindowFontScale(base > 0.f ? 12.f / base : 1.f);
  coloured_label(fonts, gui::FontRole::Body, text, kNoteColour, wrap_width);
  ImGui::SetWindowFontScale(1.f);
  ImGui::PopFont();
}

void space(float points) { ImGui::Dummy(ImVec2(0.f, points)); }

// Holds the panel at its fixed width whatever its content.
void fix_width(float width) { ImGui::Dummy(ImVec2(width, 0.f)); }

// A single-line field with a fresh copy of the text: selectable and copyable, never edited.
void link_field(const char* id, std::string_view text, float width) {
  std::string buffer(text);
  ImGui::SetNextItemWidth(width);
  ImGui::InputText(id, buffer.data(), buffer.size() + 1, ImGuiInputTextFlags_ReadOnly);
}

// The QR code of `link`, centred in the panel's width; the red notice when none can be made.
void qr_image_row(const gui::OperatorFonts& fonts, gpu::Device& device, QrTextureSlot& slot,
                  std::string_view name, std::string_view link, float panel_width) {
  const auto texture = load_qr_texture(device, slot, name, link);
  if (!texture) {
    coloured_label(fonts, gui::FontRole::Body, "Could not create QR code.", kErrorColour, panel_width);
    return;
  }
  ImGui::BeginGroup();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (panel_width - kQrSide) / 2.f);
  ImGui::Image(gui::texture_id(*texture), ImVec2(kQrSide, kQrSide));
  ImGui::EndGroup();
}

void copy_to_clipboard(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

}  // namespace

std::string this_pc_address(const runtime::AccessResponse& access) {
  return local_dashboard_link(access.urls, access.primary_url);
}

// ---- Dashboard link -----------------------------------------------------------------------

void dashboard_qr_panel(const gui::OperatorFonts& fonts, gpu::Device& device, QrTextureSlot& slot,
                        const runtime::AccessResponse& access, std::string_view this_pc,
                        DashboardPanelActions& actions) {
  constexpr float width = 340.f;
  fix_width(width);
  coloured_label(fonts, gui::FontRole::Body,
                 "Scan this on a phone or tablet to open the dashboard in its browser.", kPanelText, width);
  space(10);
  qr_image_row(fonts, device, slot, kDashboardQrTexture, access.primary_url, width);
  space(8);
  coloured_label(fonts, gui::FontRole::Strong, "Secure dashboard link", gui::kLightText, width);
  link_field("##dashboard_primary_url", access.primary_url, 320);
  if (this_pc != access.primary_url) {
    space(6);
    coloured_label(fonts, gui::FontRole::Strong, "This PC", gui::kLightText, width);
    link_field("##dashboard_this_pc_url", this_pc, 320);
  }
  if (!access.note.empty()) {
    space(6);
    note_text(fonts, access.note, width);
  }
  space(6);
  if (gui::menu_button_text(fonts, "Pair Android app", 138)) actions.pairing_requested = true;
  const ImVec2 pair_min = ImGui::GetItemRectMin(), pair_max = ImGui::GetItemRectMax();
  actions.pair_button = std::array<float, 4>{pair_min.x, pair_min.y, pair_max.x, pair_max.y};
  space(10);
  dashboard_link_actions(fonts, access, this_pc, actions.close_requested);
}

void dashboard_link_actions(const gui::OperatorFonts& fonts, const runtime::AccessResponse& access,
                            std::string_view this_pc, bool& close_requested) {
  if (gui::menu_button_text(fonts, "Open browser", 112)) (void)open_dashboard_in_browser(this_pc);
  ImGui::SameLine();
  if (gui::menu_button_text(fonts, "Copy link", 86)) copy_to_clipboard(access.primary_url);
  ImGui::SameLine();
  if (gui::menu_button_text(fonts, "Close", 70)) close_requested = true;
}

expected<void, std::string> open_dashboard_in_browser(std::string_view this_pc) {
  const std::string url(this_pc);
  auto opened = platform::open_url_in_browser(url);
  if (!opened) {
    log::warn(kTarget, "Failed to open dashboard URL in browser: {}", opened.error());
    copy_to_clipboard(url);
  }
  return opened;
}

// ---- Android pairing ----------------------------------------------------------------------

std::optional<std::string> pairing_link(const runtime::RemotePairingInfo& status,
                                        const runtime::AccessResponse& access) {
  if (!status.pairing_url) return std::nullopt;
  return runtime::append_relay_param(*status.pairing_url, access.primary_url);
}

std::vector<std::string> pairing_detail_lines(const runtime::RemotePairingInfo& status) {
  return {
      fmt::format("Runtime ID: {}", status.runtime_id),
      fmt::format("Relay: {}", status.relay_url.value_or("not configured yet")),
      "Fallback: local browser controls when the phone can reach this Wi-Fi",
      fmt::format("Expires: {}", status.expires_in_seconds
                                     ? fmt::format("{} seconds", *status.expires_in_seconds)
                                     : std::string("not open yet")),
  };
}

std::optional<std::chrono::milliseconds> android_pairing_panel(const gui::OperatorFonts& fonts,
                                                               gpu::Device& device, QrTextureSlot& slot,
                                                               const runtime::AccessResponse& access,
                                                               const runtime::RemotePairingInfo& status,
                                                               bool& close_requested) {
  constexpr float width = 360.f;
  std::optional<std::chrono::milliseconds> repaint;
  fix_width(width);
  coloured_label(fonts, gui::FontRole::Body, "Scan this with the Ostrel Android app.", kPanelText, width);
  space(10);
  if (const auto link = pairing_link(status, access)) {
    qr_image_row(fonts, device, slot, kPairingQrTexture, *link, width);
    space(8);
    coloured_label(fonts, gui::FontRole::Strong, "Android auto-detect link", gui::kLightText, width);
    link_field("##android_pairing_link", *link, 340);
  } else {
    repaint = std::chrono::milliseconds(100);
    coloured_label(fonts, gui::FontRole::Body, "Creating pairing token...", kNoteColour, width);
  }
  space(8);
  const ImU32 default_text = ImGui::GetColorU32(ImGuiCol_Text);
  for (const auto& line : pairing_detail_lines(status))
    coloured_label(fonts, gui::FontRole::Body, line, default_text, width);
  space(6);
  note_text(fonts, status.note, width);
  space(10);
  pairing_link_actions(fonts, access, status, close_requested);
  return repaint;
}

void pairing_link_actions(const gui::OperatorFonts& fonts, const runtime::AccessResponse& access,
                          const runtime::RemotePairingInfo& status, bool& close_requested) {
  const auto link = pairing_link(status, access);
  if (gui::menu_button_text(fonts, "Copy pairing link", 138, true, link.has_value()) && link)
    copy_to_clipboard(*link);
  ImGui::SameLine();
  if (gui::menu_button_text(fonts, "Close", 70)) close_requested = true;
}

}  // namespace ostrel::runtime::operator_window
