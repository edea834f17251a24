// The control server's bind list: the listening addresses a configured bind address stands for.
#include <algorithm>

#include <fmt/format.h>

#include "api/http/server.h"
#include "util/text.h"

namespace ostrel::api {

std::string format_bind_address(std::string_view host, std::uint16_t port) {
  const std::string_view h = trim_unicode(host);
  if (h.find(':') != std::string_view::npos && !h.starts_with('[')) return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

std::vector<std::string> build_bind_list(std::string_view bind_address, std::uint16_t port) {
  const std::string_view b = trim_unicode(bind_address);
  std::vector<std::string> list;
  auto add = [&](std::string_view host) { list.push_back(format_bind_address(host, port)); };
  if (b == "0.0.0.0") {
    add("0.0.0.0");
    add("::1");
  } else if (b == "::") {
    add("::");
    add("127.0.0.1");
  } else if (b == "::1") {
    add("::1");
    add("127.0.0.1");
  } else if (b == "127.0.0.1" || b == "localhost") {
    add("127.0.0.1");
    add("::1");
  } else {
    add(b);
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace ostrel::api
