// The router's own answers and the order of its layers, over in-memory requests.
#include <gtest/gtest.h>

#include "api/http/body.h"
#include "api/http/router.h"
#include "test_http.h"

namespace ostrel::api {
namespace {

using test::make_request;
using test::run_sync;

Handler answer(std::string text, int* calls = nullptr) {
  return immediate([text, calls](ApiRequest& r) -> HandlerResult {
    if (calls) ++*calls;
    std::string body = text;
    for (const auto& [k, v] : r.params) body += "|" + k + "=" + v;
    return Response::text(200, body);
  });
}

struct RouterFixture : ::testing::Test {
  int deletes = 0;
  runtime::SharedStateHandle state = test::make_state("secret-key");

  std::unique_ptr<Router> make(std::optional<std::string> key = "secret-key") {
    std::vector<Route> routes = {
        {"GET", "/api/v1/status", answer("status")},
        {"GET", "/api/v1/media/jobs", answer("jobs")},
        {"GET", "/api/v1/media/jobs/{id}", answer("job")},
        {"DELETE", "/api/v1/media/jobs/{id}", answer("deleted", &deletes)},
        {"DELETE", "/api/v1/media/{id}", answer("media-deleted", &deletes)},
        {"GET", "/api/v1/objects/state", answer("objects")},
        {"POST", "/api/v1/objects/{id}/transform", answer("transform")},
        {"DELETE", "/api/v1/objects/{id}", answer("object-deleted", &deletes)},
        {"GET", "/api/v1/playlists", answer("playlists")},
        {"POST", "/api/v1/playlists", answer("playlist-created")},
        {"GET", "/api/v1/fails", immediate([](ApiRequest&) -> HandlerResult {
           return unexpected(new_api_error(ApiErrorCode::ContentNotFound, "Content not found"));
         })},
        {"GET", "/dashboard", answer("page"), RouteAccess::Root},
        {"GET", "/bundle/{*rest}", answer("static"), RouteAccess::Root},
    };
    AccessSettings access;
    access.api_key = std::move(key);
    return std::make_unique<Router>(test::make_context(state), std::move(routes), std::move(access));
  }

  Reply send(const Router& router, ApiRequest request) {
    return run_sync([&]() -> boost::asio::awaitable<Reply> { co_return co_await router.handle(request); }());
  }
};

TEST_F(RouterFixture, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  auto router = make();
  for (const char* path : {"/api/v1/status", "/api/v1/nope", "/"}) {
    ApiRequest req = make_request("OPTIONS", path, "203.0.113.9");
    req.headers.add("origin", "https://evil.example");
    Reply reply = send(*router, std::move(req));
    const Response& r = reply.response;
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.first("access-control-allow-methods"), "*");
    EXPECT_EQ(r.headers.first("access-control-allow-headers"), "*");
    EXPECT_EQ(r.headers.first("vary"), std::string(vary_value));
    EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
    EXPECT_FALSE(r.headers.contains("cache-control"));
    EXPECT_FALSE(r.headers.contains("x-content-type-options"));
  }
}

TEST_F(RouterFixture, UnmatchedPathsAre404WithoutGuards) {
  auto router = make();
  for (const char* path : {"/api/v1/nope", "/api/v1/status/", "/api/v1", "/api/v1/", "//api/v1/status", ""}) {
    Reply reply = send(*router, make_request("GET", path, "203.0.113.9"));
    EXPECT_EQ(reply.response.status, 404u) << path;
    EXPECT_TRUE(reply.response.body.empty());
    EXPECT_EQ(reply.response.headers.first("vary"), std::string(vary_value));
    EXPECT_FALSE(reply.response.headers.contains("cache-control")) << path;
  }
}

TEST_F(RouterFixture, MethodCountsOnlyAfterThePathPickedItsRoute) {
  auto router = make();
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* allow;
  };
  const Case cases[] = {
      {"PUT", "/api/v1/status", 405, "GET,HEAD"},
      {"DELETE", "/api/v1/media/jobs", 405, "GET,HEAD"},
      {"DELETE", "/api/v1/objects/state", 405, "GET,HEAD"},
      {"PATCH", "/api/v1/playlists", 405, "GET,HEAD,POST"},
      {"POST", "/bundle/x.html", 405, "GET,HEAD"},
  };
  for (const auto& c : cases) {
    Reply reply = send(*router, make_request(c.method, c.path, "203.0.113.9"));
    EXPECT_EQ(reply.response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.response.headers.first("allow"), c.allow) << c.path;
    EXPECT_FALSE(reply.response.headers.contains("cache-control"));
  }
  EXPECT_EQ(deletes, 0) << "no item named jobs, state or config may be deleted";
}

TEST_F(RouterFixture, LiteralSegmentsWinOverCapturesAndCapturesAreDecoded) {
  auto router = make();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/media/jobs", "jobs"},
      {"GET", "/api/v1/media/jobs/abc", "job|id=abc"},
      {"DELETE", "/api/v1/media/jobs/abc", "deleted|id=abc"},
      {"DELETE", "/api/v1/media/a%20b", "media-deleted|id=a b"},
      {"GET", "/api/v1/objects/state", "objects"},
      // "state" has no "transform" below it: the capture route takes the path.
      {"POST", "/api/v1/objects/state/transform", "transform|id=state"},
      {"GET", "/bundle", "static|rest="},
      {"GET", "/bundle/", "static|rest=/"},
      {"GET", "/bundle/a/b%2Fc.js", "static|rest=/a/b%2Fc.js"},
  };
  for (const auto& c : cases) {
    Reply reply = send(*router, make_request(c.method, c.path));
    EXPECT_EQ(reply.response.status, 200u) << c.path;
    EXPECT_EQ(reply.response.body, c.body) << c.path;
  }
}

TEST_F(RouterFixture, ApiRoutesCarrySecurityHeadersRootRoutesDoNot) {
  auto router = make();
  Reply api = send(*router, make_request("GET", "/api/v1/status"));
  EXPECT_EQ(api.response.status, 200u);
  EXPECT_EQ(api.response.headers.first("cache-control"), "no-store");
  EXPECT_EQ(api.response.headers.first("x-content-type-options"), "nosniff");
  EXPECT_FALSE(api.response.headers.contains("strict-transport-security"));
  EXPECT_EQ(api.response.headers.first("vary"), std::string(vary_value));

  Reply page = send(*router, make_request("GET", "/dashboard", "203.0.113.9"));
  EXPECT_EQ(page.response.status, 200u);
  EXPECT_FALSE(page.response.headers.contains("cache-control"));
}

TEST_F(RouterFixture, HeadRunsTheGetHandlerThroughTheGuards) {
  auto router = make();
  int calls = 0;
  std::vector<Route> routes = {{"GET", "/api/v1/status", answer("status", &calls)}};
  Router r(test::make_context(state), std::move(routes), AccessSettings{"k", {}});
  Reply reply = send(r, make_request("HEAD", "/api/v1/status"));
  EXPECT_EQ(reply.response.status, 200u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply.response.headers.first("cache-control"), "no-store");
  // The public peer is refused before the handler.
  Reply refused = send(r, make_request("HEAD", "/api/v1/status", "203.0.113.9"));
  EXPECT_EQ(refused.response.status, 426u);
  EXPECT_EQ(calls, 1);
}

TEST_F(RouterFixture, HandlerErrorsBecomeTheEnvelopeWithSecurityHeaders) {
  auto router = make();
  Reply reply = send(*router, make_request("GET", "/api/v1/fails"));
  EXPECT_EQ(reply.response.status, 404u);
  EXPECT_EQ(reply.response.body, R"({"error":{"code":"CONTENT_NOT_FOUND","message":"Content not found"}})");
  EXPECT_EQ(reply.response.headers.first("content-type"), "application/json");
  EXPECT_EQ(reply.response.headers.first("cache-control"), "no-store");
}

TEST_F(RouterFixture, AccessGuardRunsBeforeTheShutdownGuard) {
  auto router = make();
  state.with_write([](runtime::SharedState& s) { s.state = runtime::RuntimeState::ShuttingDown; });

  Reply passed = send(*router, make_request("GET", "/api/v1/status"));
  EXPECT_EQ(passed.response.status, 503u);
  EXPECT_EQ(passed.response.body,
            R"({"error":{"code":"SHUTTING_DOWN","details":null,"message":"Runtime is shutting down"}})");
  EXPECT_EQ(passed.response.headers.first("cache-control"), "no-store");

  Reply refused = send(*router, make_request("GET", "/api/v1/status", "203.0.113.9"));
  EXPECT_EQ(refused.response.status, 426u);

  // Relayed HTTPS from the public internet without the key: the key rule answers, with HSTS.
  ApiRequest relayed = make_request("GET", "/api/v1/status", "127.0.0.1");
  relayed.headers.add("x-forwarded-for", "203.0.113.9");
  relayed.headers.add("x-forwarded-proto", "https");
  Reply unauthorized = send(*router, std::move(relayed));
  EXPECT_EQ(unauthorized.response.status, 401u);
  EXPECT_TRUE(unauthorized.response.headers.contains("strict-transport-security"));

  // Not-found and wrong-method answers never reach either guard.
  EXPECT_EQ(send(*router, make_request("GET", "/api/v1/nope", "203.0.113.9")).response.status, 404u);
  EXPECT_EQ(send(*router, make_request("PUT", "/api/v1/status", "203.0.113.9")).response.status, 405u);
}

TEST_F(RouterFixture, KeyByBearerOrCookieLetsARelayedRequestThrough) {
  auto router = make();
  auto relayed = [] {
    ApiRequest r = make_request("GET", "/api/v1/status", "127.0.0.1");
    r.headers.add("x-forwarded-for", "203.0.113.9");
    r.headers.add("x-forwarded-proto", "https");
    return r;
  };
  ApiRequest bearer = relayed();
  bearer.headers.add("authorization", "Bearer secret-key");
  EXPECT_EQ(send(*router, std::move(bearer)).response.status, 200u);
  ApiRequest cookie = relayed();
  cookie.headers.add("cookie", "a=b; zq_dashboard_key=secret%2Dkey");
  EXPECT_EQ(send(*router, std::move(cookie)).response.status, 200u);
}

TEST_F(RouterFixture, WithoutAStoredKeyOnlyLoopbackClientsPass) {
  auto router = make(std::nullopt);
  EXPECT_EQ(send(*router, make_request("GET", "/api/v1/status")).response.status, 200u);
  EXPECT_EQ(send(*router, make_request("GET", "/api/v1/status", "192.168.1.20")).response.status, 401u);
  ApiRequest relayed = make_request("GET", "/api/v1/status", "127.0.0.1");
  relayed.headers.add("x-forwarded-for", "203.0.113.9");
  relayed.headers.add("x-forwarded-proto", "https");
  EXPECT_EQ(send(*router, std::move(relayed)).response.status, 401u);
}

TEST_F(RouterFixture, ContextIsAttachedToEveryRequest) {
  std::vector<Route> routes = {{"GET", "/api/v1/ctx", immediate([](ApiRequest& r) -> HandlerResult {
                                  auto ctx = extract_api_context(r);
                                  if (!ctx) return std::move(ctx.error());
                                  bool same = ctx->state.same_as(r.context->state);
                                  return Response::text(200, same ? "same" : "other");
                                })}};
  Router r(test::make_context(state), std::move(routes), AccessSettings{});
  EXPECT_EQ(send(r, make_request("GET", "/api/v1/ctx")).response.body, "same");

  ApiRequest bare = make_request("GET", "/x");
  auto missing = extract_api_context(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 500u);
  EXPECT_NE(missing.error().body.find("Extension of type `ostrel_runtime::api::ApiContext` was not found."),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::api
