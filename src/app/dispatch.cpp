#include "app/dispatch.h"
#include "app/log_target.h"

#include <utility>
#include <variant>

#include "app/dispatch/groups.h"
#include "runtime/view_values.h"
#include "util/log.h"

namespace ostrel::app {

namespace dispatch {

void apply(const RC::OpenCalibrationWizard&, DispatchContext&) {}
void apply(const RC::YoutubeSearchResults&, DispatchContext&) {}

void apply(const RC::FromLoopWorker& c, DispatchContext& ctx) {
  const auto* message = dynamic_cast<const LoopWorkerMessage*>(c.message.get());
  if (!message) return;
  std::visit([&](const auto& m) { apply(m, ctx); }, message->value);
}

}  // namespace dispatch

void handle_runtime_command(runtime::RuntimeCommand command, DispatchContext& ctx) {
  // View values are checked here, once, for every sender: the HTTP routes and the WebSocket use
  // the same check to refuse or drop what this would ignore.
  if (const auto member = runtime::non_finite_view_member(command)) {
    log::warn(kTarget, "Ignored {} command: `{}` is not a finite number", command.name(), *member);
    return;
  }
  std::visit([&](auto&& c) { dispatch::apply(std::move(c), ctx); }, std::move(command.value));
}

void handle_runtime_command_offscreen(runtime::RuntimeCommand command, DispatchContext& ctx) {
  using RC = runtime::RuntimeCommand;
  const bool dropped = command.is<RC::ActivateProfile>() || command.is<RC::OpenCalibrationWizard>() ||
                       command.is<RC::YoutubeSearchResults>() || command.is<RC::SyncObjects>() ||
                       command.is<RC::SetEnvironment>() || command.is<RC::MoveInEnvironment>() ||
                       command.is<RC::ResetEnvironmentPosition>() || command.is<RC::Shutdown>() ||
                       command.is<RC::Restart>();
  if (dropped) return;
  ctx.offscreen = true;
  handle_runtime_command(std::move(command), ctx);
}

}  // namespace ostrel::app
