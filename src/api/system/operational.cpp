#include "api/system/operational.h"

#include "api/http/responses.h"
#include "runtime/runtime_command.h"
#include "runtime/stop_request.h"

namespace ostrel::api {

namespace {

// An accepted answer without a body or a content type.

HandlerResult send_and_accept(ApiRequest& request, runtime::RuntimeCommand command) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  // A loop that has already ended dropped its inbox; the answer is the same either way.
  (void)context->commands.send(std::move(command));
  return Reply(accepted());
}

}  // namespace

HandlerResult request_shutdown(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  // Safe mode (and the wizard it opened) takes no commands: it sees the stop this way and
  // shuts down; a running loop takes the command.
  runtime::note_stop_requested();
  (void)context->commands.send(runtime::RuntimeCommand::Shutdown{});
  return Reply(accepted());
}

HandlerResult request_restart(ApiRequest& request) {
  return send_and_accept(request, runtime::RuntimeCommand::Restart{});
}

}  // namespace ostrel::api
