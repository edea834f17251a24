// Panorama loading: a panorama by id (from the cache or by its metadata and a stitch), a
// panorama near a position by a widening search, the background preload of a neighbour, and the
// rule that only the newest foreground load becomes current.
#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "streetview/streetview.h"
#include "util/log.h"

namespace ostrel::streetview {

namespace {

StreetViewError message_error(std::string text) { return ErrorMessage{std::move(text)}; }

// What a load takes out of the state at its start: the client, its generation and the spare
// canvas its stitch may write into.
struct LoadStart {
  StreetViewClient client;
  LoadToken token;
  SharedCanvasSpare spare;
};

LoadStart begin_foreground_load(const StreetViewStateHandle& state) {
  return state.with_read([](const StreetViewState& sv) {
    return LoadStart{sv.client, LoadToken{sv.load_generation, sv.load_generation->advance()},
                     sv.canvas_spare};
  });
}

std::optional<StreetViewPano> cached_pano(const StreetViewStateHandle& state, const std::string& pano_id) {
  return state.with_read([&](const StreetViewState& sv) -> std::optional<StreetViewPano> {
    const auto it = sv.cache.find(pano_id);
    if (it == sv.cache.end()) return std::nullopt;
    log::info(kStreetViewTarget, "Street View cache hit pano={} image={}x{}", pano_id,
              it->second.image ? it->second.image->width : 0,
              it->second.image ? it->second.image->height : 0);
    return StreetViewPano{clone_pano_metadata(it->second.metadata), it->second.image};
  });
}

// Write lock held: `current`, `loading` and the preload queue follow the panorama made current.
void make_current(StreetViewState& sv, const PanoMetadata& metadata) {
  sv.current = clone_pano_metadata(metadata);
  sv.loading = false;
  sv.preload_queue.clear();
  for (const PanoLink& link : metadata.links) sv.preload_queue.push_back(link.pano_id);
}

// Ends a foreground load: the fresh panorama (if any) enters the cache; it becomes current only
// when no newer foreground load has started meanwhile, else the load ends as cancelled.
expected<StreetViewPano, StreetViewError> finish_foreground_load(const StreetViewStateHandle& state,
                                                                 const LoadToken& token,
                                                                 const std::optional<std::string>& cache_key,
                                                                 StreetViewPano pano) {
  const bool newest = state.with_write([&](StreetViewState& sv) {
    if (cache_key) cache_insert_pano(sv, *cache_key, pano);
    if (token.stale()) return false;
    make_current(sv, pano.metadata);
    return true;
  });
  if (!newest) {
    log::info(kStreetViewTarget, "Street View pano {} loaded after a newer load started; not made current",
              pano.metadata.pano_id);
    return unexpected(StreetViewError{TileLoadCancelled{}});
  }
  return pano;
}

expected<StreetViewPano, StreetViewError> wrap_stitched(PanoMetadata metadata, RgbaImage image) {
  return StreetViewPano{std::move(metadata), share_stitched(std::move(image))};
}

std::uint32_t saturating_times(std::uint32_t radius, std::uint32_t factor) {
  const std::uint64_t v = std::uint64_t{radius} * factor;
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<TileSize> image_size_for_zoom(const PanoMetadata& metadata, std::uint32_t zoom) {
  if (zoom < metadata.tile_sizes.size()) return metadata.tile_sizes[zoom];
  return std::nullopt;
}

expected<StreetViewPano, StreetViewError> goto_pano(const StreetViewStateHandle& state,
                                                    const std::string& pano_id, std::uint8_t quality) {
  const LoadStart start = begin_foreground_load(state);
  if (auto hit = cached_pano(state, pano_id))
    return finish_foreground_load(state, start.token, std::nullopt, *hit);

  auto metadata = get_pano_metadata(start.client, pano_id);
  if (!metadata) return unexpected(message_error(std::move(metadata.error())));
  const std::uint32_t zoom = quality + 2u;
  auto stitched = stitch_pano(start.client, metadata->pano_id, zoom, image_size_for_zoom(*metadata, zoom),
                              start.token, start.spare.get());
  if (!stitched) return unexpected(std::move(stitched.error()));
  const std::string key = metadata->pano_id;  // as the service spells it
  auto pano = wrap_stitched(std::move(*metadata), std::move(*stitched));
  return finish_foreground_load(state, start.token, key, std::move(*pano));
}

expected<bool, StreetViewError> preload_pano(const StreetViewStateHandle& state, std::uint8_t quality) {
  const std::optional<std::string> id =
      state.with_write([](StreetViewState& sv) -> std::optional<std::string> {
        if (sv.loading) return std::nullopt;
        while (!sv.preload_queue.empty()) {
          std::string candidate = std::move(sv.preload_queue.back());
          sv.preload_queue.pop_back();
          if (!sv.cache.contains(candidate)) return candidate;
        }
        return std::nullopt;
      });
  if (!id) return false;
  log::info(kStreetViewTarget, "Preloading Street View pano: {}", *id);
  const LoadStart start = state.with_read([](const StreetViewState& sv) {
    return LoadStart{sv.client, LoadToken{sv.load_generation, sv.load_generation->current()},
                     sv.canvas_spare};
  });
  auto metadata = get_pano_metadata(start.client, *id);
  if (!metadata) return unexpected(message_error(std::move(metadata.error())));
  if (state.with_read([](const StreetViewState& sv) { return sv.loading; })) return false;
  const std::uint32_t zoom = quality + 2u;
  auto stitched = stitch_pano(start.client, metadata->pano_id, zoom, image_size_for_zoom(*metadata, zoom),
                              start.token, start.spare.get());
  if (!stitched) return unexpected(std::move(stitched.error()));
  auto pano = wrap_stitched(std::move(*metadata), std::move(*stitched));
  state.with_write([&](StreetViewState& sv) { cache_insert_pano(sv, *id, std::move(*pano)); });
  return true;
}

void drive_pano_preload(const StreetViewStateHandle& state, std::uint8_t quality) {
  if (auto done = preload_pano(state, quality); !done)
    log::warn(kStreetViewTarget, "Preload error: {}", error_text_with_causes(done.error()));
}

expected<StreetViewPano, StreetViewError> goto_location(const StreetViewStateHandle& state, double lat,
                                                        double lng, std::uint32_t radius_m,
                                                        std::uint8_t quality) {
  const LoadStart start = begin_foreground_load(state);
  const std::uint32_t radii[] = {radius_m, saturating_times(radius_m, 2), saturating_times(radius_m, 4),
                                 saturating_times(radius_m, 10)};
  std::set<std::string> tried;
  std::optional<StreetViewError> last_error;
  for (const std::uint32_t radius : radii) {
    log::info(kStreetViewTarget, "[streetview] goto_location: lat={:.5f}, lng={:.5f}, radius={}", lat, lng,
              radius);
    auto id = single_image_search(start.client, lat, lng, radius);
    if (!id) {
      last_error = message_error(std::move(id.error()));
      continue;
    }
    if (!tried.insert(*id).second) {
      log::info(kStreetViewTarget, "[streetview] pano {} already tried, skipping", *id);
      continue;
    }
    if (auto hit = cached_pano(state, *id))
      return finish_foreground_load(state, start.token, std::nullopt, *hit);
    if (id->starts_with("CIHM") || id->starts_with("AF1Qip")) {
      log::warn(kStreetViewTarget, "[streetview] pano {} is indoor/user-upload, skipping", *id);
      last_error = message_error(fmt::format("indoor panorama ({}), no tiles available", *id));
      continue;
    }
    auto metadata = get_pano_metadata(start.client, *id);
    if (!metadata) {
      log::warn(kStreetViewTarget,
                "[streetview] get_pano_metadata({}) failed ({}), retrying with larger radius", *id,
                metadata.error());
      last_error = message_error(std::move(metadata.error()));
      continue;
    }
    log::info(kStreetViewTarget, "[streetview] found pano: {} heading={:.1f}° links={}", *id,
              metadata->heading, metadata->links.size());
    log::info(kStreetViewTarget, "[streetview] downloading panorama...");
    const std::uint32_t zoom = quality + 2u;
    auto stitched = stitch_pano(start.client, *id, zoom, image_size_for_zoom(*metadata, zoom), start.token,
                                start.spare.get());
    if (!stitched) {
      // A newer load took over: widening the search would only fetch for a load nobody wants.
      if (is_cancelled(stitched.error())) return unexpected(std::move(stitched.error()));
      log::warn(kStreetViewTarget, "[streetview] pano {} download failed ({}), retrying with larger radius",
                *id, error_text(stitched.error()));
      last_error = std::move(stitched.error());
      continue;
    }
    auto pano = wrap_stitched(std::move(*metadata), std::move(*stitched));
    return finish_foreground_load(state, start.token, *id, std::move(*pano));
  }
  ErrorMessage failure{"No accessible outdoor panorama found near this location"};
  if (last_error) {
    failure.causes.push_back(error_text(*last_error));
    if (const auto* m = std::get_if<ErrorMessage>(&*last_error))
      failure.causes.insert(failure.causes.end(), m->causes.begin(), m->causes.end());
  }
  return unexpected(StreetViewError{std::move(failure)});
}

}  // namespace ostrel::streetview
