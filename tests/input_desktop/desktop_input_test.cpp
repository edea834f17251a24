// The input routes on the real program over an X server of its own: pointer moves read back
// with xdotool, key combinations, typed text and the release seen by a small X client (xev)
// that logs its key and button events, and the guard's refusals over HTTP.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "util/http_client.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The key start-up stored (a new one on every start).
std::string stored_key(const RuntimeProcess& rt) {
  std::ifstream in(rt.data_dir() / "config.json");
  const auto settings = nlohmann::json::parse(in);
  const auto key = settings.find("api_key");
  return key != settings.end() && key->is_string() ? key->get<std::string>() : std::string();
}

struct InputClient {
  std::uint16_t port;
  std::string key;
  util::HttpClient http{test::program_client_options()};

  util::HttpResponse post(const std::string& path, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    util::HttpRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/api/v1/input/{}", port, path);
    r.body = body;
    // Without headers of its own: the key and the control header.
    r.headers = std::move(headers);
    if (r.headers.empty()) r.headers = {{"Authorization", "Bearer " + key}, {"x-ostrel-control", "input"}};
    r.headers.emplace_back("Content-Type", "application/json");
    auto res = http.send(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text);
    return res ? std::move(*res) : util::HttpResponse{};
  }
};

class DesktopInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }

  RuntimeProcess start(const std::string& settings) {
    const fs::path data = tmp_.path() / "data";
    fs::create_directories(data / "profiles");
    const auto room = wizard::three_wall_room_profile();
    write_text(data / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
    write_text(data / "config.json", settings);
    RuntimeOptions options;
    options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    return RuntimeProcess::start(data, options);
  }

  PrivateDisplay display_;
  TempDir tmp_;
};

std::string pointer_location() {
  auto out = run_tool("xdotool", {"getmouselocation"});
  return out ? out->substr(0, out->find(" screen")) : std::string();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The keysym names of the logged key presses, in order ("Control_L", "t", ...).
std::vector<std::string> pressed_keysyms(const std::string& log) {
  std::vector<std::string> out;
  for (auto at = log.find("KeyPress event"); at != std::string::npos;
       at = log.find("KeyPress event", at + 1)) {
    const auto sym = log.find("(keysym 0x", at);
    if (sym == std::string::npos) break;
    const auto comma = log.find(", ", sym);
    const auto close = log.find(')', comma);
    out.push_back(log.substr(comma + 2, close - comma - 2));
  }
  return out;
}

std::vector<std::string> without_shift(std::vector<std::string> keys) {
  std::erase(keys, "Shift_L");
  return keys;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(DesktopInputTest, PointerKeysTextAndReleaseReachTheDesktop) {
  auto rt = start(R"({"rest_bind_address": "::1", "api_key": "replaced at start"})");
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  InputClient c{rt.port(), stored_key(rt)};

  auto moved = c.post("mouse/move", R"({"absolute":true,"x":100,"y":200})");
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, R"({"ok":true,"platform":"linux","message":"input delivered"})");
  EXPECT_EQ(pointer_location(), "x:100 y:200");
  EXPECT_EQ(c.post("mouse/move", R"({"dx":15,"dy":-20})").status, 200);
  EXPECT_EQ(pointer_location(), "x:115 y:180");
  EXPECT_EQ(c.post("mouse/move", R"({"absolute":true,"x":5000,"y":-7})").status, 200);
  EXPECT_EQ(pointer_location(), "x:1919 y:0");

  // The projection window is up before the client opens, so it cannot cover the client later.
  ASSERT_TRUE(rt.wait_for_log("Renderer ready.", 20s)) << rt.console();

  // A small client that logs its key and button events, with the keyboard focus.
  const fs::path log = tmp_.path() / "xev.log";
  platform::SpawnOptions options;
  options.stdout_file = log;
  auto xev = platform::ChildProcess::spawn("stdbuf",
                                           {"-oL", "xev", "-name", "keylog", "-geometry", "400x300+600+400",
                                            "-event", "keyboard", "-event", "button"},
                                           options);
  if (!xev) GTEST_SKIP() << "xev cannot start: " << xev.error();
  std::optional<std::string> window;
  ASSERT_TRUE(wait_until(
      [&] {
        auto out = run_tool("xdotool", {"search", "--name", "^keylog$"});
        if (out && !out->empty()) window = out->substr(0, out->find('\n'));
        return window.has_value();
      },
      10s));
  auto focus = [&] { run_tool("xdotool", {"windowfocus", "--sync", *window}); };

  focus();
  EXPECT_EQ(c.post("key_combo", R"({"keys":["ctrl","shift","t"]})").status, 200);
  ASSERT_TRUE(wait_until([&] { return pressed_keysyms(read_file(log)).size() >= 3; }, 10s)) << read_file(log);
  EXPECT_EQ(pressed_keysyms(read_file(log)), (std::vector<std::string>{"Control_L", "Shift_L", "T"}));

  // Typed text: upper case through Shift, and a character the keyboard map lacks.
  focus();
  EXPECT_EQ(c.post("text", R"({"text":"Hi!é"})").status, 200);
  const std::vector<std::string> typed = {"Control_L", "T", "H", "i", "exclam", "eacute"};
  EXPECT_TRUE(wait_until([&] { return without_shift(pressed_keysyms(read_file(log))) == typed; }, 10s))
      << read_file(log);

  // A held modifier and a held button over the client, then the release.
  focus();
  EXPECT_EQ(c.post("mouse/move", R"({"absolute":true,"x":800,"y":550})").status, 200);
  // The button goes to the window under the pointer: the client, kept over the projection.
  run_tool("xdotool", {"windowraise", *window});
  EXPECT_EQ(c.post("key", R"({"key":"alt","state":"down"})").status, 200);
  EXPECT_EQ(c.post("mouse/button", R"({"button":"left","state":"down"})").status, 200);
  ASSERT_TRUE(wait_until([&] { return read_file(log).find("ButtonPress event") != std::string::npos; }, 10s))
      << read_file(log);
  const std::size_t releases_before = count_of(read_file(log), "KeyRelease event");
  auto released = c.post("release", "");
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_TRUE(
      wait_until([&] { return read_file(log).find("ButtonRelease event") != std::string::npos; }, 10s))
      << read_file(log);
  EXPECT_TRUE(
      wait_until([&] { return count_of(read_file(log), "KeyRelease event") == releases_before + 1; }, 10s))
      << read_file(log);
  const std::string after = read_file(log);
  EXPECT_NE(after.find("Alt_L", after.rfind("KeyRelease event")), std::string::npos) << after;
  // Keys and buttons that were not held are not released again.
  EXPECT_EQ(count_of(after, "ButtonRelease event"), 1u);

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

TEST_F(DesktopInputTest, GuardRefusalsOverHttp) {
  auto rt = start(R"({"rest_bind_address": "::1", "api_key": "replaced at start"})");
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  InputClient c{rt.port(), stored_key(rt)};
  const std::string before = pointer_location();

  auto no_header = c.post("mouse/move", R"({"dx":50})", {{"Authorization", "Bearer " + c.key}});
  EXPECT_EQ(no_header.status, 403);
  EXPECT_EQ(no_header.body, R"({"error":{"code":"INPUT_CONTROL_HEADER_REQUIRED","details":null,)"
                            R"("message":"Virtual input requires x-ostrel-control: input"}})");
  // Local, but without the key.
  auto no_key = c.post("mouse/move", R"({"dx":50})", {{"x-ostrel-control", "input"}});
  EXPECT_EQ(no_key.status, 401);
  // A public client forwarded by a local HTTPS proxy still needs the key.
  auto forwarded = c.post(
      "mouse/move", R"({"dx":50})",
      {{"x-ostrel-control", "input"}, {"x-forwarded-for", "203.0.113.7"}, {"x-forwarded-proto", "https"}});
  EXPECT_EQ(forwarded.status, 401);
  auto cross_site = c.post("mouse/move", R"({"dx":50})",
                           {{"Authorization", "Bearer " + c.key},
                            {"x-ostrel-control", "input"},
                            {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_EQ(cross_site.body, "Forbidden origin");
  EXPECT_EQ(pointer_location(), before);

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

TEST_F(DesktopInputTest, WithoutAStoredKeyEveryRouteIsRefused) {
  auto rt = start(R"({"rest_bind_address": "::1", "api_key": null})");
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  InputClient c{rt.port(), stored_key(rt)};
  const std::string disabled =
      R"({"error":{"code":"INPUT_AUTH_DISABLED","details":null,"message":"Virtual input requires API auth to be enabled"}})";
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, std::string>>{{"action", R"({"action":"release_all"})"},
                                                        {"mouse/move", "{}"},
                                                        {"mouse/click", "{}"},
                                                        {"mouse/button", R"({"state":"up"})"},
                                                        {"mouse/scroll", "{}"},
                                                        {"key", R"({"key":"a","state":"up"})"},
                                                        {"key_combo", R"({"keys":["a"]})"},
                                                        {"text", R"({"text":"a"})"},
                                                        {"release", ""}}) {
    auto answer = c.post(path, body, {{"x-ostrel-control", "input"}, {"Authorization", "Bearer anything"}});
    EXPECT_EQ(answer.status, 403) << path;
    EXPECT_EQ(answer.body, disabled) << path;
  }
  util::HttpRequest status;
  status.url = fmt::format("http://127.0.0.1:{}/api/v1/input/status", rt.port());
  status.headers = {{"x-ostrel-control", "input"}};
  auto answer = c.http.send(status);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 403);

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel::test
