// Request bodies and JSON answers of the control API: reading a body within the route's
// limit, the JSON body reader with the answers made before a handler sees a bad request
// (415, 400, 422, 413, all plain text without the error envelope), and the JSON answer writer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "api/http/context.h"
#include "api/http/coro.h"

#include "api/http/http_types.h"
#include "api/http/router.h"
#include "json/json.h"
#include "util/expected.h"
#include "util/uuid.h"

namespace ostrel::api {

// ---- Answers made for a refused body ---------------------------------------------------------

// 415 "Expected request with `Content-Type: application/json`".
Response json_content_type_rejection();
// 400 "Failed to parse the request body as JSON: {detail}".
Response json_syntax_rejection(std::string_view detail);
// 422 "Failed to deserialize the JSON body into the target type: {detail}".
Response json_data_rejection(std::string_view detail);
// 413 "Failed to buffer the request body: length limit exceeded".
Response body_too_large_rejection();
// 400 "Failed to buffer the request body: {detail}" (the connection broke while reading).
Response body_broken_rejection();
// 400 "Failed to deserialize query string: {detail}".
Response query_rejection(std::string_view detail);

// The query of a search route as the framework's query reader takes it: "q" required and
// UTF-8, "limit" an unsigned integer, neither twice, other keys ignored. The error is the
// detail of query_rejection.
struct SearchQuery {
  std::string q;
  std::optional<std::uint64_t> limit;
};
expected<SearchQuery, std::string> read_search_query(std::string_view query);

// What a search route reads first, in this order: the caller's context, the query (refused as
// the query reader refuses it) and the query's text trimmed, which is refused with 400
// `blank_text` when nothing is left. The error is the handler's answer.
struct SearchRequest {
  ApiContext context;
  SearchQuery query;
  std::string text;
};
expected<SearchRequest, HandlerResult> read_search_request(const ApiRequest& request,
                                                           std::string_view blank_text);

// One text key of a query as the query reader takes it: UTF-8, not twice, other keys ignored;
// absent when not given. The error is the detail of query_rejection.
expected<std::optional<std::string>, std::string> read_query_text(std::string_view query,
                                                                  std::string_view name);

// True for "application/json" and "application/<anything>+json", parameters allowed, letter
// case ignored.
bool has_json_content_type(const Headers& headers);

// ---- Reading ---------------------------------------------------------------------------------

// The whole body, refused with 413 once it is longer than the request's limit (nothing past
// the limit is read or kept).
boost::asio::awaitable<expected<std::string, Response>> read_body(ApiRequest& request);

// The JSON content type check, then the body within the limit.
boost::asio::awaitable<expected<std::string, Response>> read_json_text(ApiRequest& request);

// The JSON body as a generic value: 415, 413 or 400 as above.
boost::asio::awaitable<expected<nlohmann::json, Response>> read_json_value(ApiRequest& request);

// A route on one stored entry (a playlist, a schedule entry): the context, the entry's id from
// the path's "id" and, where the route takes one, the JSON body.
struct EntryRoute {
  ApiContext context;
  Uuid id;
  nlohmann::json body;  // null for a route without a body
};

// The opening of such a route. The body (when `with_body`) is read before the id is checked; an
// id that is not a UUID is answered "content_not_found" with `invalid_id`.
boost::asio::awaitable<expected<EntryRoute, HandlerResult>> open_entry_route(ApiRequest& request,
                                                                             bool with_body,
                                                                             std::string invalid_id);

// The JSON body decoded into a request record. `decode` takes the body text and returns the
// record or the failure: a syntax failure is answered 400, a shape failure 422.
struct JsonDecodeError {
  bool syntax = false;  // malformed JSON (400) rather than the wrong shape (422)
  std::string message;  // the reader's description, e.g. "missing field `id` at line 1 column 2"
};
template <class T, class Decode>
boost::asio::awaitable<expected<T, Response>> read_json_body(ApiRequest& request, Decode decode) {
  auto text = co_await read_json_text(request);
  if (!text) co_return unexpected(std::move(text.error()));
  expected<T, JsonDecodeError> record = decode(std::string_view(*text));
  if (!record) {
    co_return unexpected(record.error().syntax ? json_syntax_rejection(record.error().message)
                                               : json_data_rejection(record.error().message));
  }
  co_return std::move(*record);
}

// The JSON body read as a record of the team's JSON layer: malformed JSON is answered 400,
// JSON of the wrong shape 422 with the reader's words ("missing field `id` at line 1 column 2").
template <class T>
boost::asio::awaitable<expected<T, Response>> read_json_record(ApiRequest& request) {
  auto text = co_await read_json_text(request);
  if (!text) co_return unexpected(std::move(text.error()));
  if (!nlohmann::json::accept(*text)) {
    auto generic = json::parse_value(*text);
    co_return unexpected(
        json_syntax_rejection(generic ? std::string("invalid JSON") : generic.error().to_string()));
  }
  auto record = json::from_str<T>(*text);
  if (!record) co_return unexpected(json_data_rejection(record.error().to_string()));
  co_return std::move(*record);
}

// ---- Writing ---------------------------------------------------------------------------------

// Status 200 (or the one given), "application/json", the compact JSON text. A value that
// cannot be written (text that is not UTF-8) is answered 500 with a plain-text body.
Response json_response(const nlohmann::json& value, unsigned status = 200);
// An answer whose compact JSON text was written already (records written by their own writer).
Response json_text_response(std::string compact_json, unsigned status = 200);
// A record written by its record writer, compact.
template <class T>
Response json_record_response(const T& record, unsigned status = 200) {
  return json_text_response(json::compact_text(json::to_text(record)), status);
}

}  // namespace ostrel::api
