// A small blocking HTTP(S) client for calls to outside web services: http and https only,
// a total time-out per request, a cap on the answer's size while it streams in. One client is
// shared by every control-API handler; run it as blocking work, never on the server thread.
// A client keeps a few connections alive per server between requests (its copies share them),
// so a series of calls to one host pays for one connection, not one each; the address checks
// run on every new connection, and a request whose kept connection the server had dropped
// before answering is sent once more on a fresh one (libcurl's own retry).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "util/expected.h"

namespace ostrel::util {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  // Largest answer body accepted; a longer one fails the request while it streams.
  std::uint64_t max_response_bytes = 64ull * 1024 * 1024;
  bool follow_redirects = true;  // at most 10 hops, each again http or https only
  // When set, the body is streamed instead of kept: each piece goes to the sink as it arrives,
  // with the length the answer announced (nullopt when it announced none), and a false return
  // stops the transfer with an error. Statuses 400 to 599 then fail the request before any piece
  // reaches the sink, and no content encoding is asked for, so the pieces are the bytes served.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> announced_length)> body_sink;
  // A transfer that receives nothing for this long fails, whatever its total time-out.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // With a body sink: called once before the first piece (or at the end of an empty body) with
  // the final status and the announced length; a false return stops the transfer with an error.
  // The sink then also receives the bodies of error statuses, so the callback judges the status.
  std::function<bool(long status, std::optional<std::uint64_t> announced_length)> on_head;
  // When stopped, the transfer ends with `transfer_cancelled` (checked before it starts and
  // about once a second while it runs, also while nothing arrives): the owner of the thread
  // running it is shutting down.
  std::stop_token cancel;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  std::string effective_url;  // after redirects
  // Where a redirect that was not followed points, made absolute; empty for other answers.
  std::string redirect_url;
  std::optional<std::string> header(std::string_view name) const;
};

// What kind of failure a request met, beside its text: callers that answer a size overrun
// differently from other failures look at the kind, never at the wording.
enum class HttpErrorKind : std::uint8_t {
  Failed,        // not sent, no answer, a transfer error
  TooLarge,      // the body passed the request's max_response_bytes
  Cancelled,     // the request's cancel token was stopped
  RefusedLocal,  // the local-address guard refused the connection
  SinkStopped,   // the body sink or the head callback asked to stop
  BodyFailed,    // a 2xx answer's head arrived but its body was cut off or failed to arrive
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Failed;
  std::string text;
  long status = 0;  // BodyFailed: the status of the answer whose body failed
  // The text, for callers that only show or pass it on.
  operator const std::string&() const { return text; }
  bool operator==(const HttpError&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const HttpError& e) { return os << e.text; }
};

struct HttpClientOptions {
  // Whole request, connect included; zero for none (a large download bounded by its stall
  // time-out instead).
  std::chrono::milliseconds timeout{60'000};
  std::optional<std::filesystem::path> ca_file;  // test-only trust anchor
  // Test-only host-to-loopback overrides in curl's form "host:port:address".
  std::vector<std::string> resolve_overrides;
  // Connecting alone; absent: curl's own limit within the total time-out.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // Off: every connection, redirects included, is refused before it is made when its address
  // is on this machine or its link (loopback, unspecified, link-local with the cloud metadata
  // address), so an address a caller hands in cannot reach the services of this machine; the
  // addresses of `resolve_overrides` count as allowed. Private networks stay reachable (a
  // media server in the room is a normal source). On only for calls to this program itself.
  bool allow_local_addresses = false;
};

// Loopback (127/8, ::1), unspecified (0/8, ::) and link-local (169.254/16, fe80::/10)
// addresses, also in their IPv4-mapped IPv6 form: where outside fetches may not connect.
bool is_local_destination(const boost::asio::ip::address& address);

// The text of a fetch refused for its address; the same whether anything listens there.
inline constexpr std::string_view local_destination_refused =
    "the address is on this machine or its local link (loopback, unspecified or link-local) and is not "
    "fetched";

// The guard's one rule: a connection to `address` is refused when it is a local destination
// and not one of the addresses `resolve_overrides` entries ("host:port:address[,address...]",
// curl's form) pin a name to.
bool refuses_destination(const boost::asio::ip::address& address,
                         const std::vector<std::string>& resolve_overrides);

// The addresses a connection to `host` is judged by without a name lookup: those that
// `resolve_overrides` entries pin the host to, else the host itself when it is an IP literal
// (brackets and zone taken off); empty when the name must be looked up.
std::vector<boost::asio::ip::address> pinned_addresses(std::string_view host,
                                                       const std::vector<std::string>& resolve_overrides);

// The host an address names, as the client reads it: without the brackets of an IPv6 literal
// and without its zone; nullopt for text that is no address with a scheme and a host.
std::optional<std::string> url_host(std::string_view url);

// Scheme, host and port of an address as the client reads it: lower-case scheme and host (an
// IPv6 literal without brackets), the port written or the scheme's default. Two addresses with
// equal origins reach the same server; nullopt for text that is no address with a host.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// The same guard for an address handed to an outside program (yt-dlp, ffmpeg) instead of
// fetched here: the host of `url` is looked up (a host that `resolve_overrides` names takes its
// entries' addresses, without a lookup) and the address is refused with
// local_destination_refused when any address found is refused as above. Text that is not an
// address with a host (a file path, a search term) names no destination and passes. Blocking
// (a name lookup); called from any thread.
[[nodiscard]] expected<void, std::string> check_outside_address(
    std::string_view url, const std::vector<std::string>& resolve_overrides);

// Of curl resolve entries "host:port:address[,address...]", those whose every address is a
// loopback literal (127.0.0.0/8, ::1): test fakes listen there, and an entry pinning a name
// anywhere else could send an outside service's traffic to a machine of the network. The other
// entries are appended to `dropped` when it is given.
std::vector<std::string> loopback_resolve_overrides(const std::vector<std::string>& entries,
                                                    std::vector<std::string>* dropped = nullptr);

// `base` with the test-only settings test_ca_file and test_resolve_overrides (its loopback
// entries) on it: what every client for an outside service is made with.
HttpClientOptions with_test_network(HttpClientOptions base, const std::optional<std::string>& ca_file,
                                    const std::vector<std::string>& resolve_overrides);

// The error of a transfer whose cancel token was stopped.
inline constexpr std::string_view transfer_cancelled = "the transfer was cancelled";

// "404 Not Found", "599 <unknown status code>": the status as code and reason phrase.
std::string http_status_text(long status);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Called from any thread; blocks until the answer is complete or the request failed.
  // Errors name the cause (time-out, refused scheme, size cap, connection failure).
  [[nodiscard]] expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

  // At most this many idle connections are kept per client.
  static constexpr std::size_t kMaxIdleConnections = 8;

 private:
  struct ConnectionPool;
  HttpClientOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace ostrel::util

template <>
struct fmt::formatter<ostrel::util::HttpError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::util::HttpError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
