// The network side of splat loads: the SuperSplat API token, the export of a SuperSplat scene
// to an SSOG bundle with its poll for the signed address, and the capped, atomic download of a
// splat asset into the splat cache. Nothing here touches shared state.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "api/coro.h"

#include "api/error.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::api {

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
};

// The settings' SuperSplat API base (or the built-in one) with the context client's test-only
// options.
SplatNetwork splat_network_from(const std::optional<std::string>& api_url, const util::HttpClient* shared);

// SUPERSPLAT_API_TOKEN, trimmed, read anew on every call; absent when unset, not UTF-8 or blank.
std::optional<std::string> supersplat_api_token();

// Asks the API for an SSOG export of scene `id` and polls until its signed download address
// is ready (at most 12 polls). Waits on the caller's executor between polls; the requests run
// on the transfer pool.
boost::asio::awaitable<expected<std::string, ApiError>> export_supersplat_scene(const SplatNetwork& net,
                                                                                std::string id,
                                                                                std::string token);

// Streams `address` into `destination` through a temporary file of its own in the same folder,
// renamed over the destination only after the whole body arrived within the size cap; on
// failure the temporary file is removed. Blocking: run it on the transfer pool (run_transfer),
// handing it the pool's stop token, which ends the download early (as a failure).
[[nodiscard]] expected<std::filesystem::path, ApiError> download_splat_asset(
    const SplatNetwork& net, const std::string& address, const std::filesystem::path& destination,
    std::stop_token cancel = {});

// The destination as found or freshly downloaded: loads of one destination take turns, so a
// second load of an address waits for the first and then uses its file. Blocking.
[[nodiscard]] expected<std::filesystem::path, ApiError> cached_splat_asset(
    const SplatNetwork& net, const std::string& address, const std::filesystem::path& destination,
    std::stop_token cancel = {});

}  // namespace ostrel::api
