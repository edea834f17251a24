// Feeds arbitrary bodies to the multipart/form-data reader in varying chunk sizes and checks
// that what it reports stays consistent with its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/http/multipart.h"

namespace {

using namespace ostrel::api;

constexpr MultipartLimits kLimits{
    /*max_header_bytes=*/512, /*max_headers_per_part=*/8, /*max_parts=*/16,
    /*max_field_bytes=*/256,  /*max_file_bytes=*/4096,    /*max_total_field_bytes=*/1024,
};

void check(bool ok) {
  if (!ok) std::abort();
}

class CheckingSink : public MultipartSink {
 public:
  bool on_field(const PartInfo& part, std::string_view value) override {
    check(!in_file_ && !part.is_file());
    check(value.size() <= kLimits.max_field_bytes);
    total_fields_ += value.size();
    check(total_fields_ <= kLimits.max_total_field_bytes);
    ++parts_;
    check(parts_ <= kLimits.max_parts);
    return true;
  }
  bool on_file_begin(const PartInfo& part) override {
    check(!in_file_ && part.is_file());
    check(part.headers.size() <= kLimits.max_headers_per_part);
    in_file_ = true;
    file_bytes_ = 0;
    ++parts_;
    check(parts_ <= kLimits.max_parts);
    return true;
  }
  bool on_file_data(std::string_view chunk) override {
    check(in_file_ && !chunk.empty());
    file_bytes_ += chunk.size();
    check(file_bytes_ <= kLimits.max_file_bytes);
    return true;
  }
  bool on_file_end() override {
    check(in_file_);
    in_file_ = false;
    return true;
  }

 private:
  bool in_file_ = false;
  std::size_t file_bytes_ = 0;
  std::size_t total_fields_ = 0;
  std::size_t parts_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 67;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // An optional Content-Type line before the body exercises the boundary parser too.
  std::string boundary = "b0undary";
  if (const auto nl = rest.find('\n'); nl != std::string_view::npos && nl < 128) {
    if (auto b = multipart_boundary(rest.substr(0, nl))) boundary = *b;
    rest.remove_prefix(nl + 1);
  }

  MultipartParser parser(boundary, kLimits);
  CheckingSink sink;
  bool failed = false;
  for (std::size_t i = 0; i < rest.size() && !failed; i += chunk) {
    failed = !parser.feed(rest.substr(i, chunk), sink);
  }
  const auto end = parser.finish(sink);
  // A reader that failed keeps failing; one that finished cleanly saw the closing boundary.
  if (failed) check(!end);
  if (end) check(parser.done());
  return 0;
}
