#include "scenes/splat_assets.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "json/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::scenes {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "OstrelVuriduzevIrezeza/0.1";
constexpr unsigned kPolls = 12;
constexpr std::string_view kTokenRejected =
    "SUPERSPLAT_API_TOKEN was rejected by the PlayCanvas SuperSplat API";

SplatAssetError splat_asset_error(std::string message) { return SplatAssetError{std::move(message)}; }

// One request on the network's transfer runner, its result handed back to the awaiting coroutine.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&, std::stop_token>> transfer(const SplatNetwork& net, Fn& fn) {
  std::optional<std::invoke_result_t<Fn&, std::stop_token>> out;
  const std::function<void(std::stop_token)> job = [&out, &fn](std::stop_token stop) {
    out.emplace(fn(std::move(stop)));
  };
  co_await net.run_transfer(job);
  co_return std::move(*out);
}

util::HttpClientOptions client_options(const SplatNetwork& net) {
  util::HttpClientOptions o = net.client_base;
  o.timeout = 300s;
  o.connect_timeout = 30s;
  return o;
}

// The client's error without the address it names: a signed address is a credential of its own.
std::string without_address(std::string error, const std::string& address) {
  const std::string tail = " (" + address + ")";
  if (error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
    error.resize(error.size() - tail.size());
  return error;
}

// A temporary name of this download alone beside the destination: "<stem>.<16 hex>.download".
fs::path temporary_name(const fs::path& destination) {
  static std::atomic<std::uint64_t> counter{0};
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t salt = 0;
  if (platform::fill_random(bytes))
    for (auto b : bytes) salt = (salt << 8) | b;
  salt ^= counter.fetch_add(1) + 1;
  fs::path tmp = destination;
  tmp.replace_extension(fmt::format("{:016x}.download", salt));
  return tmp;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The turn of one destination: loads of the same file wait for each other.
std::shared_ptr<std::mutex> destination_turn(const fs::path& destination) {
  static std::mutex guard;
  static std::map<fs::path, std::weak_ptr<std::mutex>> turns;
  std::lock_guard lock(guard);
  for (auto it = turns.begin(); it != turns.end();)
    it = it->second.expired() ? turns.erase(it) : std::next(it);
  auto& slot = turns[destination];
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  return fresh;
}

// One API request on a fresh client; blocking.
expected<util::HttpResponse, std::string> api_post(const SplatNetwork& net, const std::string& url,
                                                   const std::string& token, std::optional<std::string> body,
                                                   std::stop_token cancel) {
  util::HttpClient client(client_options(net));
  util::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Authorization", "Bearer " + token}};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.max_response_bytes = 4ull * 1024 * 1024;
  req.cancel = std::move(cancel);
  return client.send(req);
}

}  // namespace

SplatNetwork splat_network_from(const std::optional<std::string>& api_url, const util::HttpClient* shared) {
  SplatNetwork net;
  const std::string_view base = api_url && !trim_unicode(*api_url).empty() ? std::string_view(*api_url)
                                                                           : config::kDefaultSuperSplatApiUrl;
  net.api_base = std::string(trim_unicode(base));
  while (net.api_base.ends_with('/')) net.api_base.pop_back();
  if (shared) {
    net.client_base.ca_file = shared->options().ca_file;
    net.client_base.resolve_overrides = shared->options().resolve_overrides;
  }
  return net;
}

std::optional<std::string> supersplat_api_token() {
  auto value = platform::get_env("SUPERSPLAT_API_TOKEN");
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<expected<std::string, SplatAssetError>> export_supersplat_scene(
    const SplatNetwork& net, std::string id, std::string token) {
  const std::string scene = net.api_base + "/splats/" + util::percent_encode(id) + "/downloads";
  const std::string poll_url = scene + "/ssog/file";

  const auto request_export = [&](std::stop_token cancel) {
    return api_post(net, scene, token, json::write_value(nlohmann::json{{"target", "ssog"}}),
                    std::move(cancel));
  };
  auto exported = co_await transfer(net, request_export);
  if (!exported)
    co_return unexpected(
        splat_asset_error(fmt::format("SuperSplat asset export request failed: {}", exported.error())));
  const long status = exported->status;
  if (status == 401 || status == 403) co_return unexpected(splat_asset_error(std::string(kTokenRejected)));
  if (!((status >= 200 && status <= 299) || status == 409)) {
    co_return unexpected(splat_asset_error(
        fmt::format("SuperSplat asset export request failed with HTTP {}", util::http_status_text(status))));
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  std::string last_state = "queued";
  for (unsigned n = 0; n < kPolls; ++n) {
    const auto request_poll = [&](std::stop_token cancel) {
      return api_post(net, poll_url, token, std::nullopt, std::move(cancel));
    };
    auto polled = co_await transfer(net, request_poll);
    if (!polled)
      co_return unexpected(
          splat_asset_error(fmt::format("SuperSplat signed URL request failed: {}", polled.error())));
    if (polled->status == 401 || polled->status == 403)
      co_return unexpected(splat_asset_error(std::string(kTokenRejected)));
    if (polled->status < 200 || polled->status > 299) {
      co_return unexpected(splat_asset_error(fmt::format("SuperSplat signed URL request failed with HTTP {}",
                                                         util::http_status_text(polled->status))));
    }
    auto body = json::parse_value(polled->body);
    if (!body) {
      co_return unexpected(splat_asset_error(
          fmt::format("SuperSplat signed URL response was invalid: {}", body.error().to_string())));
    }
    const nlohmann::json& doc = *body;
    last_state = doc.is_object() && doc.contains("state") && doc["state"].is_string()
                     ? doc["state"].get<std::string>()
                     : std::string("unknown");
    if (doc.is_object() && doc.contains("signedUrl") && doc["signedUrl"].is_string()) {
      std::string signed_url = doc["signedUrl"].get<std::string>();
      if (!trim_unicode(signed_url).empty()) co_return signed_url;
    }
    if (last_state == "error" || last_state == "failed")
      co_return unexpected(splat_asset_error("SuperSplat asset export failed"));
    const auto wait = net.poll_delay ? net.poll_delay(n) : std::chrono::milliseconds(750 + 250 * n);
    boost::asio::steady_timer timer(executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return unexpected(splat_asset_error(
      fmt::format("SuperSplat asset export did not finish in time (last state: {})", last_state)));
}

expected<fs::path, SplatAssetError> download_splat_asset(const SplatNetwork& net, const std::string& address,
                                                         const fs::path& destination,
                                                         std::stop_token cancel) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    if (auto made = platform::create_owner_only_directories(destination.parent_path()); !made)
      return unexpected(splat_asset_error(fmt::format("Could not create splat cache: {}", made.error())));
  }
  util::HttpClient client(client_options(net));
  const std::uint64_t cap = net.max_asset_bytes;
  const fs::path tmp = temporary_name(destination);
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<SplatAssetError> failure;
  std::uint64_t total = 0;

  util::HttpRequest req;
  req.url = address;
  req.stall_timeout = net.stall_timeout;
  req.cancel = std::move(cancel);
  req.max_response_bytes = UINT64_MAX;  // the cap is checked below, with its own message
  req.on_head = [&](long status, std::optional<std::uint64_t> announced) {
    if (status < 200 || status > 299) {
      failure = splat_asset_error(
          fmt::format("Splat asset download failed with HTTP {}", util::http_status_text(status)));
      return false;
    }
    if (announced && *announced > cap) {
      failure = splat_asset_error(
          fmt::format("Splat asset is too large ({} bytes, max {} bytes)", *announced, cap));
      return false;
    }
    file.reset(platform::create_owner_only_file(tmp));
    if (!file) {
      failure = splat_asset_error(fmt::format("Could not cache splat asset: {}",
                                              std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    return true;
  };
  req.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
    total = piece.size() > UINT64_MAX - total ? UINT64_MAX : total + piece.size();
    if (total > cap) {
      failure = splat_asset_error(fmt::format("Splat asset is too large (max {} bytes)", cap));
      return false;
    }
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      failure = splat_asset_error(fmt::format("Could not cache splat asset: {}",
                                              std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    return true;
  };
  auto sent = client.send(req);
  const auto give_up = [&](SplatAssetError e) -> expected<fs::path, SplatAssetError> {
    file.reset();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return unexpected(std::move(e));
  };
  if (failure) return give_up(std::move(*failure));
  if (!sent)
    return give_up(splat_asset_error(
        fmt::format("Could not download splat asset: {}", without_address(sent.error(), address))));
  if (!file) return give_up(splat_asset_error("Could not cache splat asset: no answer body"));
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0)
    return give_up(splat_asset_error(fmt::format("Could not cache splat asset: {}",
                                                 std::error_code(errno, std::generic_category()).message())));
  fs::rename(tmp, destination, ec);
  if (ec) return give_up(splat_asset_error(fmt::format("Could not cache splat asset: {}", ec.message())));
  return destination;
}

expected<fs::path, SplatAssetError> cached_splat_asset(const SplatNetwork& net, const std::string& address,
                                                       const fs::path& destination, std::stop_token cancel) {
  const auto turn = destination_turn(destination);
  std::lock_guard lock(*turn);
  std::error_code ec;
  if (fs::exists(destination, ec)) return destination;
  return download_splat_asset(net, address, destination, std::move(cancel));
}

expected<std::vector<GalleryScene>, SplatAssetError> search_supersplat_gallery(const SplatNetwork& net,
                                                                               std::string_view site_base,
                                                                               std::string_view text,
                                                                               std::size_t limit,
                                                                               std::stop_token cancel) {
  // The gallery answers an operator's search: shorter waits than an asset download.
  util::HttpClientOptions options;
  options.timeout = 45s;
  options.connect_timeout = 15s;
  options.ca_file = net.client_base.ca_file;
  options.resolve_overrides = net.client_base.resolve_overrides;
  util::HttpClient client(options);
  util::HttpRequest req;
  req.url = fmt::format("{}?q={}&time=all", site_base, util::percent_encode(text));
  req.cancel = std::move(cancel);
  req.max_response_bytes = kMaxGalleryPageBytes;
  auto page = client.send(req);
  if (!page)
    return unexpected(splat_asset_error(fmt::format("SuperSplat gallery search failed: {}", page.error())));
  if (page->status >= 400 && page->status <= 599)
    return unexpected(
        splat_asset_error(fmt::format("SuperSplat gallery search failed: HTTP status {} for url ({})",
                                      util::http_status_text(page->status), req.url)));
  return scrape_gallery_page(util::lossy_utf8(page->body), limit);
}

}  // namespace ostrel::scenes
