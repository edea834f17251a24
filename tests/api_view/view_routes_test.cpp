// Handler tests of the view control routes, called directly with a built context: the body
// reader's refusals and the non-finite refusal (nothing sent), the clamps, the answers and the
// one command each route sends; the two reads of the shared state; the rows of the route table.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/api.h"
#include "api/http/body.h"
#include "api/view/view.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using namespace std::chrono_literals;
using RC = runtime::RuntimeCommand;

using test::answer_of;
using test::run_sync;
using Fixture = test::ApiFixture;

// One of the routes with a body, by its path under /api/v1/view.
struct BodyRoute {
  std::string path;
  std::function<boost::asio::awaitable<HandlerResult>(ApiRequest&)> handler;
};

const std::vector<BodyRoute>& body_routes() {
  static const std::vector<BodyRoute> routes = {
      {"yaw", set_yaw},
      {"yaw_delta", apply_yaw_delta},
      {"pitch_delta", apply_pitch_delta},
      {"eye_level", set_eye_level},
      {"content_zoom", set_content_zoom},
      {"splat_move", request_splat_move},
  };
  return routes;
}

const BodyRoute& route(std::string_view path) {
  for (const auto& r : body_routes())
    if (r.path == path) return r;
  throw std::runtime_error("no such route");
}

Response call(Fixture& f, std::string_view path, std::string body,
              std::string content_type = "application/json") {
  auto r = f.request("POST", "/api/v1/view/" + std::string(path), std::move(body), std::move(content_type));
  return answer_of(run_sync(route(path).handler(r)));
}

constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";

TEST(ViewRoutes, RefusedBodiesSendNothing) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;  // the whole body, or its start when it ends with "..."
  };
  const std::string envelope = R"({"error":{"code":"INVALID_REQUEST","message":)";
  const std::vector<Case> cases = {
      // The empty array: length errors named after each record.
      {"yaw", "[]", "application/json", 422,
       std::string(kData) + "invalid length 0, expected struct YawRequest with 1 element at line 1 column 2"},
      {"yaw_delta", "[]", "application/json", 422,
       std::string(kData) +
           "invalid length 0, expected struct YawDeltaRequest with 1 element at line 1 column 2"},
      {"pitch_delta", "[]", "application/json", 422,
       std::string(kData) +
           "invalid length 0, expected struct PitchDeltaRequest with 1 element at line 1 column 2"},
      {"eye_level", "[]", "application/json", 422,
       std::string(kData) +
           "invalid length 0, expected struct EyeLevelRequest with 1 element at line 1 column 2"},
      {"content_zoom", "[]", "application/json", 422,
       std::string(kData) +
           "invalid length 0, expected struct ContentZoomRequest with 1 element at line 1 column 2"},
      // Missing, mistyped and repeated members.
      {"yaw", "{}", "application/json", 422,
       std::string(kData) + "missing field `degrees` at line 1 column 2"},
      {"content_zoom", "{}", "application/json", 422,
       std::string(kData) + "missing field `zoom` at line 1 column 2"},
      {"eye_level", R"({"offset":1})", "application/json", 422,
       std::string(kData) + "missing field `offset_m`..."},
      {"yaw", R"({"degrees":"5"})", "application/json", 422,
       std::string(kData) + "invalid type: string \"5\", expected f32..."},
      {"yaw_delta", R"({"degrees":null})", "application/json", 422,
       std::string(kData) + "invalid type: null..."},
      {"yaw", R"({"degrees":1,"degrees":2})", "application/json", 422,
       std::string(kData) + "duplicate field `degrees`..."},
      {"splat_move", R"({"lift_m":true})", "application/json", 422,
       std::string(kData) + "invalid type: boolean..."},
      {"splat_move", R"([1,2,3,4])", "application/json", 400,
       std::string(kSyntax) + "trailing characters..."},
      {"splat_move", "null", "application/json", 422, std::string(kData) + "invalid type: null..."},
      // Malformed JSON.
      {"yaw", R"({"degrees":)", "application/json", 400, std::string(kSyntax) + "EOF while parsing..."},
      {"yaw", "", "application/json", 400, std::string(kSyntax) + "EOF while parsing..."},
      {"pitch_delta", R"({"degrees":1} x)", "application/json", 400,
       std::string(kSyntax) + "trailing characters..."},
      {"yaw", R"({"degrees":1e400})", "application/json", 400,
       std::string(kSyntax) + "number out of range..."},
      // Not declared as JSON.
      {"yaw", R"({"degrees":1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"splat_move", R"({})", "", 415, "Expected request with `Content-Type: application/json`"},
      // Numbers beyond the 32-bit range read as infinities and are refused.
      {"yaw", R"({"degrees":1e39})", "application/json", 400,
       envelope + R"("`degrees` must be a finite number"}})"},
      {"yaw_delta", R"({"degrees":-1e39})", "application/json", 400,
       envelope + R"("`degrees` must be a finite number"}})"},
      {"pitch_delta", R"({"degrees":1e39})", "application/json", 400,
       envelope + R"("`degrees` must be a finite number"}})"},
      {"eye_level", R"({"offset_m":-1e39})", "application/json", 400,
       envelope + R"("`offset_m` must be a finite number"}})"},
      {"content_zoom", R"({"zoom":1e39})", "application/json", 400,
       envelope + R"("`zoom` must be a finite number"}})"},
      {"splat_move", R"({"forward_m":1,"lift_m":1e39})", "application/json", 400,
       envelope + R"("`lift_m` must be a finite number"}})"},
      {"splat_move", R"([0,-1e39])", "application/json", 400,
       envelope + R"("`strafe_m` must be a finite number"}})"},
      {"yaw", "[1000000000000000000000000000000000000000]", "application/json", 400,
       envelope + R"("`degrees` must be a finite number"}})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const Response res = call(f, c.path, c.body, c.content_type);
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(res.body.starts_with(c.answer.substr(0, c.answer.size() - 3))) << res.body;
    } else {
      EXPECT_EQ(res.body, c.answer);
    }
    const std::string type(res.headers.first("content-type").value_or(""));
    EXPECT_EQ(type, c.answer.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_TRUE(f.sent().empty());
  }
}

TEST(ViewRoutes, CommandRoutesClampSendOneCommandAndAnswer) {
  struct Case {
    std::string path;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;
    std::function<void(const RC&)> check;
  };
  auto yaw = [](float v) {
    return [v](const RC& c) {
      ASSERT_TRUE(c.is<RC::SetYaw>()) << c.name();
      EXPECT_EQ(c.get_if<RC::SetYaw>()->degrees, v);
    };
  };
  auto yaw_delta = [](float v) {
    return [v](const RC& c) {
      ASSERT_TRUE(c.is<RC::YawDelta>()) << c.name();
      EXPECT_EQ(c.get_if<RC::YawDelta>()->degrees, v);
    };
  };
  auto pitch = [](float v) {
    return [v](const RC& c) {
      ASSERT_TRUE(c.is<RC::PitchDelta>()) << c.name();
      EXPECT_EQ(c.get_if<RC::PitchDelta>()->degrees, v);
    };
  };
  auto eye = [](float v) {
    return [v](const RC& c) {
      ASSERT_TRUE(c.is<RC::SetEyeLevel>()) << c.name();
      EXPECT_EQ(c.get_if<RC::SetEyeLevel>()->offset_m, v);
    };
  };
  auto zoom = [](const RC& c) {
    ASSERT_TRUE(c.is<RC::SetContentZoom>()) << c.name();
    EXPECT_EQ(c.get_if<RC::SetContentZoom>()->zoom, 1.0f);
  };
  auto move = [](float x, float y, float z) {
    return [x, y, z](const RC& c) {
      ASSERT_TRUE(c.is<RC::SplatMove>()) << c.name();
      const auto* m = c.get_if<RC::SplatMove>();
      EXPECT_EQ(m->forward_m, x);
      EXPECT_EQ(m->strafe_m, y);
      EXPECT_EQ(m->lift_m, z);
    };
  };
  const std::string zoom_answer = R"({"zoom":1.0,"min_zoom":1.0,"max_zoom":1.0})";
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      // The yaw is never wrapped; integers and fractions both read as 32-bit floats.
      {"yaw", R"({"degrees":725})", json, 204, "", yaw(725.0f)},
      {"yaw", R"({"degrees":-12.25})", json, 204, "", yaw(-12.25f)},
      {"yaw", "[30]", json, 204, "", yaw(30.0f)},
      {"yaw", R"({"turbo":[1,{"x":2}],"degrees":0.1})", json, 204, "", yaw(0.1f)},
      {"yaw", R"({"degrees":1})", "application/vnd.ostrel+json; charset=utf-8", 204, "", yaw(1.0f)},
      {"yaw", R"({"degrees":3.4e38})", json, 204, "", yaw(3.4e38f)},
      {"yaw_delta", R"({"degrees":-15})", json, 204, "", yaw_delta(-15.0f)},
      {"yaw_delta", "[720]", json, 204, "", yaw_delta(720.0f)},
      // One pitch request moves at most 10 degrees either way.
      {"pitch_delta", R"({"degrees":25})", json, 204, "", pitch(10.0f)},
      {"pitch_delta", R"({"degrees":-100})", json, 204, "", pitch(-10.0f)},
      {"pitch_delta", R"({"degrees":3.5})", json, 204, "", pitch(3.5f)},
      {"pitch_delta", R"({"degrees":10})", json, 204, "", pitch(10.0f)},
      // The eye level answer carries the clamped value.
      {"eye_level", R"({"offset_m":2})", json, 200, R"({"offset_m":1.5,"min_m":-1.5,"max_m":1.5})",
       eye(1.5f)},
      {"eye_level", R"({"offset_m":-3})", json, 200, R"({"offset_m":-1.5,"min_m":-1.5,"max_m":1.5})",
       eye(-1.5f)},
      {"eye_level", R"({"offset_m":0.1})", json, 200, R"({"offset_m":0.1,"min_m":-1.5,"max_m":1.5})",
       eye(0.1f)},
      {"eye_level", "[0]", json, 200, R"({"offset_m":0.0,"min_m":-1.5,"max_m":1.5})", eye(0.0f)},
      // The zoom stays calibrated whatever is asked.
      {"content_zoom", R"({"zoom":2.5})", json, 200, zoom_answer, zoom},
      {"content_zoom", R"({"zoom":-7})", json, 200, zoom_answer, zoom},
      {"content_zoom", "[0.5]", json, 200, zoom_answer, zoom},
      // Every distance may be left out; unknown members are skipped.
      {"splat_move", "{}", json, 204, "", move(0, 0, 0)},
      {"splat_move", "[]", json, 204, "", move(0, 0, 0)},
      {"splat_move", R"({"forward_m":1,"turbo":9})", json, 204, "", move(1, 0, 0)},
      {"splat_move", "[1,2]", json, 204, "", move(1, 2, 0)},
      {"splat_move", R"({"lift_m":-0.5,"strafe_m":2,"forward_m":1e-3})", json, 204, "",
       move(1e-3f, 2, -0.5f)},
      // Distances are sent as read: the loop limits each step.
      {"splat_move", R"({"forward_m":80})", json, 204, "", move(80, 0, 0)},
  };
  for (const auto& c : cases) {
    Fixture f;
    SCOPED_TRACE(c.path + " " + c.body);
    const Response res = call(f, c.path, c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, c.answer);
    if (c.status == 204) {
      EXPECT_FALSE(res.headers.first("content-type").has_value());
    } else {
      EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");
    }
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    c.check(sent[0]);
  }
}

TEST(ViewRoutes, ResetIgnoresAnyBody) {
  struct Case {
    std::string body;
    std::string content_type;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"", "application/json"},
                                         {"not json at all", "text/plain"},
                                         {R"({"yaw":5})", "application/json"},
                                         {"{", "application/json"}}) {
    Fixture f;
    auto r = f.request("POST", "/api/v1/view/reset", c.body, c.content_type);
    const Response res = answer_of(reset_view(r));
    EXPECT_EQ(res.status, 204u) << c.body;
    EXPECT_TRUE(res.body.empty());
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<RC::ResetView>());
  }
}

TEST(ViewRoutes, ClosedChannelStillAnswersAsTaken) {
  Fixture f;
  { auto gone = std::move(f.inbox); }
  EXPECT_EQ(call(f, "yaw", R"({"degrees":5})").status, 204u);
  EXPECT_EQ(call(f, "eye_level", R"({"offset_m":9})").body, R"({"offset_m":1.5,"min_m":-1.5,"max_m":1.5})");
  auto r = f.request("POST", "/api/v1/view/reset");
  EXPECT_EQ(answer_of(reset_view(r)).status, 204u);
}

TEST(ViewRoutes, ReadsAnswerFromTheSharedState) {
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) {
    s.eye_level_offset_m = -0.75f;
    s.content_zoom = 3.0f;
  });
  auto eye = f.request("GET", "/api/v1/view/eye_level", "", "");
  Response res = answer_of(run_sync(get_eye_level(eye)));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"offset_m":-0.75,"min_m":-1.5,"max_m":1.5})");
  EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");

  // The zoom read is the calibrated one; the route writes nothing (the loop alone writes the view).
  auto zoom = f.request("GET", "/api/v1/view/content_zoom", "", "");
  res = answer_of(run_sync(get_content_zoom(zoom)));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"zoom":1.0,"min_zoom":1.0,"max_zoom":1.0})");
  EXPECT_EQ(f.state.with_read([](const runtime::SharedState& s) { return s.content_zoom; }), 3.0f);
  EXPECT_TRUE(f.sent().empty());
}

// A writer holding the shared state's lock must not stall the server thread: the read waits
// on the blocking pool while other work of the same thread goes on.
TEST(ViewRoutes, ReadsDoNotStallTheServerThreadWhileTheLockIsHeld) {
  for (const bool write_route : {false, true}) {
    Fixture f;
    std::promise<void> held;
    std::promise<void> release;
    std::thread writer([&] {
      f.state.with_write([&](runtime::SharedState& s) {
        s.eye_level_offset_m = 1.25f;
        held.set_value();
        release.get_future().wait();
      });
    });
    held.get_future().wait();

    boost::asio::io_context io;
    std::optional<Response> answer;
    auto req = f.request("GET", write_route ? "/api/v1/view/content_zoom" : "/api/v1/view/eye_level", "", "");
    boost::asio::co_spawn(io, write_route ? get_content_zoom(req) : get_eye_level(req),
                          [&](std::exception_ptr, HandlerResult r) { answer = answer_of(std::move(r)); });
    std::promise<void> other_work_ran;
    boost::asio::post(io, [&] { other_work_ran.set_value(); });
    std::thread server([&] { io.run(); });

    EXPECT_EQ(other_work_ran.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
    writer.join();
    server.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, write_route ? R"({"zoom":1.0,"min_zoom":1.0,"max_zoom":1.0})"
                                        : R"({"offset_m":1.25,"min_m":-1.5,"max_m":1.5})");
  }
}

TEST(ViewRoutes, ReplyTextsWriteShortestFloats) {
  EXPECT_EQ(eye_level_response_text(0.3f), R"({"offset_m":0.3,"min_m":-1.5,"max_m":1.5})");
  EXPECT_EQ(eye_level_response_text(-1.0f), R"({"offset_m":-1.0,"min_m":-1.5,"max_m":1.5})");
}

// Every view route is reached through the program's router, by its method and path, with the
// security headers of the API guard.
TEST(ViewRoutes, RouterReachesEachRoute) {
  Fixture f;
  // With a key stored the access guard runs; a loopback caller passes it without the key.
  f.state.with_write([](runtime::SharedState& s) { s.config.api_key = "secret-key"; });
  const auto router = build_router(f.context);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string command;  // name of the one command sent, empty for none
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/view/yaw", R"({"degrees":30})", 204, "SetYaw"},
      {"POST", "/api/v1/view/yaw_delta", R"({"degrees":5})", 204, "YawDelta"},
      {"POST", "/api/v1/view/pitch_delta", R"({"degrees":5})", 204, "PitchDelta"},
      {"GET", "/api/v1/view/eye_level", "", 200, ""},
      {"POST", "/api/v1/view/eye_level", R"({"offset_m":0.5})", 200, "SetEyeLevel"},
      {"GET", "/api/v1/view/content_zoom", "", 200, ""},
      {"POST", "/api/v1/view/content_zoom", R"({"zoom":2})", 200, "SetContentZoom"},
      {"POST", "/api/v1/view/reset", "", 204, "ResetView"},
      {"POST", "/api/v1/view/splat_move", R"({"forward_m":1})", 204, "SplatMove"},
      {"GET", "/api/v1/view/yaw", "", 405, ""},
      {"PUT", "/api/v1/view/eye_level", R"({"offset_m":0.5})", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = f.request(c.method, c.path, c.body, c.body.empty() ? "" : "application/json");
    r.peer = Peer{boost::asio::ip::make_address("127.0.0.1"), 50000};
    const Reply reply = run_sync(router->handle(r));
    EXPECT_EQ(reply.response.status, c.status) << reply.response.body;
    if (c.status < 400) {
      EXPECT_EQ(reply.response.headers.first("x-content-type-options").value_or(""), "nosniff");
    }
    const auto sent = f.sent();
    if (c.command.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].name(), c.command);
    }
  }
}

}  // namespace
}  // namespace ostrel::api
