// Blocking work (files, name lookups, child processes, outside HTTP calls) from a handler of
// the server thread: the work runs on the server's pool of blocking threads and the awaiting
// coroutine resumes on the server thread with its result.
#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/coro.h"

namespace ostrel::api {

namespace detail {
// Runs fn on the blocking pool; resumes the caller on its own executor afterwards.
boost::asio::awaitable<void> run_on_blocking_pool(std::function<void()> fn);
}  // namespace detail

// co_await run_blocking([&] { return read_file(path); }); an exception of fn is rethrown in
// the awaiting coroutine.
template <class Fn>
auto run_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_blocking_pool([&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    co_await detail::run_on_blocking_pool([&] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

}  // namespace ostrel::api
