#include "api/http/request_reader.h"

#include "api/http/access.h"
#include "api/http/request_reader_beast.h"
#include "util/ascii.h"

namespace ostrel::api {

namespace http = boost::beast::http;

namespace {}  // namespace

std::optional<unsigned> request_framing_refusal(std::string_view target, const Headers& headers,
                                                bool http11) {
  // Every Transfer-Encoding field, in order, is one list of codings.
  std::vector<std::string_view> codings;
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (util::ascii_iequals(name, "content-length")) has_length = true;
    if (!util::ascii_iequals(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = util::trim_blanks(rest.substr(0, comma));
      if (!piece.empty()) codings.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  bool any_te = false;
  for (const auto& [name, value] : headers) any_te = any_te || util::ascii_iequals(name, "transfer-encoding");
  if (any_te) {
    if (!http11 || has_length || codings.empty()) return 400u;
    for (std::size_t i = 0; i < codings.size(); ++i) {
      const bool chunked = util::ascii_iequals(codings[i], "chunked");
      if (chunked && i + 1 != codings.size()) return 400u;  // chunked must be the final coding
      if (!chunked) return 501u;                            // gzip, identity, ...: not implemented
    }
  }
  if (host_framing_error(target, headers, http11)) return 400u;
  return std::nullopt;
}

void set_request_target(Request& request, std::string_view target) {
  request.target = std::string(target);
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: skip "scheme://authority".
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) {
      request.path.clear();
      request.query.clear();
      return;
    }
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      request.path.assign(1, '/');
      request.query.clear();
      return;
    }
    rest = rest.substr(slash);
    if (rest.starts_with('?')) {
      request.path.assign(1, '/');
      request.query = std::string(rest.substr(1));
      return;
    }
  }
  const auto q = rest.find('?');
  request.path = std::string(rest.substr(0, q));
  request.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
}

expected<ReadRequest, RequestReadError> read_request(std::string_view bytes, std::uint64_t body_limit) {
  http::request_parser<http::string_body> parser;
  detail::configure_request_parser(parser);
  parser.body_limit(body_limit);
  boost::beast::error_code ec;
  std::size_t consumed = 0;
  bool head_checked = false;
  // Feed the buffer the way the socket reader does: as far as the parser takes it.
  while (!parser.is_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
    consumed += n;
    if (!head_checked && parser.is_header_done()) {
      head_checked = true;
      const auto& head = parser.get().base();
      Request probe;
      detail::fill_request_head(probe, head);
      if (auto refusal = request_framing_refusal(probe.target, probe.headers, head.version() >= 11))
        return unexpected(*refusal == 501u ? RequestReadError::UnknownCoding : RequestReadError::Malformed);
    }
    if (ec == http::error::need_more) {
      if (n == 0 || consumed >= bytes.size()) {
        // The input has ended: a body framed by the connection's end completes here; a head
        // that never ended is incomplete.
        if (!parser.is_header_done()) return unexpected(RequestReadError::Incomplete);
        parser.put_eof(ec);
        if (ec) return unexpected(RequestReadError::Incomplete);
        break;
      }
      ec = {};
      continue;
    }
    if (ec == http::error::header_limit) return unexpected(RequestReadError::HeadTooLarge);
    if (ec == http::error::body_limit) return unexpected(RequestReadError::BodyTooLarge);
    if (ec) return unexpected(RequestReadError::Malformed);
    if (n == 0 && !parser.is_done()) return unexpected(RequestReadError::Incomplete);
  }
  ReadRequest out;
  detail::fill_request_head(out.request, parser.get().base());
  out.request.body = std::move(parser.get().body());
  out.consumed = consumed;
  out.keep_alive = parser.get().keep_alive();
  return out;
}

}  // namespace ostrel::api
