// A small HTTP/1.1 file server on loopback for tests of downloads and streams: each path answers
// with a status and a body, with or without Content-Length (without it the body ends with the
// connection), optionally a content type, byte ranges, a false announced length, a chunked or
// repeated body, or an answer computed from the request. Each connection is served on its own
// thread, so a slow reader never holds up the others. It counts the requests per path (the query
// is part of the path) and remembers their User-Agent.
// It also remembers the method, Authorization header and body of the last request of each path,
// and keeps every request (with its Host) in arrival order.
// In TLS mode it serves https with a certificate of a throwaway authority for the host names the
// test gives; the test points clients at it with ca_file() and resolve_overrides().
//
//   ostrel::test::FileServer server;
//   server.serve("/yt-dlp", bytes);                      // 200 with Content-Length
//   server.serve("/big", bytes, {.content_length = false});
//   server.serve("/gone", "", {.status = 404});
//   download(server.url("/yt-dlp"));
//
//   ostrel::test::FileServer tls(ostrel::test::FileServerTls{{"cdn.example.test"}});
//   tls.redirect("/old", tls.url_at("cdn.example.test", "/new"));
//   client options: ca_file = tls.ca_file(), resolve_overrides = tls.resolve_overrides()
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

struct ServeOptions {
  unsigned status = 200;
  bool content_length = true;
  std::string content_type = {};  // sent when not empty
  // Byte ranges ("Range: bytes=a-" and "a-b") answered 206 with Accept-Ranges, as media players
  // and downloaders expect of a file server.
  bool ranges = false;
  // How long each answer waits before it starts (a slow server).
  std::chrono::milliseconds delay{0};
  std::optional<std::uint64_t> announced_length{};  // a Content-Length sent instead of the body's
  bool chunked = false;                             // Transfer-Encoding: chunked
  std::uint64_t repeat = 1;                         // the body is sent this many times
  // A pace for the body (a slow network): a tenth of this every 100 ms; 0 sends at once.
  std::uint64_t bytes_per_second = 0;
  std::vector<std::pair<std::string, std::string>> headers{};  // further header fields sent
};

// TLS mode: the host names the server's certificate is made for (127.0.0.1 and localhost are
// always in it).
struct FileServerTls {
  std::vector<std::string> host_names;
};

// What a request of a path carried (the last one's is kept; a path answered by a function sees
// each one).
struct SeenRequest {
  std::string method;
  std::string authorization;  // the header's value, empty without one
  std::string body;           // by its Content-Length
  std::string target;
  std::string head;  // request line and header fields
  int hit = 0;       // 1 for the first request of this path
  std::string host;  // the Host header's value
};
struct FakeAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // further header fields sent
  // A Content-Length sent instead of the body's: a larger one makes a body cut off mid-way.
  std::optional<std::uint64_t> announced_length{};
};

class FileServer {
 public:
  FileServer();
  explicit FileServer(FileServerTls tls);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void serve(const std::string& path, std::string body, ServeOptions options = {});
  // Answers the path with a function of each request (called on the connection's thread).
  void serve_fn(const std::string& path, std::function<FakeAnswer(const SeenRequest&)> answer);
  // Answers every path that starts with `prefix` and has no route of its own (the longest
  // prefix wins), with a function of each request.
  void serve_prefix_fn(const std::string& prefix, std::function<FakeAnswer(const SeenRequest&)> answer);
  // Answers the path with `status` and a Location header.
  void redirect(const std::string& path, const std::string& location, unsigned status = 302);
  std::string url(const std::string& path) const;
  // "https://{host}:{port}{path}" in TLS mode, "http://..." otherwise.
  std::string url_at(const std::string& host, const std::string& path) const;
  // TLS mode: the authority's certificate (a PEM file removed with the server), and one
  // "host:port:127.0.0.1" entry per host name.
  const std::filesystem::path& ca_file() const;
  std::vector<std::string> resolve_overrides() const;
  // Keep-alive: a connection stays open for the client's next request when its request does
  // not ask to close and the answer's length is known (off by default: every answer closes its
  // connection). With `drop_after` above 0, a connection that has served that many requests
  // reads the next one and resets without an answer (plain http; over TLS it closes), as a
  // server that dropped an idle connection does.
  void set_keep_alive(bool on, unsigned drop_after = 0);
  // Connections accepted so far.
  std::size_t connections_accepted() const;
  // Every request so far, in arrival order.
  std::vector<SeenRequest> requests() const;
  std::uint16_t port() const;
  int hits(const std::string& path) const;
  std::string last_user_agent() const;
  std::optional<SeenRequest> last_request(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test
