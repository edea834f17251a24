// A streaming reader of multipart/form-data bodies for the upload routes. The body is fed in
// chunks as it arrives; field parts are collected up to a small cap, file parts are handed on
// chunk by chunk and never held whole. Free of framework dependencies so it can be fuzzed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace ostrel::api {

struct MultipartLimits {
  std::size_t max_header_bytes = 16 * 1024;  // one part's header section
  std::size_t max_headers_per_part = 32;
  std::size_t max_parts = 256;
  std::size_t max_field_bytes = 1024 * 1024;              // one non-file field's value
  std::uint64_t max_file_bytes = 8ull << 30;              // one file part's content
  std::uint64_t max_total_field_bytes = 4 * 1024 * 1024;  // all field values together
  // Parts with these names are handed on chunk by chunk like file parts even without a file
  // name (an upload's file part that a client sent without one).
  std::vector<std::string> streamed_fields;
};

enum class MultipartErrorKind {
  InvalidContentType,  // not multipart/form-data, or no usable boundary
  Malformed,           // the body does not follow the multipart framing
  HeadersTooLarge,
  TooManyParts,
  FieldTooLarge,
  FileTooLarge,
  Incomplete,  // the body ended before the closing boundary
  Aborted,     // the receiver asked to stop
};

struct MultipartError {
  MultipartErrorKind kind = MultipartErrorKind::Malformed;
  std::string message;
  // 413 for the size caps, 400 otherwise.
  unsigned http_status() const;
};

// The header section of one part.
struct PartInfo {
  std::string name;                     // Content-Disposition name
  std::optional<std::string> filename;  // present for file parts (filename* preferred, decoded)
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // every header, as received
  bool is_file() const { return filename.has_value(); }
};

// Receives what the parser finds. Returning false from any call stops the parse with an
// Aborted error (the receiver keeps its own reason).
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A complete non-file field.
  virtual bool on_field(const PartInfo& part, std::string_view value) = 0;
  // A file part (or a streamed field) begins; its content follows in on_file_data calls, then
  // on_file_end.
  virtual bool on_file_begin(const PartInfo& part) = 0;
  virtual bool on_file_data(std::string_view chunk) = 0;
  virtual bool on_file_end() = 0;
};

// The boundary of a Content-Type header value "multipart/form-data; boundary=...".
[[nodiscard]] expected<std::string, MultipartError> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits = {});
  // From the request's Content-Type value.
  [[nodiscard]] static expected<MultipartParser, MultipartError> from_content_type(
      std::string_view content_type, MultipartLimits limits = {});

  // Feeds the next chunk of the body. After an error every later call returns it again.
  [[nodiscard]] expected<void, MultipartError> feed(std::string_view chunk, MultipartSink& sink);
  // The body has ended: an error unless the closing boundary was seen.
  [[nodiscard]] expected<void, MultipartError> finish(MultipartSink& sink);

  bool done() const { return state_ == State::Epilogue; }
  std::size_t parts_seen() const { return parts_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue, Failed };

  // Whether a step of `run` used up the input it has (and waits for more) or moved on.
  enum class Progress { NeedInput, Advanced };

  // Marks the parser failed for good and returns the error (fail: as an unexpected value).
  MultipartError fail_error(MultipartErrorKind kind, std::string message);
  [[nodiscard]] expected<void, MultipartError> fail(MultipartErrorKind kind, std::string message);
  // Runs the steps below, one per state, until one needs more input or the body fails (or, with
  // `until_body`, a part's body begins).
  [[nodiscard]] expected<void, MultipartError> run(MultipartSink& sink, bool until_body = false);
  [[nodiscard]] expected<Progress, MultipartError> skip_preamble();
  [[nodiscard]] expected<Progress, MultipartError> read_boundary_line_end();
  [[nodiscard]] expected<Progress, MultipartError> read_part_headers(MultipartSink& sink);
  [[nodiscard]] expected<Progress, MultipartError> read_part_body(MultipartSink& sink);
  [[nodiscard]] expected<std::string_view, MultipartError> read_body_in_place(std::string_view chunk,
                                                                              MultipartSink& sink);
  [[nodiscard]] expected<void, MultipartError> parse_headers(std::string_view section);
  [[nodiscard]] expected<void, MultipartError> emit_body(std::string_view data, MultipartSink& sink);
  [[nodiscard]] expected<void, MultipartError> end_part(MultipartSink& sink);

  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  State state_ = State::Preamble;
  // Unconsumed input: inside a part's body only the bytes that could start the delimiter; between
  // parts what the last chunk held past the previous part.
  std::string buf_;
  std::size_t header_scan_ = 0;  // where the search for the end of the headers resumes
  PartInfo part_;
  bool streamed_ = false;  // the current part goes to the file callbacks
  std::string field_value_;
  std::uint64_t part_bytes_ = 0;
  std::uint64_t total_field_bytes_ = 0;
  std::size_t parts_ = 0;
  std::optional<MultipartError> error_;
};

}  // namespace ostrel::api
