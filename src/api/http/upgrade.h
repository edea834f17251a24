// The hand-over of a connection to a protocol that replaces HTTP on it (the WebSocket): a
// handler answers with a Reply whose `upgrade` is set, and the server then gives the socket,
// with any bytes the client already sent past the request head, to that object. The object
// writes its own answer to the upgrade request.
#pragma once
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include "api/http/coro.h"

namespace ostrel::api {

class ConnectionUpgrade {
 public:
  virtual ~ConnectionUpgrade() = default;
  // Runs on the server thread for the rest of the connection's life.
  virtual boost::asio::awaitable<void> run(boost::asio::ip::tcp::socket socket, std::string buffered) = 0;
};

}  // namespace ostrel::api
