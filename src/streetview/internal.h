// Helpers shared by the Street View sources; not part of the area's interface.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "streetview/streetview.h"

namespace ostrel::streetview {

// An outside body as an error text quotes it: at most kMaxQuotedBodyBytes, never cutting a
// UTF-8 sequence, with "…" where it was cut.
std::string quoted_body(std::string_view body);

// A tile body decoded to RGBA: any common format, recognised from its bytes; a picture that
// declares more than `max_side` pixels on a side is refused before any pixel memory is taken.
expected<RgbaImage, std::string> decode_capped_tile(std::string_view body, std::uint32_t max_side);

}  // namespace ostrel::streetview
