// The desktop input routes under /api/v1/input: move, click and scroll the pointer, press keys,
// type text and release held modifiers on the projection machine for a remote client. Every
// route passes the input guard, which is stricter than the API-wide one: the key or the
// dashboard session is needed even from the local network, together with the control header
// "x-ostrel-control: input"; without a stored key every request is refused.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http/access.h"
#include "api/http/coro.h"
#include "api/http/router.h"
#include "json/json.h"
#include "virtual_input/virtual_input.h"

namespace ostrel::api {

// ---- The guard ----------------------------------------------------------------------------------

inline constexpr std::string_view kInputControlHeader = "x-ostrel-control";

// The JSON refusal of the input routes: {"error":{"code":..,"details":null,"message":..}} with
// the security headers (HSTS when `https`).
Response input_error_response(unsigned status, std::string_view code, std::string_view message, bool https);

// The guard's checks in order, with the stored key given: transport (426), Origin (403 plain),
// control header (403 INPUT_CONTROL_HEADER_REQUIRED), a stored key (403 INPUT_AUTH_DISABLED),
// the key or the session presented (401 UNAUTHORIZED). Nothing when the request may go on.
std::optional<Response> check_virtual_input_access(const Headers& headers,
                                                   const std::optional<IpAddress>& peer,
                                                   const std::optional<std::string>& api_key);

// The guard of every input route: reads the stored key from the shared settings, then the
// checks above.
boost::asio::awaitable<std::optional<Response>> authorize_virtual_input(const ApiContext& context,
                                                                        const Headers& headers,
                                                                        std::optional<IpAddress> peer);

// ---- Request records ----------------------------------------------------------------------------

struct MouseMoveRequest {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  bool absolute = false;
};
struct MouseClickRequest {
  virtual_input::MouseButton button = virtual_input::MouseButton::Left;
};
struct MouseButtonRequest {
  virtual_input::MouseButton button = virtual_input::MouseButton::Left;
  virtual_input::ButtonState state = virtual_input::ButtonState::Down;
};
struct MouseScrollRequest {
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;
};
// The key as flat members; `scancode` may also be named `scan_code`.
struct KeyRequest {
  std::optional<std::string> key;
  std::optional<std::uint16_t> vk;
  std::optional<std::uint16_t> scancode;
  bool extended = false;
  virtual_input::KeyState state = virtual_input::KeyState::Down;
};
struct KeyComboRequest {
  std::vector<virtual_input::KeySpec> keys;
};
struct TextRequest {
  std::string text;
};

// The key of a key request: the object form when `vk` or a scan code is given, else the name
// (empty when absent).
virtual_input::KeySpec key_spec_of(const KeyRequest& request);

// {"available":true,"platform":..,"owner":..,"auth":..,"transport":..}, compact.
std::string input_status_response_text();

// ---- Handlers -----------------------------------------------------------------------------------
// Each reads its body first (the body reader's plain refusals), then passes the guard, builds
// one action and hands it to the executor: 200 {"ok":true,"platform":..,"message":"input
// delivered"}, or 400 INPUT_REJECTED with the executor's message.

boost::asio::awaitable<HandlerResult> get_input_status(ApiRequest& request);
boost::asio::awaitable<HandlerResult> dispatch_input_action(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_mouse_move(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_mouse_click(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_mouse_button(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_mouse_scroll(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_key(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_key_combo(ApiRequest& request);
boost::asio::awaitable<HandlerResult> input_text(ApiRequest& request);
// A body is not read.
boost::asio::awaitable<HandlerResult> input_release_all(ApiRequest& request);

}  // namespace ostrel::api

#define OSTREL_INPUT_REQUEST_DESCRIBE(T)           \
  template <>                                      \
  struct ostrel::json::Describe<ostrel::api::T> {  \
    static const Record<ostrel::api::T>& record(); \
  };
OSTREL_INPUT_REQUEST_DESCRIBE(MouseMoveRequest)
OSTREL_INPUT_REQUEST_DESCRIBE(MouseClickRequest)
OSTREL_INPUT_REQUEST_DESCRIBE(MouseButtonRequest)
OSTREL_INPUT_REQUEST_DESCRIBE(MouseScrollRequest)
OSTREL_INPUT_REQUEST_DESCRIBE(KeyComboRequest)
OSTREL_INPUT_REQUEST_DESCRIBE(TextRequest)
#undef OSTREL_INPUT_REQUEST_DESCRIBE

// The key request reads `scancode` and `scan_code` into one member, so it has a reader of its own.
template <>
struct ostrel::json::Codec<ostrel::api::KeyRequest> {
  static std::string_view expecting() { return "struct KeyRequest"; }
  static bool read(Reader& r, ostrel::api::KeyRequest& out);
  static void write(Writer& w, const ostrel::api::KeyRequest& v);
  static nlohmann::json to_value(const ostrel::api::KeyRequest& v);
};
