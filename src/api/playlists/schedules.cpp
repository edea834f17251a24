// Sections: checks and saving; the routes; the request record.
//
// Every change is made on a copy under the write lock and saved from there; the copy replaces
// the stored list or configuration only once it is on disk, so a failed save leaves memory as it
// was and the caller learns that nothing changed. The saves run on the blocking pool.
#include "api/playlists/schedules.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "json/codecs.h"
#include "playlist/playlist_json.h"
#include "runtime/runtime_command.h"
#include "util/log.h"
#include "util/rfc3339.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kSchedulesTarget = "ostrel_runtime::schedules";

using playlist::ScheduleConfig;
using playlist::ScheduleEntry;
using playlist::ScheduleStatus;

ApiError save_failed(const std::string& error) {
  log::warn(kSchedulesTarget, "Could not save the schedules: {}", error);
  return new_api_error(ApiErrorCode::DiskFull, fmt::format("Could not save the schedules: {}", error));
}

std::filesystem::path schedules_file(const runtime::SharedState& s) {
  return s.paths.schedules_dir / "schedules.json";
}
std::filesystem::path config_file(const runtime::SharedState& s) {
  return s.paths.schedules_dir / "schedule_config.json";
}

std::optional<ApiError> check_time(const std::string& text, std::string_view key) {
  if (!playlist::parse_schedule_time(text)) return invalid(fmt::format("{} must use HH:MM", key));
  return std::nullopt;
}

std::optional<ApiError> check_date(const std::optional<std::string>& text, std::string_view key) {
  if (text && !playlist::valid_schedule_date(*text))
    return invalid(fmt::format("{} must use YYYY-MM-DD", key));
  return std::nullopt;
}

// The time and date keys of an update: a text of the right form (a date may be null).
std::optional<ApiError> read_time(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return invalid(fmt::format("{} must be a string", key));
  if (auto refused = check_time(v.get<std::string>(), key)) return refused;
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<ApiError> read_date(const nlohmann::json& v, std::string_view key,
                                  std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid(fmt::format("{} must be a string", key));
  if (auto refused = check_date(v.get<std::string>(), key)) return refused;
  out = v.get<std::string>();
  return std::nullopt;
}

constexpr std::array<std::string_view, 8> kUpdateKeys = {"target_type", "target_id", "days_of_week",
                                                         "start_time",  "end_time",  "start_date",
                                                         "end_date",    "persist"};

// Applies an update body to a copy of an entry: the keys in byte order first, then each value in
// the order of kUpdateKeys.
std::optional<ApiError> apply_update(const nlohmann::json& body, ScheduleEntry& e) {
  if (!body.is_object()) return invalid("Schedule update must be an object");
  for (const auto& [key, value] : body.items()) {  // nlohmann keeps object keys in byte order
    if (std::find(kUpdateKeys.begin(), kUpdateKeys.end(), key) == kUpdateKeys.end())
      return invalid(fmt::format("Unknown schedule field: {}", key));
  }
  if (auto it = body.find("target_type"); it != body.end()) {
    auto t = json::from_value<playlist::ScheduleTargetType>(*it);
    if (!t) return invalid("target_type must be content or playlist");
    e.target_type = *t;
  }
  if (auto it = body.find("target_id"); it != body.end()) {
    if (!it->is_string()) return invalid("target_id must be a string");
    auto id = Uuid::parse(it->get<std::string>());
    if (!id) return invalid("target_id must be a UUID");
    e.target_id = *id;
  }
  if (auto it = body.find("days_of_week"); it != body.end()) {
    auto days = json::from_value<std::vector<playlist::DayOfWeek>>(*it);
    if (!days) return invalid("days_of_week must be an array of weekday names");
    e.days_of_week = std::move(*days);
  }
  if (auto it = body.find("start_time"); it != body.end()) {
    if (auto refused = read_time(*it, "start_time", e.start_time)) return refused;
  }
  if (auto it = body.find("end_time"); it != body.end()) {
    if (auto refused = read_time(*it, "end_time", e.end_time)) return refused;
  }
  if (auto it = body.find("start_date"); it != body.end()) {
    if (auto refused = read_date(*it, "start_date", e.start_date)) return refused;
  }
  if (auto it = body.find("end_date"); it != body.end()) {
    if (auto refused = read_date(*it, "end_date", e.end_date)) return refused;
  }
  if (auto it = body.find("persist"); it != body.end()) {
    if (!it->is_boolean()) return invalid("persist must be a boolean");
    e.persist = it->get<bool>();
  }
  return std::nullopt;
}

struct ScheduleChange {
  std::optional<ScheduleEntry> entry;
  std::optional<ApiError> error;
  std::optional<std::string> save_error;
};

// Saves the changed list and puts it in place; on failure the list stays as it was.
std::optional<std::string> commit(runtime::SharedState& s, std::vector<ScheduleEntry> changed) {
  if (auto saved = playlist::save_schedules(changed, schedules_file(s)); !saved)
    return std::move(saved.error());
  s.schedules = std::move(changed);
  return std::nullopt;
}

}  // namespace

// ---- The routes --------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_schedules(ApiRequest& request) {
  const auto copy = [](const runtime::SharedState& s) { return ScheduleList{s.schedules}; };
  co_return co_await answer_from_shared(request, copy);
}

boost::asio::awaitable<HandlerResult> post_schedules(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<CreateScheduleRequest>(request, decode_json_record<CreateScheduleRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (auto refused = check_time(body->start_time, "start_time")) co_return unexpected(std::move(*refused));
  if (auto refused = check_time(body->end_time, "end_time")) co_return unexpected(std::move(*refused));
  if (auto refused = check_date(body->start_date, "start_date")) co_return unexpected(std::move(*refused));
  if (auto refused = check_date(body->end_date, "end_date")) co_return unexpected(std::move(*refused));

  ScheduleEntry entry;
  entry.id = Uuid::new_v4();
  entry.target_type = body->target_type;
  entry.target_id = body->target_id;
  entry.days_of_week = std::move(body->days_of_week);
  entry.start_time = std::move(body->start_time);
  entry.end_time = std::move(body->end_time);
  entry.start_date = std::move(body->start_date);
  entry.end_date = std::move(body->end_date);
  entry.persist = body->persist;
  entry.created_at = UtcDateTime::now();
  entry.updated_at = entry.created_at;

  const auto append_and_save = [&](runtime::SharedState& s) {
    std::vector<ScheduleEntry> changed = s.schedules;
    changed.push_back(entry);
    return commit(s, std::move(changed));
  };
  if (auto failed = co_await write_shared(context->state, append_and_save))
    co_return unexpected(save_failed(*failed));
  co_return Reply(json_text_response(playlist::schedule_entry_to_json(entry), 201));
}

boost::asio::awaitable<HandlerResult> put_schedule(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/true, "Invalid schedule ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;
  const nlohmann::json& body = route->body;

  const auto update_and_save = [&](runtime::SharedState& s) {
    ScheduleChange out;
    auto it = std::find_if(s.schedules.begin(), s.schedules.end(),
                           [&](const ScheduleEntry& e) { return e.id == id; });
    if (it == s.schedules.end()) {
      out.error = not_found("Schedule entry not found");
      return out;
    }
    std::vector<ScheduleEntry> changed = s.schedules;
    ScheduleEntry& e = changed[static_cast<std::size_t>(it - s.schedules.begin())];
    if (auto refused = apply_update(body, e)) {
      out.error = std::move(*refused);
      return out;
    }
    e.updated_at = UtcDateTime::now();
    out.entry = e;
    out.save_error = commit(s, std::move(changed));
    return out;
  };
  ScheduleChange change = co_await write_shared(route->context.state, update_and_save);
  if (change.error) co_return unexpected(std::move(*change.error));
  if (change.save_error) co_return unexpected(save_failed(*change.save_error));
  co_return Reply(json_text_response(playlist::schedule_entry_to_json(*change.entry)));
}

boost::asio::awaitable<HandlerResult> delete_schedule(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/false, "Invalid ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;
  const auto remove_and_save = [&](runtime::SharedState& s) {
    ScheduleChange out;
    std::vector<ScheduleEntry> changed = s.schedules;
    const auto gone = std::erase_if(changed, [&](const ScheduleEntry& e) { return e.id == id; });
    if (gone == 0) {
      out.error = not_found("Schedule entry not found");
      return out;
    }
    out.save_error = commit(s, std::move(changed));
    return out;
  };
  ScheduleChange change = co_await write_shared(route->context.state, remove_and_save);
  if (change.error) co_return unexpected(std::move(*change.error));
  if (change.save_error) co_return unexpected(save_failed(*change.save_error));
  co_return Reply(no_content());
}

boost::asio::awaitable<HandlerResult> post_schedules_resume(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto wall = std::chrono::system_clock::now();
  const bool resumed = context->state.with_write([&](runtime::SharedState& s) {
    if (s.schedule_status == ScheduleStatus::Idle) return false;
    s.schedule_status = ScheduleStatus::Active;
    s.pending_decision.reset();
    s.last_manual_action_at.reset();
    s.override_started_at.reset();
    const auto d = playlist::evaluate_schedule(s.schedules, wall);
    if (d.target_type == playlist::ScheduleTargetType::None) {
      s.schedule_status = ScheduleStatus::Idle;
      s.active_schedule_entry_id.reset();
    } else {
      s.active_schedule_entry_id = d.entry_id;
    }
    return true;
  });
  if (!resumed) co_return unexpected(new_api_error(ApiErrorCode::NoScheduleActive, "No schedule active"));
  (void)context->commands.send(runtime::RuntimeCommand::ResumeSchedule{});
  co_return Reply(no_content());
}

boost::asio::awaitable<HandlerResult> get_schedules_status(ApiRequest& request) {
  const auto now = std::chrono::steady_clock::now();
  const auto render = [&](const runtime::SharedState& s) {
    ScheduleStatusAnswer out;
    out.state = s.schedule_status == ScheduleStatus::Active       ? "active"
                : s.schedule_status == ScheduleStatus::Overridden ? "overridden"
                                                                  : "idle";
    out.active_entry_id = s.active_schedule_entry_id;
    if (s.schedule_status == ScheduleStatus::Overridden && s.last_manual_action_at) {
      const double elapsed = now > *s.last_manual_action_at
                                 ? std::chrono::duration<double>(now - *s.last_manual_action_at).count()
                                 : 0.0;
      const double left = static_cast<double>(s.schedule_config.override_timeout_seconds) - elapsed;
      out.override_remaining_seconds = left > 0.0 ? left : 0.0;
    }
    return out;
  };
  co_return co_await answer_from_shared(request, render);
}

boost::asio::awaitable<HandlerResult> put_schedules_config(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<ScheduleConfig>(request, decode_json_record<ScheduleConfig>);
  if (!body) co_return Reply(std::move(body.error()));
  const ScheduleConfig& config = *body;
  const auto store_and_save = [&](runtime::SharedState& s) -> std::optional<std::string> {
    if (auto saved = playlist::save_schedule_config(config, config_file(s)); !saved) return saved.error();
    s.schedule_config = config;
    return std::nullopt;
  };
  if (auto failed = co_await write_shared(context->state, store_and_save))
    co_return unexpected(save_failed(*failed));
  co_return Reply(json_text_response(playlist::schedule_config_to_json(config)));
}

}  // namespace ostrel::api

// ---- The request record ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::CreateScheduleRequest>&
ostrel::json::Describe<ostrel::api::CreateScheduleRequest>::record() {
  using R = ostrel::api::CreateScheduleRequest;
  static const auto r =
      make_record<R>("CreateScheduleRequest", {
                                                  field<&R::target_type>("target_type"),
                                                  field<&R::target_id>("target_id"),
                                                  field<&R::start_time>("start_time"),
                                                  field<&R::end_time>("end_time"),
                                                  field<&R::start_date>("start_date", defaulted),
                                                  field<&R::end_date>("end_date", defaulted),
                                                  field<&R::days_of_week>("days_of_week"),
                                                  field<&R::persist>("persist", defaulted),
                                              });
  return r;
}

const ostrel::json::Record<ostrel::api::ScheduleList>&
ostrel::json::Describe<ostrel::api::ScheduleList>::record() {
  using R = ostrel::api::ScheduleList;
  static const auto r = make_record<R>("ScheduleList", {field<&R::entries>("entries")});
  return r;
}

const ostrel::json::Record<ostrel::api::ScheduleStatusAnswer>&
ostrel::json::Describe<ostrel::api::ScheduleStatusAnswer>::record() {
  using R = ostrel::api::ScheduleStatusAnswer;
  static const auto r = make_record<R>(
      "ScheduleStatusAnswer", {field<&R::state>("state"), field<&R::active_entry_id>("active_entry_id"),
                               field<&R::override_remaining_seconds>("override_remaining_seconds")});
  return r;
}
