// The WebSocket session over a connection handed over by the HTTP server.
//
// Sections: the handed-over connection (early bytes, the frame watch of ws_frame_watch.h, 101 sink), waking a
// server-thread task from any thread, the reply queue, the forwarding task, the session.
#include "api/http/ws_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/blocking.h"
#include "api/http/ws_frame_watch.h"
#include "api/http/ws_reply.h"
#include "runtime/runtime_command.h"
#include "util/panic.h"

namespace ostrel::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- The handed-over connection ------------------------------------------------------------

// The socket as the WebSocket layer's next layer: reads first return the bytes the HTTP reader
// had already taken past the request head, every byte read passes the frame size guard, and
// while `discard_writes` is set writes go nowhere (the layer's own handshake answer, see the
// session).
//
// Whole frames may also be put on the wire past the WebSocket layer (`write_frame_now`, the
// status fan-out's direct write) while no write of the layer is on the way. When the socket takes
// only part of such a frame, the stream sends the rest itself, and every write of the layer waits
// until it has gone, so frames never interleave.
class HandoverStream {
 public:
  using executor_type = tcp::socket::executor_type;

  HandoverStream(tcp::socket socket, std::string early, std::size_t budget)
      : socket_(std::move(socket)),
        early_(std::move(early)),
        guard_(ws_max_frame_bytes, budget),
        gate_(socket_.get_executor(), asio::steady_timer::time_point::max()) {
    // Only the direct write below writes synchronously, and it must never wait for the client.
    error_code ec;
    socket_.non_blocking(true, ec);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  void discard_writes(bool on) { discard_writes_ = on; }
  // The close code the server must send because of what arrived (0: none).
  unsigned close_code() const { return guard_.close_code(); }
  // When bytes last came from the client.
  std::chrono::steady_clock::time_point last_received() const { return last_received_; }

  // Puts one whole frame on the wire at once when nothing else is being written, without
  // waiting: true when the frame is committed (all of it sent, or the rest queued ahead of every
  // later write), false when the socket took nothing or the stream is busy. `owner` (what keeps
  // this stream alive) and `keep` (what holds the bytes) are held while a rest is on its way.
  bool write_frame_now(std::string_view frame, std::shared_ptr<void> owner,
                       std::shared_ptr<const void> keep) {
    if (writes_in_flight_ > 0 || rest_active_ || discard_writes_ || rest_error_) return false;
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(frame), ec);
    if (ec || n == 0) return false;  // full, or broken: the layer's own write finds out which
    if (n == frame.size()) return true;
    rest_active_ = true;
    gate_.expires_at(asio::steady_timer::time_point::max());
    asio::async_write(socket_, asio::buffer(frame.substr(n)),
                      [this, owner = std::move(owner), keep = std::move(keep)](error_code wec, std::size_t) {
                        rest_active_ = false;
                        if (wec) rest_error_ = wec;
                        gate_.cancel();
                      });
    return true;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        SocketOp<Buffers, Direction::Read>{this, buffers}, token, socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        SocketOp<Buffers, Direction::Write>{this, buffers}, token, socket_);
  }

 private:
  enum class Direction { Read, Write };
  enum class Step { Start, Gated, Failed, Posted, Socket };

  template <class Buffers>
  bool check_frames(const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0;
         ++it) {
      const asio::const_buffer b(*it);
      const std::size_t k = std::min(b.size(), n);
      if (!guard_.feed(static_cast<const unsigned char*>(b.data()), k)) return false;
      n -= k;
    }
    return true;
  }

  // Copies the early bytes that are left into the buffers, and forgets them once all are read.
  template <class Buffers>
  std::size_t take_early(const Buffers& buffers) {
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(early_.data() + early_pos_, early_.size() - early_pos_));
    early_pos_ += n;
    if (early_pos_ == early_.size()) {
      std::string().swap(early_);
      early_pos_ = 0;
    }
    return n;
  }

  // One read or write. What lies ahead of the socket (the early bytes of a read, a write while
  // writes are discarded) is taken on a posted turn, so the operation never completes inline;
  // a write waits while the rest of a direct frame is on its way; otherwise it goes to the
  // socket. Every byte read passes the frame guard.
  template <class Buffers, Direction D>
  struct SocketOp {
    HandoverStream* s;
    Buffers buffers;
    Step step = Step::Start;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (step == Step::Gated) step = Step::Start;
      if (step == Step::Start) {
        if constexpr (D == Direction::Write) {
          if (s->rest_error_) {
            step = Step::Failed;
            asio::post(s->socket_.get_executor(), std::move(self));
            return;
          }
          if (s->rest_active_) {
            step = Step::Gated;
            s->gate_.async_wait(std::move(self));
            return;
          }
        }
        if (D == Direction::Read ? s->early_pos_ < s->early_.size() : s->discard_writes_) {
          step = Step::Posted;
          asio::post(s->socket_.get_executor(), std::move(self));
        } else {
          step = Step::Socket;
          if constexpr (D == Direction::Read) {
            s->socket_.async_read_some(buffers, std::move(self));
          } else {
            ++s->writes_in_flight_;
            s->socket_.async_write_some(buffers, std::move(self));
          }
        }
        return;
      }
      if (step == Step::Failed) {
        self.complete(s->rest_error_, 0);
        return;
      }
      if constexpr (D == Direction::Read) {
        if (step == Step::Posted) n = s->take_early(buffers);
        if (!ec && n > 0) {
          s->last_received_ = std::chrono::steady_clock::now();
          if (!s->check_frames(buffers, n)) ec = websocket::error::message_too_big;
        }
      } else if (step == Step::Posted) {
        n = asio::buffer_size(buffers);
      } else {
        --s->writes_in_flight_;
      }
      self.complete(ec, n);
    }
  };

  tcp::socket socket_;
  std::string early_;
  std::size_t early_pos_ = 0;
  FrameWatch guard_;
  bool discard_writes_ = false;
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  int writes_in_flight_ = 0;  // writes of the WebSocket layer on the socket now
  bool rest_active_ = false;  // the rest of a direct frame is on its way
  error_code rest_error_;     // sending that rest failed: the connection is broken
  asio::steady_timer gate_;   // cancelled when the rest has gone
};

// The closing handshake's teardown of the connection, found by the WebSocket layer by
// argument-dependent lookup: that of the socket underneath.
template <class Handler>
void async_teardown(beast::role_type role, HandoverStream& stream, Handler&& handler) {
  websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

// Closing the connection at once (a failed time-out or a broken stream), also found by
// argument-dependent lookup.
[[maybe_unused]] void beast_close_socket(HandoverStream& stream) {
  error_code ec;
  stream.socket().close(ec);
}

using WsStream = websocket::stream<HandoverStream, false>;

// ---- Waking a server-thread task from any thread ---------------------------------------------

// A task of the server thread waits on `timer` (never expiring); a notifier, called from any
// thread, posts to the server thread, sets `pending` and cancels the wait. `pending` covers a
// wake-up that comes while the task is busy elsewhere.
struct Wakeup {
  explicit Wakeup(asio::any_io_executor ex)
      : timer(ex, asio::steady_timer::time_point::max()),
        writer_idle(ex, asio::steady_timer::time_point::max()),
        keep_alive(std::move(ex), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  // Cancelled whenever a write of the forwarding task or a keep-alive ping ends, for a session
  // waiting to put its own close frame on the wire.
  asio::steady_timer writer_idle;
  asio::steady_timer keep_alive;  // the keep-alive task's interval
  bool writing = false;           // the forwarding task has a message on the way
  bool pinging = false;           // the keep-alive task has a ping on the way
  bool pending = false;
  bool stopped = false;
  bool status_armed = false;  // a status wake-up is registered and has not fired yet
  bool reply_armed = false;   // the same for the reply channel
  bool room_armed = false;    // the same for room in the reply channel
};

std::function<void()> notifier(const std::shared_ptr<Wakeup>& wake, bool Wakeup::*armed) {
  return [weak = std::weak_ptr<Wakeup>(wake), post = CrossThreadPost(wake->timer.get_executor()), armed] {
    post([weak, armed] {
      if (auto w = weak.lock()) {
        w.get()->*armed = false;
        w->pending = true;
        w->timer.cancel();
      }
    });
  };
}

asio::awaitable<void> wait_for_wakeup(Wakeup& wake) {
  if (wake.pending || wake.stopped) co_return;
  wake.timer.expires_at(asio::steady_timer::time_point::max());
  co_await wake.timer.async_wait(tuple_awaitable);
}

// ---- The status fan-out ------------------------------------------------------------------------

// One status text as every session sends it, built once for all sessions: the bytes of its one
// frame as the WebSocket layer writes it (server frames are not masked), the header first, then
// the text. A text longer than the write buffer goes through the WebSocket layer, which splits it
// into several frames.
class StatusFrame {
 public:
  explicit StatusFrame(const std::string& text) {
    const std::uint64_t len = text.size();
    wire_.reserve(10 + text.size());
    wire_.push_back(static_cast<char>(0x81));  // final frame of a text message, no extension bits
    if (len <= 125) {
      wire_.push_back(static_cast<char>(len));
    } else if (len <= 0xFFFF) {
      wire_.push_back(static_cast<char>(126));
      for (int shift = 8; shift >= 0; shift -= 8) wire_.push_back(static_cast<char>((len >> shift) & 0xFF));
    } else {
      wire_.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) wire_.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    head_size_ = wire_.size();
    wire_ += text;
  }
  std::string_view text() const { return std::string_view(wire_).substr(head_size_); }
  // The whole frame, or empty when the text needs more than one.
  std::string_view frame() const {
    return text().size() <= ws_write_buffer_bytes ? std::string_view(wire_) : std::string_view();
  }

 private:
  std::string wire_;
  std::size_t head_size_ = 0;
};

// A session's place in the fan-out: the position of the next text it sends, its forwarding
// task's wake-up and its stream. Owned by the forwarding task; the fan-out holds it weakly.
struct StatusSeat {
  std::uint64_t position = 0;
  std::weak_ptr<Wakeup> wake;
  std::weak_ptr<WsStream> ws;
};

// The server thread's one subscription to the status broadcast, shared by all its sessions (one
// server serves one router, hence one broadcast). Each status text is taken from the broadcast
// once and kept as one shared frame that every session writes from. A new text goes straight
// onto the socket of every session that has sent all earlier ones and has nothing else on the
// way; only a session that cannot take it at once is woken to send it itself, in order. Server
// thread only, except the broadcast's wake-up, which posts to it.
class StatusFanout : public std::enable_shared_from_this<StatusFanout> {
 public:
  using Text = std::shared_ptr<const StatusFrame>;

  StatusFanout(asio::any_io_executor ex, StatusBroadcast::Receiver source)
      : post_(std::move(ex)), source_(std::move(source)) {}

  // A new session's place: it sees only texts published from now on.
  std::uint64_t subscribe() {
    pull();
    return end_;
  }

  // The next text for the session at `position` (advanced past it), or null when it has seen
  // every one. A session that fell more than the broadcast's capacity behind goes on with the
  // newest text: each text is a whole snapshot.
  Text take(std::uint64_t& position) {
    if (position >= end_) return nullptr;
    const std::uint64_t oldest = end_ - texts_.size();
    if (position < oldest) position = end_ - 1;
    return texts_[static_cast<std::size_t>(position++ - oldest)];
  }

  // The session's forwarding task waits for the next text (it is woken once, unless the text
  // goes out without it).
  void wake_on_next(const std::shared_ptr<StatusSeat>& seat) {
    waiting_.push_back(seat);
    arm();
  }

 private:
  // Moves what the broadcast holds into the shared list.
  void pull() {
    for (;;) {
      auto r = source_.try_recv();
      if (r.status == StatusBroadcast::RecvStatus::Empty) return;
      if (!r.value) continue;  // lagged: the receiver goes on with the oldest text still held
      texts_.push_back(std::make_shared<const StatusFrame>(*r.value));
      ++end_;
      if (texts_.size() > runtime::kStatusBroadcastCapacity) texts_.pop_front();
    }
  }

  void arm() {
    if (armed_) return;
    armed_ = true;
    source_.notify_on_message([weak = weak_from_this(), post = post_] {
      post([weak] {
        if (auto self = weak.lock()) self->on_message();
      });
    });
  }

  // Writes the texts the waiting session has not sent straight to its socket; false when one of
  // them has to wait for the session's forwarding task.
  bool write_direct(StatusSeat& seat, const Wakeup& wake) {
    if (wake.writing || wake.stopped) return false;
    auto ws = seat.ws.lock();
    if (!ws || !ws->is_open()) return false;
    while (seat.position < end_) {
      std::uint64_t position = seat.position;
      Text text = take(position);
      const std::string_view frame = text->frame();
      if (frame.empty() || !ws->next_layer().write_frame_now(frame, ws, text)) return false;
      seat.position = position;
    }
    return true;
  }

  void on_message() {
    armed_ = false;
    pull();
    std::vector<std::weak_ptr<StatusSeat>> waiting;
    waiting.swap(waiting_);
    for (auto& weak : waiting) {
      auto seat = weak.lock();
      if (!seat) continue;
      auto w = seat->wake.lock();
      if (!w) continue;
      if (write_direct(*seat, *w)) {
        waiting_.push_back(std::move(weak));  // still waiting, for the text after these
        continue;
      }
      w->status_armed = false;
      w->pending = true;
      w->timer.cancel();
    }
    if (!waiting_.empty()) arm();
  }

  CrossThreadPost post_;
  StatusBroadcast::Receiver source_;
  std::deque<Text> texts_;  // the newest texts, the last one at position end_ - 1
  std::uint64_t end_ = 0;   // the position after the newest text
  bool armed_ = false;      // a wake-up is registered with the broadcast
  std::vector<std::weak_ptr<StatusSeat>> waiting_;
};

// The fan-out of one server's io_context, made by its first session.
class StatusFanouts final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit StatusFanouts(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  std::shared_ptr<StatusFanout> get(const asio::any_io_executor& ex, const StatusBroadcast& events) {
    if (!fanout_) fanout_ = std::make_shared<StatusFanout>(ex, events.subscribe());
    return fanout_;
  }

 private:
  void shutdown() override { fanout_.reset(); }
  std::shared_ptr<StatusFanout> fanout_;
};

// ---- The reply queue ---------------------------------------------------------------------------

// Queues a reply for the forwarding task, waiting without blocking the thread while the
// channel is full; a closed channel (the forwarding task has ended) drops it.
asio::awaitable<void> queue_reply(const WsReplySender& reply, std::string text) {
  std::shared_ptr<Wakeup> wake;
  for (;;) {
    switch (reply.try_send(text)) {
      case WsReplySender::TrySend::Sent:
      case WsReplySender::TrySend::Closed:
        co_return;
      case WsReplySender::TrySend::Full:
        break;
    }
    if (!wake) wake = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
    wake->pending = false;
    if (!wake->room_armed) {
      wake->room_armed = true;
      reply.notify_on_room(notifier(wake, &Wakeup::room_armed));
    }
    co_await wait_for_wakeup(*wake);
  }
}

// ---- The forwarding task -------------------------------------------------------------------------

// The writer to the client besides the fan-out's direct writes: status texts the fan-out could
// not put on the wire at once and the session's replies, in no fixed order between the two (when
// both are ready the pick is random). A status text is written from the buffer all sessions
// share. Ends on a failed write or when the session stops it.
asio::awaitable<void> api_event_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<StatusFanout> fanout,
                                     std::shared_ptr<StatusSeat> seat, WsReplyChannel::Receiver replies,
                                     std::shared_ptr<Wakeup> wake) {
  thread_local std::minstd_rand coin(std::random_device{}());
  bool replies_open = true;

  auto next_reply = [&]() -> std::optional<std::string> {
    if (!replies_open) return std::nullopt;
    auto r = replies.try_recv();
    if (!r && replies.closed()) replies_open = false;
    return r;
  };

  while (!wake->stopped) {
    wake->pending = false;
    StatusFanout::Text status;
    std::optional<std::string> reply;
    if (coin() & 1u) {
      status = fanout->take(seat->position);
      if (!status) reply = next_reply();
    } else {
      reply = next_reply();
      if (!reply) status = fanout->take(seat->position);
    }
    if (status || reply) {
      const std::string_view text = status ? status->text() : std::string_view(*reply);
      wake->writing = true;
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), tuple_awaitable);
      wake->writing = false;
      wake->writer_idle.cancel();
      if (ec) co_return;
      continue;
    }
    if (!wake->status_armed) {
      wake->status_armed = true;
      fanout->wake_on_next(seat);
    }
    if (replies_open && !wake->reply_armed) {
      wake->reply_armed = true;
      replies.notify_on_message(notifier(wake, &Wakeup::reply_armed));
    }
    co_await wait_for_wakeup(*wake);
  }
}

// Pings the client every interval and ends the connection once nothing came from it for the
// idle time-out (a client that vanished without closing holds nothing for long).
asio::awaitable<void> keep_alive_loop(std::shared_ptr<WsStream> ws, std::shared_ptr<Wakeup> wake,
                                      WsLimits limits) {
  while (!wake->stopped) {
    wake->keep_alive.expires_after(limits.ping_interval);
    co_await wake->keep_alive.async_wait(tuple_awaitable);
    if (wake->stopped) co_return;
    const auto quiet = std::chrono::steady_clock::now() - ws->next_layer().last_received();
    if (quiet >= limits.idle_timeout) {
      error_code ec;
      ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
      ws->next_layer().socket().close(ec);
      co_return;
    }
    wake->pinging = true;
    auto [ec] = co_await ws->async_ping({}, tuple_awaitable);
    wake->pinging = false;
    wake->writer_idle.cancel();
    if (ec) co_return;
  }
}

// The server's close frame (unmasked, two bytes of code) written past the WebSocket layer after
// the WebSocket layer has failed, once no other write is on the way; bounded in time.
asio::awaitable<void> send_close_frame(std::shared_ptr<WsStream> ws, std::shared_ptr<Wakeup> wake,
                                       unsigned code) {
  if (wake->writing || wake->pinging) {
    wake->writer_idle.expires_after(std::chrono::seconds(2));
    co_await wake->writer_idle.async_wait(tuple_awaitable);
    if (wake->writing || wake->pinging) co_return;  // a frame is half on the wire: just close
  }
  const std::array<unsigned char, 4> frame{0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                           static_cast<unsigned char>(code & 0xFF)};
  auto limit =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(2));
  limit->async_wait([ws, limit](error_code ec) {
    if (!ec) ws->next_layer().socket().cancel(ec);
  });
  // Through the stream, so that it follows the rest of a direct frame still on its way.
  auto [ec, n] = co_await asio::async_write(ws->next_layer(), asio::buffer(frame), tuple_awaitable);
  (void)ec;  // the connection ends either way
  (void)n;
  limit->cancel();
}

void end_of_task(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    try {
      panic(fmt::format("WebSocket task failed: {}", x.what()));
    } catch (...) {
    }
  } catch (...) {
  }
}

// ---- The session ----------------------------------------------------------------------------------

// What the WebSocket layer's own handshake answers. The real 101 is already on the wire when
// it runs, so its answer goes into the discarding sink; the request only has to be valid.
const http::request<http::empty_body>& stand_in_request() {
  static const auto request = [] {
    http::request<http::empty_body> r{http::verb::get, "/ws", 11};
    r.set(http::field::host, "localhost");
    r.set(http::field::connection, "upgrade");
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    r.set(http::field::sec_websocket_version, "13");
    return r;
  }();
  return request;
}

class WebSocketSession final : public ConnectionUpgrade {
 public:
  WebSocketSession(ApiContext context, std::string accept_key, WsMessageHandler on_message)
      : context_(std::move(context)),
        accept_key_(std::move(accept_key)),
        on_message_(std::move(on_message)) {}

  asio::awaitable<void> run(tcp::socket socket, std::string buffered) override {
    auto ex = co_await asio::this_coro::executor;
    // Subscribed before the 101 goes out: every status published after the client has seen
    // the answer reaches it; nothing earlier is replayed.
    auto fanout =
        asio::use_service<StatusFanouts>(asio::query(ex, asio::execution::context)).get(ex, context_.events);
    auto seat = std::make_shared<StatusSeat>();
    seat->position = fanout->subscribe();

    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
        "sec-websocket-accept: " +
        accept_key_ + "\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), tuple_awaitable);
    if (wec) co_return;  // the client went away: nothing to report

    const WsLimits limits = ws_limits();
    auto ws =
        std::make_shared<WsStream>(std::move(socket), std::move(buffered), limits.unfinished_budget_bytes);
    ws->read_message_max(ws_max_message_bytes);
    ws->write_buffer_bytes(ws_write_buffer_bytes);
    ws->text(true);
    // The layer's own time-outs are off: the keep-alive task below pings and watches for idling.
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws->next_layer().discard_writes(true);
    auto [aec] = co_await ws->async_accept(stand_in_request(), tuple_awaitable);
    ws->next_layer().discard_writes(false);
    if (aec) co_return;

    auto [reply_tx, reply_rx] = WsReplyChannel::create(ws_reply_capacity);
    auto wake = std::make_shared<Wakeup>(ex);
    seat->wake = wake;
    seat->ws = ws;
    auto forwarding = api_event_loop(ws, std::move(fanout), std::move(seat), std::move(reply_rx), wake);
    asio::co_spawn(ex, std::move(forwarding), end_of_task);
    asio::co_spawn(ex, keep_alive_loop(ws, wake, limits), end_of_task);

    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws->async_read(buffer, tuple_awaitable);
      if (rec) break;  // close message, end of stream, limits, protocol violations
      if (ws->got_text()) {
        const auto data = buffer.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        std::optional<std::string> error = on_message_(text, reply_tx, context_);
        buffer.consume(buffer.size());
        if (error) co_await queue_reply(reply_tx, ws_error_reply(*error));
      } else {
        buffer.consume(buffer.size());  // binary messages mean nothing here
      }
      if (buffer.capacity() > ws_read_buffer_bytes) buffer.shrink_to_fit();
    }

    // Stop the forwarding task at its waiting point (a pending write fails with the socket).
    wake->stopped = true;
    wake->timer.cancel();
    wake->keep_alive.cancel();
    // A limit or a bad close code ended the read: the client learns why before the end.
    if (const unsigned code = ws->next_layer().close_code(); code != 0)
      co_await send_close_frame(ws, wake, code);
    error_code ec;
    ws->next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    ws->next_layer().socket().close(ec);
  }

 private:
  ApiContext context_;
  std::string accept_key_;
  WsMessageHandler on_message_;
};

}  // namespace

std::shared_ptr<ConnectionUpgrade> make_ws_session(ApiContext context, std::string accept_key,
                                                   WsMessageHandler on_message) {
  return std::make_shared<WebSocketSession>(std::move(context), std::move(accept_key), std::move(on_message));
}

}  // namespace ostrel::api
