#include "app/dispatch.h"
#include "app/log_target.h"

#include <utility>
#include <variant>

#include "app/dispatch/groups.h"
#include "app/view_values.h"
#include "util/log.h"

namespace ostrel::app {

namespace dispatch {

void log_not_handled(std::size_t tag) {
  log::warn(kTarget, "Runtime command {} is not handled in this build", runtime_command_name(tag));
}

}  // namespace dispatch

void handle_runtime_command(RuntimeCommand command, DispatchContext& ctx) {
  // View values are checked here, once, for every sender: the HTTP routes and the WebSocket use
  // the same check to refuse or drop what this would ignore.
  if (const auto member = non_finite_view_member(command)) {
    log::warn(kTarget, "Ignored {} command: `{}` is not a finite number", command.name(), *member);
    return;
  }
  std::visit([&](auto&& c) { dispatch::apply(std::move(c), ctx); }, std::move(command.value));
}

}  // namespace ostrel::app
