// The view routes on the real program: the runtime loop applies what the routes send, and the
// status record and the eye-level read show it.
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "util/http_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Client {
  std::uint16_t port;
  util::HttpClient http{test::program_client_options()};

  util::HttpResponse send(std::string method, std::string path,
                          std::optional<std::string> body = std::nullopt,
                          std::string content_type = "application/json") {
    util::HttpRequest r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}/api/v1{}", port, path);
    if (body) {
      r.body = std::move(body);
      r.headers.emplace_back("Content-Type", std::move(content_type));
    }
    auto res = http.send(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text);
    return res ? std::move(*res) : util::HttpResponse{};
  }
  nlohmann::json status() { return nlohmann::json::parse(send("GET", "/status").body); }
};

TEST(ViewRuntime, LoopAppliesTheRoutesCommands) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "the projection window needs an X display (run under xvfb-run)";
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  test::RuntimeOptions options;
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  Client c{rt.port()};

  // A yaw of 725 is kept as it is; the status reports it reduced into [-180, 180).
  EXPECT_EQ(c.send("POST", "/view/yaw", R"({"degrees":725})").status, 204);
  ASSERT_TRUE(test::wait_until([&] { return c.status()["yaw_degrees"] == 5.0; }, 20s)) << c.status().dump();
  EXPECT_EQ(c.send("POST", "/view/yaw_delta", "[-15]").status, 204);
  EXPECT_TRUE(test::wait_until([&] { return c.status()["yaw_degrees"] == -10.0; })) << c.status().dump();

  // Six pitch requests of 25 move 10 each and stop at 55.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.send("POST", "/view/pitch_delta", R"({"degrees":25})").status, 204);
  EXPECT_TRUE(test::wait_until([&] { return c.status()["pitch_degrees"] == 55.0; })) << c.status().dump();

  auto eye = c.send("POST", "/view/eye_level", R"({"offset_m":2})");
  EXPECT_EQ(eye.status, 200);
  EXPECT_EQ(eye.body, R"({"offset_m":1.5,"min_m":-1.5,"max_m":1.5})");
  EXPECT_TRUE(test::wait_until(
      [&] { return c.send("GET", "/view/eye_level").body.starts_with(R"({"offset_m":1.5,)"); }));

  // Refusals change nothing.
  auto inf = c.send("POST", "/view/yaw", R"({"degrees":1e39})");
  EXPECT_EQ(inf.status, 400);
  EXPECT_EQ(inf.body,
            R"({"error":{"code":"INVALID_REQUEST","message":"`degrees` must be a finite number"}})");
  EXPECT_EQ(c.send("POST", "/view/yaw", R"({"degrees":90})", "text/plain").status, 415);
  EXPECT_EQ(c.send("POST", "/view/yaw", "[]").status, 422);

  // The reset reads no body; it returns yaw and pitch to 0 and leaves the eye level.
  EXPECT_EQ(c.send("POST", "/view/reset", "whatever", "text/plain").status, 204);
  EXPECT_TRUE(test::wait_until([&] {
    const auto s = c.status();
    return s["yaw_degrees"] == 0.0 && s["pitch_degrees"] == 0.0;
  })) << c.status().dump();
  EXPECT_EQ(c.send("GET", "/view/eye_level").body, R"({"offset_m":1.5,"min_m":-1.5,"max_m":1.5})");

  auto zoom = c.send("GET", "/view/content_zoom");
  EXPECT_EQ(zoom.status, 200);
  EXPECT_EQ(zoom.body, R"({"zoom":1.0,"min_zoom":1.0,"max_zoom":1.0})");
  EXPECT_EQ(zoom.header("cache-control").value_or(""), "no-store");

  // Forwarded touches: the delta turns by its share of the canvas (360 degrees across it); a
  // forwarded start and end open and close the drag without turning; a canvas of 0 is refused.
  EXPECT_EQ(c.send("POST", "/view/touch_start", R"({"x":100,"y":100})").status, 204);
  EXPECT_EQ(c.send("POST", "/view/touch_end", R"({"x":900,"y":100})").status, 204);
  EXPECT_EQ(c.send("POST", "/view/touch_delta", R"({"pixel_delta_x":100,"canvas_width":1000})").status, 204);
  EXPECT_TRUE(test::wait_until([&] { return c.status()["yaw_degrees"] == -36.0; })) << c.status().dump();
  auto no_canvas = c.send("POST", "/view/touch_delta", R"({"pixel_delta_x":100,"canvas_width":0})");
  EXPECT_EQ(no_canvas.status, 400);
  EXPECT_EQ(no_canvas.body, R"({"error":{"code":"INVALID_SEEK","message":"canvas_width must be > 0"}})");

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

}  // namespace
}  // namespace ostrel
