// The exponent form that other JSON writers give ("1e16", "1e-7"): a pass over written JSON text
// for the records that promise it (the Street View answers).
#pragma once
#include <string>
#include <string_view>

namespace ostrel::json {

// The same JSON text with each number's exponent written without a plus sign or leading zeros
// ("1e+16" as "1e16", "1e-04" as "1e-4"); strings are left untouched.
std::string plain_exponents(std::string_view json_text);

}  // namespace ostrel::json
