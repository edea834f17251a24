// Tile download: the tile address, retries of transient failures with a doubling back-off, the
// black-tile test, the early end of a superseded load, and the rebuild of an unusable tile from
// its parent at the next coarser zoom.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "streetview/internal.h"
#include "streetview/streetview.h"
#include "util/log.h"
#include "util/percent.h"

namespace ostrel::streetview {

namespace {

constexpr int kAttempts = 4;
constexpr std::chrono::milliseconds kFirstRetryDelay{180};

template <class... A>
StreetViewError tile_message(TileFailureKind kind, fmt::format_string<A...> f, A&&... a) {
  return ErrorMessage{fmt::format(f, std::forward<A>(a)...), {}, kind};
}

// The parent's quadrant that covers tile (x, y), scaled up to the parent's size.
RgbaImage rebuild_from_parent(const RgbaImage& parent, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t w = parent.width;
  const std::uint32_t h = parent.height;
  const std::uint32_t half_w = std::max<std::uint32_t>(w / 2, 1);
  const std::uint32_t half_h = std::max<std::uint32_t>(h / 2, 1);
  const std::uint32_t ox = std::min(x % 2 ? half_w : 0u, w);
  const std::uint32_t oy = std::min(y % 2 ? half_h : 0u, h);
  const std::uint32_t cw = std::min(half_w, w - ox);
  const std::uint32_t ch = std::min(half_h, h - oy);
  RgbaImage out{w, h, {}};
  if (cw == w && ch == h) {
    out.rgba = parent.rgba;
    return out;
  }
  if (cw == 0 || ch == 0) {
    out.rgba.assign(static_cast<std::size_t>(w) * h * 4, 0);
    return out;
  }
  image::PixelBytes crop(static_cast<std::size_t>(cw) * ch * 4);
  for (std::uint32_t row = 0; row < ch; ++row) {
    const std::uint8_t* src = parent.rgba.data() + ((static_cast<std::size_t>(oy) + row) * w + ox) * 4;
    std::memcpy(crop.data() + static_cast<std::size_t>(row) * cw * 4, src, static_cast<std::size_t>(cw) * 4);
  }
  out.rgba = image::resize_rgba_triangle(crop, {cw, ch}, {w, h});
  return out;
}

}  // namespace

// Decodes a tile body; refuses a picture that declares more than `max_side` on a side before
// any pixel memory is taken.
expected<RgbaImage, std::string> decode_capped_tile(std::string_view body, std::uint32_t max_side) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const auto format = image::sniff_image_format(bytes);
  if (!format) return unexpected(std::string("the tile is not a picture of a known format"));
  auto header = image::read_image_header(bytes, *format);
  if (!header) return unexpected(header.error());
  if (header->width > max_side || header->height > max_side) {
    return unexpected(fmt::format("the tile declares {}x{} pixels, more than {}x{}", header->width,
                                  header->height, max_side, max_side));
  }
  image::DecodeLimits limits;
  limits.max_decoded_bytes = std::uint64_t{max_side} * max_side * 4;
  auto decoded = image::decode_image(bytes, *format, limits);
  if (!decoded) return unexpected(decoded.error());
  return RgbaImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

std::string error_text(const StreetViewError& error) {
  if (std::holds_alternative<TileDecodedBlank>(error)) return "tile decoded as blank";
  if (std::holds_alternative<TileLoadCancelled>(error))
    return "tile load cancelled for stale Street View pano";
  return std::get<ErrorMessage>(error).text;
}

std::string error_text_with_causes(const StreetViewError& error) {
  std::string out = error_text(error);
  if (const auto* m = std::get_if<ErrorMessage>(&error))
    for (const std::string& cause : m->causes) out += ": " + cause;
  return out;
}

bool is_cancelled(const StreetViewError& error) { return std::holds_alternative<TileLoadCancelled>(error); }

std::string tile_failure_text(const std::optional<StreetViewError>& error) {
  return error ? error_text(*error) : std::string("unknown tile failure");
}

bool blank_tile_in_extent(std::span<const std::pair<std::uint32_t, std::uint32_t>> blank_tiles,
                          std::uint32_t width, std::uint32_t height) {
  const auto scaled = [](std::uint32_t v) {
    const std::uint64_t p = std::uint64_t{v} * kTilePixels;
    return p > 0xFFFF'FFFFull ? 0xFFFF'FFFFu : static_cast<std::uint32_t>(p);
  };
  return std::any_of(blank_tiles.begin(), blank_tiles.end(),
                     [&](const auto& t) { return scaled(t.first) < width && scaled(t.second) < height; });
}

std::string tile_url(const StreetViewEndpoints& endpoints, std::string_view pano_id, std::uint32_t x,
                     std::uint32_t y, std::uint32_t zoom) {
  // A photo id goes into the path as it is; only characters that would end or change the path
  // segment ("/", "?", "#", "%", blanks, non-ASCII) are encoded, which real ids never hold. The
  // street id is a query value and is encoded whole.
  if (pano_id.starts_with("CIHM") || pano_id.starts_with("AF1Qip"))
    return fmt::format("{}/p/{}=x{}-y{}-z{}", endpoints.photo_url, util::percent_encode_path_segment(pano_id),
                       x, y, zoom);
  const std::string id = util::percent_encode(pano_id);
  return fmt::format("{}/v1/tile?cb_client=maps_sv.tactile&panoid={}&x={}&y={}&zoom={}", endpoints.tile_url,
                     id, x, y, zoom);
}

namespace {

// The blank test over `height` rows of `width` pixels, `stride` pixels apart.
bool pixels_blank(const std::uint8_t* rgba, std::size_t stride, std::uint32_t width, std::uint32_t height) {
  std::uint64_t samples = 0;
  std::uint64_t dark = 0;
  for (std::uint32_t y = 0; y < height; y += 16) {
    const std::uint8_t* row = rgba + static_cast<std::size_t>(y) * stride * 4;
    for (std::uint32_t x = 0; x < width; x += 16) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      ++samples;
      if (p[0] < 8 && p[1] < 8 && p[2] < 8 && p[3] > 240) ++dark;
    }
  }
  // dark / samples > 0.985, in integers so that exactly 98.5 % is not blank.
  return samples > 0 && dark * 1000 > samples * 985;
}

}  // namespace

bool tile_is_blank(const RgbaImage& tile) {
  return pixels_blank(tile.rgba.data(), tile.width, tile.width, tile.height);
}

expected<void, StreetViewError> cancellable_sleep(std::chrono::milliseconds duration,
                                                  const LoadToken& token) {
  // The counter wakes its waiters when it advances, so a superseded load ends its wait at once.
  if (token.generation->wait_changed(token.value, std::chrono::steady_clock::now() + duration))
    return unexpected(StreetViewError{TileLoadCancelled{}});
  return {};
}

namespace {

// fetch_tile, decoding into `cell` where it can when there is one (see fetch_tile_into).
expected<std::optional<RgbaImage>, StreetViewError> fetch_tile_to(const StreetViewClient& client,
                                                                  const std::string& pano_id, std::uint32_t x,
                                                                  std::uint32_t y, std::uint32_t zoom,
                                                                  const LoadToken& token,
                                                                  const TileCell* cell) {
  util::HttpRequest request;
  request.url = tile_url(client.endpoints, pano_id, x, y, zoom);
  request.headers = {{"User-Agent", std::string(kStreetViewUserAgent)}};
  request.max_response_bytes = kMaxTileBodyBytes;

  std::optional<StreetViewError> final_error;
  for (int n = 1; n <= kAttempts; ++n) {
    if (token.stale()) return unexpected(StreetViewError{TileLoadCancelled{}});
    auto response = client.tile_http->send(request);
    if (!response) {
      // A body that broke off after a good head is retried like a transport failure, but named
      // as the body's failure.
      const bool body = response.error().kind == util::HttpErrorKind::BodyFailed;
      if (n == kAttempts) {
        final_error =
            body ? tile_message(TileFailureKind::Transport,
                                "Tile ({},{},z{}) body failed on attempt {}/{}: {}", x, y, zoom, n, kAttempts,
                                response.error().text)
                 : StreetViewError{ErrorMessage{std::move(response.error()), {}, TileFailureKind::Transport}};
        break;
      }
      if (body)
        log::debug(kStreetViewTarget, "Tile ({},{},z{}) body failed on attempt {}/{}: {}", x, y, zoom, n,
                   kAttempts, response.error());
      else
        log::debug(kStreetViewTarget, "Tile ({},{},z{}) request failed on attempt {}/{}: {}", x, y, zoom, n,
                   kAttempts, response.error());
    } else if (response->status >= 200 && response->status <= 299) {
      // A JPEG of the cell's size goes straight into it; anything else is decoded on its own.
      expected<bool, std::string> in_cell = false;
      if (cell)
        in_cell = image::decode_jpeg_into(
            std::span(reinterpret_cast<const std::uint8_t*>(response->body.data()), response->body.size()),
            {cell->width, cell->height}, cell->rgba, cell->stride * 4);
      if (!in_cell)
        return unexpected(
            StreetViewError{ErrorMessage{std::move(in_cell.error()), {}, TileFailureKind::Decode}});
      if (*in_cell) {
        if (!pixels_blank(cell->rgba, cell->stride, cell->width, cell->height)) return std::nullopt;
      } else {
        auto tile = decode_capped_tile(response->body, kMaxTileSide);
        if (!tile)
          return unexpected(
              StreetViewError{ErrorMessage{std::move(tile.error()), {}, TileFailureKind::Decode}});
        if (!tile_is_blank(*tile)) return std::move(*tile);
      }
      if (n == kAttempts) {
        final_error = TileDecodedBlank{};
        break;
      }
      log::debug(kStreetViewTarget, "Tile ({},{},z{}) decoded as blank on attempt {}/{}, retrying", x, y,
                 zoom, n, kAttempts);
    } else if ((response->status == 429 || (response->status >= 500 && response->status <= 599)) &&
               n < kAttempts) {
      log::debug(kStreetViewTarget, "Tile ({},{},z{}) status {} on attempt {}/{}, retrying", x, y, zoom,
                 util::http_status_text(response->status), n, kAttempts);
    } else {
      final_error = tile_message(TileFailureKind::Status, "Tile ({},{},z{}) status {}", x, y, zoom,
                                 util::http_status_text(response->status));
      break;
    }
    if (auto slept = cancellable_sleep(kFirstRetryDelay * (1 << (n - 1)), token); !slept)
      return unexpected(std::move(slept.error()));
  }

  // A black tile is padding of the panorama, not a fault: it is not rebuilt.
  if (final_error && std::holds_alternative<TileDecodedBlank>(*final_error))
    return unexpected(std::move(*final_error));
  if (zoom > 1) {
    log::warn(kStreetViewTarget, "Tile ({},{},z{}) unusable ({}); filling from zoom {} parent", x, y, zoom,
              tile_failure_text(final_error), zoom - 1);
    auto parent = fetch_tile(client, pano_id, x / 2, y / 2, zoom - 1, token);
    if (!parent) return unexpected(std::move(parent.error()));
    return rebuild_from_parent(*parent, x, y);
  }
  if (final_error) return unexpected(std::move(*final_error));
  return unexpected(tile_message(TileFailureKind::None, "Tile ({},{},z{}) failed", x, y, zoom));
}

}  // namespace

expected<RgbaImage, StreetViewError> fetch_tile(const StreetViewClient& client, const std::string& pano_id,
                                                std::uint32_t x, std::uint32_t y, std::uint32_t zoom,
                                                const LoadToken& token) {
  auto tile = fetch_tile_to(client, pano_id, x, y, zoom, token, nullptr);
  if (!tile) return unexpected(std::move(tile.error()));
  return std::move(**tile);  // without a cell every tile is its own image
}

expected<std::optional<RgbaImage>, StreetViewError> fetch_tile_into(
    const StreetViewClient& client, const std::string& pano_id, std::uint32_t x, std::uint32_t y,
    std::uint32_t zoom, const LoadToken& token, const TileCell& cell) {
  return fetch_tile_to(client, pano_id, x, y, zoom, token, &cell);
}

// ---- Tile tasks -------------------------------------------------------------------------------

bool TileSemaphore::acquire() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || free_ > 0; });
  if (closed_) return false;
  --free_;
  return true;
}

void TileSemaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  cv_.notify_one();
}

void TileSemaphore::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

TileOutcome tile_task(TileSemaphore& permits, const StreetViewClient& client, const std::string& pano_id,
                      std::uint32_t x, std::uint32_t y, std::uint32_t zoom, const LoadToken& token,
                      const TileCell* cell) {
  if (!permits.acquire()) return TileAborted{ErrorMessage{"tile semaphore closed"}};
  struct Permit {
    TileSemaphore& s;
    ~Permit() { s.release(); }
  } permit{permits};
  if (token.stale()) return TileAborted{TileLoadCancelled{}};
  auto tile = fetch_tile_to(client, pano_id, x, y, zoom, token, cell);
  if (tile) return *tile ? TileOk{x, y, std::move(**tile)} : TileOk{x, y, {}, true};
  if (std::holds_alternative<TileLoadCancelled>(tile.error())) return TileAborted{std::move(tile.error())};
  if (std::holds_alternative<TileDecodedBlank>(tile.error())) return TileBlank{x, y};
  log::warn(kStreetViewTarget, "Tile ({},{}) failed: {}", x, y, error_text(tile.error()));
  const auto* m = std::get_if<ErrorMessage>(&tile.error());
  return TileFailed{m ? m->tile_failure : TileFailureKind::None};
}

}  // namespace ostrel::streetview
