#include "api/http/router.h"

#include <algorithm>
#include <utility>

#include "api/http/security_headers.h"
#include "util/percent.h"

namespace ostrel::api {

// ---- Request helpers ------------------------------------------------------------------------

std::optional<std::string_view> ApiRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

expected<ApiContext, Response> extract_api_context(const ApiRequest& request) {
  if (request.context == nullptr)
    return unexpected(Response::text(
        500,
        "Missing request extension: Extension of type `ostrel_runtime::api::ApiContext` was not "
        "found. Perhaps you forgot to add it?"));
  return *request.context;
}

Handler immediate(std::function<HandlerResult(ApiRequest&)> fn) {
  return [fn = std::move(fn)](ApiRequest& request) -> boost::asio::awaitable<HandlerResult> {
    co_return fn(request);
  };
}

// ---- Matching -------------------------------------------------------------------------------

struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> capture;
  std::string capture_name;
  std::string rest_name;                                     // set when a "{*rest}" route ends here
  std::vector<std::pair<std::string, std::size_t>> methods;  // routes ending exactly here
  std::vector<std::pair<std::string, std::size_t>> rest_methods;

  Node* literal(std::string_view seg) const {
    for (const auto& [k, child] : literals)
      if (k == seg) return child.get();
    return nullptr;
  }
};

struct Router::Match {
  const std::vector<std::pair<std::string, std::size_t>>* methods = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_capture(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

Response not_found() {
  Response r;
  r.status = 404;
  return r;
}

Response preflight() {
  Response r;
  r.status = 200;
  r.headers.add("access-control-allow-methods", "*");
  r.headers.add("access-control-allow-headers", "*");
  r.headers.add("vary", std::string(vary_value));
  return r;
}

}  // namespace

Router::Router(ApiContext context, std::vector<Route> routes, AccessSettings access)
    : context_(std::move(context)),
      routes_(std::move(routes)),
      access_(std::move(access)),
      root_(std::make_unique<Node>()) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    Node* node = root_.get();
    bool rest = false;
    for (std::string_view seg : split_segments(route.path)) {
      if (seg.starts_with("{*") && seg.ends_with("}")) {
        node->rest_name = std::string(seg.substr(2, seg.size() - 3));
        rest = true;
        break;
      }
      if (is_capture(seg)) {
        if (!node->capture) {
          node->capture = std::make_unique<Node>();
          node->capture_name = std::string(seg.substr(1, seg.size() - 2));
        }
        node = node->capture.get();
        continue;
      }
      Node* next = node->literal(seg);
      if (next == nullptr) {
        node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
        next = node->literals.back().second.get();
      }
      node = next;
    }
    (rest ? node->rest_methods : node->methods).emplace_back(route.method, i);
  }
}

Router::~Router() = default;

bool Router::match(std::string_view path, Match& out) const {
  const std::vector<std::string_view> segs = split_segments(path);
  if (segs.empty()) return false;
  // Depth-first: an exact literal segment is tried before a capture, and a capture before the
  // rest-of-path route of an enclosing folder, so the most specific route wins.
  auto walk = [&](auto& self, const Node* node, std::size_t i) -> bool {
    if (i == segs.size()) {
      if (!node->methods.empty()) {
        out.methods = &node->methods;
        return true;
      }
      if (!node->rest_methods.empty()) {
        out.methods = &node->rest_methods;
        out.params.emplace_back(node->rest_name, std::string());
        return true;
      }
      return false;
    }
    if (const Node* lit = node->literal(segs[i]); lit != nullptr && self(self, lit, i + 1)) return true;
    if (node->capture) {
      out.params.emplace_back(node->capture_name, util::percent_decode(segs[i]));
      if (self(self, node->capture.get(), i + 1)) return true;
      out.params.pop_back();
    }
    if (!node->rest_methods.empty()) {
      // The raw rest of the path from the slash before segment i, e.g. "/a/b" or "/".
      const std::size_t offset = static_cast<std::size_t>(segs[i].data() - path.data()) - 1;
      out.methods = &node->rest_methods;
      out.params.emplace_back(node->rest_name, std::string(path.substr(offset)));
      return true;
    }
    return false;
  };
  return walk(walk, root_.get(), 0);
}

boost::asio::awaitable<Reply> Router::handle(ApiRequest& request) const {
  request.context = &context_;
  if (request.method == "OPTIONS") co_return Reply(preflight());

  Match m;
  Reply reply;
  if (!match(request.path, m)) {
    reply = Reply(not_found());
  } else {
    const Route* route = nullptr;
    const std::string_view wanted = request.method == "HEAD" ? std::string_view("GET") : request.method;
    for (const auto& [method, index] : *m.methods)
      if (method == wanted) route = &routes_[index];
    if (route == nullptr) {
      std::string allow;
      for (const auto& [method, index] : *m.methods) {
        if (!allow.empty()) allow += ',';
        allow += method;
        if (method == "GET") allow += ",HEAD";
      }
      Response r;
      r.status = 405;
      r.headers.add("allow", std::move(allow));
      reply = Reply(std::move(r));
    } else {
      request.params = std::move(m.params);
      request.body_limit = route->body_limit;
      auto run = [&]() -> boost::asio::awaitable<Reply> {
        HandlerResult result = co_await route->handler(request);
        if (!result) co_return Reply(render_api_error(result.error()));
        co_return std::move(*result);
      };
      if (route->access == RouteAccess::Api) {
        AccessDecision decision = access_guard(request, access_);
        if (decision.rejection) {
          reply = Reply(std::move(*decision.rejection));
        } else {
          // A try-lock: the server thread must never wait for the loop's write lock (the debug
          // snapshot answers "busy" in that case). While the lock is busy the request goes on to
          // its handler; once shutting down is set it stays set, so the next request sees it.
          const bool shutting_down = context_.state
                                         .try_with_read([](const runtime::SharedState& s) {
                                           return s.state == runtime::RuntimeState::ShuttingDown;
                                         })
                                         .value_or(false);
          if (auto refused = shutdown_guard(shutting_down)) {
            reply = Reply(std::move(*refused));
          } else {
            reply = co_await run();
          }
          apply_security_headers(reply.response.headers, decision.https);
        }
      } else {
        reply = co_await run();
      }
    }
  }
  reply.response.headers.add("vary", std::string(vary_value));
  co_return reply;
}

std::shared_ptr<const Router> make_router(const ApiContext& context, std::vector<Route> routes) {
  AccessSettings access;
  std::optional<std::string> public_url;
  bool private_pass = false;
  context.state.with_read([&](const runtime::SharedState& s) {
    access.api_key = s.config.api_key;
    public_url = s.config.public_dashboard_url;
    private_pass = s.config.allow_private_network_without_key;
  });
  access.hosts = make_host_allow_list(public_url, private_pass);
  return std::make_shared<const Router>(context, std::move(routes), std::move(access));
}

}  // namespace ostrel::api
