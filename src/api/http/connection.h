// The task of one accepted connection, started by the listeners (server.cpp). Internal to the
// server's transport.
#pragma once
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/http/router.h"

namespace ostrel::api {

// The open connections of one server, counted so that they never take the descriptors the
// rest of the program needs (saves, logs, child processes). Server thread only.
struct ConnectionCount {
  std::size_t open = 0;
  std::size_t cap = 0;
};

// Serves the connection's requests until it closes; counted in `count` while it runs.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router,
                                              std::shared_ptr<ConnectionCount> count);

// The completion of a connection or listener task: an escaped exception becomes a panic that
// ends only that task.
void log_task_failure(std::exception_ptr e);

}  // namespace ostrel::api
