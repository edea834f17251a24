// Reading the shared runtime state from a handler of the server thread without holding the
// thread up behind a writer.
#pragma once
#include <type_traits>
#include <utility>

#include "api/http/blocking.h"
#include "api/http/body.h"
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

// Runs fn under the shared state's write lock on the blocking pool: a change that saves a file
// holds the server thread up neither for the lock nor for the disk.
template <class Fn>
auto write_shared(const runtime::SharedStateHandle& state, const Fn& fn)
    -> boost::asio::awaitable<std::invoke_result_t<const Fn&, runtime::SharedState&>> {
  const auto change = [&state, &fn] { return state.with_write(fn); };
  co_return co_await run_blocking(change);
}

// A route that answers with what it reads: the record `copy` makes of the shared state under the
// read lock, written compact (a list route's {"playlists":[...]}).
template <class Copy>
boost::asio::awaitable<HandlerResult> answer_from_shared(ApiRequest& request, const Copy& copy) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto answer = co_await read_shared(context->state, copy);
  co_return Reply(json_record_response(answer));
}

}  // namespace ostrel::api
