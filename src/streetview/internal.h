// Helpers shared by the Street View sources; not part of the area's interface.
#pragma once
#include <string>
#include <string_view>

namespace ostrel::streetview {

// An outside body as an error text quotes it: at most kMaxQuotedBodyBytes, never cutting a
// UTF-8 sequence, with "…" where it was cut.
std::string quoted_body(std::string_view body);

}  // namespace ostrel::streetview
