// The fonts of the program's own GUI windows (the operator overlay, the wizard and safe-mode
// windows): where the font files are on this machine, a regular and a bold face that cover Latin,
// Greek and Cyrillic text, punctuation, arrows and geometric shapes, and their loading into a
// Dear ImGui font atlas.
#pragma once
#include <filesystem>
#include <optional>

struct ImFont;

namespace ostrel::platform {

enum class UiFontFace { Regular, Bold };

// The installed font file of that face, or nullopt when none of the known files exists.
std::optional<std::filesystem::path> ui_font_file(UiFontFace face);

// Adds the font file at `pixels` to the current ImGui context's atlas (before its first frame),
// with glyphs for Latin with its supplements, Greek, Cyrillic, general punctuation (dashes,
// quotes, ellipsis), currency, arrows, mathematical operators, box drawing, geometric shapes,
// miscellaneous symbols and dingbats. ImGui's built-in font (printable ASCII and Latin-1 only)
// stands in when `file` is absent or cannot be read. The first font added is the default one.
ImFont* add_ui_font(const std::optional<std::filesystem::path>& file, float pixels);

}  // namespace ostrel::platform
