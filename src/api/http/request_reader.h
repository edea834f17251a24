// Reading one HTTP/1.x request: the head (method, target split into path and query, header
// fields) and the body within a limit, with the same parser settings the server uses on its
// connections. The whole-buffer form here serves tests and the fuzz target.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/http_types.h"
#include "util/expected.h"

namespace ostrel::api {

// Largest request head (request line and header fields) the server accepts.
inline constexpr std::size_t max_request_head_bytes = 64 * 1024;

// Splits a request target into path and query. An absolute-form target
// ("http://host/path?q") gives its path; "*" and other forms give the path "".
void set_request_target(Request& request, std::string_view target);

// The framing checks made on a complete request head before anything else: the status that
// refuses it (the connection then closes), or absent when the head is sound.
// - Transfer-Encoding: only "chunked", once and last, on HTTP/1.1 without Content-Length; any
//   other coding is 501 and a misplaced chunked, an HTTP/1.0 request or a Content-Length
//   beside it is 400, so a body can never be read as something else than the client framed.
// - Host: HTTP/1.1 needs exactly one, every Host and an absolute-form target's authority must
//   be a well-formed host with an optional decimal port (400).
std::optional<unsigned> request_framing_refusal(std::string_view target, const Headers& headers, bool http11);

enum class RequestReadError {
  Incomplete,     // more bytes are needed
  HeadTooLarge,   // the head is longer than max_request_head_bytes (431)
  BodyTooLarge,   // the body is longer than the limit (413)
  Malformed,      // not a valid HTTP/1.x request (400)
  UnknownCoding,  // a transfer coding the server does not implement (501)
};

struct ReadRequest {
  Request request;           // with the whole body in request.body
  std::size_t consumed = 0;  // bytes of the input that belong to this request
  bool keep_alive = true;
};

// Parses the first request in `bytes`, its body at most `body_limit` bytes.
[[nodiscard]] expected<ReadRequest, RequestReadError> read_request(std::string_view bytes,
                                                                   std::uint64_t body_limit);

}  // namespace ostrel::api
