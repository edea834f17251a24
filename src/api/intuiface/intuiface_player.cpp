#include "api/intuiface/intuiface_player.h"

#include <utility>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "json/json.h"

namespace ostrel::json {

template <>
struct Describe<intuiface::PlayerLaunchResult> {
  static const Record<intuiface::PlayerLaunchResult>& record() {
    using R = intuiface::PlayerLaunchResult;
    static const auto r = make_record<R>("PlayerLaunchResult", {
                                                                   field<&R::launched>("launched"),
                                                                   field<&R::path>("path"),
                                                                   field<&R::message>("message"),
                                                               });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::api {

namespace {

using intuiface::PlayerAction;
using intuiface::PlayerLaunchResult;

boost::asio::awaitable<HandlerResult> player_route(ApiRequest& request, PlayerAction action) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  // The projection is yielded first, also when no Player is found afterwards.
  (void)context->commands.send(runtime::RuntimeCommand::YieldToIntuifacePlayer{});
  const auto configured = [](const runtime::SharedState& s) { return s.config.intuiface_player_path; };
  const std::optional<std::string> setting = co_await read_shared(context->state, configured);
  const auto work = [setting, action] { return intuiface::carry_out_player_action(action, setting); };
  auto result = co_await run_blocking(work);
  if (!result) co_return unexpected(invalid(std::move(result.error())));
  co_return Reply(json_text_response(player_launch_result_text(*result)));
}

}  // namespace

std::string player_launch_result_text(const PlayerLaunchResult& result) {
  return json::compact_text(json::to_text(result));
}

boost::asio::awaitable<HandlerResult> post_intuiface_player_launch(ApiRequest& request) {
  co_return co_await player_route(request, PlayerAction::Launch);
}

boost::asio::awaitable<HandlerResult> post_intuiface_player_close(ApiRequest& request) {
  co_return co_await player_route(request, PlayerAction::Close);
}

boost::asio::awaitable<HandlerResult> post_intuiface_player_restart(ApiRequest& request) {
  co_return co_await player_route(request, PlayerAction::Restart);
}

}  // namespace ostrel::api
