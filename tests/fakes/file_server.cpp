#include "fakes/file_server.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <fstream>
#include <random>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "fakes/test_certificates.h"

namespace ostrel::test {
namespace asio = boost::asio;
using asio::ip::tcp;

struct FileServer::Impl {
  struct Route {
    std::string body;
    ServeOptions options;
    std::function<FakeAnswer(const SeenRequest&)> answer;
  };
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::map<std::string, Route> prefix_routes;
  std::map<std::string, int> hits;
  std::string user_agent;
  std::map<std::string, SeenRequest> last;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<SeenRequest> log;
  bool keep_alive = false;
  unsigned drop_after = 0;
  std::size_t accepted = 0;
  // TLS mode.
  std::optional<asio::ssl::context> tls;
  std::vector<std::string> host_names;
  std::filesystem::path ca_file;

  // The byte range a request asks for: [first, last] within a body of `size` bytes.
  static std::optional<std::pair<std::size_t, std::size_t>> requested_range(const std::string& head,
                                                                            std::size_t size) {
    const auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos || size == 0) return std::nullopt;
    const std::size_t from = at + 15;
    const std::string range_text = head.substr(from, head.find("\r\n", from) - from);
    const auto dash = range_text.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    const std::size_t first = std::stoull(range_text.substr(0, dash));
    std::size_t last = dash + 1 < range_text.size() ? std::stoull(range_text.substr(dash + 1)) : size - 1;
    if (first >= size) return std::nullopt;
    return std::pair{first, std::min(last, size - 1)};
  }

  void handle(const std::shared_ptr<tcp::socket>& connection) {
    boost::system::error_code ec;
    if (!tls) {
      serve_connection(*connection);
      connection->shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    asio::ssl::stream<tcp::socket&> stream(*connection, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      serve_connection(stream);
      // close_notify once, without waiting for the client's.
      SSL_shutdown(stream.native_handle());
    }
    connection->shutdown(tcp::socket::shutdown_both, ec);
  }

  // Requests of one connection, one after another while it is kept alive.
  template <class Stream>
  void serve_connection(Stream& socket) {
    asio::streambuf buf;
    for (unsigned served = 0;; ++served) {
      bool drop = false;
      {
        std::lock_guard lock(mutex);
        drop = drop_after > 0 && served >= drop_after;
      }
      if (exchange(socket, buf, drop)) continue;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // A dropped connection is reset, as a server's idle time-out or a restart leaves it: the
        // request that went out on it meets an error, not an empty answer.
        boost::system::error_code ec;
        if (drop) {
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
        }
      }
      return;
    }
  }

  // One request and its answer; true when the connection stays open for another.
  template <class Stream>
  bool exchange(Stream& socket, asio::streambuf& buf, bool drop) {
    boost::system::error_code ec;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec || drop) return false;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto head_end = data.find("\r\n\r\n") + 4;
    const std::string head = data.substr(0, head_end);
    const auto header = [&](std::string_view name) -> std::string {
      const auto at = head.find(fmt::format("\r\n{}: ", name));
      if (at == std::string::npos) return {};
      const auto from = at + name.size() + 4;
      return head.substr(from, head.find("\r\n", from) - from);
    };
    // The request's body, as long as its announced length.
    const std::string length = header("Content-Length");
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    std::string request_body = data.substr(head_end, want);
    buf.consume(std::min(buf.size(), head_end + want));
    if (request_body.size() < want) {
      std::string rest(want - request_body.size(), '\0');
      asio::read(socket, asio::buffer(rest), ec);
      if (!ec) request_body += rest;
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{"", {.status = 404}, {}};
    SeenRequest seen;
    bool keep_open = false;
    {
      std::lock_guard lock(mutex);
      keep_open = keep_alive && head.find("\r\nConnection: close\r\n") == std::string::npos;
      const int hit = ++hits[path];
      const auto ua = head.find("User-Agent: ");
      if (ua != std::string::npos) user_agent = head.substr(ua + 12, head.find("\r\n", ua) - ua - 12);
      seen = SeenRequest{head.substr(0, sp1), header("Authorization"), request_body, path, head, hit,
                         header("Host")};
      last[path] = seen;
      log.push_back(seen);
      if (auto it = routes.find(path); it != routes.end()) {
        route = it->second;
      } else {
        std::size_t best = 0;
        for (const auto& [prefix, r] : prefix_routes) {
          if (path.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            route = r;
          }
        }
      }
    }
    if (route.answer) {
      FakeAnswer a = route.answer(seen);
      route.body = std::move(a.body);
      route.options.status = a.status;
      route.options.headers = std::move(a.headers);
      route.options.announced_length = a.announced_length;
    }
    if (route.options.delay.count() > 0) std::this_thread::sleep_for(route.options.delay);
    unsigned status = route.options.status;
    std::string_view body = route.body;
    std::string extra;
    if (route.options.ranges && status == 200) {
      extra += "Accept-Ranges: bytes\r\n";
      if (auto range = requested_range(head, route.body.size())) {
        status = 206;
        extra +=
            fmt::format("Content-Range: bytes {}-{}/{}\r\n", range->first, range->second, route.body.size());
        body = body.substr(range->first, range->second - range->first + 1);
      }
    }
    if (!route.options.content_type.empty()) extra += "Content-Type: " + route.options.content_type + "\r\n";
    for (const auto& [name, value] : route.options.headers) extra += name + ": " + value + "\r\n";
    const ServeOptions& o = route.options;
    // Only an answer whose end the client can tell leaves the connection usable.
    const bool definite =
        o.chunked || (o.announced_length ? *o.announced_length == body.size() * o.repeat : o.content_length);
    keep_open = keep_open && definite && o.bytes_per_second == 0 && !stopping;
    std::string answer = fmt::format("HTTP/1.1 {} X\r\nConnection: {}\r\n{}", status,
                                     keep_open ? "keep-alive" : "close", extra);
    if (o.chunked) {
      answer += "Transfer-Encoding: chunked\r\n";
    } else if (o.announced_length) {
      answer += fmt::format("Content-Length: {}\r\n", *o.announced_length);
    } else if (o.content_length) {
      answer += fmt::format("Content-Length: {}\r\n", body.size() * o.repeat);
    }
    answer += "\r\n";
    asio::write(socket, asio::buffer(answer), ec);
    if (head.starts_with("HEAD ")) return keep_open && !ec;
    const std::string chunk_head = fmt::format("{:x}\r\n", body.size());
    for (std::uint64_t i = 0; i < o.repeat && !ec && !stopping; ++i) {
      if (o.chunked) asio::write(socket, asio::buffer(chunk_head), ec);
      if (!ec && o.bytes_per_second == 0) asio::write(socket, asio::buffer(body), ec);
      const std::size_t slice = std::max<std::size_t>(1, o.bytes_per_second / 10);
      for (std::size_t at = 0; o.bytes_per_second > 0 && at < body.size() && !ec && !stopping; at += slice) {
        asio::write(socket, asio::buffer(body.substr(at, slice)), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (o.chunked && !ec) asio::write(socket, asio::buffer(std::string_view("\r\n")), ec);
    }
    if (o.chunked && !ec) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    return keep_open && !ec;
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io);
      acceptor.accept(*socket, ec);
      if (ec || stopping) return;
      // Answers go out as written, as servers send them: without this, the body written after
      // the head of an answer on a kept connection waits for the client's delayed ACK.
      socket->set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mutex);
      ++accepted;
      sockets.push_back(socket);
      connections.emplace_back([this, socket] { handle(socket); });
    }
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] { impl_->accept_loop(); });
}

FileServer::FileServer(FileServerTls tls) : impl_(std::make_unique<Impl>()) {
  const TestCertificates certificates = make_test_certificates(tls.host_names);
  impl_->tls.emplace(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(certificates.cert_pem));
  impl_->tls->use_private_key(asio::buffer(certificates.key_pem), asio::ssl::context::pem);
  impl_->host_names = std::move(tls.host_names);
  static std::atomic<int> counter{0};
  impl_->ca_file = std::filesystem::temp_directory_path() /
                   fmt::format("ostrel-test-ca-{:08x}-{}-{}.pem", std::random_device{}(), port(), counter++);
  std::ofstream(impl_->ca_file, std::ios::binary) << certificates.ca_pem;
  impl_->thread = std::thread([this] { impl_->accept_loop(); });
}

FileServer::~FileServer() {
  boost::system::error_code ec;
  // Wakes the blocked accept with a connection of our own, which the loop takes as its end.
  impl_->stopping = true;
  {
    tcp::socket poke(impl_->io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
    impl_->thread.join();
  }
  impl_->acceptor.close(ec);
  // Connections still being answered end at once: their clients see the connection close.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
    for (auto& socket : impl_->sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : connections) t.join();
  if (!impl_->ca_file.empty()) std::filesystem::remove(impl_->ca_file, ec);
}

void FileServer::serve(const std::string& path, std::string body, ServeOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = {std::move(body), options, {}};
}

void FileServer::serve_fn(const std::string& path, std::function<FakeAnswer(const SeenRequest&)> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = {"", {}, std::move(answer)};
}

void FileServer::serve_prefix_fn(const std::string& prefix,
                                 std::function<FakeAnswer(const SeenRequest&)> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_routes[prefix] = {"", {}, std::move(answer)};
}

void FileServer::redirect(const std::string& path, const std::string& location, unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = {"", {.status = status, .headers = {{"Location", location}}}, {}};
}

std::string FileServer::url(const std::string& path) const { return url_at("127.0.0.1", path); }

std::string FileServer::url_at(const std::string& host, const std::string& path) const {
  return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, port(), path);
}

const std::filesystem::path& FileServer::ca_file() const { return impl_->ca_file; }

std::vector<std::string> FileServer::resolve_overrides() const {
  std::vector<std::string> out;
  for (const auto& host : impl_->host_names) out.push_back(fmt::format("{}:{}:127.0.0.1", host, port()));
  return out;
}

void FileServer::set_keep_alive(bool on, unsigned drop_after) {
  std::lock_guard lock(impl_->mutex);
  impl_->keep_alive = on;
  impl_->drop_after = drop_after;
}

std::size_t FileServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<SeenRequest> FileServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::uint16_t FileServer::port() const { return impl_->acceptor.local_endpoint().port(); }

int FileServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string FileServer::last_user_agent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->user_agent;
}

}  // namespace ostrel::test

namespace ostrel::test {

std::optional<SeenRequest> FileServer::last_request(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->last.find(path);
  if (it == impl_->last.end()) return std::nullopt;
  return it->second;
}

}  // namespace ostrel::test
