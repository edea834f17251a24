// Reading the shared runtime state from a handler of the server thread without holding the
// thread up behind a writer.
#pragma once
#include <type_traits>
#include <utility>

#include "api/http/blocking.h"
#include "runtime/shared_state.h"

namespace ostrel::api {

// Runs fn under the shared state's read lock without holding up the server thread: at once when
// no writer holds the lock, otherwise on the blocking pool while the server goes on serving.
// fn must return a value; it may run on a pool thread.
template <class Fn>
auto read_shared(const runtime::SharedStateHandle& state, const Fn& fn)
    -> boost::asio::awaitable<std::invoke_result_t<const Fn&, const runtime::SharedState&>> {
  if (auto now = state.try_with_read(fn)) co_return std::move(*now);
  // Named, not a temporary: g++ 12 mishandles temporaries inside a co_await expression.
  const auto wait_and_read = [&state, &fn] { return state.with_read(fn); };
  co_return co_await run_blocking(wait_and_read);
}

}  // namespace ostrel::api
