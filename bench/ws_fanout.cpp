// WebSocket fan-out: 100 clients stay connected while one of them sends yaw commands at 60 per
// second for 20 seconds; a stand-in runtime loop applies each command and publishes a status
// text, which the server forwards to every client. Reports what each client received, whether
// any was disconnected, and the server process's CPU time (also per push, the push's CPU cost with
// the command that caused it) and memory.
//
// The server runs in a child process of this program (the real server code, the /ws route
// only), so its figures are not mixed with the clients'. Usage: ws_fanout [clients] [seconds]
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
#include <boost/asio/steady_timer.hpp>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  const int clients = argc >= 2 ? std::atoi(argv[1]) : 100;
  const int seconds = argc >= 3 ? std::atoi(argv[2]) : 20;
  constexpr int rate = 60;

  const auto port_file =
      std::filesystem::temp_directory_path() / fmt::format("ws_fanout_{}.port", std::random_device{}());
  std::filesystem::remove(port_file);
  auto child = platform::ChildProcess::spawn(argv[0], {"--serve", port_file.string()});
  if (!child) {
    std::fprintf(stderr, "could not start the server: %s\n", child.error().c_str());
    return 1;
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
    return 1;
  }
  const int pid = child->pid();
  const long rss_idle = status_kib(pid, "VmRSS");

  asio::io_context io;
  std::vector<std::unique_ptr<Client>> all;
  int connected = 0;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_unique<Client>(io);
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) c->ws.handshake("127.0.0.1", "/ws", ec);
    if (!ec) {
      c->open = true;
      ++connected;
      read_loop(*c);
    }
    all.push_back(std::move(c));
  }
  const long rss_connected = status_kib(pid, "VmRSS");
  const double cpu_before = process_cpu_ms(pid);

  // One client sends a yaw command every 1/60 s; each one makes the loop publish.
  long sent = 0, skipped = 0;
  const int total = seconds * rate;
  asio::steady_timer ticker(io);
  const auto start = std::chrono::steady_clock::now();
  std::function<void()> tick = [&] {
    if (sent + skipped >= total) return;
    Client& c = *all.front();
    if (c.writing || !c.open) {
      ++skipped;
    } else {
      c.writing = true;
      c.out = fmt::format(R"({{"cmd":"yaw","value":{}}})", (sent % 360));
      c.ws.async_write(asio::buffer(c.out), [&c](beast::error_code, std::size_t) { c.writing = false; });
      ++sent;
    }
    ticker.expires_at(start + std::chrono::microseconds(1'000'000LL * (sent + skipped) / rate));
    ticker.async_wait([&](beast::error_code ec) {
      if (!ec) tick();
    });
  };
  tick();
  io.run_for(std::chrono::seconds(seconds) + 1s);  // the last pushes arrive within the extra second
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_after = process_cpu_ms(pid);
  const long rss_end = status_kib(pid, "VmRSS");
  const long hwm = status_kib(pid, "VmHWM");

  long min_rx = -1, max_rx = 0, disconnected = 0;
  for (const auto& c : all) {
    if (c->failed || !c->open) ++disconnected;
    if (min_rx < 0 || c->received < min_rx) min_rx = c->received;
    if (c->received > max_rx) max_rx = c->received;
  }
  std::printf("clients connected:            %d of %d\n", connected, clients);
  std::printf("commands sent:                %ld (skipped %ld), %.1f s\n", sent, skipped, elapsed);
  std::printf("pushes received per client:   min %ld, max %ld (expected %ld)\n", min_rx, max_rx, sent);
  std::printf("clients disconnected:         %ld\n", disconnected);
  std::printf("server CPU during the run:    %.0f ms (%.1f%% of one core)\n", cpu_after - cpu_before,
              100.0 * (cpu_after - cpu_before) / (elapsed * 1000.0));
  const double per_push = sent > 0 ? (cpu_after - cpu_before) / static_cast<double>(sent) : 0.0;
  std::printf("status push to %d clients: %.3f ms of server CPU per push ratio %.3f (goal <= 0.5)\n", clients,
              per_push, per_push);
  std::printf("server memory (RSS):          idle %ld KiB, %d clients %ld KiB, end %ld KiB, peak %ld KiB\n",
              rss_idle, connected, rss_connected, rss_end, hwm);
  child->kill();
  (void)child->wait_for(5s);
  return (connected == clients && disconnected == 0 && min_rx == sent) ? 0 : 1;
}
