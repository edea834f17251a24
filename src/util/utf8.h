// Reading outside bytes as UTF-8 text: decoding one character, checking and counting, and the
// lossy decoding that programs' output and other outside text get before they are shown or parsed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::util {

// One character of UTF-8 text: its code point and the byte length of its sequence.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The character whose valid UTF-8 sequence starts at `at`, or nullopt when the bytes there are
// not one (overlong forms, surrogates, values above U+10FFFF, a cut sequence).
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t at);

// The byte length of the valid UTF-8 sequence that starts at `at` (1 for ASCII), or 0 when the
// bytes there are not one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Whether all of the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The number of characters of valid UTF-8 text (its bytes that are not continuation bytes).
std::size_t count_utf8_characters(std::string_view text);

// The longest start of the text of at most `max_bytes` bytes that does not split a character: a
// cut that would fall inside a sequence moves back to its start (at most three bytes, the most a
// sequence continues).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);

// The bytes as UTF-8 text, each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrel::util
