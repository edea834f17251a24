// Expected command lines of the outside programs, written with "LOCAL" where the options that
// go before a local input belong.
#pragma once
#include <string>
#include <vector>

#include "tool_args/media_input.h"

namespace ostrel::test {

// The expected list with each "LOCAL" replaced by the options that go before a local input.
inline std::vector<std::string> with_local_input_options(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& a : in) {
    if (a != "LOCAL") {
      out.push_back(a);
      continue;
    }
    out.insert(out.end(), {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                           std::string(tool_args::kLocalFormats)});
  }
  return out;
}

}  // namespace ostrel::test
