#include "intuiface/cloud.h"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/ip/host_name.hpp>

#include "json/json.h"
#include "platform/env.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace ostrel::intuiface {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kPreviewBytes = 1500;

// The host of an address is this machine's loopback (where the test fakes listen).
bool is_loopback_host(std::string_view host) {
  if (util::ascii_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

util::HttpRequest cloud_request(const IntuifaceCloud& cloud, std::string url) {
  util::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"accept", "application/json"}, {"x-api-key", cloud.api_key}};
  return request;
}

// The request, sent; the client's own error text when it fails.
expected<util::HttpResponse, IntuifaceError> send(const IntuifaceCloud& cloud, std::string_view path,
                                                  const QueryPairs* query, std::string_view method = "GET") {
  if (auto usable = check_intuiface_base_url(cloud.base_url); !usable)
    return unexpected(std::move(usable.error()));
  std::string url = cloud.base_url + std::string(path);
  if (query && !query->empty()) url += "?" + encode_query_params(*query);
  util::HttpRequest request = cloud_request(cloud, std::move(url));
  request.method = std::string(method);
  // No body: an empty one, announced as such (Content-Length: 0), as servers expect of a POST.
  if (method != "GET") request.body = std::string();
  auto answer = cloud.http->send(request);
  if (!answer) return unexpected(intuiface_error(answer.error().text));
  return std::move(*answer);
}

std::string status_or_none(const std::optional<std::string>& status) { return status.value_or("<none>"); }

// The device name of an environment variable: set and valid text.
std::optional<std::string> device_env_text(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || value->empty() || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 5> kAllPlayersWords = {"*", "all", "all_players", "all-players",
                                                              "all players"};
constexpr std::array<std::string_view, 5> kActiveStatuses = {"active", "online", "connected", "available",
                                                             "running"};

// The active rule: the first present of the flags decides when it is a boolean, else the status.
bool player_is_active(const Json& record, const std::optional<std::string>& status) {
  for (const char* key : {"active", "online", "connected", "isActive", "isOnline"}) {
    const auto it = record.find(key);
    if (it == record.end()) continue;
    if (it->is_boolean()) return it->get<bool>();
    break;
  }
  if (!status) return false;
  const std::string lower = util::unicode_lower(*status);
  return std::find(kActiveStatuses.begin(), kActiveStatuses.end(), lower) != kActiveStatuses.end();
}

}  // namespace

// ---- The client --------------------------------------------------------------------------------

expected<std::string, IntuifaceError> intuiface_api_key_of(const config::Config& config) {
  const std::string_view key = config.intuiface_api_key ? trim_unicode(*config.intuiface_api_key) : "";
  if (key.empty()) return unexpected(intuiface_error("Intuiface API key is not configured"));
  return std::string(key);
}

IntuifaceCloudSettings intuiface_cloud_settings_of(const config::Config& config) {
  return IntuifaceCloudSettings{intuiface_api_key_of(config), selected_player_or_all(config),
                                config::intuiface_api_base_url_of(config)};
}

expected<void, IntuifaceError> check_intuiface_base_url(std::string_view base_url) {
  const std::string lower = util::ascii_lower(base_url);
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    if (const auto host = util::url_host(base_url); host && is_loopback_host(*host)) return {};
  }
  return unexpected(intuiface_error("Intuiface API base address must use https"));
}

expected<Json, IntuifaceError> intuiface_api_get(const IntuifaceCloud& cloud, std::string_view path) {
  auto answer = send(cloud, path, nullptr);
  if (!answer) return unexpected(std::move(answer.error()));
  return read_intuiface_response(*answer);
}

expected<Json, IntuifaceError> intuiface_api_get_with_query(const IntuifaceCloud& cloud,
                                                            std::string_view path, const QueryPairs& query) {
  auto answer = send(cloud, path, &query);
  if (!answer) return unexpected(std::move(answer.error()));
  log::info(kIntuifaceLogTarget, "Intuiface API GET {} returned HTTP {} for params={} (api key redacted)",
            path, util::http_status_text(answer->status), describe_query_params(query));
  return read_intuiface_response(*answer);
}

expected<Json, IntuifaceError> intuiface_api_post_with_query(const IntuifaceCloud& cloud,
                                                             std::string_view path, const QueryPairs& query) {
  auto answer = send(cloud, path, &query, "POST");
  if (!answer) return unexpected(std::move(answer.error()));
  return read_intuiface_response(*answer);
}

expected<Json, IntuifaceError> read_intuiface_response(const util::HttpResponse& response) {
  if (response.status < 200 || response.status > 299)
    return unexpected(intuiface_error(fmt::format("Intuiface API returned HTTP {}: {}",
                                                  util::http_status_text(response.status), response.body)));
  if (util::trim_white(response.body).empty()) return Json(nullptr);
  auto value = json::parse_value(response.body);
  if (!value) return unexpected(intuiface_error(value.error().to_string()));
  return std::move(*value);
}

std::string encode_query_params(const QueryPairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += util::percent_encode(name) + "=" + util::percent_encode(value);
  }
  return out;
}

std::string describe_query_params(const QueryPairs& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// ---- The record readers ------------------------------------------------------------------------

std::vector<const Json*> extract_json_items(const Json& value) {
  std::vector<const Json*> items;
  const Json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    for (const char* key : {"items", "data", "results", "players", "experiences"}) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  if (list)
    for (const Json& item : *list) items.push_back(&item);
  return items;
}

std::optional<std::string> json_string_field(const Json& value,
                                             std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view key : keys) {
    const auto it = value.find(std::string(key));
    if (it == value.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
  }
  return std::nullopt;
}

std::string json_preview(const Json& value) {
  std::string text;
  try {
    text = json::write_value(value);
  } catch (const std::exception&) {
    return "<unserializable>";
  }
  if (text.size() <= kPreviewBytes) return text;
  return std::string(util::cut_utf8(text, kPreviewBytes)) + "...";
}

std::string normalize_id(std::string_view id) {
  std::string out;
  for (const char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      out += util::ascii_lower(c);
  return out;
}

// ---- Players and the selection -----------------------------------------------------------------

std::optional<IntuifacePlayer> parse_intuiface_player(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = json_string_field(item, {"id", "playerID", "playerId", "uuid"});
  if (!id) return std::nullopt;
  IntuifacePlayer player;
  player.name = json_string_field(item, {"name", "playerName", "displayName"}).value_or(*id);
  player.id = std::move(*id);
  player.status = json_string_field(item, {"status", "state", "connectionStatus", "playerStatus"});
  player.active = player_is_active(item, player.status);
  player.raw = item;
  return player;
}

std::vector<IntuifacePlayer> parse_intuiface_players(const Json& answer) {
  std::vector<IntuifacePlayer> players;
  for (const Json* item : extract_json_items(answer))
    if (auto player = parse_intuiface_player(*item)) players.push_back(std::move(*player));
  return players;
}

std::string selected_player_or_all(const config::Config& config) {
  const std::string_view id = config.intuiface_player_id ? trim_unicode(*config.intuiface_player_id) : "";
  return id.empty() ? std::string(ALL_PLAYERS_ID) : std::string(id);
}

expected<std::optional<std::string>, IntuifaceError> parse_player_selection(
    const std::optional<std::string>& raw) {
  const std::string_view id = raw ? trim_unicode(*raw) : "";
  if (id.empty()) return std::optional<std::string>();
  const std::string lower = util::ascii_lower(id);
  if (std::find(kAllPlayersWords.begin(), kAllPlayersWords.end(), lower) != kAllPlayersWords.end())
    return unexpected(
        intuiface_error("Intuiface commands must target one selected Player, never all Players"));
  return std::optional<std::string>(std::string(id));
}

const IntuifacePlayer* find_player(const std::vector<IntuifacePlayer>& players, std::string_view id) {
  for (const auto& player : players)
    if (util::ascii_iequals(player.id, id)) return &player;
  return nullptr;
}

void normalize_selected_player(std::string_view label, std::string_view selected_id,
                               const std::vector<IntuifacePlayer>& players) {
  std::string summary;
  for (const auto& p : players) {
    if (!summary.empty()) summary += " | ";
    summary +=
        fmt::format("id={} name={} active={} status={}", p.id, p.name, p.active, status_or_none(p.status));
  }
  log::info(kIntuifaceLogTarget,
            "Intuiface player normalization [{}]: selected_player_id={} count={} players=[{}]", label,
            selected_id, players.size(), summary);
  const IntuifacePlayer* found = find_player(players, selected_id);
  if (!found) {
    log::warn(kIntuifaceLogTarget,
              "Intuiface selected Player was not returned by /players [{}]: selected_player_id={} count={}",
              label, selected_id, players.size());
  } else if (found->active) {
    log::info(kIntuifaceLogTarget, "Intuiface selected Player is active [{}]: id={} name={} status={}", label,
              found->id, found->name, status_or_none(found->status));
  } else {
    log::warn(kIntuifaceLogTarget,
              "Intuiface selected Player was found but is not active [{}]: id={} name={} status={}", label,
              found->id, found->name, status_or_none(found->status));
  }
}

std::string intuiface_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto value = device_env_text(name)) return *value;
  boost::system::error_code ec;
  std::string host = boost::asio::ip::host_name(ec);
  return ec ? std::string() : host;
}

expected<Json, IntuifaceError> query_intuiface_players(const IntuifaceCloud& cloud,
                                                       const std::string& selected_id) {
  const std::string device = intuiface_device_name();
  const std::array<QueryPairs, 3> attempts = {
      QueryPairs{{"playerID", selected_id}, {"status", "all"}},
      QueryPairs{{"playerID", selected_id}},
      QueryPairs{{"playerID", selected_id},
                 {"deviceName", device},
                 {"playerTags", ""},
                 {"platforms", "windows"},
                 {"status", "all"}},
  };
  std::optional<Json> last_answer;
  std::optional<IntuifaceError> last_error;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const std::size_t n = i + 1;
    log::info(kIntuifaceLogTarget,
              "Intuiface /players query attempt {} selected_player_id={} params={} (api key redacted)", n,
              selected_id, describe_query_params(attempts[i]));
    auto answer = intuiface_api_get_with_query(cloud, "/players", attempts[i]);
    if (!answer) {
      log::warn(kIntuifaceLogTarget,
                "Intuiface /players query attempt {} failed for selected_player_id={}: {}", n, selected_id,
                answer.error().message);
      last_error = std::move(answer.error());
      continue;
    }
    const auto players = parse_intuiface_players(*answer);
    normalize_selected_player(fmt::format("query attempt {}", n), selected_id, players);
    if (find_player(players, selected_id)) {
      log::info(kIntuifaceLogTarget, "Intuiface /players query attempt {} matched selected_player_id={}", n,
                selected_id);
      return std::move(*answer);
    }
    log::info(kIntuifaceLogTarget,
              "Intuiface /players query attempt {} succeeded but did not include selected_player_id={}; "
              "trying next "
              "scoped fallback. response_preview={}",
              n, selected_id, json_preview(*answer));
    last_answer = std::move(*answer);
  }
  if (last_answer) return std::move(*last_answer);
  if (last_error) return unexpected(std::move(*last_error));
  return unexpected(intuiface_error("Unable to query selected Intuiface Player"));
}

expected<IntuifacePlayerStatus, IntuifaceError> intuiface_player_status(const IntuifaceCloud& cloud,
                                                                        const std::string& selected_id) {
  log::info(kIntuifaceLogTarget, "Intuiface player status check: selected_player_id={} device={} platform={}",
            selected_id, intuiface_device_name(), "windows");
  auto answer = query_intuiface_players(cloud, selected_id);
  if (!answer) return unexpected(std::move(answer.error()));
  IntuifacePlayerStatus out;
  out.selected_player_id = selected_id;
  out.players = parse_intuiface_players(*answer);
  normalize_selected_player("status", selected_id, out.players);
  if (const IntuifacePlayer* selected = find_player(out.players, selected_id); selected && selected->active) {
    out.player_active = true;
    out.active_player_id = selected->id;
  }
  return out;
}

}  // namespace ostrel::intuiface
