// The Street View state: the panorama cache with its byte budget, the status snapshot, the view
// heading, the JSON forms of the records, the client and the load generation.
#include "streetview/streetview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "json/json.h"
#include "json/plain_exponents.h"
#include "util/ascii.h"
#include "util/log.h"

namespace ostrel::json {

using streetview::NavDebugLink;
using streetview::PanoLink;
using streetview::ProjectedLookup;
using streetview::StreetViewNavDebug;
using streetview::StreetViewStatusResponse;

template <>
struct Describe<PanoLink> {
  static const Record<PanoLink>& record() {
    static const auto r = make_record<PanoLink>("PanoLink", {
                                                                field<&PanoLink::pano_id>("pano_id"),
                                                                field<&PanoLink::heading>("heading"),
                                                                field<&PanoLink::description>("description"),
                                                            });
    return r;
  }
};

template <>
struct Describe<NavDebugLink> {
  static const Record<NavDebugLink>& record() {
    static const auto r =
        make_record<NavDebugLink>("NavDebugLink", {
                                                      field<&NavDebugLink::pano_id>("pano_id"),
                                                      field<&NavDebugLink::heading>("heading"),
                                                      field<&NavDebugLink::delta>("delta"),
                                                  });
    return r;
  }
};

template <>
struct Describe<ProjectedLookup> {
  static const Record<ProjectedLookup>& record() {
    using P = ProjectedLookup;
    static const auto r =
        make_record<P>("ProjectedLookup", {
                                              field<&P::target_lat>("target_lat"),
                                              field<&P::target_lng>("target_lng"),
                                              field<&P::step_meters>("step_meters"),
                                              field<&P::radius_meters>("radius_meters"),
                                              field<&P::candidate_pano_id>("candidate_pano_id"),
                                              field<&P::candidate_lat>("candidate_lat"),
                                              field<&P::candidate_lng>("candidate_lng"),
                                              field<&P::candidate_bearing>("candidate_bearing"),
                                              field<&P::candidate_distance_m>("candidate_distance_m"),
                                              field<&P::candidate_delta>("candidate_delta"),
                                              field<&P::accepted>("accepted"),
                                              field<&P::reject_reason>("reject_reason"),
                                          });
    return r;
  }
};

template <>
struct Describe<StreetViewNavDebug> {
  static const Record<StreetViewNavDebug>& record() {
    using D = StreetViewNavDebug;
    static const auto r =
        make_record<D>("StreetViewNavDebug", {
                                                 field<&D::updated_at_ms>("updated_at_ms"),
                                                 field<&D::source>("source"),
                                                 field<&D::direction>("direction"),
                                                 field<&D::current_pano_id>("current_pano_id"),
                                                 field<&D::current_lat>("current_lat"),
                                                 field<&D::current_lng>("current_lng"),
                                                 field<&D::current_heading>("current_heading"),
                                                 field<&D::center_heading>("center_heading"),
                                                 field<&D::target_heading>("target_heading"),
                                                 field<&D::max_deviation_deg>("max_deviation_deg"),
                                                 field<&D::links>("links"),
                                                 field<&D::projected>("projected"),
                                                 field<&D::chosen_pano_id>("chosen_pano_id"),
                                                 field<&D::chosen_heading>("chosen_heading"),
                                                 field<&D::chosen_delta>("chosen_delta"),
                                                 field<&D::chosen_source>("chosen_source"),
                                                 field<&D::outcome>("outcome"),
                                             });
    return r;
  }
};

template <>
struct Describe<StreetViewStatusResponse> {
  static const Record<StreetViewStatusResponse>& record() {
    using S = StreetViewStatusResponse;
    static const auto r =
        make_record<S>("StreetViewStatusResponse", {
                                                       field<&S::active>("active"),
                                                       field<&S::pano_id>("pano_id"),
                                                       field<&S::lat>("lat"),
                                                       field<&S::lng>("lng"),
                                                       field<&S::heading>("heading"),
                                                       field<&S::view_heading>("view_heading"),
                                                       field<&S::date>("date"),
                                                       field<&S::links>("links"),
                                                       field<&S::loading>("loading"),
                                                       field<&S::cached_count>("cached_count"),
                                                       field<&S::quality>("quality"),
                                                       field<&S::nav_debug>("nav_debug"),
                                                   });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::streetview {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A base address without its trailing slashes, so that paths join with one.
std::string base_address(const std::optional<std::string>& setting, std::string_view fallback) {
  std::string_view v = setting ? util::trim_white(*setting) : std::string_view();
  if (v.empty()) v = fallback;
  while (v.ends_with('/')) v.remove_suffix(1);
  return std::string(v);
}

bool is_http_address(std::string_view url) {
  const std::string lower = util::ascii_lower(url);
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return true;
  }
  return false;
}

}  // namespace

// ---- JSON forms -------------------------------------------------------------------------------

void pano_links_to_json(std::span<const PanoLink> links, std::string& out) {
  out += json::plain_exponents(
      json::compact_text(json::to_text(std::vector<PanoLink>(links.begin(), links.end()))));
}

std::string status_response_to_json(const StreetViewStatusResponse& status) {
  return json::plain_exponents(json::compact_text(json::to_text(status)));
}

nlohmann::json status_response_to_value(const StreetViewStatusResponse& status) {
  return json::to_value(status);
}

// ---- Client -----------------------------------------------------------------------------------

StreetViewEndpoints endpoints_from_config(const config::Config& config) {
  return {base_address(config.streetview_rpc_url, kDefaultRpcUrl),
          base_address(config.streetview_tile_url, kDefaultTileUrl),
          base_address(config.streetview_photo_url, kDefaultPhotoUrl),
          base_address(config.geocoder_url, kDefaultGeocoderUrl), config::maps_site_url_of(config)};
}

expected<StreetViewClient, std::string> make_streetview_client(StreetViewEndpoints endpoints,
                                                               util::HttpClientOptions base) {
  const std::pair<std::string_view, const std::string*> named[] = {
      {"streetview_rpc_url", &endpoints.rpc_url},
      {"streetview_tile_url", &endpoints.tile_url},
      {"streetview_photo_url", &endpoints.photo_url},
      {"geocoder_url", &endpoints.geocoder_url}};
  for (const auto& [name, url] : named) {
    if (!is_http_address(*url))
      return unexpected(fmt::format("{} is not an http or https address: {}", name, *url));
  }
  StreetViewClient client;
  client.endpoints = std::move(endpoints);
  client.http = std::make_shared<const util::HttpClient>(base);
  base.timeout = std::chrono::seconds(6);
  client.tile_http = std::make_shared<const util::HttpClient>(std::move(base));
  return client;
}

// ---- Load generation --------------------------------------------------------------------------

std::uint64_t LoadGeneration::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t LoadGeneration::advance() {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mutex_);
    now = ++value_;
  }
  changed_.notify_all();
  return now;
}

bool LoadGeneration::wait_changed(std::uint64_t value, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return value_ != value; });
}

// ---- State and cache --------------------------------------------------------------------------

StreetViewState make_street_view_state(StreetViewClient client, std::filesystem::path cache_dir) {
  StreetViewState state;
  state.client = std::move(client);
  state.cache_dir = std::move(cache_dir);
  return state;
}

std::uint64_t accounted_bytes(const image::SharedEquirectImage& image) {
  if (!image) return 0;
  const std::uint64_t pixels = std::uint64_t{image->width} * image->height;  // fits: both are 32-bit
  return pixels > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                : pixels * 4;
}

namespace {

// The deleter of a stitched picture. Armed with the spare only when the cache lets go of the last
// share; any other last owner (the runtime loop showing an evicted panorama) frees the memory.
struct RecycleIntoSpare {
  SharedCanvasSpare spare;
  void operator()(image::EquirectImage* image) const {
    if (spare && image) spare->keep(std::move(image->rgba));
    delete image;
  }
};

// Write lock held: drops the cache's share of a picture. No copy can be taken meanwhile (copies
// come from the cache, under the lock), so a count of one means nobody else holds it.
void let_go(StreetViewState& state, image::SharedEquirectImage& image) {
  if (image && image.use_count() == 1)
    if (auto* recycle = std::get_deleter<RecycleIntoSpare>(image)) recycle->spare = state.canvas_spare;
  image.reset();
}

}  // namespace

image::SharedEquirectImage share_stitched(image::EquirectImage image) {
  return image::SharedEquirectImage(new image::EquirectImage(std::move(image)), RecycleIntoSpare{});
}

void cache_insert_pano(StreetViewState& state, const std::string& pano_id, StreetViewPano pano) {
  const std::uint64_t size = accounted_bytes(pano.image);
  if (auto it = state.cache.find(pano_id); it != state.cache.end()) {
    state.cache_bytes = saturating_sub(state.cache_bytes, accounted_bytes(it->second.image));
    let_go(state, it->second.image);
    it->second = std::move(pano);
  } else {
    state.cache.emplace(pano_id, std::move(pano));
    state.cache_order.push_back(pano_id);
  }
  state.cache_bytes = saturating_add(state.cache_bytes, size);
  evict_panos(state);
}

void evict_panos(StreetViewState& state) {
  std::size_t dropped = 0;
  while (state.cache_order.size() - dropped > 1 && state.cache_bytes > state.cache_budget_bytes) {
    const std::string& id = state.cache_order[dropped++];
    if (auto it = state.cache.find(id); it != state.cache.end()) {
      const std::uint64_t size = accounted_bytes(it->second.image);
      state.cache_bytes = saturating_sub(state.cache_bytes, size);
      let_go(state, it->second.image);
      state.cache.erase(it);
      log::debug(kStreetViewTarget, "Evicted Street View pano {} from cache ({} bytes)", id, size);
    }
  }
  state.cache_order.erase(state.cache_order.begin(),
                          state.cache_order.begin() + static_cast<std::ptrdiff_t>(dropped));
}

void clear_pano_cache(StreetViewState& state) {
  state.cache.clear();
  state.cache_order.clear();
  state.cache_bytes = 0;
  if (state.canvas_spare) state.canvas_spare->release();
  log::info(kStreetViewTarget, "Street View cache cleared");
}

image::SharedEquirectImage cached_pano_image(const StreetViewState& state, const std::string& pano_id) {
  const auto it = state.cache.find(pano_id);
  return it == state.cache.end() ? nullptr : it->second.image;
}

StreetViewStatusResponse street_view_status(const StreetViewState& state) {
  StreetViewStatusResponse s;
  if (state.current) {
    const PanoMetadata& c = *state.current;
    s.active = true;
    s.pano_id = c.pano_id;
    s.lat = c.lat;
    s.lng = c.lng;
    s.heading = c.heading;
    s.date = c.date;
    s.links = clone_pano_links(c.links);
  }
  s.loading = state.loading;
  s.cached_count = state.cache.size();
  s.nav_debug = clone_nav_debug(state.nav_debug);
  return s;
}

double view_heading_degrees(double forward_direction, double pano_heading, double yaw) {
  double h = std::fmod(forward_direction + pano_heading - yaw, 360.0);
  if (h < 0.0) h += 360.0;
  if (h >= 360.0) h -= 360.0;  // -1e-20 + 360 rounds to 360
  return h;
}

}  // namespace ostrel::streetview
