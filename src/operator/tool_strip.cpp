// The tool strip: a bar along the window's bottom while the outside tools are installed.
#include <imgui.h>

#include <fmt/format.h>

#include "operator/loading_screen.h"

namespace ostrel::runtime::operator_window {

namespace {

using Kind = tool_downloader::ToolDownloadState::Kind;

void centred_text(ImDrawList* dl, ImFont* font, const std::string& text, float size, ImVec2 centre) {
  if (!font) font = ImGui::GetFont();
  const ImVec2 extent = font->CalcTextSizeA(size, 1e9f, 0.f, text.c_str());
  dl->AddText(font, size, ImVec2(centre.x - extent.x / 2.f, centre.y - extent.y / 2.f), IM_COL32_WHITE,
              text.c_str());
}

}  // namespace

std::optional<std::string> tool_strip_text(const tool_downloader::ToolDownloadState& s) {
  switch (s.kind) {
    case Kind::Downloading:
      return fmt::format("Downloading {} ({:.0f}%)", s.tool, s.progress * 100.f);
    case Kind::Extracting:
      return fmt::format("Extracting {}\u2026", s.tool);
    case Kind::Failed:
      return fmt::format("Failed to download {}: {}", s.tool, s.error);
    case Kind::Idle:
    case Kind::Done:
      break;
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> draw_tool_strip(const gui::OperatorFonts& fonts,
                                                         const tool_downloader::ToolDownloadState& s,
                                                         const ScreenRect& content) {
  ImFont* font = fonts.get(gui::FontRole::Title);  // the proportional face
  const auto text = tool_strip_text(s);
  if (!text) return std::nullopt;
  const float left = content.min_x, right = content.max_x, bottom = content.max_y;
  const float cx = (left + right) / 2.f;
  // Under every window of the overlay and over the loading screen, which was painted before it.
  {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const ImVec2 a(left, bottom - 48.f), b(right, bottom);
    if (s.kind == Kind::Failed) {
      dl->AddRectFilled(a, b, IM_COL32(120, 30, 30, 255), 0.f);
      centred_text(dl, font, *text, 12.f, ImVec2(cx, bottom - 12.f));
    } else {
      dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 180), 0.f);
      if (s.kind == Kind::Downloading) {
        const float progress = std::clamp(s.progress, 0.f, 1.f);
        const float bar_right = left + (right - left) * progress;
        if (bar_right > left)
          dl->AddRectFilled(ImVec2(left, bottom - 40.f), ImVec2(bar_right, bottom - 24.f),
                            IM_COL32(64, 160, 255, 255), 2.f);
      }
      centred_text(dl, font, *text, 13.f, ImVec2(cx, bottom - 12.f));
    }
  }
  if (s.kind == Kind::Failed) return std::nullopt;
  return std::chrono::milliseconds(33);
}

}  // namespace ostrel::runtime::operator_window
