#include "api/intuiface/intuiface.h"

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "json/json.h"

namespace ostrel::api {

namespace {

// The state report, members in their fixed order.
struct IntuifaceStateReport {
  std::string shared_texture_state;
  std::uint64_t handle_a = 0;
  std::uint64_t handle_b = 0;
  std::uint64_t handle_generation = 0;
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  std::string texture_format;
  std::uint32_t adapter_luid_low = 0;
  std::int32_t adapter_luid_high = 0;
  std::uint32_t runtime_pid = 0;
};

// Runs fn on the shared-frame record under the write lock, off the server thread.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, dxgi_bridge::SharedTextureInfo&>> with_shared_frames(
    const runtime::SharedStateHandle& state, Fn fn) {
  auto pending = run_blocking([state, fn]() mutable {
    const auto frames = state.with_read([](const runtime::SharedState& s) { return s.shared_texture; });
    return frames.with_write([&](dxgi_bridge::SharedTextureInfo& info) { return fn(info); });
  });
  co_return co_await std::move(pending);
}

// A consumer route: the change under the write lock, then 204 or the change's refusal as its
// API error.
template <class Change>
boost::asio::awaitable<HandlerResult> change_shared_frames(ApiRequest& request, Change change) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const std::optional<dxgi_bridge::ConsumerRefusal> refused =
      co_await with_shared_frames(context->state, std::move(change));
  if (refused) co_return unexpected(consumer_api_error(*refused));
  co_return Reply(no_content());
}

}  // namespace

}  // namespace ostrel::api

namespace ostrel::json {

template <>
struct Describe<api::IntuifaceStateReport> {
  static const Record<api::IntuifaceStateReport>& record() {
    using R = api::IntuifaceStateReport;
    static const auto r =
        make_record<R>("IntuifaceStateResponse", {
                                                     field<&R::shared_texture_state>("shared_texture_state"),
                                                     field<&R::handle_a>("handle_a"),
                                                     field<&R::handle_b>("handle_b"),
                                                     field<&R::handle_generation>("handle_generation"),
                                                     field<&R::texture_width>("texture_width"),
                                                     field<&R::texture_height>("texture_height"),
                                                     field<&R::texture_format>("texture_format"),
                                                     field<&R::adapter_luid_low>("adapter_luid_low"),
                                                     field<&R::adapter_luid_high>("adapter_luid_high"),
                                                     field<&R::runtime_pid>("runtime_pid"),
                                                 });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::api {

std::string intuiface_state_text(const dxgi_bridge::SharedTextureInfo& info) {
  IntuifaceStateReport r;
  r.shared_texture_state = std::string(dxgi_bridge::shared_texture_state_name(info.state));
  r.handle_a = info.handle_a;
  r.handle_b = info.handle_b;
  r.handle_generation = info.handle_generation;
  r.texture_width = info.texture_width;
  r.texture_height = info.texture_height;
  r.texture_format = info.texture_format;
  r.adapter_luid_low = info.adapter_luid_low;
  r.adapter_luid_high = info.adapter_luid_high;
  r.runtime_pid = info.runtime_pid;
  return json::compact_text(json::to_text(r));
}

ApiError consumer_api_error(dxgi_bridge::ConsumerRefusal refusal) {
  std::string message(dxgi_bridge::consumer_refusal_text(refusal));
  switch (refusal) {
    case dxgi_bridge::ConsumerRefusal::AlreadyAttached:
      return new_api_error(ApiErrorCode::AlreadyAttached, std::move(message));
    case dxgi_bridge::ConsumerRefusal::NotAttached:
      return new_api_error(ApiErrorCode::NotAttached, std::move(message));
    case dxgi_bridge::ConsumerRefusal::NotPublished:
      break;
  }
  return invalid(std::move(message));
}

boost::asio::awaitable<HandlerResult> get_intuiface_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto copy = [](const runtime::SharedState& s) {
    return s.shared_texture.with_read([](const dxgi_bridge::SharedTextureInfo& info) { return info; });
  };
  const dxgi_bridge::SharedTextureInfo info = co_await read_shared(context->state, copy);
  co_return Reply(json_text_response(intuiface_state_text(info)));
}

// Named, not temporaries: g++ 12 mishandles temporaries inside a co_await expression.
boost::asio::awaitable<HandlerResult> post_intuiface_attach(ApiRequest& request) {
  const auto now = std::chrono::steady_clock::now();
  const auto attach = [now](dxgi_bridge::SharedTextureInfo& info) {
    return dxgi_bridge::attach_consumer(info, now);
  };
  co_return co_await change_shared_frames(request, attach);
}

boost::asio::awaitable<HandlerResult> post_intuiface_heartbeat(ApiRequest& request) {
  const auto now = std::chrono::steady_clock::now();
  const auto beat = [now](dxgi_bridge::SharedTextureInfo& info) {
    return dxgi_bridge::consumer_heartbeat(info, now);
  };
  co_return co_await change_shared_frames(request, beat);
}

boost::asio::awaitable<HandlerResult> post_intuiface_detach(ApiRequest& request) {
  const auto detach = [](dxgi_bridge::SharedTextureInfo& info) {
    dxgi_bridge::detach_consumer(info);
    return std::optional<dxgi_bridge::ConsumerRefusal>();
  };
  co_return co_await change_shared_frames(request, detach);
}

}  // namespace ostrel::api
