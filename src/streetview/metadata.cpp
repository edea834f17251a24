// The imagery service's metadata call: the positional request, and the reply read by position
// (protocol-buffer messages written as nested JSON arrays, nothing named) into PanoMetadata.
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "json/json.h"
#include "streetview/internal.h"
#include "streetview/streetview.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ostrel::streetview {

namespace {

constexpr std::string_view kMetadataPath =
    "/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/GetMetadata";
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;

// The element at `path` below `root`, or null when an array on the way is missing or short.
const nlohmann::json* at_path(const nlohmann::json* root, std::initializer_list<std::size_t> path) {
  const nlohmann::json* v = root;
  for (std::size_t i : path) {
    if (!v || !v->is_array() || v->size() <= i) return nullptr;
    v = &(*v)[i];
  }
  return v;
}

std::optional<double> number_at(const nlohmann::json* root, std::initializer_list<std::size_t> path) {
  const nlohmann::json* v = at_path(root, path);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> string_at(const nlohmann::json* root, std::initializer_list<std::size_t> path) {
  const nlohmann::json* v = at_path(root, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

const nlohmann::json* array_at(const nlohmann::json* root, std::initializer_list<std::size_t> path) {
  const nlohmann::json* v = at_path(root, path);
  return v && v->is_array() ? v : nullptr;
}

// Haversine distance in metres on a sphere of radius 6,371,000 m.
double distance_m(double lat1, double lng1, double lat2, double lng2) {
  const double p1 = lat1 * kDegToRad;
  const double p2 = lat2 * kDegToRad;
  const double dp = p2 - p1;
  const double dl = (lng2 - lng1) * kDegToRad;
  const double a =
      std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  return 12'742'000.0 * std::asin(std::sqrt(a));
}

std::string tile_sizes_text(const std::vector<TileSize>& sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("({}, {})", sizes[i].width, sizes[i].height);
  }
  return out + "]";
}

void warn_no_links(std::string_view pano_id) {
  log::warn(kStreetViewTarget,
            "GetMetadata pano={} had no immediate link array; falling back to broad nearby panos", pano_id);
}

}  // namespace

std::string quoted_body(std::string_view body) {
  if (body.size() <= kMaxQuotedBodyBytes) return std::string(body);
  return std::string(util::cut_utf8(body, kMaxQuotedBodyBytes)) + "…";
}

std::string metadata_request_body(std::string_view pano_id) {
  const int kind = pano_id.starts_with("AF1Qip") ? 10 : 2;
  std::string id;
  json::append_quoted(id, pano_id);
  return fmt::format(
      R"([["apiv3",null,null,null,"US",null,null,null,null,null,[[0]]],["en","US"],[[[{},{}]]],[[1,2,3,4,8,6]]])",
      kind, id);
}

double bearing_degrees(double lat1, double lng1, double lat2, double lng2) {
  const double p1 = lat1 * kDegToRad;
  const double p2 = lat2 * kDegToRad;
  const double dl = (lng2 - lng1) * kDegToRad;
  const double theta = std::atan2(std::sin(dl) * std::cos(p2),
                                  std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
  double deg = std::fmod(theta * 180.0 / kPi, 360.0);
  if (deg < 0.0) deg += 360.0;
  if (deg >= 360.0) deg -= 360.0;
  return deg;
}

std::optional<TileSize> find_size_pair(const nlohmann::json& elements, std::size_t& at) {
  if (!elements.is_array()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  while (at < elements.size()) {
    const nlohmann::json& e = elements[at++];
    const nlohmann::json* pair = array_at(&e, {0});
    if (!pair || pair->size() < 2) continue;
    const nlohmann::json& h = (*pair)[0];
    const nlohmann::json& w = (*pair)[1];
    if (!h.is_number_unsigned() || !w.is_number_unsigned()) continue;
    const auto hv = h.get<std::uint64_t>();
    const auto wv = w.get<std::uint64_t>();
    if (hv == 0 || wv == 0 || hv > kMax || wv > kMax) continue;
    return TileSize{static_cast<std::uint32_t>(wv), static_cast<std::uint32_t>(hv)};
  }
  return std::nullopt;
}

std::optional<PanoLink> parse_neighbour_link(const nlohmann::json& node, std::string_view current_pano_id,
                                             double current_lat, double current_lng,
                                             std::optional<double> link_heading) {
  if (!node.is_array() || node.empty()) return std::nullopt;
  const nlohmann::json* head = array_at(&node, {0});
  if (!head || head->size() < 2 || !(*head)[1].is_string()) return std::nullopt;
  std::string id = (*head)[1].get<std::string>();
  if (id == current_pano_id) return std::nullopt;  // a panorama never links to itself

  double h = 0.0;
  const nlohmann::json* place = array_at(&node, {2});
  if (place && !place->empty()) {
    if (auto own = number_at(place, {2, 0})) h = *own;
    const auto lat = number_at(place, {0, 2});
    const auto lng = number_at(place, {0, 3});
    if (lat && lng) {
      if (distance_m(current_lat, current_lng, *lat, *lng) <= 0.5) return std::nullopt;  // the same spot
      h = bearing_degrees(current_lat, current_lng, *lat, *lng);
    }
  }
  return PanoLink{std::move(id), std::nullopt, link_heading.value_or(h)};
}

expected<PanoMetadata, std::string> get_pano_metadata(const StreetViewClient& client,
                                                      const std::string& pano_id) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = client.endpoints.rpc_url + std::string(kMetadataPath);
  request.headers = {{"Content-Type", "application/json+protobuf"},
                     {"User-Agent", std::string(kStreetViewUserAgent)}};
  request.body = metadata_request_body(pano_id);
  request.max_response_bytes = kMaxRpcAnswerBytes;
  auto response = client.http->send(request);
  if (!response) return unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return unexpected(fmt::format("GetMetadata (by pano_id) failed: {}\nBody: {}",
                                  util::http_status_text(response->status), quoted_body(response->body)));
  }
  auto root = json::parse_value(response->body);
  if (!root) return unexpected("JSON parse error: " + root.error().to_string());

  PanoMetadata meta;
  meta.pano_id = pano_id;
  const nlohmann::json* r = &*root;
  const nlohmann::json* records = array_at(r, {1});
  const nlohmann::json* m = nullptr;
  if (r->is_array() && r->size() >= 2 && records && !records->empty()) {
    m = &(*records)[0];
    if (auto id = string_at(m, {1})) meta.pano_id = *id;
    meta.lat = number_at(m, {5, 0, 1, 0, 2}).value_or(0.0);
    meta.lng = number_at(m, {5, 0, 1, 0, 3}).value_or(0.0);
    meta.heading = number_at(m, {5, 0, 1, 2, 0}).value_or(0.0);
    meta.date = string_at(m, {6, 7});

    const nlohmann::json* nodes = array_at(m, {5, 0, 3, 0});
    if (!nodes) nodes = array_at(m, {5, 0, 3});
    const nlohmann::json* place = array_at(m, {5, 0});
    const nlohmann::json* link_list = place && place->size() > 6 ? array_at(place, {6}) : nullptr;
    if (link_list && nodes) {
      for (const nlohmann::json& entry : *link_list) {
        const nlohmann::json* index = at_path(&entry, {0});
        if (!index || !index->is_number_unsigned() || index->get<std::uint64_t>() >= nodes->size()) continue;
        const auto heading = number_at(&entry, {1, 3});
        if (auto link = parse_neighbour_link((*nodes)[index->get<std::size_t>()], meta.pano_id, meta.lat,
                                             meta.lng, heading))
          meta.links.push_back(std::move(*link));
      }
    }
    if (meta.links.empty()) {
      warn_no_links(meta.pano_id);
      if (nodes) {
        for (const nlohmann::json& node : *nodes) {
          if (auto link = parse_neighbour_link(node, meta.pano_id, meta.lat, meta.lng, std::nullopt))
            meta.links.push_back(std::move(*link));
        }
      }
    }
  } else {
    warn_no_links(pano_id);
  }

  if (const nlohmann::json* elements = array_at(m, {2, 3, 0})) {
    std::size_t at = 0;
    while (auto size = find_size_pair(*elements, at)) meta.tile_sizes.push_back(*size);
  }
  meta.max_zoom = meta.tile_sizes.empty() ? 5 : static_cast<std::uint32_t>(meta.tile_sizes.size() - 1);
  log::debug(kStreetViewTarget,
             "GetMetadata parsed: pano={} lat={:.4f} lng={:.4f} heading={:.1f} links={} tile_sizes={}",
             meta.pano_id, meta.lat, meta.lng, meta.heading, meta.links.size(),
             tile_sizes_text(meta.tile_sizes));
  return meta;
}

}  // namespace ostrel::streetview
