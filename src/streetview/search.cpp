// Places into panoramas: the nearest-panorama call, the readers of pasted map links, the
// geocoder's place search, and the quality level a projection's size asks for.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/nesting.h"
#include "json/plain_exponents.h"
#include "streetview/geocoder.h"
#include "streetview/internal.h"
#include "streetview/streetview.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace ostrel::json {

template <>
struct Describe<streetview::NominatimResponse> {
  static const Record<streetview::NominatimResponse>& record() {
    using N = streetview::NominatimResponse;
    static const auto r =
        make_record<N>("NominatimResponse", {
                                                field<&N::lat>("lat"),
                                                field<&N::lon>("lon"),
                                                field<&N::display_name>("display_name"),
                                                field<&N::class_name>("class", defaulted),
                                                field<&N::type>("type", defaulted),
                                                field<&N::importance>("importance", defaulted),
                                            });
    return r;
  }
};

template <>
struct Describe<streetview::StreetViewSearchResult> {
  static const Record<streetview::StreetViewSearchResult>& record() {
    using R = streetview::StreetViewSearchResult;
    static const auto r =
        make_record<R>("StreetViewSearchResult", {
                                                     field<&R::display_name>("display_name"),
                                                     field<&R::lat>("lat"),
                                                     field<&R::lng>("lng"),
                                                     field<&R::class_name>("class_name"),
                                                     field<&R::place_type>("place_type"),
                                                     field<&R::importance>("importance"),
                                                 });
    return r;
  }
};

template <>
struct Describe<streetview::StreetViewSearchResponse> {
  static const Record<streetview::StreetViewSearchResponse>& record() {
    using R = streetview::StreetViewSearchResponse;
    static const auto r = make_record<R>("StreetViewSearchResponse", {
                                                                         field<&R::results>("results"),
                                                                         field<&R::count>("count"),
                                                                     });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::streetview {

namespace {

constexpr std::string_view kSearchPath =
    "/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/SingleImageSearch";

// The id at reply[a][b]...: every array below the reply itself has at least two elements.
const nlohmann::json* id_at(const nlohmann::json& root, std::initializer_list<std::size_t> path) {
  const nlohmann::json* v = &root;
  for (std::size_t i : path) {
    if (!v->is_array() || (v != &root && v->size() < 2) || v->size() <= i) return nullptr;
    v = &(*v)[i];
  }
  return v->is_string() ? v : nullptr;
}

// Letters and digits of any script: ASCII ones, and every other code point outside the blocks
// of controls, punctuation, symbols, spaces and private use.
bool is_id_character(std::uint32_t c) {
  if (c < 0x80)
    return util::ascii_is_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFE30 && c <= 0xFE4F) return false;  // CJK compatibility forms
  if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
      (c >= 0xFF5B && c <= 0xFF65))
    return false;  // full-width punctuation
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and pictographs
  return true;
}

bool is_id_text(std::string_view v) {
  for (std::size_t at = 0; at < v.size();) {
    const auto ch = util::decode_utf8(v, at);
    if (!ch || !is_id_character(ch->code_point)) return false;
    at += ch->length;
  }
  return true;
}

// The value after the first `marker`, up to the first of `stops` (or the end); none without the
// marker.
std::optional<std::string_view> value_after(std::string_view url, std::string_view marker,
                                            std::string_view stops) {
  const auto at = url.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + marker.size());
  return rest.substr(0, std::min(rest.find_first_of(stops), rest.size()));
}

}  // namespace

// ---- Numbers ----------------------------------------------------------------------------------

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && util::ascii_is_digit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t body = i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const char* first = text.data() + body;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last) return std::nullopt;
  // A value beyond the double range reads as infinity, as the usual float readers do; a tiny one
  // as zero.
  if (ec == std::errc::result_out_of_range) {
    const bool huge = [&] {
      const std::string_view t(first, static_cast<std::size_t>(last - first));
      const auto e = t.find_first_of("eE");
      return e == std::string_view::npos || t[e + 1] != '-';
    }();
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string shortest_decimal(double value) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

// ---- Nearest panorama -------------------------------------------------------------------------

std::string single_image_search_body(double lat, double lng, std::uint32_t radius_m) {
  return fmt::format(
      R"([["apiv3", null, null, null, "US"], [[null, null, {}, {}], {}], [null, ["en", "US"], )"
      R"(null, null, null, null, null, null, [2], null, [[[2, true, 2]]]]])",
      shortest_decimal(lat), shortest_decimal(lng), radius_m);
}

expected<std::string, std::string> single_image_search(const StreetViewClient& client, double lat, double lng,
                                                       std::uint32_t radius_m) {
  // The body is JSON: a coordinate that is not a finite number cannot be written into it.
  if (!std::isfinite(lat) || !std::isfinite(lng))
    return unexpected(fmt::format("SingleImageSearch needs finite coordinates, got lat={} lng={}", lat, lng));
  util::HttpRequest request;
  request.method = "POST";
  request.url = client.endpoints.rpc_url + std::string(kSearchPath);
  request.headers = {{"Content-Type", "application/json+protobuf"},
                     {"User-Agent", std::string(kStreetViewUserAgent)}};
  request.body = single_image_search_body(lat, lng, radius_m);
  request.max_response_bytes = kMaxRpcAnswerBytes;
  auto response = client.http->send(request);
  if (!response) return unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    return unexpected(fmt::format("SingleImageSearch failed: {}\nBody: {}",
                                  util::http_status_text(response->status), quoted_body(response->body)));
  auto root = json::parse_value(response->body);
  if (!root) return unexpected("JSON parse error: " + root.error().to_string());
  const nlohmann::json* id = id_at(*root, {0, 1, 1, 1});
  if (!id && root->is_array() && root->size() >= 2) id = id_at(*root, {1, 1, 1});
  if (!id) id = id_at(*root, {0, 1, 1});
  if (!id) return unexpected(std::string("Could not extract pano_id from location response"));
  return id->get<std::string>();
}

// ---- Map links --------------------------------------------------------------------------------

std::optional<std::pair<double, double>> coords_from_maps_url(std::string_view url) {
  const auto at = url.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + 1);
  rest = rest.substr(0, std::min(rest.find_first_of("/?# \t\r\n\f\v"), rest.size()));
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view lat_text = rest.substr(0, comma);
  std::string_view lng_text = rest.substr(comma + 1);
  lng_text = lng_text.substr(0, std::min(lng_text.find(','), lng_text.size()));
  const auto lat = parse_decimal(lat_text);
  const auto lng = parse_decimal(lng_text);
  if (!lat || !lng || !(std::fabs(*lat) <= 90.0) || !(std::fabs(*lng) <= 180.0)) return std::nullopt;
  return std::pair{*lat, *lng};
}

std::optional<double> heading_from_maps_url(std::string_view url) {
  for (std::size_t h = url.find('h'); h != std::string_view::npos; h = url.find('h', h + 1)) {
    std::size_t from = h;
    while (from > 0 && (util::ascii_is_digit(static_cast<unsigned char>(url[from - 1])) ||
                        url[from - 1] == '-' || url[from - 1] == '.'))
      --from;
    if (from == h) continue;
    const auto value = parse_decimal(url.substr(from, h - from));
    if (!value || !std::isfinite(*value)) continue;
    double r = std::fmod(*value, 360.0);
    if (r < 0.0) r += 360.0;
    if (r >= 360.0) r -= 360.0;
    return r;
  }
  return std::nullopt;
}

std::optional<std::string> pano_id_from_maps_url(std::string_view url) {
  if (auto v = value_after(url, "panoid=", "&#/!"); v && v->size() >= 10) return std::string(*v);
  if (auto v = value_after(url, "!1s", "!"); v && v->size() >= 10 && is_id_text(*v)) return std::string(*v);
  if (auto v = value_after(url, "%211s", "!%&"); v && v->size() >= 10) return std::string(*v);
  return std::nullopt;
}

// ---- Geocoder ---------------------------------------------------------------------------------

expected<std::vector<NominatimResponse>, ErrorMessage> read_nominatim_results(std::string_view body) {
  auto hits = json::from_str<std::vector<NominatimResponse>>(body);
  if (!hits) return unexpected(ErrorMessage{"error decoding response body", {hits.error().to_string()}});
  return std::move(*hits);
}

expected<util::HttpResponse, GeocoderError> geocoder_get(const StreetViewClient& client,
                                                         std::string_view query, std::string_view keys) {
  util::HttpRequest request;
  request.url =
      fmt::format("{}/search?q={}{}", client.endpoints.geocoder_url, util::percent_encode(query), keys);
  request.headers = {{"User-Agent", std::string(kStreetViewUserAgent)}};
  request.max_response_bytes = kMaxGeocoderAnswerBytes;
  auto response = client.http->send(request);
  if (response) return std::move(*response);
  if (response.error().kind == util::HttpErrorKind::TooLarge)
    return unexpected(GeocoderError{true, "error decoding response body"});
  log::debug(kStreetViewApiTarget, "[streetview] geocoder request failed: {}", response.error().text);
  return unexpected(GeocoderError{false, fmt::format("error sending request for url ({})", request.url)});
}

std::string geocoder_error_message(const GeocoderError& error) {
  return (error.unreadable ? "Failed to parse geocoding response: " : "Geocoding request failed: ") +
         error.text;
}

expected<std::vector<StreetViewSearchResult>, std::string> geocode_address(const StreetViewClient& client,
                                                                           std::string_view query,
                                                                           std::uint64_t limit) {
  auto response = geocoder_get(client, query, fmt::format("&format=json&limit={}&addressdetails=0", limit));
  if (!response) return unexpected(geocoder_error_message(response.error()));
  if (response->status < 200 || response->status > 299) {
    log::warn(kStreetViewApiTarget, "[streetview] Nominatim returned status {} for {}",
              util::http_status_text(response->status), query);
    // A geocoder that is down or overloaded is a failure of the service, not a place without
    // hits: the operator is told so instead of being asked for a more specific place.
    if (response->status == 429 || response->status >= 500)
      return unexpected(
          fmt::format("{}{}", kGeocoderServiceFailed, util::http_status_text(response->status)));
    return std::vector<StreetViewSearchResult>{};
  }
  auto hits = read_nominatim_results(response->body);
  if (!hits) {
    log::debug(kStreetViewApiTarget, "[streetview] geocoder answer unreadable: {}",
               error_text_with_causes(hits.error()));
    return unexpected("Failed to parse geocoding response: " + hits.error().text);
  }
  std::vector<StreetViewSearchResult> out;
  for (NominatimResponse& hit : *hits) {
    const auto lat = parse_decimal(hit.lat);
    const auto lng = parse_decimal(hit.lon);
    if (!lat || !lng) continue;
    out.push_back({std::move(hit.display_name), *lat, *lng, std::move(hit.class_name), std::move(hit.type),
                   hit.importance});
  }
  return out;
}

expected<NominatimResponse, ErrorMessage> first_geocoder_match(const StreetViewClient& client,
                                                               std::string_view address) {
  auto response = geocoder_get(client, address, "&format=json&limit=1");
  if (!response) return unexpected(ErrorMessage{geocoder_error_message(response.error())});
  if (response->status < 200 || response->status > 299)
    return unexpected(
        ErrorMessage{fmt::format("{}{}", kGeocoderServiceFailed, util::http_status_text(response->status))});
  auto hits = read_nominatim_results(response->body);
  if (!hits) return unexpected(ErrorMessage{"Failed to parse geocoding response: " + hits.error().text});
  if (hits->empty()) return unexpected(ErrorMessage{"Address could not be found."});
  return std::move(hits->front());
}

namespace {

// The member of a geocoder hit, when it is a JSON text holding a finite decimal number.
std::optional<double> decimal_text_member(const nlohmann::json& hit, const char* name) {
  if (!hit.is_object()) return std::nullopt;
  const auto it = hit.find(name);
  if (it == hit.end() || !it->is_string()) return std::nullopt;
  const auto value = parse_decimal(it->get_ref<const std::string&>());
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

ErrorMessage lookup_error(std::string text) { return ErrorMessage{std::move(text)}; }

}  // namespace

expected<std::pair<double, double>, ErrorMessage> first_hit_position(std::string_view body) {
  if (!json::check_nesting(body)) return unexpected(lookup_error("Maps lookup returned invalid data"));
  const nlohmann::json hits = nlohmann::json::parse(body, nullptr, false);
  if (hits.is_discarded()) return unexpected(lookup_error("Maps lookup returned invalid data"));
  if (!hits.is_array() || hits.empty()) return unexpected(lookup_error("Maps lookup returned no results"));
  const auto lat = decimal_text_member(hits.front(), "lat");
  if (!lat) return unexpected(lookup_error("Maps lookup returned invalid latitude"));
  const auto lon = decimal_text_member(hits.front(), "lon");
  if (!lon) return unexpected(lookup_error("Maps lookup returned invalid longitude"));
  return std::pair{*lat, *lon};
}

expected<std::pair<double, double>, ErrorMessage> geocode_first_position(const StreetViewClient& client,
                                                                         std::string_view address) {
  const auto response = geocoder_get(client, address, "&format=json&limit=1");
  if (!response || response->status < 200 || response->status > 299)
    return unexpected(lookup_error("Maps lookup failed"));
  return first_hit_position(response->body);
}

std::string search_response_to_json(const StreetViewSearchResponse& response) {
  return json::plain_exponents(json::compact_text(json::to_text(response)));
}

std::uint8_t quality_for_mosaic_width(std::uint32_t width) {
  if (width > 10'000) return 3;
  if (width > 5'760) return 2;
  if (width >= 961) return 1;
  return 0;
}

}  // namespace ostrel::streetview
