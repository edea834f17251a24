// Blocking work (files, name lookups, child processes, outside HTTP calls) from a handler of
// the server thread: the work runs on the server's pool of blocking threads and the awaiting
// coroutine resumes on the server thread with its result.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "api/http/coro.h"

namespace ostrel::api {

// The two pools of blocking threads of a server: short work (files, name lookups, child
// processes, short API calls), and long outside transfers (downloads that may take minutes or
// stall), which have a bounded pool of their own so that they never hold up file routes and the
// log. Both belong to the server's io_context: when the server stops, transfers in flight are
// cancelled through their stop token and both pools are waited for before the io_context goes.
enum class BlockingPool { Short, Transfer };

namespace detail {
// A piece of blocking work, given the server's stop token (stopped when the server stops).
using BlockingWork = std::function<void(std::stop_token)>;
// Runs *fn on the pool of the caller's io_context; resumes the caller on its own executor
// afterwards. Takes a pointer: the work stays in the caller's frame, which waits for it.
boost::asio::awaitable<void> run_on_blocking_pool(const BlockingWork* fn,
                                                  BlockingPool pool = BlockingPool::Short);
}  // namespace detail

namespace detail {
// One piece of blocking work and its outcome, shared between the pool thread and the waiter.
template <class R>
struct BlockingJob {
  std::function<R(std::stop_token)> fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  std::exception_ptr error;
  void run(std::stop_token stop) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(std::move(stop));
      } else {
        out.emplace(fn(std::move(stop)));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
};

template <class R>
boost::asio::awaitable<R> await_blocking_job(std::shared_ptr<BlockingJob<R>> job, BlockingPool pool) {
  const BlockingWork work = [raw = job.get()](std::stop_token stop) { raw->run(std::move(stop)); };
  co_await run_on_blocking_pool(&work, pool);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->out);
}
}  // namespace detail

// Posts to a server's thread from any other thread (a broadcast's wake-up of a WebSocket session)
// in a way that stays safe when the server stops: once its io_context is going, posts are
// dropped instead of reaching a queue that is being destroyed.
class CrossThreadPost {
 public:
  // On the server thread (or wherever `executor` is a server's).
  explicit CrossThreadPost(boost::asio::any_io_executor executor);
  // Called from any thread.
  void operator()(std::function<void()> fn) const;

  struct Gate;

 private:
  std::shared_ptr<Gate> gate_;
  boost::asio::any_io_executor executor_;
};

// co_await run_blocking([&] { return read_file(path); }); an exception of fn is rethrown in
// the awaiting coroutine. Not itself a coroutine: the work is type-erased before any
// coroutine frame sees it (g++ 12 mishandles temporaries passed by value into coroutines).
// Work that owns what it captures (handles, strings) is a named local passed by name: g++ 12
// copies such a temporary closure inside a co_await expression bit for bit and destroys both
// copies (a handle released twice, a string freed from the wrong place).
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  job->fn = [fn = std::move(fn)](std::stop_token) mutable { return fn(); };
  return detail::await_blocking_job<R>(std::move(job), BlockingPool::Short);
}

// A long outside transfer on the transfer pool: fn is given the server's stop token, which it
// hands to its HTTP requests (util::HttpRequest::cancel) so that a stop of the server ends
// them at once instead of waiting for their time-outs.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> run_transfer(Fn fn) {
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  job->fn = std::move(fn);
  return detail::await_blocking_job<R>(std::move(job), BlockingPool::Transfer);
}

}  // namespace ostrel::api
