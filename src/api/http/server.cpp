// The control server's listeners and thread: one single-threaded runtime that binds the
// listeners and hands every accepted connection to a task of its own (connection.cpp), and the
// small pools of blocking threads beside it.
//
// Sections: blocking pool, listeners, thread body. The bind list is in bind_list.cpp.
#include "api/http/server.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/http/blocking.h"
#include "api/http/connection.h"
#include "platform/open_files.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Names of their own: the connection and session files define theirs, and an area's files may be
// compiled together.
constexpr auto listener_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view listener_log_target = "ostrel_runtime::api";

// ---- Blocking pool --------------------------------------------------------------------------

namespace {

// The blocking threads of one server, owned by its io_context: the pools live and die with the
// server, never with the process. Stopping cancels the transfers in flight (their stop token)
// and waits for every job; the io_context does it too when it is destroyed (its services are
// shut down before its queued handlers go), so no job outlives what it touches.
class BlockingPools final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingPools(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  BlockingPools(const BlockingPools&) = delete;
  BlockingPools& operator=(const BlockingPools&) = delete;

  // Each pool's threads start with its first job, so that the listeners are bound and the first
  // answers given without waiting for eight threads most runs need only later.
  asio::thread_pool& pool(BlockingPool which) {
    std::lock_guard lock(mutex_);
    std::optional<asio::thread_pool>& slot = which == BlockingPool::Transfer ? transfers_ : short_work_;
    if (!slot) {
      slot.emplace(kThreadsPerPool);
      // After the stop a job is queued as it was into a joined pool: it never runs.
      if (stopped_) {
        slot->stop();
        slot->join();
      }
    }
    return *slot;
  }
  std::stop_token stop_token() const { return stopping_.get_token(); }
  const std::shared_ptr<CrossThreadPost::Gate>& gate() const { return gate_; }
  // Called from any thread: transfers in flight end at their next progress call, queued ones
  // before they start.
  void cancel() { stopping_.request_stop(); }
  // Cancels, then waits for both pools. Not from a pool thread.
  void stop() {
    cancel();
    asio::thread_pool* started[2] = {};
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      started[0] = short_work_ ? &*short_work_ : nullptr;
      started[1] = transfers_ ? &*transfers_ : nullptr;
    }
    for (asio::thread_pool* pool : started)
      if (pool != nullptr) pool->join();
  }

 private:
  // Runs before the io_context destroys its queue: from here on, other threads' posts are dropped.
  void shutdown() override;

  std::shared_ptr<CrossThreadPost::Gate> gate_ = std::make_shared<CrossThreadPost::Gate>();
  static constexpr std::size_t kThreadsPerPool = 4;
  std::stop_source stopping_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::optional<asio::thread_pool> short_work_;
  // Downloads wait here, at most four at a time, however many are asked for.
  std::optional<asio::thread_pool> transfers_;
};

BlockingPools& blocking_pools(asio::execution_context& context) {
  return asio::use_service<BlockingPools>(context);
}

}  // namespace

struct CrossThreadPost::Gate {
  std::mutex mutex;
  bool open = true;
};

void BlockingPools::shutdown() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  stop();
}

CrossThreadPost::CrossThreadPost(asio::any_io_executor executor)
    : gate_(blocking_pools(asio::query(executor, asio::execution::context)).gate()),
      executor_(std::move(executor)) {}

void CrossThreadPost::operator()(std::function<void()> fn) const {
  // Held across the post: the io_context's shutdown waits for a post under way.
  std::lock_guard lock(gate_->mutex);
  if (gate_->open) asio::post(executor_, std::move(fn));
}

asio::awaitable<void> detail::run_on_blocking_pool(const BlockingWork* fn, BlockingPool which) {
  auto ex = co_await asio::this_coro::executor;
  BlockingPools& pools = blocking_pools(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [ex, fn, &pools, which](auto handler) {
        asio::post(pools.pool(which),
                   [ex, fn, stop = pools.stop_token(), handler = std::move(handler)]() mutable {
                     (*fn)(std::move(stop));
                     asio::post(ex, std::move(handler));
                   });
      },
      use_awaitable);
}

namespace {
// ---- Listeners ---------------------------------------------------------------------------------

// Splits "host:port" or "[v6]:port".
bool split_entry(std::string_view entry, std::string& host, std::string& port) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = entry.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(entry.substr(colon + 1));
  return true;
}

expected<tcp::acceptor, std::string> bind_one(asio::any_io_executor ex, const tcp::endpoint& ep) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(ec.message());
  return acc;
}

asio::awaitable<expected<tcp::acceptor, std::string>> bind_entry(const std::string& entry) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!split_entry(entry, host, port)) co_return unexpected(std::string("invalid socket address syntax"));
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  std::uint16_t port_number = 0;
  {
    unsigned long v = 0;
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9')
        digits = false;
      else
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || v > 65535) co_return unexpected(std::string("invalid port value"));
    port_number = static_cast<std::uint16_t>(v);
  }
  if (!ec) {
    endpoints.emplace_back(literal, port_number);
  } else {
    // A name: looked up on the blocking pool.
    // Named before the await: g++ 12 mishandles temporaries with owning captures inside a
    // co_await expression.
    auto resolve = [host, port] {
      std::vector<tcp::endpoint> out;
      asio::io_context lookup;
      tcp::resolver resolver(lookup);
      boost::system::error_code rec;
      auto results = resolver.resolve(host, port, rec);
      if (!rec)
        for (const auto& r : results) out.push_back(r.endpoint());
      return out;
    };
    auto pending = run_blocking(std::move(resolve));
    endpoints = co_await std::move(pending);
  }
  if (endpoints.empty()) co_return unexpected(std::string("could not resolve to any address"));
  std::string last_error;
  for (const auto& ep : endpoints) {
    auto acc = bind_one(ex, ep);
    if (acc) co_return std::move(*acc);
    last_error = acc.error();
  }
  co_return unexpected(last_error);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::timed_out;
}

// Past the cap a new connection is answered 503 at once, with what fits into the socket's
// send buffer without waiting, and closed.
void refuse_connection(tcp::socket& socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) (void)socket.write_some(asio::buffer(busy), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                     std::string entry, std::shared_ptr<ConnectionCount> count) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(listener_awaitable);
    if (ec) {
      if (transient_accept_error(ec)) {
        // Out of descriptors or a connection that died in the queue: wait a moment, go on.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(listener_awaitable);
        continue;
      }
      log::error(listener_log_target, "REST API server error on {}: {}", entry, ec.message());
      co_return;
    }
    if (count->open >= count->cap) {
      refuse_connection(socket);
      continue;
    }
    asio::co_spawn(ex, serve_connection(std::move(socket), router, count), log_task_failure);
  }
}

asio::awaitable<void> serve_api(std::shared_ptr<const Router> router, std::string bind_address,
                                std::uint16_t port, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> list = build_bind_list(bind_address, port);
  auto count = std::make_shared<ConnectionCount>();
  count->cap = connection_cap(platform::open_file_limit());
  bool some_bound = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    auto acc = co_await bind_entry(entry);
    if (!acc) {
      if (i == 0) {
        log::error(listener_log_target, "Failed to bind primary REST API on {}: {}", entry, acc.error());
      } else {
        log::warn(listener_log_target, "Could not bind optional REST API listener on {}: {}", entry,
                  acc.error());
      }
      continue;
    }
    some_bound = true;
    log::info(listener_log_target, "REST API listening on {}", entry);
    boost::system::error_code lec;
    const auto bound = acc->local_endpoint(lec);
    if (options.on_bound) options.on_bound(entry, lec ? port : bound.port());
    asio::co_spawn(ex, serve_listener(std::move(*acc), router, entry, count), log_task_failure);
  }
  if (!some_bound) {
    log::error(listener_log_target, "Failed to bind any REST API listener for {}:{}", bind_address, port);
    co_return;
  }
  // Serving: this task waits for the life of the process, keeping the runtime alive even if
  // every listener should end.
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  co_await forever.async_wait(listener_awaitable);
}

}  // namespace

// ---- Thread body ---------------------------------------------------------------------------------

std::size_t connection_cap(std::uint64_t open_file_limit) {
  if (open_file_limit == 0 || open_file_limit == UINT64_MAX) return max_connections;
  const std::uint64_t room =
      open_file_limit > descriptor_reserve * 2 ? open_file_limit - descriptor_reserve : open_file_limit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, max_connections));
}

void run_api_server(std::shared_ptr<const Router> router, std::string bind_address, std::uint16_t port,
                    ServeOptions options) {
  asio::io_context io(1);
  BlockingPools& pools = blocking_pools(io);
  std::exception_ptr failure;
  const std::stop_token stop = options.stop;
  asio::co_spawn(io, serve_api(std::move(router), std::move(bind_address), port, std::move(options)),
                 [&](std::exception_ptr e) { failure = e; });
  {
    // A stop from another thread: the listeners and connections are left where they are (they
    // close with the io_context below), transfers in flight are cancelled.
    const std::stop_callback on_stop(stop, [&] {
      pools.cancel();
      io.stop();
    });
    io.run();
  }
  // Every blocking job ends before the connections that wait for them go with the io_context.
  pools.stop();
  if (failure) std::rethrow_exception(failure);
}

ServerThread start_server_thread(std::shared_ptr<const Router> router, std::string bind_address,
                                 std::uint16_t port) {
  ServerThread server;
  std::promise<void> ended;
  server.ended_ = ended.get_future();
  try {
    server.thread_ = std::thread([router = std::move(router), bind = std::move(bind_address), port,
                                  stop = server.stopping_.get_token(), ended = std::move(ended)]() mutable {
      try {
        ServeOptions options;
        options.stop = std::move(stop);
        run_api_server(std::move(router), std::move(bind), port, std::move(options));
      } catch (const std::exception& e) {
        try {
          panic(fmt::format("control server thread failed: {}", e.what()));
        } catch (...) {
        }
      } catch (...) {
        // A panic: already logged; the rest of the program goes on without remote control.
      }
      ended.set_value();
    });
  } catch (const std::system_error& e) {
    panic(fmt::format("could not start the control server thread: {}", e.what()));
  }
  return server;
}

bool ServerThread::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  stopping_.request_stop();
  if (ended_.wait_for(limit) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

ServerThread::~ServerThread() {
  if (!thread_.joinable()) return;
  stopping_.request_stop();
  thread_.detach();
}

}  // namespace ostrel::api
