// The native map's pictures: the tile range that covers a picture centred on a point, the tile
// downloads with their process-wide cache, the composition on the map background and the striped
// placeholder sent when no map can be shown.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "streetview/internal.h"
#include "streetview/streetview.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::streetview {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";
constexpr double kMaxMercatorLat = 85.05112878;
constexpr std::array<std::uint8_t, 4> kBackground{214, 226, 213, 255};
constexpr std::array<std::uint8_t, 4> kPlaceholderGround{8, 35, 50, 255};
constexpr std::array<std::uint8_t, 4> kPlaceholderStripe{200, 212, 0, 40};

// floor(v) as a 32-bit signed integer, saturating; not a number gives 0.
std::int32_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

std::string trimmed_or(const std::optional<std::string>& value, std::string_view fallback) {
  const std::string_view t = value ? trim_unicode(*value) : std::string_view{};
  return std::string(t.empty() ? fallback : t);
}

// A picture of the request's size in one colour: the first row is filled by doubling, then
// copied down.
NativeMapImage filled(const NativeMapRequest& request, std::array<std::uint8_t, 4> colour) {
  NativeMapImage image{static_cast<const NativeMapView&>(request), {}};
  const std::size_t row_bytes = static_cast<std::size_t>(request.width) * 4;
  image.pixels.resize(row_bytes * request.height);
  if (image.pixels.empty()) return image;
  std::uint8_t* p = image.pixels.data();
  std::memcpy(p, colour.data(), 4);
  for (std::size_t done = 4; done < row_bytes; done *= 2)
    std::memcpy(p + done, p, std::min(done, row_bytes - done));
  for (std::uint32_t row = 1; row < request.height; ++row) std::memcpy(p + row * row_bytes, p, row_bytes);
  return image;
}

NativeMapImage placeholder(const NativeMapRequest& request, const std::string& failure) {
  log::warn(kTarget, "Native map tile load failed: {}", failure);
  NativeMapImage image = filled(request, kPlaceholderGround);
  for (std::uint32_t row = 0; row < request.height; ++row)
    for (std::uint32_t col = 0; col < request.width; ++col)
      if ((std::uint64_t{col} + row) % 48 <= 23)
        std::memcpy(image.pixels.data() + (static_cast<std::size_t>(row) * request.width + col) * 4,
                    kPlaceholderStripe.data(), 4);
  log::warn(kTarget, "Native map placeholder displayed for {}: {}", map_style_name(request.style),
            "Map unavailable");
  return image;
}

// One tile from its service, or nothing (the failure logged at debug).
std::optional<RgbaImage> download_tile(const util::HttpClient& http, const std::string& url) {
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kNativeMapUserAgent)}};
  request.max_response_bytes = kMaxMapTileBodyBytes;
  auto response = http.send(request);
  if (!response) {
    if (response.error().kind == util::HttpErrorKind::TooLarge)
      log::debug(kTarget, "Native map tile body failed {}: {}", url, response.error().text);
    else
      log::debug(kTarget, "Native map tile request failed {}: {}", url, response.error().text);
    return std::nullopt;
  }
  if (response->status >= 400 && response->status <= 599) {
    log::debug(kTarget, "Native map tile request failed {}: HTTP status {}", url,
               util::http_status_text(response->status));
    return std::nullopt;
  }
  auto tile = decode_capped_tile(response->body, kMaxMapTileSide);
  if (!tile) {
    log::debug(kTarget, "Native map tile decode failed {}: {}", url, tile.error());
    return std::nullopt;
  }
  return std::move(*tile);
}

// Copies the tile over the picture with its top-left corner at (dx, dy), leaving out what falls
// outside.
void paste_tile(NativeMapImage& picture, const RgbaImage& tile, std::int64_t dx, std::int64_t dy) {
  const std::int64_t x0 = std::max<std::int64_t>(dx, 0);
  const std::int64_t x1 = std::min<std::int64_t>(dx + tile.width, picture.width);
  if (x0 >= x1) return;
  for (std::uint32_t ty = 0; ty < tile.height; ++ty) {
    const std::int64_t y = dy + ty;
    if (y < 0) continue;
    if (y >= picture.height) break;
    const std::uint8_t* src = tile.rgba.data() + (static_cast<std::size_t>(ty) * tile.width + (x0 - dx)) * 4;
    std::uint8_t* dst = picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + x0) * 4;
    std::memcpy(dst, src, static_cast<std::size_t>(x1 - x0) * 4);
  }
}

}  // namespace

std::string_view map_style_name(MapStyle style) {
  return style == MapStyle::Satellite ? "Satellite" : "Voyager";
}

MapTileSources map_tile_sources_from_config(const config::Config& config) {
  MapTileSources sources;
  sources.street_url = trimmed_or(config.map_tiles_street_url, kDefaultMapTilesStreetUrl);
  sources.satellite_url = trimmed_or(config.map_tiles_satellite_url, kDefaultMapTilesSatelliteUrl);
  for (std::string* url : {&sources.street_url, &sources.satellite_url})
    while (url->ends_with('/')) url->pop_back();
  sources.http = util::with_test_network({}, config.test_ca_file, config.test_resolve_overrides);
  return sources;
}

std::vector<std::string> map_satellite_fallback_urls_from_config(const config::Config& config) {
  std::vector<std::string> urls;
  if (!config.map_tiles_satellite_fallback_urls) {
    for (const std::string_view url : kDefaultMapTilesSatelliteFallbackUrls) urls.emplace_back(url);
    return urls;
  }
  for (const std::string& entry : *config.map_tiles_satellite_fallback_urls) {
    std::string url(trim_unicode(entry));
    while (url.ends_with('/')) url.pop_back();
    urls.push_back(std::move(url));
  }
  return urls;
}

std::string map_tile_url(const MapTileSources& sources, MapStyle style, std::uint32_t zoom,
                         std::uint32_t column, std::uint32_t row) {
  if (style == MapStyle::Satellite)
    return fmt::format("{}/ArcGIS/rest/services/World_Imagery/MapServer/tile/{}/{}/{}", sources.satellite_url,
                       zoom, row, column);
  static constexpr char kSubHosts[] = {'a', 'b', 'c', 'd'};
  std::string host = sources.street_url;
  const char letter = kSubHosts[(std::uint64_t{column} + row) % 4];
  for (std::size_t at = host.find("{s}"); at != std::string::npos; at = host.find("{s}", at + 1))
    host.replace(at, 3, 1, letter);
  return fmt::format("{}/rastertiles/voyager/{}/{}/{}.png", host, zoom, column, row);
}

SharedMapTile NativeMapTileCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = tiles_.find(key);
  return it == tiles_.end() ? nullptr : it->second;
}

void NativeMapTileCache::insert(const std::string& key, SharedMapTile tile) {
  std::lock_guard lock(mutex_);
  if (tiles_.size() >= kCapacity) {
    // The cache keeps no age or use order: the first tiles of its own order go.
    for (std::size_t n = 0; n < kEvictCount && !tiles_.empty(); ++n) tiles_.erase(tiles_.begin());
  }
  tiles_.insert_or_assign(key, std::move(tile));
}

std::size_t NativeMapTileCache::size() const {
  std::lock_guard lock(mutex_);
  return tiles_.size();
}

NativeMapTileCache& native_map_tile_cache() {
  static NativeMapTileCache cache;
  return cache;
}

NativeMapImage compose_native_map(const NativeMapRequest& request, NativeMapTileCache& cache) {
  if (request.width == 0 || request.height == 0)
    return placeholder(request, "native map requested zero-sized image");
  if (request.zoom > kMaxNativeMapZoom)
    return placeholder(request, fmt::format("native map requested invalid zoom {}", request.zoom));
  // A centre that is not a number has no tile range and no place for a tile.
  if (!std::isfinite(request.lat) || !std::isfinite(request.lng))
    return placeholder(
        request, fmt::format("native map requested an invalid centre {}, {}", request.lat, request.lng));
  util::HttpClientOptions options = request.sources.http;
  options.timeout = kMapTileTimeout;
  const util::HttpClient http(options);

  NativeMapImage picture = filled(request, kBackground);
  const double world = double{kMapTilePixels} * std::ldexp(1.0, static_cast<int>(request.zoom));
  const double lat = std::clamp(request.lat, -kMaxMercatorLat, kMaxMercatorLat);
  const double phi = lat * std::numbers::pi / 180.0;
  const double m = std::log(std::tan(phi / 2.0 + std::numbers::pi / 4.0));
  const double left = (request.lng + 180.0) / 360.0 * world - request.width * 0.5;
  const double top = (m / (-2.0 * std::numbers::pi) + 0.5) * world - request.height * 0.5;
  const std::int64_t first_col = saturating_floor(left / kMapTilePixels);
  const std::int64_t last_col = saturating_floor((left + request.width) / kMapTilePixels);
  const std::int64_t first_row = saturating_floor(top / kMapTilePixels);
  const std::int64_t last_row = saturating_floor((top + request.height) / kMapTilePixels);
  const std::int64_t tiles_per_side = std::int64_t{1} << request.zoom;

  std::size_t drawn = 0;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    if (row < 0 || row >= tiles_per_side) continue;  // no vertical wrap
    for (std::int64_t x = first_col; x <= last_col; ++x) {
      const auto column =
          static_cast<std::uint32_t>(((x % tiles_per_side) + tiles_per_side) % tiles_per_side);
      const auto tile_row = static_cast<std::uint32_t>(row);
      const std::string key =
          fmt::format("{}:{}:{}:{}", map_style_name(request.style), request.zoom, column, tile_row);
      SharedMapTile tile = cache.find(key);
      if (!tile) {
        auto fetched =
            download_tile(http, map_tile_url(request.sources, request.style, request.zoom, column, tile_row));
        if (!fetched) continue;
        tile = std::make_shared<const RgbaImage>(std::move(*fetched));
        cache.insert(key, tile);
      }
      const auto dx = static_cast<std::int64_t>(std::round(static_cast<double>(x) * kMapTilePixels - left));
      const auto dy = static_cast<std::int64_t>(std::round(static_cast<double>(row) * kMapTilePixels - top));
      paste_tile(picture, *tile, dx, dy);
      ++drawn;
    }
  }
  if (drawn == 0)
    return placeholder(request,
                       fmt::format("no native map tiles loaded for {} style", map_style_name(request.style)));
  return picture;
}

void run_native_map_preview(NativeMapRequest request) {
  NativeMapImage image = compose_native_map(request, native_map_tile_cache());
  (void)request.reply.send(std::move(image));  // a closed channel: the panel no longer wants it
}

}  // namespace ostrel::streetview
