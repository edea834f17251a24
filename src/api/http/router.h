// The control server's HTTP application: the route table's rows, path matching (literal
// segments before captures, the method only after the path), the CORS preflight answer, the
// 404 and 405 answers, and the guards around every /api/v1 route. The router is built once
// and is immutable afterwards; every connection of the server thread shares it.
//
// Sections: streamed request bodies, replies, route rows, the router.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/coro.h"

#include "api/http/access.h"
#include "api/http/context.h"
#include "api/http/error.h"
#include "api/http/http_types.h"
#include "util/expected.h"

namespace ostrel::platform {
class ConfinedFile;
}

namespace ostrel::api {

// ---- Streamed request bodies ----------------------------------------------------------------

// The number of body bytes a handler may read unless its route says otherwise (2 MiB).
inline constexpr std::uint64_t default_body_limit = 2ull * 1024 * 1024;

enum class BodyReadError {
  TooLarge,  // the body is longer than the route's limit
  Broken,    // the connection failed or the body's framing is invalid
};

// The body of one request as it arrives on the connection. Only the server thread reads it,
// from the handler's coroutine; nothing is buffered beyond what one read asks for.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads `size` bytes into `data`, fewer only where the body ends; 0 means the body has
  // ended. Reading past the request's body limit fails with TooLarge.
  virtual boost::asio::awaitable<expected<std::size_t, BodyReadError>> read_some(char* data,
                                                                                 std::size_t size) = 0;
  // The declared Content-Length, when the request has one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
};

// A request as the router and the handlers see it: the plain request (whose `body` member
// stays empty: bodies are streamed through `body_source`), the context, the route's captures.
struct ApiRequest : Request {
  const ApiContext* context = nullptr;  // set by the router; lives as long as the server
  BodySource* body_source = nullptr;    // null for requests built without a connection
  std::uint64_t body_limit = default_body_limit;
  // Captured path segments of the matched route, percent-decoded, by capture name.
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string_view> param(std::string_view name) const;
};

// A copy of the context the router attached to the request (every copy shares the same
// channel, state, broadcast and client). A request without one is refused with 500.
[[nodiscard]] expected<ApiContext, Response> extract_api_context(const ApiRequest& request);

// ---- Replies -------------------------------------------------------------------------------

// A file sent as the body, read in chunks of 64 KiB while it is written, from the descriptor
// the handler opened and checked (never reopened by name).
struct FileBody {
  std::shared_ptr<const platform::ConfinedFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Takes over the connection after the answer's header was written (the WebSocket upgrade).
// Defined by the code that needs the raw connection; the server only hands it over.
class ConnectionUpgrade;

// What a handler hands back to the server.
struct Reply {
  Response response;
  std::optional<FileBody> file;                // the body, streamed, instead of response.body
  std::shared_ptr<ConnectionUpgrade> upgrade;  // the connection's next owner

  Reply() = default;
  Reply(Response r) : response(std::move(r)) {}  // NOLINT: a plain answer is a reply
};

using HandlerResult = expected<Reply, ApiError>;
using Handler = std::function<boost::asio::awaitable<HandlerResult>(ApiRequest&)>;

// Wraps a handler that answers without waiting (most handlers) as a route handler.
Handler immediate(std::function<HandlerResult(ApiRequest&)> fn);

// ---- Route rows ----------------------------------------------------------------------------

// Who guards a route: the /api/v1 routes pass the access guard and the shutdown guard; the
// root routes (dashboard pages, session, QR code, WebSocket, static folder) apply their own
// checks from the access building blocks.
enum class RouteAccess { Api, Root };

struct Route {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  // Whole path, e.g. "/api/v1/media/jobs/{id}". A capture fills one whole segment; a last
  // segment "{*rest}" captures the rest of the path, which may be empty, and also matches
  // the path without it ("/matterport-bundle" and "/matterport-bundle/...").
  std::string path;
  Handler handler;
  RouteAccess access = RouteAccess::Api;
  std::uint64_t body_limit = default_body_limit;
};

// The value of every Vary header the router adds.
inline constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

// ---- The router ----------------------------------------------------------------------------

class Router {
 public:
  // Builds the matcher over the routes. The access settings are fixed for the router's life.
  Router(ApiContext context, std::vector<Route> routes, AccessSettings access);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Answers one request; never fails (handler errors become their envelope). The request's
  // context, captures and body limit are filled in here.
  boost::asio::awaitable<Reply> handle(ApiRequest& request) const;

  const ApiContext& context() const { return context_; }

 private:
  struct Node;
  struct Match;
  bool match(std::string_view path, Match& out) const;

  ApiContext context_;
  std::vector<Route> routes_;
  AccessSettings access_;
  std::unique_ptr<Node> root_;
};

// A router over `routes` with the access settings of the run: the API key copied from the
// settings once, and the Host allow-list of this machine and the public address.
std::shared_ptr<const Router> make_router(const ApiContext& context, std::vector<Route> routes);

}  // namespace ostrel::api
