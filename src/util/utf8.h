// Reading outside bytes as UTF-8 text: the length of one valid sequence, and the lossy
// decoding that programs' output and other outside text get before they are shown or parsed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::util {

// The byte length of the valid UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the
// bytes there are not one (overlong forms, surrogates, values above U+10FFFF, a cut sequence).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

// The bytes as UTF-8 text, each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrel::util
