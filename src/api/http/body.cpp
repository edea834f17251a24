#include "api/http/body.h"
#include "api/http/responses.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::api {

namespace {
constexpr std::size_t read_chunk = 64 * 1024;

}  // namespace

Response json_content_type_rejection() {
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}
Response json_syntax_rejection(std::string_view detail) {
  return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", detail));
}
Response json_data_rejection(std::string_view detail) {
  return Response::text(422,
                        fmt::format("Failed to deserialize the JSON body into the target type: {}", detail));
}
Response body_too_large_rejection() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}
Response body_broken_rejection() {
  return Response::text(
      400, "Failed to buffer the request body: the connection ended before the body was complete");
}
Response query_rejection(std::string_view detail) {
  return Response::text(400, fmt::format("Failed to deserialize query string: {}", detail));
}

expected<SearchQuery, std::string> read_search_query(std::string_view query) {
  SearchQuery out;
  bool seen_q = false;
  for (auto& [key, value] : util::query_pairs(query)) {
    if (key == "q") {
      if (seen_q) return unexpected(std::string("duplicate field `q`"));
      seen_q = true;
      if (!util::is_valid_utf8(value)) return unexpected(std::string("invalid UTF-8 in `q`"));
      out.q = std::move(value);
    } else if (key == "limit") {
      if (out.limit) return unexpected(std::string("duplicate field `limit`"));
      auto n = util::parse_query_unsigned(value);
      if (!n) return unexpected(std::move(n.error()));
      out.limit = *n;
    }
  }
  if (!seen_q) return unexpected(std::string("missing field `q`"));
  return out;
}

expected<std::optional<std::string>, std::string> read_query_text(std::string_view query,
                                                                  std::string_view name) {
  std::optional<std::string> out;
  for (auto& [key, value] : util::query_pairs(query)) {
    if (key != name) continue;
    if (out) return unexpected(fmt::format("duplicate field `{}`", name));
    if (!util::is_valid_utf8(value)) return unexpected(fmt::format("invalid UTF-8 in `{}`", name));
    out = std::move(value);
  }
  return out;
}

bool has_json_content_type(const Headers& headers) {
  const auto value = headers.first("content-type");
  if (!value) return false;
  std::string_view mime = util::trim_blanks(value->substr(0, value->find(';')));
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = mime.substr(0, slash);
  const std::string_view subtype = mime.substr(slash + 1);
  if (!util::ascii_iequals(type, "application")) return false;
  if (util::ascii_iequals(subtype, "json")) return true;
  return subtype.size() > 5 && util::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

boost::asio::awaitable<expected<std::string, Response>> read_body(ApiRequest& request) {
  std::string body;
  if (request.body_source == nullptr) co_return std::move(request.body);
  if (const auto declared = request.body_source->content_length()) {
    if (*declared > request.body_limit) co_return unexpected(body_too_large_rejection());
    body.reserve(static_cast<std::size_t>(*declared));
  }
  for (;;) {
    const std::size_t at = body.size();
    body.resize(at + read_chunk);
    auto got = co_await request.body_source->read_some(body.data() + at, read_chunk);
    if (!got) {
      co_return unexpected(got.error() == BodyReadError::TooLarge ? body_too_large_rejection()
                                                                  : body_broken_rejection());
    }
    body.resize(at + *got);
    if (*got == 0) break;
  }
  co_return body;
}

boost::asio::awaitable<expected<std::string, Response>> read_json_text(ApiRequest& request) {
  if (!has_json_content_type(request.headers)) co_return unexpected(json_content_type_rejection());
  co_return co_await read_body(request);
}

boost::asio::awaitable<expected<nlohmann::json, Response>> read_json_value(ApiRequest& request) {
  auto text = co_await read_json_text(request);
  if (!text) co_return unexpected(std::move(text.error()));
  auto value = json::parse_value(*text);
  if (!value) co_return unexpected(json_syntax_rejection(value.error().to_string()));
  co_return std::move(*value);
}

Response json_response(const nlohmann::json& value, unsigned status) {
  try {
    return json_text_response(value.dump(), status);
  } catch (const nlohmann::json::exception& e) {
    return Response::text(500, fmt::format("Failed to serialize the answer as JSON: {}", e.what()));
  }
}

Response json_text_response(std::string compact_json, unsigned status) {
  return Response::json(status, std::move(compact_json));
}

// g++ 12 takes the JSON inside a moved ApiError for uninitialised here (a known false report
// about nested std::expected moves).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
expected<SearchRequest, HandlerResult> read_search_request(const ApiRequest& request,
                                                           std::string_view blank_text) {
  auto context = extract_api_context(request);
  if (!context) return unexpected(HandlerResult(Reply(std::move(context.error()))));
  auto query = read_search_query(request.query);
  if (!query) return unexpected(HandlerResult(Reply(query_rejection(query.error()))));
  std::string text(trim_unicode(query->q));
  if (text.empty()) return unexpected(HandlerResult(unexpected(invalid(std::string(blank_text)))));
  return SearchRequest{std::move(*context), std::move(*query), std::move(text)};
}
#pragma GCC diagnostic pop

boost::asio::awaitable<expected<EntryRoute, HandlerResult>> open_entry_route(ApiRequest& request,
                                                                             bool with_body,
                                                                             std::string invalid_id) {
  auto context = extract_api_context(request);
  if (!context) co_return unexpected(HandlerResult(Reply(std::move(context.error()))));
  const std::string id_text(request.param("id").value_or(""));
  nlohmann::json body;
  if (with_body) {
    auto read = co_await read_json_value(request);
    if (!read) co_return unexpected(HandlerResult(Reply(std::move(read.error()))));
    body = std::move(*read);
  }
  const std::optional<Uuid> id = Uuid::parse(id_text);
  if (!id) co_return unexpected(HandlerResult(unexpected(not_found(std::move(invalid_id)))));
  co_return EntryRoute{std::move(*context), *id, std::move(body)};
}

}  // namespace ostrel::api
