// The place search's last resort: the web map site's search page for the query, the link to its
// map data, and the places picked out of that data by position.
#include <cmath>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "streetview/streetview.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/url_scheme.h"
#include "util/utf8.h"

namespace ostrel::streetview {

namespace {

constexpr std::string_view kLinkMarker = "<link href=\"";
constexpr std::string_view kNoMapLink = "Google Maps search response did not include map JSON link";
constexpr std::string_view kAcceptLanguage = "en-GB,en;q=0.9";
// Both axes closer than this (degrees) make a second place the same as the first.
constexpr double kSamePlaceDegrees = 0.00003;

// One pass over the text: every `from` becomes `to` (the result is not scanned again).
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(from, at);
    out.append(text.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    at = hit + from.size();
  }
}

// One GET of the fallback with the page headers, read whole within the cap. Statuses 400 to 599
// fail; the texts follow the HTTP client's ("... for url (...)").
expected<std::string, std::string> fetch_text(const StreetViewClient& client, const std::string& url) {
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kStreetViewUserAgent)},
                     {"Accept-Language", std::string(kAcceptLanguage)}};
  request.max_response_bytes = kMaxMapsPageBytes;
  auto response = client.http->send(request);
  if (!response) {
    if (response.error().kind == util::HttpErrorKind::TooLarge)
      return unexpected(
          fmt::format("response body larger than {} bytes for url ({})", kMaxMapsPageBytes, url));
    log::debug(kStreetViewApiTarget, "[streetview] map site request failed: {}", response.error().text);
    return unexpected(fmt::format("error sending request for url ({})", url));
  }
  if (response->status >= 400 && response->status <= 599) {
    return unexpected(fmt::format("HTTP status {} error ({}) for url ({})",
                                  response->status < 500 ? "client" : "server",
                                  util::http_status_text(response->status), url));
  }
  // Read as text: bytes that are not UTF-8 become U+FFFD.
  return util::lossy_utf8(response->body);
}

// ---- Positions in the map data ----

const nlohmann::json* at(const nlohmann::json* v, std::size_t i) {
  return v && v->is_array() && v->size() > i ? &(*v)[i] : nullptr;
}
const nlohmann::json* at(const nlohmann::json* v, std::size_t i, std::size_t j) { return at(at(v, i), j); }
const nlohmann::json* at(const nlohmann::json* v, std::size_t i, std::size_t j, std::size_t k) {
  return at(at(at(v, i), j), k);
}

std::optional<std::string> text_of(const nlohmann::json* v) {
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}
std::optional<double> number_of(const nlohmann::json* v) {
  return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}

// The coordinate at `axis` of P[9], else of P[208][0].
std::optional<double> coordinate(const nlohmann::json& p, std::size_t axis) {
  if (auto v = number_of(at(&p, 9, axis))) return v;
  return number_of(at(&p, 208, 0, axis));
}

// P[39]; else the texts of P[2] joined with ", "; else P[18]; else the place type.
std::optional<std::string> address_of(const nlohmann::json& p, const std::optional<std::string>& type) {
  if (auto v = text_of(at(&p, 39))) return v;
  if (const nlohmann::json* lines = at(&p, 2); lines && lines->is_array()) {
    std::string joined;
    bool any = false;
    for (const nlohmann::json& line : *lines) {
      if (!line.is_string()) continue;
      if (any) joined += ", ";
      joined += line.get_ref<const std::string&>();
      any = true;
    }
    if (any) return joined;
  }
  if (auto v = text_of(at(&p, 18))) return v;
  return type;
}

// Whether `text` starts with `prefix`, ASCII letters of either case equal, the prefix ending on a
// character boundary of `text`.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (util::cut_utf8(text, prefix.size()).size() != prefix.size()) return false;
  return util::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string display_name_of(const std::string& name, const std::optional<std::string>& address) {
  if (!address) return name;
  if (starts_with_ignoring_ascii_case(*address, name)) return *address;
  return fmt::format("{}, {}", name, *address);
}

bool same_place(const StreetViewSearchResult& a, const StreetViewSearchResult& b) {
  return util::ascii_iequals(a.display_name, b.display_name) ||
         (std::fabs(a.lat - b.lat) < kSamePlaceDegrees && std::fabs(a.lng - b.lng) < kSamePlaceDegrees);
}

}  // namespace

expected<std::string, std::string> find_map_json_link(std::string_view page, std::string_view site_url) {
  const auto site = util::url_origin(site_url);
  for (std::size_t from = 0;;) {
    const std::size_t marker = page.find(kLinkMarker, from);
    if (marker == std::string_view::npos) break;
    const std::size_t start = marker + kLinkMarker.size();
    const std::size_t end = page.find('"', start);
    if (end == std::string_view::npos) break;
    from = end + 1;
    const std::string link =
        replace_all(replace_all(replace_all(page.substr(start, end - start), "&amp;", "&"), "&#39;", "'"),
                    "&quot;", "\"");
    if (link.find("tbm=map") == std::string::npos) continue;
    if (link.starts_with("/")) return std::string(site_url) + link;
    // An absolute link is followed only to the map site itself: page content never sends the
    // program to another host.
    if (link.starts_with("http://") || link.starts_with("https://")) {
      if (site && util::url_origin(link) == site) return link;
      log::debug(kStreetViewApiTarget, "[streetview] map data link to another host skipped");
    }
  }
  return unexpected(std::string(kNoMapLink));
}

expected<nlohmann::json, std::string> parse_map_data(std::string_view text) {
  text = trim_unicode_start(text);
  if (text.starts_with(")]}'")) {
    text.remove_prefix(4);
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  }
  auto value = json::parse_value(text);
  if (!value) return unexpected(value.error().to_string());
  return std::move(*value);
}

std::vector<StreetViewSearchResult> extract_maps_places(const nlohmann::json& root, std::size_t limit) {
  std::vector<StreetViewSearchResult> out;
  const nlohmann::json* entries = at(&root, 64);
  if (!entries || !entries->is_array()) return out;
  for (const nlohmann::json& e : *entries) {
    if (out.size() >= limit) break;
    const nlohmann::json* p = at(&e, 1);
    if (!p || !p->is_array() || p->size() < 12) continue;
    std::optional<std::string> name = text_of(at(p, 11));
    if (!name) name = text_of(at(p, 88, 3));
    if (!name) continue;
    const auto lat = coordinate(*p, 2);
    const auto lng = coordinate(*p, 3);
    if (!lat || !lng) continue;
    std::optional<std::string> type = text_of(at(p, 13, 0));
    StreetViewSearchResult place{display_name_of(*name, address_of(*p, type)),
                                 *lat,
                                 *lng,
                                 "google_maps",
                                 std::move(type),
                                 std::nullopt};
    bool seen = false;
    for (const StreetViewSearchResult& kept : out) seen = seen || same_place(kept, place);
    if (!seen) out.push_back(std::move(place));
  }
  return out;
}

expected<std::vector<StreetViewSearchResult>, std::string> maps_search_fallback(
    const StreetViewClient& client, std::string_view query, std::size_t limit) {
  const std::string& site = client.endpoints.maps_site_url;
  if (util::http_scheme_length(site) == 0 || !util::url_origin(site))
    return unexpected(fmt::format("maps_site_url is not an http or https address: {}", site));
  auto page = fetch_text(
      client, fmt::format("{}/maps/search/{}?ucbcb=1&hl=en&gl=uk", site, util::percent_encode(query)));
  if (!page) return unexpected(std::move(page.error()));
  auto link = find_map_json_link(*page, site);
  if (!link) return unexpected(std::move(link.error()));
  auto data = fetch_text(client, *link);
  if (!data) return unexpected(std::move(data.error()));
  auto root = parse_map_data(*data);
  if (!root) return unexpected(std::move(root.error()));
  std::vector<StreetViewSearchResult> places = extract_maps_places(*root, limit);
  log::info(kStreetViewApiTarget, "[streetview] Google Maps fallback returned {} result(s) for {}",
            places.size(), query);
  return places;
}

}  // namespace ostrel::streetview
