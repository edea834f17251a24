#include "tool_args/media_input.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "util/ascii.h"

namespace ostrel::tool_args {
namespace fs = std::filesystem;

fs::path ffprobe_path_for(const fs::path& ffmpeg) {
  const std::string name = platform::executable_file_name("ffprobe");
  const fs::path folder = ffmpeg.parent_path();
  if (folder.empty() || ffmpeg == folder) return name;
  return folder / name;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of a text that reads as an address ("http" of "http://x"); empty for a path. One
// letter before the colon is a drive letter, not a scheme.
std::string_view address_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return {};
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (i < 2 || i >= text.size() || text[i] != ':') return {};
  return text.substr(0, i);
}

}  // namespace

namespace {
// The egress filter of the innermost EgressRoute of this thread.
thread_local const std::string* current_route = nullptr;
}  // namespace

expected<MediaInput, std::string> MediaInput::check(std::string_view input) {
  if (input.empty()) return unexpected(std::string("Refused media input: the path or address is empty"));
  if (input.find('\0') != std::string_view::npos)
    return unexpected(std::string("Refused media input: the path or address holds a NUL byte"));
  if (input.front() == '-' && input.find("://") != std::string_view::npos)
    return unexpected(fmt::format("Refused media address beginning with '-': {}", input));
  if (const auto scheme = address_scheme(input); !scheme.empty()) {
    if (util::ascii_iequals(scheme, "http") || util::ascii_iequals(scheme, "https")) {
      if (!current_route || current_route->empty())
        return unexpected(fmt::format("Refused media address outside the egress filter: {}", input));
      return MediaInput(std::string(input), *current_route);
    }
    return unexpected(fmt::format(
        "Refused media input with the protocol '{}:'; only http and https addresses and local files "
        "are opened",
        scheme));
  }
  const fs::path path(input);
  if (path.is_absolute() || input.starts_with("./") || input.starts_with("../"))
    return MediaInput(std::string(input));
  return MediaInput("./" + std::string(input));
}

EgressRoute::EgressRoute(std::string proxy_url) : url_(std::move(proxy_url)), outer_(current_route) {
  current_route = &url_;
}

EgressRoute::~EgressRoute() { current_route = outer_; }

std::vector<std::string> MediaInput::input_options() const {
  if (remote_) return {"-protocol_whitelist", std::string(kRemoteProtocols), "-http_proxy", proxy_};
  return {"-protocol_whitelist", std::string(kLocalProtocols), "-format_whitelist",
          std::string(kLocalFormats)};
}

}  // namespace ostrel::tool_args
