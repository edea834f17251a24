// Fuzzes the request reader: any bytes as one HTTP/1.x request head and body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = ostrel::api::read_request(bytes, 4096);
  if (read) {
    // The split target must be a part of what was received.
    const auto& r = read->request;
    if (r.path.size() > r.target.size() || read->consumed > size) __builtin_trap();
  }
  return 0;
}
