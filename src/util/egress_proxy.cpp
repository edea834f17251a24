// Sections: the proxy thread; the request head; one connection; the session.
#include "util/egress_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/ascii.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/socket_relay.h"
#include "util/text.h"

namespace ostrel::util {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "ostrel_runtime::egress";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// One read of a connection's copy loop, and what the in-kernel relay holds per direction: large
// enough that a fast download takes few turns (a larger relay moves no faster on loopback, and
// every relay counts against the user's budget of pipe memory).
constexpr std::size_t kPumpBytes = 256 * 1024;
// The least relay worth using: a system that grants only a small pipe (the user's pipe budget
// spent) is better served by the copy loop.
constexpr std::size_t kLeastRelayBytes = 64 * 1024;
// What one connection's relay moves before it lets the thread's other work run.
constexpr std::size_t kRelayTurnBytes = 4 * 1024 * 1024;

// ---- The proxy thread -----------------------------------------------------------------------------

// One thread with one I/O context serves every session; it lives as long as the process (never
// destroyed, so no session outlives it).
class ProxyThread {
 public:
  static ProxyThread& instance() {
    static ProxyThread* thread = new ProxyThread();
    return *thread;
  }
  asio::io_context& io() { return io_; }

 private:
  ProxyThread() : work_(asio::make_work_guard(io_)) {
    thread_ = spawn_thread("egress-proxy", [this] { io_.run(); });
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread thread_;
};

// ---- The request head -------------------------------------------------------------------------------

struct Target {
  std::string host;  // an IPv6 literal without brackets
  std::uint16_t port = 0;
  bool tunnel = false;  // CONNECT
  std::string head;     // the head to send on (plain requests only)
  std::string text() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                               : fmt::format("{}:{}", host, port);
  }
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port".
std::optional<Target> parse_authority(std::string_view authority) {
  Target t;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.find(':') != colon) return std::nullopt;
    t.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (t.host.empty() || !p) return std::nullopt;
  t.port = *p;
  return t;
}

// Hop-by-hop fields of the client's request stop here. The request sent on asks the server to
// close after its answer, so that one client connection never carries a second request to a
// target that was not checked.
bool is_hop_field(std::string_view name) {
  for (std::string_view hop :
       {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "te", "upgrade", "trailer"})
    if (ascii_iequals(name, hop)) return true;
  return false;
}

// The request head as a proxy receives it: "CONNECT host:port HTTP/1.1" or a plain request with
// an absolute http address. None for anything else (an https address without a tunnel among them).
std::optional<Target> parse_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.") || method.empty() || target.empty()) return std::nullopt;
  if (method == "CONNECT") {
    auto t = parse_authority(target);
    if (t) t->tunnel = true;
    return t;
  }
  constexpr std::string_view scheme = "http://";
  if (target.size() <= scheme.size() || !ascii_iequals(target.substr(0, scheme.size()), scheme))
    return std::nullopt;
  const auto origin = url_origin(target);
  if (!origin || origin->scheme != "http") return std::nullopt;
  const auto port = parse_port(origin->port);
  if (!port || origin->host.empty()) return std::nullopt;
  const auto path_start = target.find_first_of("/?", scheme.size());
  std::string path = path_start == std::string_view::npos ? "/" : std::string(target.substr(path_start));
  if (path.front() == '?') path.insert(path.begin(), '/');
  if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);

  Target t{origin->host, *port, false, {}};
  t.head = fmt::format("{} {} {}\r\n", method, path, version);
  std::string_view fields =
      line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!fields.empty()) {
    const auto end = fields.find("\r\n");
    const std::string_view field = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
    if (field.empty()) break;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (is_hop_field(trim_white(field.substr(0, colon)))) continue;
    t.head.append(field).append("\r\n");
  }
  t.head.append("Connection: close\r\n\r\n");
  return t;
}

}  // namespace

// ---- One connection ------------------------------------------------------------------------------------

struct EgressSession::State {
  State(asio::io_context& io, std::vector<std::string> overrides, EgressLimits limits)
      : acceptor(io), overrides(std::move(overrides)), limits(limits) {}

  tcp::acceptor acceptor;
  const std::vector<std::string> overrides;
  const EgressLimits limits;
  std::string url;

  mutable std::mutex mutex;
  std::optional<std::string> refused;
  std::atomic<std::size_t> open{0};
  bool closed = false;  // I/O thread only
  // The sockets of the open connections, closed when the session ends. I/O thread only.
  std::vector<std::weak_ptr<tcp::socket>> sockets;

  void refuse(const std::string& target) {
    {
      std::lock_guard lock(mutex);
      if (!refused) refused = target;
    }
    log::warn(kTarget, "Outside program's connection refused: {}", egress_refusal_text(target));
  }

  void close_all() {
    closed = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (const auto& weak : sockets)
      if (auto socket = weak.lock()) socket->close(ec);
    sockets.clear();
  }

  void track(const std::shared_ptr<tcp::socket>& socket) {
    std::erase_if(sockets, [](const auto& w) { return w.expired(); });
    sockets.push_back(socket);
  }
};

namespace {

using State = EgressSession::State;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<State> state, tcp::socket client)
      : state_(std::move(state)),
        client_(std::make_shared<tcp::socket>(std::move(client))),
        upstream_(std::make_shared<tcp::socket>(client_->get_executor())),
        watchdog_(client_->get_executor()) {
    state_->track(client_);
    state_->track(upstream_);
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    ++self->state_->open;
    self->touch();
    asio::co_spawn(self->client_->get_executor(), watch(self), asio::detached);
    co_await self->serve();
    self->close();
    self->watchdog_.cancel();
    --self->state_->open;
  }

 private:
  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  void close() {
    boost::system::error_code ec;
    client_->close(ec);
    upstream_->close(ec);
  }

  // Closes both sides once nothing has moved for the idle time-out.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> self) {
    const auto idle = self->state_->limits.idle_timeout;
    for (;;) {
      self->watchdog_.expires_at(self->last_activity_ + idle);
      auto [ec] = co_await self->watchdog_.async_wait(tuple_awaitable);
      if (ec || !self->client_->is_open()) co_return;
      if (std::chrono::steady_clock::now() - self->last_activity_ >= idle) {
        self->close();
        co_return;
      }
    }
  }

  asio::awaitable<void> answer(std::string_view status, std::string_view text) {
    const std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, text.size(), text);
    auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(reply), tuple_awaitable);
    if (ec) co_return;
    // The client's unread bytes are taken in (up to a bound) until it closes, so that closing
    // here cannot reset the connection before the answer was read.
    boost::system::error_code ignored;
    client_->shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(4096);
    for (std::size_t taken = 0; taken < state_->limits.max_head_bytes * 4;) {
      auto [rec, got] = co_await client_->async_read_some(asio::buffer(sink), tuple_awaitable);
      if (rec) break;
      taken += got;
    }
  }

  // The checked addresses of the target: pinned or literal ones as they are, else one lookup.
  // An empty error: the address rule refused one of them.
  asio::awaitable<expected<std::vector<tcp::endpoint>, std::string>> destinations(const Target& t) {
    std::vector<asio::ip::address> found = pinned_addresses(t.host, state_->overrides);
    if (found.empty()) {
      tcp::resolver resolver(client_->get_executor());
      auto [ec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), tuple_awaitable);
      if (ec) co_return unexpected(fmt::format("could not resolve host {}: {}", t.host, ec.message()));
      for (const auto& r : results) found.push_back(r.endpoint().address());
    }
    std::vector<tcp::endpoint> out;
    for (const auto& a : found) {
      if (refuses_destination(a, state_->overrides)) co_return unexpected(std::string());
      out.emplace_back(a, t.port);
    }
    co_return out;
  }

  asio::awaitable<bool> connect(const std::vector<tcp::endpoint>& endpoints) {
    asio::steady_timer timer(client_->get_executor());
    timer.expires_after(state_->limits.connect_timeout);
    auto result = co_await (asio::async_connect(*upstream_, endpoints, tuple_awaitable) ||
                            timer.async_wait(tuple_awaitable));
    if (result.index() != 0) co_return false;
    co_return !std::get<0>(std::get<0>(result));
  }

  // Moves one direction until it ends, then ends the other side's sending: through the
  // system's in-kernel relay where there is one, else by copying.
  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::unique_ptr<SocketRelay> relay = make_socket_relay(kPumpBytes);
    if (relay && relay->capacity() >= kLeastRelayBytes && co_await relay_pump(*relay, from, to)) co_return;
    co_await copy_pump(from, to);
  }

  // The bytes never enter this process: the relay takes what `from` has received and hands it
  // to `to`, as much at a time as either side allows, waiting for a side only when it has
  // nothing to give or no room to take. False, with nothing moved, when the relay cannot take
  // from this socket (the caller then copies).
  asio::awaitable<bool> relay_pump(SocketRelay& relay, std::shared_ptr<tcp::socket> from,
                                   std::shared_ptr<tcp::socket> to) {
    using Step = SocketRelay::Step;
    boost::system::error_code ec;
    // The relay's calls never wait, so both descriptors are made non-blocking (the asynchronous
    // operations of the copy loop and of the head work on such descriptors as they are).
    from->native_non_blocking(true, ec);
    to->native_non_blocking(true, ec);
    bool ended = false;
    bool moved_any = false;
    std::size_t moved_since_turn = 0;
    for (;;) {
      if (!ended) {
        const SocketRelay::Result took = relay.take(from->native_handle());
        if (took.step == Step::Unsupported && !moved_any && relay.held() == 0) co_return false;
        if (took.step == Step::Moved) {
          moved_any = true;
          touch();
        } else if (took.step == Step::WouldBlock && relay.held() == 0) {
          auto [wec] = co_await from->async_wait(tcp::socket::wait_read, tuple_awaitable);
          if (wec) ended = true;
          continue;
        } else if (took.step != Step::WouldBlock) {
          ended = true;  // the end, or an error: what was taken still goes on
        }
      }
      if (relay.held() == 0) {
        if (ended) break;
        continue;
      }
      const SocketRelay::Result gave = relay.give(to->native_handle());
      if (gave.step == Step::Moved) {
        touch();
        // A transfer that never has to wait would keep this thread from every other connection
        // and from the time-outs: every few MiB it lets the others run (a turn per piece costs
        // a fast transfer a few per cent).
        moved_since_turn += gave.bytes;
        if (moved_since_turn >= kRelayTurnBytes) {
          moved_since_turn = 0;
          co_await asio::post(to->get_executor(), asio::use_awaitable);
        }
      } else if (gave.step == Step::WouldBlock) {
        auto [wec] = co_await to->async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec) break;
      } else {
        break;
      }
    }
    to->shutdown(tcp::socket::shutdown_send, ec);
    co_return true;
  }

  // Copies one direction until it ends, then ends the other side's sending. Two buffers take
  // turns, so the next piece is read while the last one is written: a download through the
  // filter then moves at nearly the pace of one without it.
  asio::awaitable<void> copy_pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> filled(kPumpBytes);
    std::vector<char> spare(kPumpBytes);
    auto [rec, n] = co_await from->async_read_some(asio::buffer(filled), tuple_awaitable);
    for (;;) {
      if (n > 0) touch();
      if (rec) {
        // The last piece before the end (or the error) still goes on.
        if (n > 0) co_await asio::async_write(*to, asio::buffer(filled.data(), n), tuple_awaitable);
        break;
      }
      // The operator puts the write's error and count first, then the read's pair.
      auto [wec, written, read] =
          co_await (asio::async_write(*to, asio::buffer(filled.data(), n), tuple_awaitable) &&
                    from->async_read_some(asio::buffer(spare), tuple_awaitable));
      (void)written;
      if (wec) break;
      touch();
      std::swap(filled, spare);
      rec = std::get<0>(read);
      n = std::get<1>(read);
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> serve() {
    std::string buffer;
    auto [ec, head_length] = co_await asio::async_read_until(
        *client_, asio::dynamic_buffer(buffer, state_->limits.max_head_bytes), "\r\n\r\n", tuple_awaitable);
    if (ec == asio::error::not_found) {
      co_await answer("431 Request Header Fields Too Large", "the request head is too large");
      co_return;
    }
    if (ec) co_return;
    touch();
    const auto target = parse_head(std::string_view(buffer.data(), head_length));
    if (!target) {
      co_await answer(
          "400 Bad Request",
          "only CONNECT host:port and plain requests with an absolute http address are forwarded");
      co_return;
    }
    auto endpoints = co_await destinations(*target);
    if (!endpoints) {
      if (endpoints.error().empty()) {
        state_->refuse(target->text());
        co_await answer("403 Forbidden", egress_refusal_text(target->text()));
      } else {
        co_await answer("502 Bad Gateway", endpoints.error());
      }
      co_return;
    }
    if (!co_await connect(*endpoints)) {
      co_await answer("502 Bad Gateway", fmt::format("could not connect to {}", target->text()));
      co_return;
    }
    touch();
    if (target->tunnel) {
      static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [wec, n] = co_await asio::async_write(*client_, asio::buffer(established), tuple_awaitable);
      if (wec) co_return;
    } else {
      auto [wec, n] = co_await asio::async_write(*upstream_, asio::buffer(target->head), tuple_awaitable);
      if (wec) co_return;
    }
    // Bytes the client sent behind its head (a request body, a TLS greeting) go on as they came.
    if (buffer.size() > head_length) {
      auto [wec, n] = co_await asio::async_write(
          *upstream_, asio::buffer(buffer.data() + head_length, buffer.size() - head_length),
          tuple_awaitable);
      if (wec) co_return;
    }
    co_await (pump(client_, upstream_) && pump(upstream_, client_));
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<tcp::socket> client_;
  std::shared_ptr<tcp::socket> upstream_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point last_activity_{};
};

asio::awaitable<void> answer_busy(tcp::socket socket) {
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(busy), tuple_awaitable);
  boost::system::error_code ec;
  socket.close(ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  asio::steady_timer pause(state->acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(tuple_awaitable);
    if (state->closed || !state->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a similar passing fault: try again a moment later.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    if (state->open.load() >= state->limits.max_connections) {
      asio::co_spawn(state->acceptor.get_executor(), answer_busy(std::move(socket)), asio::detached);
      continue;
    }
    auto connection = std::make_shared<Connection>(state, std::move(socket));
    asio::co_spawn(state->acceptor.get_executor(), Connection::run(std::move(connection)), asio::detached);
  }
}

}  // namespace

// ---- The session ------------------------------------------------------------------------------------------

std::string egress_refusal_text(const std::string& target) {
  return fmt::format("{} ({})", local_destination_refused, target);
}

EgressSession::EgressSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
EgressSession::EgressSession(EgressSession&& other) noexcept : state_(std::move(other.state_)) {}
EgressSession& EgressSession::operator=(EgressSession&& other) noexcept {
  if (this != &other) {
    EgressSession gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EgressSession::~EgressSession() {
  if (!state_) return;
  asio::post(ProxyThread::instance().io(), [state = std::move(state_)] { state->close_all(); });
}

expected<EgressSession, std::string> EgressSession::open(std::vector<std::string> resolve_overrides,
                                                         EgressLimits limits) {
  auto& io = ProxyThread::instance().io();
  auto state = std::make_shared<State>(io, std::move(resolve_overrides), limits);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(loopback.protocol(), ec);
  if (!ec) state->acceptor.bind(loopback, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = state->acceptor.local_endpoint(ec).port();
  if (ec)
    return unexpected(fmt::format("could not open the egress filter's loopback port: {}", ec.message()));
  state->url = fmt::format("http://127.0.0.1:{}", port);
  asio::co_spawn(io, accept_loop(state), asio::detached);
  return EgressSession(std::move(state));
}

const std::string& EgressSession::proxy_url() const { return state_->url; }

std::optional<std::string> EgressSession::first_refusal() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

std::size_t EgressSession::open_connections() const { return state_->open.load(); }

}  // namespace ostrel::util
