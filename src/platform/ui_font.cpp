// Loading the GUI font files into a Dear ImGui atlas; shared by every window that draws with ImGui.
#include <imgui.h>

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/ui_font.h"

namespace ostrel::platform {

namespace {

// Pairs of first and last character, ended by 0, as ImGui takes them.
constexpr std::array<ImWchar, 23> kGlyphRanges = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000,
                                                  0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0x2200, 0x22FF,
                                                  0x2500, 0x25FF, 0x2600, 0x27BF, 0};

// Far more than any font face; a larger file is not a font.
constexpr std::uintmax_t kMaxFontFileBytes = 64u << 20;

// The whole file in memory that ImGui may own (it frees the data with its own allocator), or
// nullptr when it cannot be read.
void* read_font_file(const std::filesystem::path& file, int& size) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(file, ec);
  if (ec || length == 0 || length > kMaxFontFileBytes) return nullptr;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes(static_cast<std::size_t>(length));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return nullptr;
  void* data = ImGui::MemAlloc(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  size = static_cast<int>(bytes.size());
  return data;
}

}  // namespace

ImFont* add_ui_font(const std::optional<std::filesystem::path>& file, float pixels) {
  ImGuiIO& io = ImGui::GetIO();
  int size = 0;
  if (void* data = file ? read_font_file(*file, size) : nullptr) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.SizePixels = pixels;
    if (ImFont* font = io.Fonts->AddFontFromMemoryTTF(data, size, pixels, &config, kGlyphRanges.data()))
      return font;
  }
  ImFontConfig config;
  config.SizePixels = pixels;
  return io.Fonts->AddFontDefault(&config);
}

}  // namespace ostrel::platform
