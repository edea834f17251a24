// Where the operator window's font files are on this machine: a regular and a bold face that
// cover Latin text, punctuation, arrows and geometric shapes.
#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::platform {

enum class UiFontFace { Regular, Bold };

// The installed font file of that face, or nullopt when none of the known files exists.
std::optional<std::filesystem::path> ui_font_file(UiFontFace face);

}  // namespace ostrel::platform
