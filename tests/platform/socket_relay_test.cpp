// The in-kernel relay between two sockets: what each call answers at each state of a
// connection, and that handing on to a peer that has gone is an error the caller sees, not a
// signal that ends the process.
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket_relay.h"

namespace ostrel::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Step = util::SocketRelay::Step;

// Two connected loopback sockets.
struct Pair {
  explicit Pair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    near.non_blocking(true);
    far.non_blocking(true);
  }
  tcp::socket near, far;
};

TEST(SocketRelay, MovesBytesAndReportsEachStateOfAConnection) {
  asio::io_context io;
  Pair in(io), out(io);
  auto relay = open_socket_relay(256 * 1024);
  ASSERT_NE(relay, nullptr);
  EXPECT_GE(relay->capacity(), 4096u);

  EXPECT_EQ(relay->take(in.far.native_handle()).step, Step::WouldBlock);  // nothing sent yet
  const std::string bytes = "through the kernel";
  asio::write(in.near, asio::buffer(bytes));
  util::SocketRelay::Result took;
  do took = relay->take(in.far.native_handle());
  while (took.step == Step::WouldBlock);
  ASSERT_EQ(took.step, Step::Moved);
  EXPECT_EQ(took.bytes, bytes.size());
  EXPECT_EQ(relay->held(), bytes.size());

  const auto gave = relay->give(out.near.native_handle());
  ASSERT_EQ(gave.step, Step::Moved);
  EXPECT_EQ(relay->held(), 0u);
  out.far.non_blocking(false);
  std::string got(bytes.size(), '\0');
  asio::read(out.far, asio::buffer(got));
  EXPECT_EQ(got, bytes);

  in.near.shutdown(tcp::socket::shutdown_send);
  do took = relay->take(in.far.native_handle());
  while (took.step == Step::WouldBlock);
  EXPECT_EQ(took.step, Step::Ended);

  // A socket that may no longer send: the call fails with EPIPE, and the SIGPIPE it raises in
  // the calling thread is taken back (this test program keeps the default action, which would
  // end it).
  Pair again(io);
  asio::write(again.near, asio::buffer(bytes));
  do took = relay->take(again.far.native_handle());
  while (took.step == Step::WouldBlock);
  ASSERT_EQ(took.step, Step::Moved);
  out.near.shutdown(tcp::socket::shutdown_send);
  const auto refused = relay->give(out.near.native_handle());
  EXPECT_EQ(refused.step, Step::Failed);
  EXPECT_EQ(refused.error, static_cast<int>(std::errc::broken_pipe));
}

}  // namespace
}  // namespace ostrel::platform
