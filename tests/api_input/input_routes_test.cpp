// The desktop input routes called directly: the guard's checks in their order, the body
// reader's refusals (before the guard), the actions the routes build and the executor's
// answers, with the recording injector in place of the desktop.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/input/input.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using platform::InputRecord;
using test::answer_of;
using test::run_sync;

constexpr std::string_view kKey = "s3cret-key";

std::string input_envelope(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","details":null,"message":")" +
         std::string(message) + R"("}})";
}

const std::string kUnauthorized = input_envelope(
    "UNAUTHORIZED",
    "Virtual input requires an API key or dashboard session; private-LAN auth bypass is not allowed");
const std::string kNoHeader =
    input_envelope("INPUT_CONTROL_HEADER_REQUIRED", "Virtual input requires x-ostrel-control: input");
const std::string kHttpsRequired =
    "HTTPS is required for public Ostrel dashboard/API access. Use an HTTPS reverse proxy, tunnel, or VPN; "
    "localhost and private LAN hosts remain allowed.";

IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

struct GuardCase {
  std::string what;
  Headers headers;
  std::optional<IpAddress> peer;
  std::optional<std::string> key;
  unsigned status = 0;  // 0: let through
  std::string body;
};

TEST(InputGuard, ChecksInOrder) {
  const std::string bearer = "Bearer " + std::string(kKey);
  const std::optional<std::string> key{std::string(kKey)};
  const auto local = ip("127.0.0.1");
  const std::vector<GuardCase> cases = {
      {"local caller without key", {{"x-ostrel-control", "input"}}, local, key, 401, kUnauthorized},
      {"no key stored",
       {{"x-ostrel-control", "input"}, {"authorization", bearer}},
       local,
       std::nullopt,
       403,
       input_envelope("INPUT_AUTH_DISABLED", "Virtual input requires API auth to be enabled")},
      {"no key stored, LAN caller",
       {{"x-ostrel-control", "input"}},
       ip("192.168.1.20"),
       std::nullopt,
       403,
       input_envelope("INPUT_AUTH_DISABLED", "Virtual input requires API auth to be enabled")},
      {"header before key", {}, local, key, 403, kNoHeader},
      {"key and header", {{"x-ostrel-control", "Input"}, {"authorization", bearer}}, local, key, 0, ""},
      {"header inputs",
       {{"x-ostrel-control", "inputs"}, {"authorization", bearer}},
       local,
       key,
       403,
       kNoHeader},
      {"header in put",
       {{"x-ostrel-control", "in put"}, {"authorization", bearer}},
       local,
       key,
       403,
       kNoHeader},
      {"cookie matches, bearer does not",
       {{"x-ostrel-control", "INPUT"},
        {"authorization", "Bearer wrong"},
        {"cookie", "zq_dashboard_key=s3cret-key"}},
       local,
       key,
       0,
       ""},
      {"public peer",
       {{"x-ostrel-control", "input"}, {"authorization", bearer}},
       ip("203.0.113.9"),
       key,
       426,
       kHttpsRequired},
      {"forwarded public client over http",
       {{"x-ostrel-control", "input"}, {"authorization", bearer}, {"x-forwarded-for", "203.0.113.7"}},
       ip("10.0.0.2"),
       key,
       426,
       kHttpsRequired},
      {"forwarded public client over https",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"x-forwarded-for", "203.0.113.7"},
        {"x-forwarded-proto", "https"}},
       ip("10.0.0.2"),
       key,
       0,
       ""},
      {"forwarded public client over https without key",
       {{"x-ostrel-control", "input"}, {"x-forwarded-for", "203.0.113.7"}, {"x-forwarded-proto", "https"}},
       ip("10.0.0.2"),
       key,
       401,
       kUnauthorized},
      {"forwarded for an IPv6 client",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"forwarded", R"(for="[2001:db8::1]:4711")"}},
       ip("10.0.0.2"),
       key,
       426,
       kHttpsRequired},
      {"placeholder forwarded names: a relayed client of unknown address",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"x-forwarded-for", "unknown"},
        {"forwarded", "for=_hidden"}},
       ip("10.0.0.2"),
       key,
       426,
       kHttpsRequired},
      {"private forwarded list with a port",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"x-forwarded-for", "10.0.0.5:8080, 192.168.1.20"}},
       ip("10.0.0.2"),
       key,
       0,
       ""},
      {"null origin before the header", {{"origin", "null"}}, local, key, 403, "Forbidden origin"},
      {"cross-site origin",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"host", "127.0.0.1:8080"},
        {"origin", "http://evil.example"}},
       local,
       key,
       403,
       "Forbidden origin"},
      {"same-site origin",
       {{"x-ostrel-control", "input"},
        {"authorization", bearer},
        {"host", "127.0.0.1:8080"},
        {"origin", "http://127.0.0.1:8080"}},
       local,
       key,
       0,
       ""},
      {"no peer",
       {{"x-ostrel-control", "input"}, {"authorization", bearer}},
       std::nullopt,
       key,
       426,
       kHttpsRequired},
  };
  for (const auto& c : cases) {
    auto refusal = check_virtual_input_access(c.headers, c.peer, c.key);
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value()) << c.what << ": " << (refusal ? refusal->body : "");
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.what;
    EXPECT_EQ(refusal->status, c.status) << c.what;
    EXPECT_EQ(refusal->body, c.body) << c.what;
    EXPECT_EQ(refusal->headers.first("x-content-type-options"), "nosniff") << c.what;
    // HSTS only on the JSON refusals of a request that came through HTTPS.
    const bool https = c.headers.contains("x-forwarded-proto") && c.body.starts_with("{");
    EXPECT_EQ(refusal->headers.contains("strict-transport-security"), https) << c.what;
  }
}

TEST(InputGuard, JsonRefusalsThroughHttpsCarryHsts) {
  Headers h{{"x-forwarded-proto", "https"}};
  auto refusal = check_virtual_input_access(h, ip("10.0.0.2"), std::string(kKey));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->headers.first("content-type"), "application/json");
  EXPECT_EQ(refusal->headers.first("strict-transport-security"), "max-age=31536000; includeSubDomains");
}

// ---- The routes ---------------------------------------------------------------------------------

struct InputFixture : test::ApiFixture {
  std::shared_ptr<platform::RecordingInputInjector> desktop =
      std::make_shared<platform::RecordingInputInjector>();

  InputFixture() {
    context.input = desktop;
    state.with_write([](runtime::SharedState& s) { s.config.api_key = std::string(kKey); });
  }

  Response call(test::AsyncHandler handler, std::string path, std::optional<std::string> body,
                bool authorised = true, std::string content_type = "application/json") {
    auto r = request(body ? "POST" : "GET", "/api/v1/input/" + path, body.value_or(""),
                     body ? content_type : std::string());
    r.peer = Peer{ip("127.0.0.1"), 40000};
    if (authorised) {
      r.headers.add("x-ostrel-control", "input");
      r.headers.add("authorization", "Bearer " + std::string(kKey));
    }
    return answer_of(run_sync(handler(r)));
  }

  std::vector<InputRecord> last_call() {
    auto calls = desktop->calls();
    return calls.empty() ? std::vector<InputRecord>{} : calls.back();
  }
};

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t flags) {
  return {InputRecord::Type::Mouse, dx, dy, 0, 0, 0, flags};
}
InputRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  return {InputRecord::Type::Keyboard, 0, 0, 0, vk, scan, flags};
}

const std::string kDelivered = R"({"ok":true,"platform":"linux","message":"input delivered"})";

TEST(InputRoutes, BuildTheActionsAndAnswer) {
  InputFixture f;
  auto click = f.call(input_mouse_click, "mouse/click", "{}");
  EXPECT_EQ(click.status, 200);
  EXPECT_EQ(click.body, kDelivered);
  EXPECT_EQ(click.headers.first("content-type"), "application/json");
  EXPECT_EQ(f.last_call(), (std::vector{mouse(0, 0, 0x2), mouse(0, 0, 0x4)}));

  EXPECT_EQ(f.call(input_mouse_move, "mouse/move", "[5, -3]").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{mouse(5, -3, 0x1)}));
  EXPECT_EQ(f.call(input_mouse_button, "mouse/button", R"({"state":"up"})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{mouse(0, 0, 0x4)}));
  EXPECT_EQ(f.call(input_mouse_scroll, "mouse/scroll", R"({"delta_y":-120})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{InputRecord{InputRecord::Type::Mouse, 0, 0, -120, 0, 0, 0x800}}));

  // The name alone, with `extended` playing no part; a code wins over the name.
  EXPECT_EQ(f.call(input_key, "key", R"({"key":"shift","extended":true,"state":"down"})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{key(0x10, 0, 0)}));
  EXPECT_EQ(f.call(input_key, "key", R"({"key":"a","vk":66,"state":"down"})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{key(0x42, 0, 0)}));
  EXPECT_EQ(f.call(input_key, "key", R"({"scan_code":29,"extended":true,"state":"up"})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{key(0, 29, 0xB)}));

  EXPECT_EQ(f.call(input_key_combo, "key_combo", R"({"keys":["ctrl",{"vk":67}]})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{key(0x11, 0, 0), key(0x43, 0, 0), key(0x43, 0, 2), key(0x11, 0, 2)}));
  EXPECT_EQ(f.call(input_text, "text", R"(["hi"])").status, 200);
  EXPECT_EQ(f.last_call().size(), 4u);
  EXPECT_EQ(f.call(dispatch_input_action, "action", R"({"keys":["esc"],"action":"key_combo"})").status, 200);
  EXPECT_EQ(f.last_call(), (std::vector{key(0x1B, 0, 0), key(0x1B, 0, 2)}));

  // The release reads no body and needs no content type.
  auto release = f.call(input_release_all, "release", "ignored", true, "");
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(f.last_call().size(), 8u);  // five modifiers, three buttons

  auto status = f.call(get_input_status, "status", std::nullopt);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"available":true,"platform":"linux","owner":"active_console_user_helper",)"
            R"("auth":"api_key_or_dashboard_session_plus_x_ostrel_control_header",)"
            R"("transport":"http_allowed_on_local_private_networks; public_clients_require_https"})");
}

struct RouteRefusal {
  std::string what;
  test::AsyncHandler handler;
  std::string path;
  std::optional<std::string> body;
  bool authorised;
  std::string content_type;
  unsigned status;
  std::string body_text;  // the whole answer, or its start when it ends with "..."
};

TEST(InputRoutes, RefusalsSendNothing) {
  const std::string rejected = R"({"error":{"code":"INPUT_REJECTED","details":null,"message":)";
  const std::string body422 = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<RouteRefusal> cases = {
      {"click without content type", input_mouse_click, "mouse/click", "{}", true, "", 415,
       "Expected request with `Content-Type: application/json`"},
      {"key without a name", input_key, "key", R"({"state":"down"})", true, "application/json", 400,
       rejected + R"("key name cannot be empty"}})"},
      {"both scan code names", input_key, "key", R"({"scancode":1,"scan_code":2,"state":"up"})", true,
       "application/json", 422, body422 + "duplicate field `scancode`..."},
      {"key array too short", input_key, "key", R"(["a", null])", true, "application/json", 422,
       body422 + "invalid length 4, expected struct KeyRequest with 5 elements..."},
      {"key array too long", input_key, "key", R"(["a",null,null,false,"up",1])", true, "application/json",
       400, "Failed to parse the request body as JSON: trailing characters..."},
      {"button without state", input_mouse_button, "mouse/button", R"({"button":"left"})", true,
       "application/json", 422, body422 + "missing field `state`..."},
      {"button as a number", input_mouse_button, "mouse/button", R"({"button":2,"state":"up"})", true,
       "application/json", 422, body422 + "invalid type: integer `2`, expected string or map..."},
      {"fractional move", input_mouse_move, "mouse/move", R"({"dx":1.5})", true, "application/json", 422,
       body422 + "invalid type: floating point `1.5`, expected i32..."},
      {"move too far", input_mouse_move, "mouse/move", R"({"dx":20001})", true, "application/json", 400,
       rejected + R"("mouse delta is too large"}})"},
      {"malformed body before the guard", input_mouse_move, "mouse/move", R"({"dx":)", false,
       "application/json", 400, "Failed to parse the request body as JSON: EOF while parsing..."},
      {"well-formed body, no header", input_mouse_move, "mouse/move", R"({"dx":1})", false,
       "application/json", 403, kNoHeader},
      {"status without header", get_input_status, "status", std::nullopt, false, "", 403, kNoHeader},
      {"action without button", dispatch_input_action, "action", R"({"action":"mouse_click"})", true,
       "application/json", 422, body422 + "missing field `button`..."},
      {"action malformed", dispatch_input_action, "action", R"({"action":"text",})", true, "application/json",
       400, "Failed to parse the request body as JSON: ..."},
      {"action short array", dispatch_input_action, "action", R"(["key"])", true, "application/json", 422,
       body422 + "invalid length 0, expected struct variant VirtualInputAction::Key with 2 elements..."},
      {"combo of nothing", input_key_combo, "key_combo", R"({"keys":[]})", true, "application/json", 400,
       rejected + R"("key combo cannot be empty"}})"},
      {"combo with an odd key", input_key_combo, "key_combo", R"({"keys":["a",7]})", true, "application/json",
       422, body422 + "data did not match any variant of untagged enum KeySpec..."},
  };
  for (const auto& c : cases) {
    InputFixture f;
    auto answer = f.call(c.handler, c.path, c.body, c.authorised, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    if (c.body_text.ends_with("..."))
      EXPECT_TRUE(answer.body.starts_with(c.body_text.substr(0, c.body_text.size() - 3)))
          << c.what << ": " << answer.body;
    else
      EXPECT_EQ(answer.body, c.body_text) << c.what;
    EXPECT_TRUE(f.desktop->calls().empty()) << c.what;
  }
}

TEST(InputRoutes, ShortDeliveryIsRefused) {
  InputFixture f;
  f.desktop->limit_delivery(1);
  auto answer = f.call(input_mouse_click, "mouse/click", R"({"button":"right"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, input_envelope("INPUT_REJECTED", "XTest delivered 1/2 events"));
}

}  // namespace
}  // namespace ostrel::api
