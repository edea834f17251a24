#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/process.h"

namespace ostrel::test {

namespace asio = boost::asio;

namespace {

std::atomic<unsigned> next_pair{0};

// Runs `ip` with the arguments; the error is its own message.
expected<void, std::string> ip(const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  auto result = platform::run_process("ip", args, options);
  if (!result) return unexpected(fmt::format("ip could not be run: {}", result.error()));
  if (!result->success()) {
    std::string words;
    for (const auto& a : args) words += " " + a;
    return unexpected(fmt::format("ip{} failed: {}", words, result->stderr_text));
  }
  return {};
}

}  // namespace

expected<NetNamespace, std::string> NetNamespace::create() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const unsigned k = next_pair.fetch_add(1);
  if (k >= 64) return unexpected(std::string("too many test namespaces in one process"));
  NetNamespace ns;
  ns.name_ = fmt::format("ostrel-t{}-{}", pid, k);
  // Link names are at most 15 bytes.
  ns.host_link_ = fmt::format("ov{}h{}", pid % 1'000'000, k);
  const std::string inside_link = fmt::format("ov{}n{}", pid % 1'000'000, k);
  const unsigned second = 64 + (pid >> 8) % 128;
  const unsigned third = pid & 0xFF;
  ns.host_address_ = fmt::format("10.{}.{}.{}", second, third, 4 * k + 1);
  ns.inside_address_ = fmt::format("10.{}.{}.{}", second, third, 4 * k + 2);

  if (auto ok = ip({"netns", "add", ns.name_}); !ok)
    return unexpected("network namespaces are not available here: " + ok.error());
  ns.owned_ = true;  // from here the destructor cleans up whatever was made
  const std::vector<std::vector<std::string>> steps{
      {"link", "add", ns.host_link_, "type", "veth", "peer", "name", inside_link},
      {"link", "set", inside_link, "netns", ns.name_},
      {"addr", "add", ns.host_address_ + "/30", "dev", ns.host_link_},
      {"link", "set", ns.host_link_, "up"},
      {"-n", ns.name_, "addr", "add", ns.inside_address_ + "/30", "dev", inside_link},
      {"-n", ns.name_, "link", "set", inside_link, "up"},
      {"-n", ns.name_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (auto ok = ip(step); !ok) return unexpected("the veth pair could not be set up: " + ok.error());
  }
  return ns;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept
    : name_(std::move(other.name_)),
      host_link_(std::move(other.host_link_)),
      host_address_(std::move(other.host_address_)),
      inside_address_(std::move(other.inside_address_)),
      owned_(other.owned_) {
  other.owned_ = false;
}

NetNamespace::~NetNamespace() {
  if (!owned_) return;
  // Deleting the namespace removes the inside end, and with it the pair; the host end is
  // removed explicitly in case the move into the namespace never happened.
  (void)ip({"link", "del", host_link_});
  (void)ip({"netns", "del", name_});
}

void NetNamespace::run_inside(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      const std::string path = "/run/netns/" + name_;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + path);
      const int joined = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (joined != 0) throw std::runtime_error("cannot join the namespace " + name_);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

asio::ip::tcp::socket NetNamespace::connect(asio::io_context& io, const std::string& address,
                                            std::uint16_t port) const {
  asio::ip::tcp::socket socket(io);
  // The socket is made and connected on the joined thread; it stays in the namespace.
  run_inside([&] { socket.connect({asio::ip::make_address(address), port}); });
  return socket;
}

std::string NetNamespace::exchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                                   int timeout_ms) const {
  asio::io_context io;
  auto socket = connect(io, address, port);
  return exchange_on(io, socket, bytes, std::chrono::milliseconds(timeout_ms));
}

}  // namespace ostrel::test
