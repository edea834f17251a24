// The Intuiface cloud client and its Players: how a request to the cloud API is addressed and
// authenticated (the key travels only in the x-api-key header, never in an address, a log line
// or an answer), how an answer becomes a JSON value or an error, the readers of the cloud's
// loosely shaped records, and the scoped queries for the selected Player. Every call that talks
// to the cloud is blocking: handlers run it inside run_blocking. Called from any thread.
//
// Sections: the error, the client, the record readers, Players and the selection.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::intuiface {

inline constexpr std::string_view kIntuifaceLogTarget = "ostrel_runtime::api::intuiface";

// ---- The error ---------------------------------------------------------------------------------

// Why a cloud call, a check of the settings or a picture failed: a fixed text or the cloud's own.
// Every failure of this area is the caller's to fix, so the routes answer it as INVALID_REQUEST.
struct IntuifaceError {
  std::string message;
  bool operator==(const IntuifaceError&) const = default;
};
inline IntuifaceError intuiface_error(std::string message) { return IntuifaceError{std::move(message)}; }

// ---- The client --------------------------------------------------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// What one cloud call needs: the shared client, the base address and the trimmed key.
struct IntuifaceCloud {
  const util::HttpClient* http = nullptr;
  std::string base_url;  // intuiface_api_base_url_of the settings
  std::string api_key;
};

// The trimmed key of the settings, or "Intuiface API key is not configured".
[[nodiscard]] expected<std::string, IntuifaceError> intuiface_api_key_of(const config::Config& config);

// What a cloud route copies out of the settings (under the shared state's read lock) before it
// talks to the cloud: the key or its error, the selected Player, the base address.
struct IntuifaceCloudSettings {
  expected<std::string, IntuifaceError> key;
  std::string selected;
  std::string base_url;
};
IntuifaceCloudSettings intuiface_cloud_settings_of(const config::Config& config);

// The base address may be used: https, or any scheme on a loopback host (127.0.0.0/8, ::1,
// "localhost"); otherwise "Intuiface API base address must use https".
[[nodiscard]] expected<void, IntuifaceError> check_intuiface_base_url(std::string_view base_url);

// GET base + path with the accept and x-api-key headers; the client's error text when sending
// fails, else read_intuiface_response of the answer.
[[nodiscard]] expected<nlohmann::json, IntuifaceError> intuiface_api_get(const IntuifaceCloud& cloud,
                                                                         std::string_view path);
// As intuiface_api_get with the pairs form-encoded into the address (an empty value still sent as
// "name="); logs "Intuiface API GET {} returned HTTP {} for params={} (api key redacted)" once
// an answer came.
[[nodiscard]] expected<nlohmann::json, IntuifaceError> intuiface_api_get_with_query(
    const IntuifaceCloud& cloud, std::string_view path, const QueryPairs& query);

// POST base + path with the pairs form-encoded into the address, the same two headers and no
// body; the answer read as read_intuiface_response reads it.
[[nodiscard]] expected<nlohmann::json, IntuifaceError> intuiface_api_post_with_query(
    const IntuifaceCloud& cloud, std::string_view path, const QueryPairs& query);

// An answer as a value: a status outside 2xx is "Intuiface API returned HTTP {}: {}" with the whole
// body, a blank body is null, anything else is parsed ("{} at line {} column {}" when it fails).
[[nodiscard]] expected<nlohmann::json, IntuifaceError> read_intuiface_response(
    const util::HttpResponse& response);

// The query string: names and values percent-encoded, pairs joined by "&".
std::string encode_query_params(const QueryPairs& query);
// The pairs for a log line: name=value unencoded, joined by "&".
std::string describe_query_params(const QueryPairs& query);

// ---- The record readers ------------------------------------------------------------------------

// The records an answer carries: an array's elements, or the first array among the members items,
// data, results, players, experiences of an object; nothing for anything else.
std::vector<const nlohmann::json*> extract_json_items(const nlohmann::json& value);
// The first of the keys present in the object decides alone: a string as it is, a non-negative
// integer in decimal digits, anything else none.
std::optional<std::string> json_string_field(const nlohmann::json& value,
                                             std::initializer_list<std::string_view> keys);
// Compact JSON of at most 1500 bytes (cut at a character boundary) with "..." after a cut;
// "<unserializable>" when it cannot be written.
std::string json_preview(const nlohmann::json& value);
// The ASCII letters (lower-cased) and digits of an id, in order: its comparison key.
std::string normalize_id(std::string_view id);

// ---- Players and the selection -----------------------------------------------------------------

// The cloud's all-players selector, used as the selected id whenever no Player is selected.
inline constexpr std::string_view ALL_PLAYERS_ID = "3731cdf8-8c8e-49df-b447-9411aecfd01b";

struct IntuifacePlayer {
  std::string id;
  std::string name;
  std::optional<std::string> status;
  nlohmann::json raw;  // the whole cloud record, members sorted by name
  bool active = false;
};

// One cloud record as a Player; none for a non-object or a record without a usable id.
std::optional<IntuifacePlayer> parse_intuiface_player(const nlohmann::json& item);
// The Players of an answer, in its order, unusable records left out.
std::vector<IntuifacePlayer> parse_intuiface_players(const nlohmann::json& answer);

// The trimmed intuiface_player_id when it is set and not blank, else ALL_PLAYERS_ID.
std::string selected_player_or_all(const config::Config& config);
// None for an absent or blank id, the trimmed id, or "Intuiface commands must
// target one selected Player, never all Players" for the all-players words.
[[nodiscard]] expected<std::optional<std::string>, IntuifaceError> parse_player_selection(
    const std::optional<std::string>& raw);
// The first Player whose id equals `id` (ASCII letters compared without case).
const IntuifacePlayer* find_player(const std::vector<IntuifacePlayer>& players, std::string_view id);
// Logs the Players of an answer and whether the selected one is there and active.
void normalize_selected_player(std::string_view label, std::string_view selected_id,
                               const std::vector<IntuifacePlayer>& players);

// This machine's name as the cloud knows it: COMPUTERNAME, else HOSTNAME, else the host name.
std::string intuiface_device_name();

// The three scoped /players queries in turn: the answer of the first that returns the selected
// Player, else the last answer that came, else the last error.
[[nodiscard]] expected<nlohmann::json, IntuifaceError> query_intuiface_players(
    const IntuifaceCloud& cloud, const std::string& selected_id);

// The selected Player as the cloud reports it: the Players of the scoped queries' answer, and
// whether the selected one is among them and active.
struct IntuifacePlayerStatus {
  std::string selected_player_id;
  bool player_active = false;
  std::optional<std::string> active_player_id;
  std::vector<IntuifacePlayer> players;
};
[[nodiscard]] expected<IntuifacePlayerStatus, IntuifaceError> intuiface_player_status(
    const IntuifaceCloud& cloud, const std::string& selected_id);

}  // namespace ostrel::intuiface
