#include "api/input/input.h"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/security_headers.h"
#include "api/http/shared_read.h"
#include "util/ascii.h"

namespace ostrel::api {

// The answer of the status route: the desktop's name and how input is guarded here.
struct InputStatusAnswer {
  bool available = true;
  std::string platform;
  std::string owner = "active_console_user_helper";
  std::string auth = "api_key_or_dashboard_session_plus_x_ostrel_control_header";
  std::string transport = "http_allowed_on_local_private_networks; public_clients_require_https";
};

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::InputStatusAnswer> {
  static const Record<ostrel::api::InputStatusAnswer>& record() {
    using A = ostrel::api::InputStatusAnswer;
    static const auto r =
        make_record<A>("InputStatusAnswer", {field<&A::available>("available"),
                                             field<&A::platform>("platform"), field<&A::owner>("owner"),
                                             field<&A::auth>("auth"), field<&A::transport>("transport")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::virtual_input::InputActionResponse> {
  static const Record<ostrel::virtual_input::InputActionResponse>& record() {
    using A = ostrel::virtual_input::InputActionResponse;
    static const auto r =
        make_record<A>("InputActionResponse",
                       {field<&A::ok>("ok"), field<&A::platform>("platform"), field<&A::message>("message")});
    return r;
  }
};

namespace ostrel::api {

namespace vi = virtual_input;

// ---- The guard ----------------------------------------------------------------------------------

Response input_error_response(unsigned status, std::string_view code, std::string_view message, bool https) {
  Response r = Response::json(status, error_envelope_with_null_details(code, message));
  apply_security_headers(r, https);
  return r;
}

namespace {

Response plain_refusal(Response r) {
  apply_security_headers(r, false);
  return r;
}

}  // namespace

std::optional<Response> check_virtual_input_access(const Headers& headers,
                                                   const std::optional<IpAddress>& peer,
                                                   const std::optional<std::string>& api_key) {
  const bool https = is_https_request(headers, peer);
  // A client that a proxy names as public must have reached that proxy over HTTPS; then the
  // connection itself must be allowed (a local peer, or HTTPS through a local proxy).
  const ForwardedClients clients = forwarded_clients(headers);
  bool forwarded_local = !clients.unreadable;
  for (const auto& address : clients.addresses)
    if (!is_private_address(address)) forwarded_local = false;
  if ((!https && !forwarded_local) || !is_transport_allowed(headers, peer))
    return plain_refusal(upgrade_required_response());
  if (!check_origin(headers, peer)) return plain_refusal(forbidden_origin_response());
  const auto control = headers.first(kInputControlHeader);
  if (!control || !util::ascii_iequals(*control, "input"))
    return input_error_response(403, "INPUT_CONTROL_HEADER_REQUIRED",
                                "Virtual input requires x-ostrel-control: input", https);
  if (!api_key || api_key->empty())
    return input_error_response(403, "INPUT_AUTH_DISABLED", "Virtual input requires API auth to be enabled",
                                https);
  if (!check_api_key(headers, *api_key))
    return input_error_response(
        401, "UNAUTHORIZED",
        "Virtual input requires an API key or dashboard session; private-LAN auth bypass is not allowed",
        https);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<Response>> authorize_virtual_input(const ApiContext& context,
                                                                        const Headers& headers,
                                                                        std::optional<IpAddress> peer) {
  const auto key_of = [](const runtime::SharedState& s) { return s.config.api_key; };
  std::optional<std::string> key = co_await read_shared(context.state, key_of);
  co_return check_virtual_input_access(headers, peer, key);
}

// ---- Building the actions -------------------------------------------------------------------------

vi::KeySpec key_spec_of(const KeyRequest& request) {
  if (request.vk || request.scancode)
    return vi::KeySpec{vi::KeyCode{request.key, request.vk, request.scancode, request.extended}};
  return vi::KeySpec{vi::KeyName{request.key.value_or(std::string())}};
}

std::string input_status_response_text() {
  InputStatusAnswer answer;
  answer.platform = std::string(vi::platform_name());
  return json::compact_text(json::to_text(answer));
}

namespace {

// The desktop's injector, opened on first use; the lock also keeps the injections of handlers
// that run on different threads (tests) from interleaving.
expected<vi::InputActionResponse, std::string> execute(const ApiContext& context,
                                                       vi::VirtualInputAction action) {
  if (context.input) return vi::execute_virtual_input(std::move(action), *context.input);
  static std::mutex mutex;
  static std::unique_ptr<platform::InputInjector> desktop;
  std::lock_guard lock(mutex);
  if (!desktop) {
    auto opened = platform::open_desktop_input();
    if (!opened) return unexpected("desktop input is not available: " + opened.error());
    desktop = std::move(*opened);
  }
  return vi::execute_virtual_input(std::move(action), *desktop);
}

Response input_action_response(expected<vi::InputActionResponse, std::string> result) {
  if (!result) return input_error_response(400, "INPUT_REJECTED", result.error(), false);
  return json_record_response(*result);
}

// A whole action from the body: malformed JSON is answered 400, every refusal of the action
// reader 422 with its message.
expected<vi::VirtualInputAction, JsonDecodeError> decode_action(std::string_view text) {
  if (auto generic = json::parse_value(text); !generic && is_json_syntax_error(generic.error().message))
    return unexpected(JsonDecodeError{true, generic.error().to_string()});
  auto action = vi::deserialize_virtual_input_action(text);
  if (!action) return unexpected(JsonDecodeError{false, action.error().to_string()});
  return std::move(*action);
}

// Guard, then the executor, for an action already read.
boost::asio::awaitable<HandlerResult> guard_and_execute(ApiRequest& request, const ApiContext& context,
                                                        vi::VirtualInputAction action) {
  auto refusal = co_await authorize_virtual_input(context, request.headers, request.peer_address());
  if (refusal) co_return Reply(std::move(*refusal));
  co_return Reply(input_action_response(execute(context, std::move(action))));
}

// The routes with a request record: body, guard, action, executor. `build` is a plain
// function so that nothing with a lifetime of its own is carried into the coroutine.
template <class Body>
boost::asio::awaitable<HandlerResult> record_route(ApiRequest& request,
                                                   vi::VirtualInputAction (*build)(Body&&)) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<Body>(request, decode_json_record<Body>);
  if (!body) co_return Reply(std::move(body.error()));
  co_return co_await guard_and_execute(request, *context, build(std::move(*body)));
}

}  // namespace

// ---- Handlers -------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_input_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto refusal = co_await authorize_virtual_input(*context, request.headers, request.peer_address());
  if (refusal) co_return Reply(std::move(*refusal));
  co_return Reply(json_text_response(input_status_response_text()));
}

boost::asio::awaitable<HandlerResult> dispatch_input_action(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto action = co_await read_json_body<vi::VirtualInputAction>(request, decode_action);
  if (!action) co_return Reply(std::move(action.error()));
  co_return co_await guard_and_execute(request, *context, std::move(*action));
}

boost::asio::awaitable<HandlerResult> input_mouse_move(ApiRequest& request) {
  co_return co_await record_route<MouseMoveRequest>(request, [](MouseMoveRequest&& m) {
    return vi::VirtualInputAction{vi::actions::MouseMove{m.dx, m.dy, m.x, m.y, m.absolute}};
  });
}

boost::asio::awaitable<HandlerResult> input_mouse_click(ApiRequest& request) {
  co_return co_await record_route<MouseClickRequest>(request, [](MouseClickRequest&& c) {
    return vi::VirtualInputAction{vi::actions::MouseClick{c.button}};
  });
}

boost::asio::awaitable<HandlerResult> input_mouse_button(ApiRequest& request) {
  co_return co_await record_route<MouseButtonRequest>(request, [](MouseButtonRequest&& b) {
    return vi::VirtualInputAction{vi::actions::MouseButton{b.button, b.state}};
  });
}

boost::asio::awaitable<HandlerResult> input_mouse_scroll(ApiRequest& request) {
  co_return co_await record_route<MouseScrollRequest>(request, [](MouseScrollRequest&& s) {
    return vi::VirtualInputAction{vi::actions::MouseScroll{s.delta_x, s.delta_y}};
  });
}

boost::asio::awaitable<HandlerResult> input_key(ApiRequest& request) {
  co_return co_await record_route<KeyRequest>(request, [](KeyRequest&& k) {
    return vi::VirtualInputAction{vi::actions::Key{key_spec_of(k), k.state}};
  });
}

boost::asio::awaitable<HandlerResult> input_key_combo(ApiRequest& request) {
  co_return co_await record_route<KeyComboRequest>(request, [](KeyComboRequest&& c) {
    return vi::VirtualInputAction{vi::actions::KeyCombo{std::move(c.keys)}};
  });
}

boost::asio::awaitable<HandlerResult> input_text(ApiRequest& request) {
  co_return co_await record_route<TextRequest>(
      request, [](TextRequest&& t) { return vi::VirtualInputAction{vi::actions::Text{std::move(t.text)}}; });
}

boost::asio::awaitable<HandlerResult> input_release_all(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  co_return co_await guard_and_execute(request, *context, vi::VirtualInputAction{vi::actions::ReleaseAll{}});
}

}  // namespace ostrel::api

// ---- Record descriptions ---------------------------------------------------------------------------

namespace ostrel::json {

using namespace ostrel::api;

const Record<MouseMoveRequest>& Describe<MouseMoveRequest>::record() {
  static const auto r = make_record<MouseMoveRequest>(
      "MouseMoveRequest",
      {field<&MouseMoveRequest::dx>("dx", defaulted), field<&MouseMoveRequest::dy>("dy", defaulted),
       field<&MouseMoveRequest::x>("x", defaulted), field<&MouseMoveRequest::y>("y", defaulted),
       field<&MouseMoveRequest::absolute>("absolute", defaulted)});
  return r;
}

const Record<MouseClickRequest>& Describe<MouseClickRequest>::record() {
  static const auto r = make_record<MouseClickRequest>(
      "MouseClickRequest", {field<&MouseClickRequest::button>("button", defaulted)});
  return r;
}

const Record<MouseButtonRequest>& Describe<MouseButtonRequest>::record() {
  static const auto r = make_record<MouseButtonRequest>(
      "MouseButtonRequest",
      {field<&MouseButtonRequest::button>("button", defaulted), field<&MouseButtonRequest::state>("state")});
  return r;
}

const Record<MouseScrollRequest>& Describe<MouseScrollRequest>::record() {
  static const auto r = make_record<MouseScrollRequest>(
      "MouseScrollRequest", {field<&MouseScrollRequest::delta_x>("delta_x", defaulted),
                             field<&MouseScrollRequest::delta_y>("delta_y", defaulted)});
  return r;
}

const Record<KeyComboRequest>& Describe<KeyComboRequest>::record() {
  static const auto r =
      make_record<KeyComboRequest>("KeyComboRequest", {field<&KeyComboRequest::keys>("keys")});
  return r;
}

const Record<TextRequest>& Describe<TextRequest>::record() {
  static const auto r = make_record<TextRequest>("TextRequest", {field<&TextRequest::text>("text")});
  return r;
}

namespace {

constexpr std::array<std::string_view, 5> kKeyRequestNames = {"key", "vk", "scancode", "extended", "state"};

bool read_key_request_member(Reader& r, KeyRequest& out, std::size_t index) {
  switch (index) {
    case 0:
      return Codec<std::optional<std::string>>::read(r, out.key);
    case 1:
      return Codec<std::optional<std::uint16_t>>::read(r, out.vk);
    case 2:
      return Codec<std::optional<std::uint16_t>>::read(r, out.scancode);
    case 3:
      return Codec<bool>::read(r, out.extended);
    default:
      return Codec<virtual_input::KeyState>::read(r, out.state);
  }
}

}  // namespace

bool Codec<KeyRequest>::read(Reader& r, KeyRequest& out) {
  const Reader::Next next = r.next();
  if (next == Reader::Next::Array) {
    if (!r.begin_array(expecting())) return false;
    for (std::size_t i = 0; i < kKeyRequestNames.size(); ++i) {
      bool has = false;
      if (!r.next_element(has)) return false;
      // Only `state`, the last member, is required: an array that ends early lacks it.
      if (!has)
        return detail::error_in_array(r, "invalid length 4, expected struct KeyRequest with 5 elements");
      if (!read_key_request_member(r, out, i)) return detail::fail_in_array(r);
    }
    return r.end_array();
  }
  if (next != Reader::Next::Object) return r.invalid_type(expecting());
  if (!r.begin_object(expecting())) return false;
  std::array<bool, 5> seen{};
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.next_key(has, key)) return false;
    if (!has) break;
    std::size_t index = kKeyRequestNames.size();
    for (std::size_t i = 0; i < kKeyRequestNames.size(); ++i)
      if (kKeyRequestNames[i] == key) index = i;
    if (key == "scan_code") index = 2;
    if (index == kKeyRequestNames.size()) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return detail::error_in_object(r, text::duplicate_field(kKeyRequestNames[index]));
    seen[index] = true;
    if (!r.colon()) return false;
    if (!read_key_request_member(r, out, index)) return detail::fail_in_object(r);
  }
  if (!r.end_object()) return false;
  if (!seen[4]) {
    Error e{text::missing_field("state"), 0, 0};
    r.fix_position(e);
    return r.fail(std::move(e));
  }
  return true;
}

void Codec<KeyRequest>::write(Writer& w, const KeyRequest& v) { w.value(to_value(v)); }

nlohmann::json Codec<KeyRequest>::to_value(const KeyRequest& v) {
  nlohmann::json j = nlohmann::json::object();
  j["key"] = Codec<std::optional<std::string>>::to_value(v.key);
  j["vk"] = Codec<std::optional<std::uint16_t>>::to_value(v.vk);
  j["scancode"] = Codec<std::optional<std::uint16_t>>::to_value(v.scancode);
  j["extended"] = v.extended;
  j["state"] = Codec<virtual_input::KeyState>::to_value(v.state);
  return j;
}

}  // namespace ostrel::json
