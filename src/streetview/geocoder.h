// Street View: one request to the place-search geocoder, for the callers that read its answer
// themselves (the go-to-address route) as well as for the place search.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace ostrel::streetview
