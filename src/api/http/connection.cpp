// One connection of the control server: reads requests with Beast, streams their bodies to the
// handlers within the route's limit, writes the answers and watches for the client's hang-up.
// Runs on the one server thread.
//
// Sections: request bodies, request heads, writing answers, connections.
#include "api/http/connection.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/http/blocking.h"
#include "api/http/hangup.h"
#include "api/http/request_reader_beast.h"
#include "api/http/upgrade.h"
#include "platform/confined_file.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view log_target = "ostrel_runtime::api";
constexpr auto idle_timeout = std::chrono::seconds(60);      // waiting for the next request
constexpr auto transfer_timeout = std::chrono::seconds(60);  // no progress while reading or writing
constexpr std::size_t file_chunk = 64 * 1024;
constexpr std::size_t drain_small_body = 64 * 1024;  // read away an unread body this small
constexpr std::size_t body_read_bytes = 256 * 1024;  // one socket read of a request body
constexpr std::size_t linger_bytes = 8 * 1024 * 1024;
constexpr auto linger_time = std::chrono::seconds(5);
constexpr std::size_t max_chunk_line_bytes = 4 * 1024;  // a chunk-size line with its extensions

// ---- Request bodies -------------------------------------------------------------------------

namespace {

using Parser = http::request_parser<http::buffer_body>;

// A watch for the client's hang-up while a handler works: the pending wait is cancelled when
// the handle goes, and a wait that completed meanwhile no longer calls back.
struct HangupWait {
  asio::cancellation_signal cancel;
  bool ended = false;
};
struct HangupWatch {
  std::shared_ptr<HangupWait> wait = std::make_shared<HangupWait>();
  ~HangupWatch() {
    wait->ended = true;
    wait->cancel.emit(asio::cancellation_type::all);
  }
};

asio::awaitable<void> wait_for_hangup(tcp::socket& socket, std::shared_ptr<HangupWait> wait,
                                      std::function<void()> on_hangup) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read,
                                         asio::bind_cancellation_slot(wait->cancel.slot(), tuple_awaitable));
  if (ec || wait->ended) co_return;
  // Readable: either the end of the connection or bytes of a next request (not a hang-up).
  char byte = 0;
  boost::system::error_code peek;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek);
  if (n == 0 || (peek && peek != asio::error::would_block)) on_hangup();
}

// The body of the request being served, read straight from the connection into the
// handler's buffer.
class StreamBody final : public BodySource {
 public:
  StreamBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, const ApiRequest& request)
      : stream_(stream), buffer_(buffer), parser_(parser), request_(request) {
    const auto expect = request.headers.first("expect");
    expect_continue_ = expect && util::ascii_iequals(*expect, "100-continue") && parser.get().version() >= 11;
  }

  std::optional<std::uint64_t> content_length() const override {
    if (auto cl = parser_.content_length()) return *cl;
    return std::nullopt;
  }

  // Fills `data` before handing it back (fewer bytes only at the end of the body), so that a
  // handler passing each piece on, to a file on the blocking pool, does so in large pieces and
  // not once per socket read.
  asio::awaitable<expected<std::size_t, BodyReadError>> read_some(char* data, std::size_t size) override {
    std::size_t total = 0;
    while (total < size) {
      auto got = co_await read_step(data + total, size - total);
      if (!got) co_return unexpected(got.error());
      if (*got == 0) break;
      total += *got;
    }
    co_return total;
  }

  std::shared_ptr<void> watch_hangup(std::function<void()> on_hangup) {
    if (failed_ || !done() || buffer_.size() > 0) return nullptr;
    auto watch = std::make_shared<HangupWatch>();
    tcp::socket& socket = stream_.socket();
    asio::co_spawn(socket.get_executor(), wait_for_hangup(socket, watch->wait, std::move(on_hangup)),
                   asio::detached);
    return watch;
  }

  bool failed() const { return failed_.has_value(); }
  // The whole body has been read (by the parser, or straight from the socket).
  bool done() const { return parser_.is_done() || (direct_left_ && *direct_left_ == 0); }

 private:
  // The rest of a body framed by Content-Length, once nothing of it waits in the buffer: read
  // from the socket straight into the handler's buffer, never past the body's end, so the
  // bytes are not copied once more out of the connection's buffer. The parser sees none of it.
  asio::awaitable<expected<std::size_t, BodyReadError>> read_direct(char* data, std::size_t want) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, *direct_left_));
    stream_.expires_after(transfer_timeout);
    auto [ec, got] = co_await stream_.async_read_some(asio::buffer(data, n), tuple_awaitable);
    if (ec) co_return fail(BodyReadError::Broken);  // the end of the connection included: cut short
    *direct_left_ -= got;
    received_ += got;
    if (received_ > request_.body_limit) co_return fail(BodyReadError::TooLarge);
    co_return got;
  }

  // What one step of the parser and, when it needs more, one socket read give: at least one
  // byte unless the body has ended.
  asio::awaitable<expected<std::size_t, BodyReadError>> read_step(char* data, std::size_t size) {
    if (failed_) co_return unexpected(*failed_);
    if (done() || size == 0) co_return std::size_t{0};
    const std::uint64_t limit = request_.body_limit;
    if (auto cl = parser_.content_length(); cl && *cl > limit) co_return fail(BodyReadError::TooLarge);
    if (expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(transfer_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), tuple_awaitable);
      if (ec) co_return fail(BodyReadError::Broken);
    }
    // Never take more than one byte past the limit, so an over-long body is noticed without
    // reading it.
    const std::uint64_t room = limit - std::min(limit, received_) + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    if (!direct_left_ && buffer_.size() == 0 && !parser_.chunked() && parser_.is_header_done()) {
      if (const auto left = parser_.content_length_remaining()) direct_left_ = *left;
    }
    if (direct_left_) co_return co_await read_direct(data, want);
    parser_.get().body().data = data;
    parser_.get().body().size = want;
    for (;;) {
      // The parser takes one step per call (a chunk's size line, then its data): step on for
      // as long as it moves.
      while (buffer_.size() > 0) {
        boost::system::error_code ec;
        const std::size_t used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more && ec != http::error::need_buffer)
          co_return fail(BodyReadError::Broken);
        const std::size_t got = want - parser_.get().body().size;
        received_ += got;
        if (received_ > limit) co_return fail(BodyReadError::TooLarge);
        if (got > 0 || parser_.is_done()) co_return got;
        if (used == 0 || ec) break;
      }
      if (buffer_.size() > 0) {
        // What waits in the buffer now is an unfinished chunk-size line or trailer section:
        // both are bounded, so a client cannot grow the server without end inside one.
        if (parser_.chunked() && buffer_.size() > pending_chunk_limit())
          co_return fail(BodyReadError::Broken);
      }
      stream_.expires_after(transfer_timeout);
      // Large socket reads: the buffer grows to one read's size once, rather than reading the
      // body a few hundred bytes at a time into the capacity the head left.
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(body_read_bytes), tuple_awaitable);
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        // A body framed by the end of the connection ends here; any other is cut short.
        boost::system::error_code eof;
        parser_.put_eof(eof);
        if (eof) co_return fail(BodyReadError::Broken);
        co_return std::size_t{0};
      }
      if (ec) co_return fail(BodyReadError::Broken);
    }
  }

  // How many unparsed bytes may wait for the end of a chunk-size line (with its extensions),
  // or, after the last chunk, for the end of the trailer section.
  std::size_t pending_chunk_limit() const {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk
    const auto digits = pending.find_first_not_of("0123456789abcdefABCDEF");
    const std::string_view size = pending.substr(0, digits);
    const bool last_chunk = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
    return last_chunk ? max_request_head_bytes : max_chunk_line_bytes;
  }

  unexpected<BodyReadError> fail(BodyReadError e) {
    failed_ = e;
    return unexpected(e);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ApiRequest& request_;
  bool expect_continue_ = false;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> direct_left_;  // set once the body is read past the parser
  std::optional<BodyReadError> failed_;
};

// ---- Request heads ----------------------------------------------------------------------------

// Reads a request head with every byte counted against max_request_head_bytes as it arrives.
// The parser's own limit applies to each piece it is handed, and it takes whole field lines
// from each piece, so a head of many short fields sent in pieces would pass it. Ends with
// end_of_stream when the connection closed before a byte of a request, partial_message when it
// closed inside one, header_limit past the limit.
asio::awaitable<boost::system::error_code> read_request_head(beast::tcp_stream& stream,
                                                             beast::flat_buffer& buffer, Parser& parser) {
  std::size_t taken = 0;  // head bytes the parser has consumed
  for (;;) {
    if (buffer.size() > 0) {
      parser.header_limit(static_cast<std::uint32_t>(max_request_head_bytes - taken));
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      if (!ec && parser.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
      if (taken + buffer.size() >= max_request_head_bytes) co_return http::error::header_limit;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, file_chunk)),
                                                   tuple_awaitable);
    buffer.commit(n);
    if (ec == asio::error::eof)
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message
                                                       : http::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// ---- Writing answers --------------------------------------------------------------------------

// The Date header's value, rebuilt once a second.
const std::string& date_value() {
  thread_local std::string text;
  thread_local std::chrono::system_clock::time_point at{};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != at) {
    at = now;
    text = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", now);
  }
  return text;
}

bool header_text_ok(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::string response_head(const Response& r, std::uint64_t body_length, bool keep_alive, bool http10) {
  std::string head;
  head.reserve(256);
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", r.status,
                 std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : r.headers) {
    // The framing headers are the server's own; a header that could split the answer is dropped.
    if (util::ascii_iequals(name, "content-length") || util::ascii_iequals(name, "transfer-encoding") ||
        util::ascii_iequals(name, "connection") || util::ascii_iequals(name, "date"))
      continue;
    if (name.empty() || !header_text_ok(name) || !header_text_ok(value)) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (status_has_body(r.status))
    fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", body_length);
  if (!keep_alive) {
    head.append("connection: close\r\n");
  } else if (http10) {
    head.append("connection: keep-alive\r\n");
  }
  head.append("date: ").append(date_value()).append("\r\n\r\n");
  return head;
}

// Writes the answer; false when the connection failed.
asio::awaitable<bool> write_reply(beast::tcp_stream& stream, Reply& reply, bool keep_alive, bool head_only,
                                  bool http10) {
  const Response& r = reply.response;
  const bool has_body = status_has_body(r.status);
  const std::uint64_t length = reply.file ? reply.file->length : r.body.size();
  const std::string head = response_head(r, length, keep_alive, http10);
  stream.expires_after(transfer_timeout);
  if (head_only || !has_body || (reply.file && length == 0)) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
    co_return !ec;
  }
  if (!reply.file) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(r.body)};
    auto [ec, n] = co_await asio::async_write(stream, parts, tuple_awaitable);
    co_return !ec;
  }
  // A file: the head, then the file in chunks, each read on the blocking pool.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
  if (ec) co_return false;
  const std::shared_ptr<const platform::ConfinedFile> file = reply.file->file;
  std::string chunk(file_chunk, '\0');
  std::uint64_t left = length;
  std::uint64_t at = reply.file->offset;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, file_chunk));
    const std::size_t got =
        co_await run_blocking([&] { return file->read_at(at, chunk.data(), want).value_or(0); });
    if (got == 0) co_return false;  // the file shrank while being sent, or cannot be read
    stream.expires_after(transfer_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), tuple_awaitable);
    if (wec) co_return false;
    left -= got;
    at += got;
  }
  co_return true;
}

// After an answer that ends the connection while the client may still be sending: stop
// writing, read away what still arrives for a short while, then close, so the client reads
// the answer instead of a connection reset.
asio::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> junk{};
  std::size_t total = 0;
  stream.expires_after(linger_time);
  while (total < linger_bytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(junk), tuple_awaitable);
    if (rec) break;
    total += n;
  }
  stream.socket().close(ec);
}

Response plain_status(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

// ---- Connections ------------------------------------------------------------------------------

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    try {
      panic(fmt::format("control server connection task failed: {}", x.what()));
    } catch (...) {
    }
  } catch (...) {
    // A panic of the handler: already logged; only this connection ends.
  }
}

namespace {

// Keeps a connection counted for as long as its task runs.
struct Counted {
  explicit Counted(std::shared_ptr<ConnectionCount> c) : count(std::move(c)) { ++count->open; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --count->open; }
  std::shared_ptr<ConnectionCount> count;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<ConnectionCount> count) {
  const Counted counted(std::move(count));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::optional<Peer> peer;
  if (const auto ep = socket.remote_endpoint(ec); !ec) peer = Peer{ep.address(), ep.port()};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;

  for (;;) {
    Parser parser;
    detail::configure_request_parser(parser);
    stream.expires_after(idle_timeout);
    const auto rec = co_await read_request_head(stream, buffer, parser);
    if (rec) {
      const bool malformed = rec != http::error::end_of_stream && rec != asio::error::eof &&
                             rec != beast::error::timeout && rec != asio::error::connection_reset &&
                             rec != asio::error::operation_aborted && rec != http::error::partial_message;
      if (malformed) {
        Reply refusal(plain_status(rec == http::error::header_limit ? 431 : 400));
        if (co_await write_reply(stream, refusal, false, false, false)) co_await lingering_close(stream);
      }
      co_return;
    }

    ApiRequest request;
    detail::fill_request_head(request, parser.get().base());
    request.peer = peer;
    // A head whose body framing or Host could be read two ways is refused before anything
    // reads its body, and the connection ends, so no part of it is taken as a next request.
    if (auto refusal =
            request_framing_refusal(request.target, request.headers, parser.get().version() >= 11)) {
      Reply answer(plain_status(*refusal));
      if (co_await write_reply(stream, answer, false, false, false)) co_await lingering_close(stream);
      co_return;
    }
    StreamBody body(stream, buffer, parser, request);
    request.body_source = &body;
    bool keep_alive = parser.get().keep_alive();
    const bool http10 = parser.get().version() < 11;

    Reply reply = co_await router->handle(request);

    if (reply.upgrade) {
      stream.expires_never();
      const auto data = buffer.data();
      std::string buffered(static_cast<const char*>(data.data()), data.size());
      co_await reply.upgrade->run(stream.release_socket(), std::move(buffered));
      co_return;
    }

    // A body the handler left unread: read a small one away to keep the connection, else
    // answer and close.
    if (!body.done() && !body.failed()) {
      const auto cl = parser.content_length();
      if (keep_alive && cl && *cl <= drain_small_body) {
        request.body_limit = drain_small_body;
        std::array<char, 8192> junk{};
        for (;;) {
          auto got = co_await body.read_some(junk.data(), junk.size());
          if (!got || *got == 0) break;
        }
      }
    }
    if (!body.done()) keep_alive = false;

    const bool ok = co_await write_reply(stream, reply, keep_alive, request.method == "HEAD", http10);
    if (!ok) co_return;
    if (!keep_alive) {
      co_await lingering_close(stream);
      co_return;
    }
  }
}

std::shared_ptr<void> watch_hangup(ApiRequest& request, std::function<void()> on_hangup) {
  auto* body = dynamic_cast<StreamBody*>(request.body_source);
  return body ? body->watch_hangup(std::move(on_hangup)) : nullptr;
}

}  // namespace ostrel::api
