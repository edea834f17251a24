// The network side of splat loads: the SuperSplat API token, the export of a SuperSplat scene
// to an SSOG bundle with its poll for the signed address, the capped, atomic download of a
// splat asset into the splat cache, and the SuperSplat gallery search. Nothing here touches shared state.
// Failures are SplatAssetError values, which the splat routes answer as INVALID_REQUEST.
#pragma once
// g++ 12 reports a false mismatched-new-delete for Asio's coroutine frames; off for the files
// that define the export's coroutine, as in the control server's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scenes/scenes.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::scenes {

// Why an export or a download failed, as a sentence for the operator.
struct SplatAssetError {
  std::string message;
  bool operator==(const SplatAssetError&) const = default;
};

// The largest splat asset taken, announced or received (512 MiB).
inline constexpr std::uint64_t kMaxSplatAssetBytes = 536'870'912;

// Where and how the splat network operations reach out. The defaults are the real ones; tests
// point the API at a fake on loopback and shorten the waits.
struct SplatNetwork {
  std::string api_base;                 // the SuperSplat API, e.g. "https://superspl.at/api"
  util::HttpClientOptions client_base;  // the test-only trust anchor and resolve overrides
  std::uint64_t max_asset_bytes = kMaxSplatAssetBytes;
  // A download that receives nothing for this long fails (curl counts whole seconds).
  std::chrono::milliseconds stall_timeout{30'000};
  // The wait after the n-th inconclusive poll (n from 0): 750 + 250 n ms.
  std::function<std::chrono::milliseconds(unsigned n)> poll_delay;
  // Runs one request of the export off the caller's thread, handing it a stop token that ends it
  // early; the exporting coroutine resumes on its own executor afterwards. The control server
  // hands its transfer pool.
  std::function<boost::asio::awaitable<void>(std::function<void(std::stop_token)>)> run_transfer;
};

// The settings' SuperSplat API base (or the built-in one) with the context client's test-only
// options.
SplatNetwork splat_network_from(const std::optional<std::string>& api_url, const util::HttpClient* shared);

// SUPERSPLAT_API_TOKEN, trimmed, read anew on every call; absent when unset, not UTF-8 or blank.
std::optional<std::string> supersplat_api_token();

// Asks the API for an SSOG export of scene `id` and polls until its signed download address
// is ready (at most 12 polls). Waits on the caller's executor between polls; the requests run
// on `net.run_transfer`.
boost::asio::awaitable<expected<std::string, SplatAssetError>> export_supersplat_scene(
    const SplatNetwork& net, std::string id, std::string token);

// Streams `address` into `destination` through a temporary file of its own in the same folder,
// renamed over the destination only after the whole body arrived within the size cap; on
// failure the temporary file is removed. Blocking: run it on a transfer thread, handing it the
// thread's stop token, which ends the download early (as a failure).
[[nodiscard]] expected<std::filesystem::path, SplatAssetError> download_splat_asset(
    const SplatNetwork& net, const std::string& address, const std::filesystem::path& destination,
    std::stop_token cancel = {});

// The destination as found or freshly downloaded: loads of one destination take turns, so a
// second load of an address waits for the first and then uses its file. Blocking.
[[nodiscard]] expected<std::filesystem::path, SplatAssetError> cached_splat_asset(
    const SplatNetwork& net, const std::string& address, const std::filesystem::path& destination,
    std::stop_token cancel = {});

// The largest gallery page read (8 MiB).
inline constexpr std::uint64_t kMaxGalleryPageBytes = 8ull * 1024 * 1024;

// The scene cards the SuperSplat Explore gallery at `site_base` (ending in "/") shows for
// `text`: one fresh GET of "{site_base}?q={text, percent-encoded}&time=all", at most `limit`
// cards in page order. A failed request or an error status (4xx, 5xx) fails with "SuperSplat
// gallery search failed: ..."; a page without cards is an empty list. Blocking: run it on a
// transfer thread, handing it the thread's stop token, which ends the request early.
[[nodiscard]] expected<std::vector<GalleryScene>, SplatAssetError> search_supersplat_gallery(
    const SplatNetwork& net, std::string_view site_base, std::string_view text, std::size_t limit,
    std::stop_token cancel = {});

}  // namespace ostrel::scenes
