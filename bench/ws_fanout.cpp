// WebSocket fan-out: 100 clients stay connected while one of them sends yaw commands at 60 per
// second for 20 seconds; a stand-in runtime loop applies each command and publishes a status
// text, which the server forwards to every client. Reports what each client received, whether
// any was disconnected, and the server process's CPU time (also per push, the push's CPU cost with
// the command that caused it) and memory.
//
// The server runs in a child process of this program (the real server code, the /ws route
// only), so its figures are not mixed with the clients'. A second run, with the same clients,
// measures the floor of this machine: a bare server that answers the handshakes, reads each
// command, builds the same status text and writes its frame to every socket with one blocking
// send each, nothing else (no event loop, no sessions). What the real server spends above that
// floor is its own; the floor itself is the kernel's cost of 100 loopback sends.
// Usage: ws_fanout [clients] [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/ws_upgrade.h"
#include "api/ws/ws_command.h"
#include "platform/process.h"
#include "runtime/status_push.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace ostrel;

namespace {

// ---- The server process ---------------------------------------------------------------------

int serve(const std::filesystem::path& port_file) {
  auto state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                                          config::RuntimeMode::Standalone);
  api::StatusBroadcast events(128);
  auto [tx, rx] = runtime::make_runtime_command_channel();
  api::ApiContext context{std::move(tx), state, events, nullptr, nullptr, nullptr};
  std::vector<api::Route> routes;
  routes.push_back(api::Route{"GET", "/ws", api::ws_upgrade_route(api::ws_command_handler(nullptr)),
                              api::RouteAccess::Root});
  auto router = std::make_shared<const api::Router>(context, std::move(routes), api::AccessSettings{});

  // The stand-in runtime loop: each yaw command changes the state and publishes at once.
  std::thread loop([&state, &events, commands = std::move(rx)]() mutable {
    for (;;) {
      auto command = commands.recv_for(1s);
      if (!command) continue;
      if (const auto* yaw = command->get_if<runtime::RuntimeCommand::SetYaw>()) {
        state.with_write([&](runtime::SharedState& s) { s.yaw_degrees = yaw->degrees; });
        events.send(runtime::build_status_text(state));
      }
    }
  });
  loop.detach();

  api::ServeOptions options;
  bool written = false;
  options.on_bound = [&](std::string_view, std::uint16_t port) {
    if (written) return;
    written = true;
    std::ofstream(port_file.string() + ".tmp") << port;
    std::filesystem::rename(port_file.string() + ".tmp", port_file);
  };
  api::run_api_server(router, "127.0.0.1", 0, std::move(options));
  return 1;
}

// The floor server: `clients` handshakes in turn, then for each command frame of the first
// client one status text built as the real loop builds it, sent to every client in turn.
int serve_floor(const std::filesystem::path& port_file, int clients) {
  auto state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                                          config::RuntimeMode::Standalone);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::ofstream(port_file.string() + ".tmp") << acceptor.local_endpoint().port();
  std::filesystem::rename(port_file.string() + ".tmp", port_file);
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < clients; ++i) {
    tcp::socket socket = acceptor.accept();
    socket.set_option(tcp::no_delay(true));
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n");
    std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    const auto at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return 1;
    const auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    asio::write(socket, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: "
                                     "websocket\r\nsec-websocket-accept: " +
                                     api::ws_accept_key(key) + "\r\n\r\n"));
    sockets.push_back(std::move(socket));
  }
  for (;;) {
    // One masked client frame with a short payload.
    std::array<unsigned char, 6> fh{};
    asio::read(sockets.front(), asio::buffer(fh));
    std::string payload(fh[1] & 0x7Fu, '\0');
    asio::read(sockets.front(), asio::buffer(payload));
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ fh[2 + i % 4]);
    auto command = api::parse_ws_command(payload);
    if (!command) continue;
    if (const auto* yaw = std::get_if<api::WsCommand::Yaw>(&command->value))
      state.with_write([&](runtime::SharedState& s) { s.yaw_degrees = yaw->value; });
    const std::string text = runtime::build_status_text(state);
    std::string frame(1, static_cast<char>(0x81));
    if (text.size() <= 125) {
      frame += static_cast<char>(text.size());
    } else {
      frame += static_cast<char>(126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    }
    frame += text;
    for (auto& socket : sockets) asio::write(socket, asio::buffer(frame));
  }
}

// ---- Figures of the server process -------------------------------------------------------------

// CPU time of every thread of the process, from the scheduler's statistics (nanoseconds).
double process_cpu_ms(int pid) {
  double total_ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total_ns += ns;
  }
  return total_ns / 1e6;
}

// "VmRSS" or "VmHWM" of the process, in KiB.
long status_kib(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// ---- The clients --------------------------------------------------------------------------------

struct Client {
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  bool open = false;
  bool failed = false;
  long received = 0;
  bool writing = false;
  std::string out;
};

void read_loop(Client& c) {
  c.ws.async_read(c.buffer, [&c](beast::error_code ec, std::size_t) {
    if (ec) {
      c.failed = true;
      c.open = false;
      return;
    }
    ++c.received;
    c.buffer.consume(c.buffer.size());
    read_loop(c);
  });
}

// What one run measured.
struct Figures {
  int connected = 0;
  long sent = 0, skipped = 0;
  double elapsed_s = 0;
  long min_rx = -1, max_rx = 0, disconnected = 0;
  double cpu_ms = 0;
  long rss_idle = 0, rss_connected = 0, rss_end = 0, hwm = 0;
  double per_push_ms() const { return sent > 0 ? cpu_ms / static_cast<double>(sent) : 0.0; }
  bool complete(int clients) const { return connected == clients && disconnected == 0 && min_rx == sent; }
};

// Starts the server child (`mode` is --serve or --serve-floor), connects the clients, has the
// first one send its commands for `seconds` and measures the child.
std::optional<Figures> run(const char* self, const std::string& mode, int clients, int seconds) {
  constexpr int rate = 60;
  const auto port_file =
      std::filesystem::temp_directory_path() / fmt::format("ws_fanout_{}.port", std::random_device{}());
  std::filesystem::remove(port_file);
  auto child = platform::ChildProcess::spawn(self, {mode, port_file.string(), std::to_string(clients)});
  if (!child) {
    std::fprintf(stderr, "could not start the server: %s\n", child.error().c_str());
    return std::nullopt;
  }
  std::uint16_t port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(port_file);
  if (port == 0) {
    std::fprintf(stderr, "the server did not bind\n");
    child->kill();
    return std::nullopt;
  }
  Figures f;
  const int pid = child->pid();
  f.rss_idle = status_kib(pid, "VmRSS");

  asio::io_context io;
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>(io);
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) c->ws.handshake("127.0.0.1", "/ws", ec);
    if (!ec) {
      c->open = true;
      ++f.connected;
      read_loop(*c);
    }
    all.push_back(std::move(c));
  }
  f.rss_connected = status_kib(pid, "VmRSS");
  const double cpu_before = process_cpu_ms(pid);

  // One client sends a yaw command every 1/60 s; each one makes the loop publish.
  const int total = seconds * rate;
  asio::steady_timer ticker(io);
  const auto start = std::chrono::steady_clock::now();
  std::function<void()> tick = [&] {
    if (f.sent + f.skipped >= total) return;
    Client& c = *all.front();
    if (c.writing || !c.open) {
      ++f.skipped;
    } else {
      c.writing = true;
      c.out = fmt::format(R"({{"cmd":"yaw","value":{}}})", (f.sent % 360));
      c.ws.async_write(asio::buffer(c.out), [&c](beast::error_code, std::size_t) { c.writing = false; });
      ++f.sent;
    }
    ticker.expires_at(start + std::chrono::microseconds(1'000'000LL * (f.sent + f.skipped) / rate));
    ticker.async_wait([&](beast::error_code ec) {
      if (!ec) tick();
    });
  };
  tick();
  io.run_for(std::chrono::seconds(seconds) + 1s);  // the last pushes arrive within the extra second
  f.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_ms = process_cpu_ms(pid) - cpu_before;
  f.rss_end = status_kib(pid, "VmRSS");
  f.hwm = status_kib(pid, "VmHWM");
  for (const auto& c : all) {
    if (c->failed || !c->open) ++f.disconnected;
    if (f.min_rx < 0 || c->received < f.min_rx) f.min_rx = c->received;
    if (c->received > f.max_rx) f.max_rx = c->received;
  }
  child->kill();
  (void)child->wait_for(5s);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "--serve-floor") return serve_floor(argv[2], std::atoi(argv[3]));
  const int clients = argc >= 2 ? std::atoi(argv[1]) : 100;
  const int seconds = argc >= 3 ? std::atoi(argv[2]) : 20;

  const auto real = run(argv[0], "--serve", clients, seconds);
  const auto floor = run(argv[0], "--serve-floor", clients, seconds);
  if (!real || !floor) return 1;
  const Figures& f = *real;
  std::printf("clients connected:            %d of %d\n", f.connected, clients);
  std::printf("commands sent:                %ld (skipped %ld), %.1f s\n", f.sent, f.skipped, f.elapsed_s);
  std::printf("pushes received per client:   min %ld, max %ld (expected %ld)\n", f.min_rx, f.max_rx, f.sent);
  std::printf("clients disconnected:         %ld\n", f.disconnected);
  std::printf("server CPU during the run:    %.0f ms (%.1f%% of one core)\n", f.cpu_ms,
              100.0 * f.cpu_ms / (f.elapsed_s * 1000.0));
  std::printf("server memory (RSS):          idle %ld KiB, %d clients %ld KiB, end %ld KiB, peak %ld KiB\n",
              f.rss_idle, f.connected, f.rss_connected, f.rss_end, f.hwm);
  std::printf("floor (one blocking send per client): %.3f ms per push, pushes received min %ld of %ld\n",
              floor->per_push_ms(), floor->min_rx, floor->sent);
  std::printf(
      "status push to %d clients: %.3f ms of server CPU per push, floor %.3f ms ratio %.3f (goal <= 0.5)\n",
      clients, f.per_push_ms(), floor->per_push_ms(), f.per_push_ms());
  return f.complete(clients) && floor->complete(clients) ? 0 : 1;
}
