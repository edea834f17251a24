// The DejaVu faces of the Debian font package (fonts-dejavu-core), in the folders where
// distributions put them.
#include <array>
#include <system_error>

#include "platform/ui_font.h"

namespace ostrel::platform {

std::optional<std::filesystem::path> ui_font_file(UiFontFace face) {
  const char* name = face == UiFontFace::Bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
  static constexpr std::array<const char*, 3> kFolders = {
      "/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu", "/usr/local/share/fonts/dejavu"};
  for (const char* folder : kFolders) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::path(folder) / name;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

}  // namespace ostrel::platform
