// Plain HTTP request and response values shared by the control server's router, its guards
// and its handlers. They carry no framework types, so the access rules and the error envelope
// can be exercised without a socket.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ostrel::api {

// An ordered list of header fields. Lookup ignores the letter case of names; a name may occur
// several times (each occurrence keeps its own value, in arrival order).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Appends one more field, keeping fields of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of this name by one field with this value (appended at the end).
  void set(std::string_view name, std::string value);
  // Removes every field of this name.
  void erase(std::string_view name);

  // The value of the first field of this name.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of this name, in arrival order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The connecting client's socket address, as the accepting listener saw it.
struct Peer {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ... as received
  std::string target;  // the raw request target, e.g. "/api/v1/logs?lines=20"
  std::string path;    // the target up to (without) "?"
  std::string query;   // the text after the first "?", without it; empty when there is none
  Headers headers;
  std::string body;
  std::optional<Peer> peer;  // absent only when a request was made without a connection
  bool tls = false;          // the connection itself is TLS (the listeners here are plain TCP)

  // Splits `target` into `path` and `query`.
  void set_target(std::string t);
  // The sender's address, when the request came over a connection.
  std::optional<boost::asio::ip::address> peer_address() const {
    if (!peer) return std::nullopt;
    return peer->address;
  }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // A response with this status, one Content-Type header and this body.
  static Response with_body(unsigned status, std::string content_type, std::string body);
  static Response text(unsigned status, std::string body);  // "text/plain; charset=utf-8"
  static Response json(unsigned status, std::string body);  // "application/json"
};

}  // namespace ostrel::api
