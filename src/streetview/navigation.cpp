// Link navigation: the target heading of a direction word, the projected lookup that picks the
// neighbouring panorama to step to (the nearest panorama to a point ahead when it is a linked
// neighbour in about the right direction, else the closest link), and the navigation trace that
// records each step for the status and the operator window.
#include <chrono>
#include <cmath>
#include <deque>
#include <numbers>
#include <set>

#include <fmt/format.h>

#include "streetview/link_graph.h"
#include "streetview/streetview.h"
#include "util/ascii.h"
#include "util/log.h"

namespace ostrel::streetview {

namespace {

constexpr double kEarthRadiusMeters = 6'371'000.0;
constexpr double kLeastStepMeters = 2.0;  // a candidate this close is the same place

double radians(double deg) { return deg * std::numbers::pi / 180.0; }
double degrees(double rad) { return rad * 180.0 / std::numbers::pi; }

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string degrees_or_na(const std::optional<double>& v) {
  return v ? fmt::format("{:.1f}°", *v) : std::string("n/a");
}

// What projected_lookup copies out of the state before its requests.
struct LookupStart {
  StreetViewClient client;
  std::string pano_id;
  double lat = 0.0;
  double lng = 0.0;
  std::vector<PanoLink> links;
};

// Step 9: the lookup record replaces the trace's and is logged.
void store_lookup(const StreetViewStateHandle& state, const ProjectedLookup& lookup) {
  state.with_write([&](StreetViewState& sv) {
    sv.nav_debug.projected = lookup;
    sv.nav_debug.updated_at_ms = now_unix_ms();
  });
  log::info(kStreetViewTarget,
            "[streetview nav-debug] projected {} target={:.6f},{:.6f} candidate={} bearing={} distance={} "
            "delta={} reason={}",
            lookup.accepted ? "accepted" : "rejected", lookup.target_lat.value_or(0.0),
            lookup.target_lng.value_or(0.0), lookup.candidate_pano_id.value_or("none"),
            degrees_or_na(lookup.candidate_bearing),
            lookup.candidate_distance_m ? fmt::format("{:.1f}m", *lookup.candidate_distance_m) : "n/a",
            degrees_or_na(lookup.candidate_delta), lookup.reject_reason.value_or("none"));
}

// A failed request: the begun record stays, marked with the error.
void store_lookup_failure(const StreetViewStateHandle& state, const std::string& error) {
  const std::string reason = "lookup failed: " + error;
  state.with_write([&](StreetViewState& sv) {
    if (sv.nav_debug.projected) {
      sv.nav_debug.projected->accepted = false;
      sv.nav_debug.projected->reject_reason = reason;
    } else {
      ProjectedLookup only_reason;
      only_reason.reject_reason = reason;
      sv.nav_debug.projected = std::move(only_reason);
    }
    sv.nav_debug.updated_at_ms = now_unix_ms();
  });
  log::info(kStreetViewTarget, "[streetview nav-debug] projected failed: {}", reason);
  log::debug(kStreetViewTarget, "Nav projected lookup failed: {}", error);
}

// The current panorama's link closest to the target, when within the deviation.
std::optional<NavChoice> link_fallback(const StreetViewStateHandle& state, double target_heading,
                                       double max_deviation) {
  return state.with_read([&](const StreetViewState& sv) -> std::optional<NavChoice> {
    if (!sv.current || sv.current->links.empty()) return std::nullopt;
    const PanoLink* best = nullptr;
    double best_delta = 0.0;
    for (const PanoLink& link : sv.current->links) {
      const double delta = heading_delta(link.heading, target_heading);
      if (!best || delta < best_delta) {  // on a tie the earlier link stays
        best = &link;
        best_delta = delta;
      }
    }
    if (!(best_delta <= max_deviation)) return std::nullopt;
    return NavChoice{best->pano_id, best->heading, best_delta, "link"};
  });
}

}  // namespace

double heading_delta(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d < -180.0) d += 360.0;
  return std::fabs(d);
}

std::optional<double> direction_heading(double view_heading, std::string_view direction) {
  const std::string word = util::ascii_lower(util::trim_white(direction));
  double offset = 0.0;
  if (word == "up" || word == "forward") {
    offset = 0.0;
  } else if (word == "back" || word == "down" || word == "backward") {
    offset = 180.0;
  } else if (word == "left") {
    offset = -90.0;
  } else if (word == "right") {
    offset = 90.0;
  } else {
    return std::nullopt;
  }
  double heading = std::fmod(view_heading + offset, 360.0);
  if (heading < 0.0) heading += 360.0;
  if (heading >= 360.0) heading -= 360.0;  // a tiny negative remainder rounds up to 360
  return heading;
}

std::pair<double, double> destination_point(double lat, double lng, double heading, double meters) {
  const double phi1 = radians(lat), lambda1 = radians(lng), theta = radians(heading);
  const double delta = meters / kEarthRadiusMeters;
  const double phi2 =
      std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta));
  const double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                              std::cos(delta) - std::sin(phi1) * std::sin(phi2));
  return {degrees(phi2), degrees(lambda2)};
}

double haversine_meters(double lat1, double lng1, double lat2, double lng2) {
  const double phi1 = radians(lat1), phi2 = radians(lat2);
  const double dphi = radians(lat2 - lat1), dlambda = radians(lng2 - lng1);
  const double a = std::sin(dphi / 2) * std::sin(dphi / 2) +
                   std::cos(phi1) * std::cos(phi2) * std::sin(dlambda / 2) * std::sin(dlambda / 2);
  return 2.0 * kEarthRadiusMeters * std::asin(std::sqrt(a));
}

void begin_nav_debug(StreetViewState& state, std::string_view source, std::string_view direction,
                     double center_heading, double target_heading, double max_deviation) {
  StreetViewNavDebug trace;
  trace.updated_at_ms = now_unix_ms();
  trace.source = std::string(source);
  trace.direction = std::string(direction);
  trace.center_heading = center_heading;
  trace.target_heading = target_heading;
  trace.max_deviation_deg = max_deviation;
  if (const auto& current = state.current) {
    trace.current_pano_id = current->pano_id;
    trace.current_lat = current->lat;
    trace.current_lng = current->lng;
    trace.current_heading = current->heading;
    for (const PanoLink& link : current->links)
      trace.links.push_back({link.pano_id, link.heading, heading_delta(link.heading, target_heading)});
    const auto [lat, lng] = destination_point(current->lat, current->lng, target_heading, kNavStepMeters);
    ProjectedLookup lookup;
    lookup.target_lat = lat;
    lookup.target_lng = lng;
    lookup.step_meters = kNavStepMeters;
    lookup.radius_meters = kNavSearchRadiusMeters;
    trace.projected = std::move(lookup);
  }
  trace.outcome = "pending projected lookup";
  state.nav_debug = std::move(trace);
  const StreetViewNavDebug& t = state.nav_debug;
  log::info(
      kStreetViewTarget,
      "[streetview nav-debug] begin source={} direction={} pano={} center={:.1f}° target={:.1f}° links={} "
      "max_dev={:.1f}°",
      t.source, t.direction, t.current_pano_id.value_or("none"), center_heading, target_heading,
      t.links.size(), max_deviation);
  for (const NavDebugLink& link : t.links)
    log::debug(kStreetViewTarget, "[streetview nav-debug] candidate link {} heading={:.1f}° delta={:.1f}°",
               link.pano_id, link.heading, link.delta);
}

void finish_nav_debug(StreetViewState& state, std::optional<std::string> chosen_pano_id,
                      std::optional<double> chosen_heading, std::optional<double> chosen_delta,
                      std::optional<std::string> chosen_source, std::string outcome) {
  StreetViewNavDebug& t = state.nav_debug;
  t.updated_at_ms = now_unix_ms();
  t.chosen_pano_id = std::move(chosen_pano_id);
  t.chosen_heading = chosen_heading;
  t.chosen_delta = chosen_delta;
  t.chosen_source = std::move(chosen_source);
  t.outcome = std::move(outcome);
  log::info(kStreetViewTarget,
            "[streetview nav-debug] finish outcome={} chosen_source={} chosen={} heading={} delta={}",
            t.outcome, t.chosen_source.value_or("none"), t.chosen_pano_id.value_or("none"),
            degrees_or_na(t.chosen_heading), degrees_or_na(t.chosen_delta));
}

std::optional<NavChoice> projected_lookup(const StreetViewStateHandle& state, double target_heading,
                                          double step_meters, double max_deviation,
                                          std::uint32_t radius_meters) {
  const auto start = state.with_read([](const StreetViewState& sv) -> std::optional<LookupStart> {
    if (!sv.current) return std::nullopt;
    return LookupStart{sv.client, sv.current->pano_id, sv.current->lat, sv.current->lng,
                       clone_pano_links(sv.current->links)};
  });
  ProjectedLookup lookup;
  lookup.step_meters = step_meters;
  lookup.radius_meters = radius_meters;
  if (!start) {
    lookup.reject_reason = "no current pano";
    store_lookup(state, lookup);
    return link_fallback(state, target_heading, max_deviation);
  }

  const auto [target_lat, target_lng] =
      destination_point(start->lat, start->lng, target_heading, step_meters);
  lookup.target_lat = target_lat;
  lookup.target_lng = target_lng;
  auto found = single_image_search(start->client, target_lat, target_lng, radius_meters);
  if (!found) {
    store_lookup_failure(state, found.error());
    return link_fallback(state, target_heading, max_deviation);
  }
  const std::string candidate = *found;
  lookup.candidate_pano_id = candidate;
  if (candidate == start->pano_id) {
    lookup.reject_reason = "lookup returned current pano";
    log::debug(kStreetViewTarget, "[streetview] projected nav rejected current pano {} for target {:.1f}°",
               candidate, target_heading);
  } else if (auto metadata = get_pano_metadata(start->client, candidate); !metadata) {
    store_lookup_failure(state, metadata.error());
    return link_fallback(state, target_heading, max_deviation);
  } else {
    lookup.candidate_lat = metadata->lat;
    lookup.candidate_lng = metadata->lng;
    const PanoLink* link = nullptr;
    for (const PanoLink& l : start->links)
      if (l.pano_id == candidate) {
        link = &l;
        break;
      }
    const double bearing =
        link ? link->heading : bearing_degrees(start->lat, start->lng, metadata->lat, metadata->lng);
    const double distance = haversine_meters(start->lat, start->lng, metadata->lat, metadata->lng);
    const double delta = heading_delta(bearing, target_heading);
    lookup.candidate_bearing = bearing;
    lookup.candidate_distance_m = distance;
    lookup.candidate_delta = delta;
    if (!link) {
      lookup.reject_reason = "candidate is not a connected road link";
      log::debug(kStreetViewTarget, "[streetview] projected nav rejected {}: not linked from current pano",
                 candidate);
    } else if (distance > kLeastStepMeters && delta <= max_deviation) {
      lookup.accepted = true;
      log::info(kStreetViewTarget,
                "[streetview] projected nav target {:.1f}° -> {} at {:.1f}m, bearing {:.1f}° (delta {:.1f}°)",
                target_heading, candidate, distance, bearing, delta);
    } else {
      lookup.reject_reason = distance <= kLeastStepMeters
                                 ? fmt::format("candidate too close ({:.1f}m)", distance)
                                 : fmt::format("delta {:.1f}° exceeds {:.1f}°", delta, max_deviation);
      log::debug(kStreetViewTarget,
                 "[streetview] projected nav rejected {} at {:.1f}m, bearing {:.1f}° for target {:.1f}° "
                 "(delta {:.1f}°)",
                 candidate, distance, bearing, target_heading, delta);
    }
  }
  store_lookup(state, lookup);
  if (lookup.accepted)
    return NavChoice{candidate, *lookup.candidate_bearing, *lookup.candidate_delta, "projected"};
  return link_fallback(state, target_heading, max_deviation);
}

// ---- Reachability over links ---------------------------------------------------------------

bool reachable_by_links(const StreetViewClient& client, const PanoMetadata& current,
                        const std::string& candidate_id, std::uint32_t max_hops, std::uint32_t max_fetches) {
  if (candidate_id == current.pano_id) return true;
  std::set<std::string> seen{current.pano_id};
  std::deque<std::pair<std::string, std::uint32_t>> queue;
  const auto visit = [&](const std::vector<PanoLink>& links, std::uint32_t hops) {
    for (const PanoLink& link : links) {
      if (link.pano_id == candidate_id) return true;
      if (seen.insert(link.pano_id).second) queue.emplace_back(link.pano_id, hops);
    }
    return false;
  };
  if (visit(current.links, 1)) return true;
  std::uint32_t fetches = 0;
  while (!queue.empty()) {
    auto [id, hops] = std::move(queue.front());
    queue.pop_front();
    if (hops >= max_hops || fetches >= max_fetches) continue;
    ++fetches;
    auto metadata = get_pano_metadata(client, id);
    if (!metadata) {
      log::debug(kStreetViewTarget, "[streetview] graph reachability metadata failed for {}: {}", id,
                 metadata.error());
      continue;
    }
    if (visit(metadata->links, hops + 1)) return true;
  }
  return false;
}

}  // namespace ostrel::streetview
