// Street View: one request to the place-search geocoder, for the place search, and the first
// hit of an address for the go-to-address route and the map lookup.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "streetview/streetview.h"

namespace ostrel::streetview {

// Geocoder answers are refused above this size.
inline constexpr std::uint64_t kMaxGeocoderAnswerBytes = 8ull << 20;

// A geocoder request that brought no answer to read: not sent or not answered (the text
// "error sending request for url (…)" with the whole address), or a body over the cap
// (unreadable: "error decoding response body").
struct GeocoderError {
  bool unreadable = false;
  std::string text;
};

// Blocks. One GET of the geocoder's "/search" with `q` (the query as given, percent-encoded)
// followed by `keys` ("&format=json&limit=1").
[[nodiscard]] expected<util::HttpResponse, GeocoderError> geocoder_get(const StreetViewClient& client,
                                                                       std::string_view query,
                                                                       std::string_view keys);
// "Geocoding request failed: {}" or "Failed to parse geocoding response: {}".
std::string geocoder_error_message(const GeocoderError& error);

// Blocks. The geocoder's first match for an address (one geocoder_get with
// "&format=json&limit=1", read strictly by read_nominatim_results). Fails with the
// geocoder_error_message of a request that brought no answer, kGeocoderServiceFailed and the
// status outside 2xx, "Failed to parse geocoding response: error decoding response body", or
// "Address could not be found." without a match.
[[nodiscard]] expected<NominatimResponse, ErrorMessage> first_geocoder_match(const StreetViewClient& client,
                                                                             std::string_view address);

// The (lat, lon) degrees of the first hit of a geocoder answer body, read from its "lat" and
// "lon" texts. Fails with "Maps lookup returned invalid data" (not JSON, or nested too deep),
// "... no results" (not an array, or empty), "... invalid latitude" or "... invalid longitude"
// (absent, not a text, or not a finite decimal).
[[nodiscard]] expected<std::pair<double, double>, ErrorMessage> first_hit_position(std::string_view body);
// Blocks. The position of the geocoder's first hit for an address: one geocoder_get with
// "&format=json&limit=1", read by first_hit_position. A request that brought no answer or a
// status outside 2xx fails with "Maps lookup failed".
[[nodiscard]] expected<std::pair<double, double>, ErrorMessage> geocode_first_position(
    const StreetViewClient& client, std::string_view address);

}  // namespace ostrel::streetview
