#include "api/intuiface/intuiface_cloud_routes.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "intuiface/cloud.h"
#include "json/json.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

struct SetIntuifaceApiKeyRequest {
  std::string api_key;
};
struct SetIntuifacePlayerIdRequest {
  std::string player_id;
};
struct IntuifaceCloudConfig {
  bool has_api_key = false;
  bool has_player_id = false;
  std::string selected_player_id;
};
struct PlayerStatusEntry {
  std::string id;
  std::string name;
  bool active = false;
  std::optional<std::string> status;
  nlohmann::json raw;
};
struct PlayerStatusAnswer {
  bool has_api_key = true;
  std::string selected_player_id;
  bool player_active = false;
  std::optional<std::string> active_player_id;
  std::vector<PlayerStatusEntry> players;
};

}  // namespace

}  // namespace ostrel::api

namespace ostrel::json {

template <>
struct Describe<api::SetIntuifaceApiKeyRequest> {
  static const Record<api::SetIntuifaceApiKeyRequest>& record() {
    using R = api::SetIntuifaceApiKeyRequest;
    static const auto r = make_record<R>("SetIntuifaceApiKeyRequest", {field<&R::api_key>("api_key")});
    return r;
  }
};
template <>
struct Describe<api::SetIntuifacePlayerIdRequest> {
  static const Record<api::SetIntuifacePlayerIdRequest>& record() {
    using R = api::SetIntuifacePlayerIdRequest;
    static const auto r = make_record<R>("SetIntuifacePlayerIdRequest", {field<&R::player_id>("player_id")});
    return r;
  }
};
template <>
struct Describe<api::IntuifaceCloudConfig> {
  static const Record<api::IntuifaceCloudConfig>& record() {
    using R = api::IntuifaceCloudConfig;
    static const auto r =
        make_record<R>("IntuifaceCloudConfig", {
                                                   field<&R::has_api_key>("has_api_key"),
                                                   field<&R::has_player_id>("has_player_id"),
                                                   field<&R::selected_player_id>("selected_player_id"),
                                               });
    return r;
  }
};
template <>
struct Describe<api::PlayerStatusEntry> {
  static const Record<api::PlayerStatusEntry>& record() {
    using R = api::PlayerStatusEntry;
    static const auto r = make_record<R>("IntuifacePlayerStatus", {
                                                                      field<&R::id>("id"),
                                                                      field<&R::name>("name"),
                                                                      field<&R::active>("active"),
                                                                      field<&R::status>("status"),
                                                                      field<&R::raw>("raw"),
                                                                  });
    return r;
  }
};
template <>
struct Describe<api::PlayerStatusAnswer> {
  static const Record<api::PlayerStatusAnswer>& record() {
    using R = api::PlayerStatusAnswer;
    static const auto r =
        make_record<R>("IntuifacePlayersResponse", {
                                                       field<&R::has_api_key>("has_api_key"),
                                                       field<&R::selected_player_id>("selected_player_id"),
                                                       field<&R::player_active>("player_active"),
                                                       field<&R::active_player_id>("active_player_id"),
                                                       field<&R::players>("players"),
                                                   });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::api {

namespace {

template <class T>
Response record_response(const T& record) {
  return json_text_response(json::compact_text(json::to_text(record)));
}

bool is_set(const std::optional<std::string>& value) { return value && !trim_unicode(*value).empty(); }

// Changes the settings in memory, then writes them. Saves are taken one at a time, each with the
// settings as they are when it starts, so the file never ends up older than memory. Blocking.
template <class Change>
expected<void, std::string> change_and_save_settings(const runtime::SharedStateHandle& state, Change change) {
  static std::mutex save_order;
  std::lock_guard lock(save_order);
  state.with_write([&](runtime::SharedState& s) { change(s.config); });
  auto [settings, path] = state.with_read([](const runtime::SharedState& s) {
    return std::pair{runtime::config_to_persist(s), s.paths.config_file};
  });
  return config::save_config(settings, path);
}

template <class Change>
boost::asio::awaitable<HandlerResult> store_setting(const ApiContext& context, Change change) {
  const auto work = [state = context.state, change]() { return change_and_save_settings(state, change); };
  auto saved = co_await run_blocking(work);
  if (!saved) co_return unexpected(invalid(std::move(saved.error())));
  co_return Reply(no_content());
}

}  // namespace

ApiError intuiface_api_error(const intuiface::IntuifaceError& error) { return invalid(error.message); }

boost::asio::awaitable<HandlerResult> get_intuiface_cloud_config(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto summary = [](const runtime::SharedState& s) {
    return IntuifaceCloudConfig{is_set(s.config.intuiface_api_key), is_set(s.config.intuiface_player_id),
                                intuiface::selected_player_or_all(s.config)};
  };
  const IntuifaceCloudConfig answer = co_await read_shared(context->state, summary);
  co_return Reply(record_response(answer));
}

boost::asio::awaitable<HandlerResult> post_intuiface_cloud_api_key(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_record<SetIntuifaceApiKeyRequest>(request);
  if (!body) co_return Reply(std::move(body.error()));
  std::string key(trim_unicode(body->api_key));
  if (key.empty()) co_return unexpected(invalid("API key is required"));
  const auto change = [key](config::Config& c) { c.intuiface_api_key = key; };
  co_return co_await store_setting(*context, change);
}

boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_api_key(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto change = [](config::Config& c) { c.intuiface_api_key.reset(); };
  co_return co_await store_setting(*context, change);
}

boost::asio::awaitable<HandlerResult> post_intuiface_cloud_player_id(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_record<SetIntuifacePlayerIdRequest>(request);
  if (!body) co_return Reply(std::move(body.error()));
  auto selection = intuiface::parse_player_selection(body->player_id);
  if (!selection) co_return unexpected(intuiface_api_error(selection.error()));
  if (!*selection) co_return unexpected(invalid("player_id is required"));
  const auto change = [id = **selection](config::Config& c) { c.intuiface_player_id = id; };
  co_return co_await store_setting(*context, change);
}

boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_player_id(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto change = [](config::Config& c) { c.intuiface_player_id.reset(); };
  co_return co_await store_setting(*context, change);
}

boost::asio::awaitable<HandlerResult> get_intuiface_cloud_players(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto copy = [](const runtime::SharedState& s) {
    return intuiface::intuiface_cloud_settings_of(s.config);
  };
  intuiface::IntuifaceCloudSettings settings = co_await read_shared(context->state, copy);
  if (!settings.key) co_return unexpected(intuiface_api_error(settings.key.error()));
  const auto work = [http = context->http, settings]() {
    const intuiface::IntuifaceCloud cloud{http.get(), settings.base_url, *settings.key};
    return intuiface::intuiface_player_status(cloud, settings.selected);
  };
  auto status = co_await run_blocking(work);
  if (!status) co_return unexpected(intuiface_api_error(status.error()));
  PlayerStatusAnswer answer;
  answer.selected_player_id = std::move(status->selected_player_id);
  answer.player_active = status->player_active;
  answer.active_player_id = std::move(status->active_player_id);
  for (auto& p : status->players)
    answer.players.push_back(PlayerStatusEntry{std::move(p.id), std::move(p.name), p.active,
                                               std::move(p.status), std::move(p.raw)});
  co_return Reply(record_response(answer));
}

}  // namespace ostrel::api
