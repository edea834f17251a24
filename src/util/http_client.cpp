#include "util/http_client.h"
#include "util/url_scheme.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/ascii.h"

namespace ostrel::util {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  // The local-address guard: off when the client may reach this machine, the test overrides
  // whose addresses it lets through, and whether a connection was refused.
  bool allow_local = false;
  const std::vector<std::string>* overrides = nullptr;
  bool refused_local = false;
  std::uint64_t cap = 0;
  bool over_cap = false;
  // Streaming: the request's sink, the bytes it took and whether it asked to stop.
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  std::uint64_t streamed = 0;
  bool sink_stopped = false;
  bool head_seen = false;
  bool cancelled = false;
};

std::optional<std::uint64_t> announced_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    return static_cast<std::uint64_t>(length);
  return std::nullopt;
}

// Hands the final status and length to the request's head callback once; false: stop.
bool report_head(Transfer& t) {
  if (t.head_seen || !t.request->on_head) return true;
  t.head_seen = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  return t.request->on_head(status, announced_length(t.curl));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t so_far = t->request->body_sink ? t->streamed : t->response.body.size();
  if (t->request->body_sink && !report_head(*t)) {
    t->sink_stopped = true;
    return 0;
  }
  if (so_far + n > t->cap) {
    t->over_cap = true;
    return 0;  // makes curl stop with a write error
  }
  if (t->request->body_sink) {
    const std::optional<std::uint64_t> announced = announced_length(t->curl);
    t->streamed += n;
    if (!t->request->body_sink(std::string_view(data, n), announced)) {
      t->sink_stopped = true;
      return 0;
    }
    return n;
  }
  // The announced length, when it is within the cap, is taken at once: no regrowth and copying
  // of a large body while it arrives.
  if (t->response.body.empty())
    if (const auto announced = announced_length(t->curl); announced && *announced <= t->cap)
      t->response.body.reserve(static_cast<std::size_t>(*announced));
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after a redirect or a 100 Continue) starts a new header set.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(ascii_lower(util::trim_white(line.substr(0, colon))),
                                     std::string(util::trim_white(line.substr(colon + 1))));
  return n;
}

// curl's progress call, made while the transfer runs (at least about once a second, also when
// nothing arrives): a non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request->cancel.stop_requested()) return 0;
  t->cancelled = true;
  return 1;
}

// The addresses of curl resolve entries "[+]host:port:address[,address...]"; of the entries
// for `host` alone when it is given.
std::vector<boost::asio::ip::address> override_addresses(
    const std::vector<std::string>& overrides, std::optional<std::string_view> host = std::nullopt) {
  std::vector<boost::asio::ip::address> out;
  for (std::string_view entry : overrides) {
    const auto first = entry.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, first);
    if (name.starts_with('+')) name.remove_prefix(1);
    if (host && !ascii_iequals(name, *host)) continue;
    std::string_view rest = entry.substr(second + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      if (one.size() >= 2 && one.front() == '[' && one.back() == ']') one = one.substr(1, one.size() - 2);
      boost::system::error_code ec;
      const auto a = boost::asio::ip::make_address(std::string(one), ec);
      if (!ec) out.push_back(a);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// curl's socket for every connection it makes, redirects included: the guard looks at the
// address actually connected to (after any name lookup), so a name that resolves to this
// machine, or a redirect to it, is refused before a packet leaves.
curl_socket_t open_checked_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  boost::asio::ip::tcp::endpoint endpoint;
  if (address->addrlen > endpoint.capacity()) return CURL_SOCKET_BAD;
  std::memcpy(endpoint.data(), &address->addr, address->addrlen);
  boost::system::error_code ec;
  endpoint.resize(address->addrlen);
  const auto ip = endpoint.address();
  if (purpose == CURLSOCKTYPE_IPCXN && !t->allow_local && refuses_destination(ip, *t->overrides)) {
    t->refused_local = true;
    return CURL_SOCKET_BAD;
  }
  // A plain socket, handed over to curl, which closes it.
  static boost::asio::io_context sockets;
  boost::asio::ip::tcp::socket socket(sockets);
  socket.open(endpoint.protocol(), ec);
  if (ec) return CURL_SOCKET_BAD;
  const auto fd = socket.release(ec);
  if (ec) return CURL_SOCKET_BAD;
  return static_cast<curl_socket_t>(fd);
}

bool is_http_url(std::string_view url) { return http_scheme_length(url) != 0; }

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string l = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

std::string http_status_text(long status) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : reasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{} <unknown status code>", status);
}

bool is_local_destination(const boost::asio::ip::address& address) {
  const auto v4_local = [](const boost::asio::ip::address_v4& v4) {
    const auto b = v4.to_bytes();
    return b[0] == 127 || b[0] == 0 || (b[0] == 169 && b[1] == 254);
  };
  if (address.is_v4()) return v4_local(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return v4_local(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local();
}

bool refuses_destination(const boost::asio::ip::address& address,
                         const std::vector<std::string>& resolve_overrides) {
  if (!is_local_destination(address)) return false;
  const auto pinned = override_addresses(resolve_overrides);
  return std::find(pinned.begin(), pinned.end(), address) == pinned.end();
}

std::vector<boost::asio::ip::address> pinned_addresses(std::string_view host,
                                                       const std::vector<std::string>& resolve_overrides) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  std::vector<boost::asio::ip::address> found = override_addresses(resolve_overrides, host);
  if (!found.empty()) return found;
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) found.push_back(literal);
  return found;
}

std::optional<std::string> url_host(std::string_view url) {
  global_init_once();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* raw_host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || !raw_host) return std::nullopt;
  std::string host(raw_host);
  curl_free(raw_host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);  // "fe80::1%eth0"
  return host;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const auto host = url_host(url);
  if (!host) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !port) return std::nullopt;
  return UrlOrigin{ascii_lower(*scheme), ascii_lower(*host), std::move(*port)};
}

expected<void, std::string> check_outside_address(std::string_view url,
                                                  const std::vector<std::string>& resolve_overrides) {
  // Only a text with a scheme and a host names a destination.
  const std::optional<std::string> named = url_host(url);
  if (!named) return {};
  const std::string& host = *named;

  std::vector<boost::asio::ip::address> found = pinned_addresses(host, resolve_overrides);
  if (found.empty()) {
    boost::system::error_code ec;
    boost::asio::io_context lookup;
    boost::asio::ip::tcp::resolver resolver(lookup);
    const auto results = resolver.resolve(host, "", ec);
    if (ec) return unexpected(fmt::format("could not resolve host {}: {}", host, ec.message()));
    for (const auto& r : results) found.push_back(r.endpoint().address());
  }
  for (const auto& address : found)
    if (refuses_destination(address, resolve_overrides))
      return unexpected(std::string(local_destination_refused));
  return {};
}

std::vector<std::string> loopback_resolve_overrides(const std::vector<std::string>& entries,
                                                    std::vector<std::string>* dropped) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    const auto addresses = override_addresses({entry});
    const bool loopback =
        !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const auto& a) {
          return a.is_loopback() ||
                 (a.is_v6() && a.to_v6().is_v4_mapped() &&
                  boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback());
        });
    // Every address text of the entry must have read as a literal, not only some of them.
    const auto texts = 1 + std::count(entry.begin(), entry.end(), ',');
    if (loopback && static_cast<std::ptrdiff_t>(addresses.size()) == texts) {
      kept.push_back(entry);
    } else if (dropped) {
      dropped->push_back(entry);
    }
  }
  return kept;
}

HttpClientOptions with_test_network(HttpClientOptions base, const std::optional<std::string>& ca_file,
                                    const std::vector<std::string>& resolve_overrides) {
  if (ca_file) base.ca_file = std::filesystem::path(*ca_file);
  base.resolve_overrides = loopback_resolve_overrides(resolve_overrides);
  return base;
}

// Idle transfers of one client, each holding at most the one connection its last request left
// open, under the origin that connection reaches; the oldest goes when the pool is full. A
// transfer taken for a request keeps its connection only when the request goes to the same
// origin, so what a connection was checked for is what it is used for.
struct HttpClient::ConnectionPool {
  struct Idle {
    std::string origin;
    CurlHandle handle;
  };
  std::mutex mutex;
  std::deque<Idle> idle;  // oldest first

  // A transfer whose connection reaches `origin`, the most recently used one; else a new one.
  CurlHandle take(const std::string& origin) {
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        CurlHandle handle = std::move(it->handle);
        idle.erase(std::next(it).base());
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  void give(std::string origin, CurlHandle handle) {
    CurlHandle evicted;  // closed outside the lock
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdleConnections) {
      evicted = std::move(idle.front().handle);
      idle.pop_front();
    }
    idle.push_back({std::move(origin), std::move(handle)});
  }
};

namespace {

// The pool's key for an address: scheme, host and port, empty when the address has none.
std::string origin_key(std::string_view url) {
  const auto origin = url_origin(url);
  return origin ? fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port) : std::string();
}

// A failed request as its answer.
unexpected<HttpError> http_failure(HttpErrorKind kind, std::string text) {
  return unexpected(HttpError{kind, std::move(text)});
}

// The transfer's options for one request: where, how long, how the answer is taken and which
// callbacks see it; `error_text` receives curl's own words for a failure.
void set_transfer_options(CURL* c, const HttpRequest& request, const HttpClientOptions& options, Transfer& t,
                          char* error_text) {
  const bool streaming = static_cast<bool>(request.body_sink);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);  // one kept connection per pooled transfer
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (streaming) {
    if (!request.on_head) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Large bodies streamed to a receiver come in pieces of up to 256 KiB rather than 16 KiB:
    // fewer receiver calls and writes for the same bytes.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  } else {
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  }
  if (request.stall_timeout) {
    // Less than one byte a second over the whole period counts as a stalled transfer.
    const auto secs = std::max<long>(1, static_cast<long>((request.stall_timeout->count() + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_timeout->count()));
  }
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (request.cancel.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
}

// The resolve overrides and request headers as curl lists, set on the transfer; they must live
// until it is done.
struct TransferLists {
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
};
TransferLists set_transfer_lists(CURL* c, const HttpRequest& request, const HttpClientOptions& options) {
  TransferLists lists;
  for (const auto& r : options.resolve_overrides)
    lists.resolve.reset(curl_slist_append(lists.resolve.release(), r.c_str()));
  if (lists.resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, lists.resolve.get());

  for (const auto& [k, v] : request.headers) {
    const std::string line = fmt::format("{}: {}", k, v);
    lists.headers.reset(curl_slist_append(lists.headers.release(), line.c_str()));
  }
  if (lists.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lists.headers.get());
  return lists;
}

// Curl's outcome of a finished transfer as the answer or the error it stands for.
expected<HttpResponse, HttpError> transfer_outcome(CURL* c, CURLcode rc, Transfer& t,
                                                   const HttpRequest& request, const char* error_text) {
  const bool streaming = static_cast<bool>(request.body_sink);
  if (t.cancelled) return http_failure(HttpErrorKind::Cancelled, std::string(transfer_cancelled));
  if (rc == CURLE_OK && streaming && !report_head(t))
    return http_failure(HttpErrorKind::SinkStopped, "the transfer was stopped by its receiver");
  if (t.over_cap)
    return http_failure(HttpErrorKind::TooLarge,
                        fmt::format("the answer is larger than {} bytes", request.max_response_bytes));
  if (t.sink_stopped)
    return http_failure(HttpErrorKind::SinkStopped, "the transfer was stopped by its receiver");
  if (rc != CURLE_OK && t.refused_local)
    return http_failure(HttpErrorKind::RefusedLocal, std::string(local_destination_refused));
  if (rc != CURLE_OK) {
    std::string text = streaming && error_text[0] != '\0' ? fmt::format("{} ({})", error_text, request.url)
                                                          : std::string(curl_easy_strerror(rc));
    // A successful answer whose body then broke off is told apart from a request that got no
    // answer: callers may retry both, but name the failure as it was.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299)
      return unexpected(HttpError{HttpErrorKind::BodyFailed, std::move(text), status});
    return http_failure(HttpErrorKind::Failed, std::move(text));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.response.effective_url = eff;
  char* next = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) t.response.redirect_url = next;
  return std::move(t.response);
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>()) {
  global_init_once();
}

expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  if (!is_http_url(request.url))
    return http_failure(HttpErrorKind::Failed, "only http and https addresses are fetched");
  if (request.cancel.stop_requested())
    return http_failure(HttpErrorKind::Cancelled, std::string(transfer_cancelled));
  CurlHandle curl = pool_->take(origin_key(request.url));
  if (!curl) return http_failure(HttpErrorKind::Failed, "could not create an HTTP transfer");
  // The transfer goes back to the pool with whatever connection it leaves open.
  struct Return {
    ConnectionPool& pool;
    CurlHandle& curl;
    ~Return() {
      char* last = nullptr;
      if (!curl || curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK || !last) return;
      std::string origin = origin_key(last);
      // The options point at this request's buffers and callbacks: they go, the open connection
      // stays.
      curl_easy_reset(curl.get());
      pool.give(std::move(origin), std::move(curl));
    }
  } give_back{*pool_, curl};
  CURL* c = curl.get();
  Transfer t;
  t.cap = request.max_response_bytes;
  t.request = &request;
  t.curl = c;
  t.allow_local = options_.allow_local_addresses;
  t.overrides = &options_.resolve_overrides;
  char error_text[CURL_ERROR_SIZE] = {};

  set_transfer_options(c, request, options_, t, error_text);
  const TransferLists lists = set_transfer_lists(c, request, options_);

  // A request sent on a kept connection that the server had closed or reset meanwhile, before
  // any of the answer arrived, libcurl sends once more on a fresh connection of its own accord.
  const CURLcode rc = curl_easy_perform(c);
  return transfer_outcome(c, rc, t, request, error_text);
}

}  // namespace ostrel::util
