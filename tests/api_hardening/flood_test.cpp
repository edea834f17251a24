// The real program under a 1,024-descriptor limit with more idle connections than that: new
// callers get an answer at once, and the shutdown save still finds a descriptor.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/open_files.h"
#include "support.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Connections, AFloodOfIdleConnectionsLeavesNewCallersAndSavesAnAnswer) {
  if (platform::raise_open_file_limit() < 1400)
    GTEST_SKIP() << "this test needs 1,400 descriptors of its own";
  test::TempDir tmp;
  // The program under test gets a limit of 1,024 (soft and hard) from a small shell wrapper.
  const fs::path wrapper = tmp / "limited.sh";
  std::ofstream(wrapper) << fmt::format("#!/bin/sh\nulimit -n 1024 || exit 97\nexec '{}' \"$@\"\n",
                                        OSTREL_RUNTIME_EXE);
  fs::permissions(wrapper, fs::perms::owner_all);
  auto rt = test::RuntimeProcess::start_exe(wrapper, tmp / "data");
  ASSERT_TRUE(rt.wait_for_log("REST API listening on")) << rt.console();

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 1100; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), rt.port()}, ec);
    if (ec) break;  // the listen queue is full: enough are open
    idle.push_back(std::move(s));
  }
  ASSERT_GE(idle.size(), 1024u);

  // A new caller is answered at once (refused while the server is full), not left waiting.
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = hardening::send_raw(
      rt.port(), "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const int status = hardening::status_of(answer);
  EXPECT_TRUE(status == 503 || status == 200) << answer;

  // The shutdown save goes through with every connection still open.
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(60s), 0) << rt.console();
  EXPECT_EQ(rt.console().find("Too many open files"), std::string::npos) << rt.console();
}

}  // namespace
}  // namespace ostrel::api
