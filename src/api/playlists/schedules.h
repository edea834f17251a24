// Schedule routes: list, create, change and delete schedule entries (persisted ones saved to
// schedules.json at once), the scheduler's status, the resume after a manual override, and the
// schedule configuration (saved to schedule_config.json). Nothing here puts content on screen:
// the runtime loop's next tick picks the changes up.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "json/json.h"
#include "playlist/playlist.h"

namespace ostrel::api {

// Body of POST /api/v1/schedules; other keys are ignored.
struct CreateScheduleRequest {
  playlist::ScheduleTargetType target_type = playlist::ScheduleTargetType::Content;
  Uuid target_id;
  std::string start_time;
  std::string end_time;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::vector<playlist::DayOfWeek> days_of_week;
  bool persist = false;
};

// The answer of GET /api/v1/schedules.
struct ScheduleList {
  std::vector<playlist::ScheduleEntry> entries;
};

// The answer of GET /api/v1/schedules/status.
struct ScheduleStatusAnswer {
  std::string state;  // "active", "overridden" or "idle"
  std::optional<Uuid> active_entry_id;
  std::optional<double> override_remaining_seconds;  // while overridden
};

// GET /api/v1/schedules: {"entries":[...]} in list order, persisted or not.
boost::asio::awaitable<HandlerResult> get_schedules(ApiRequest& request);
// POST /api/v1/schedules: checks the times and dates, stores the entry, 201.
boost::asio::awaitable<HandlerResult> post_schedules(ApiRequest& request);
// PUT /api/v1/schedules/{id}: an object of entry keys; every key is checked before any is
// stored, so a refused request changes nothing; 200 with the entry.
boost::asio::awaitable<HandlerResult> put_schedule(ApiRequest& request);
// DELETE /api/v1/schedules/{id}: removes every entry with the id; 204.
boost::asio::awaitable<HandlerResult> delete_schedule(ApiRequest& request);
// POST /api/v1/schedules/resume: ends an override and asks the runtime loop to re-apply; 204,
// or 409 while no entry is followed.
boost::asio::awaitable<HandlerResult> post_schedules_resume(ApiRequest& request);
// GET /api/v1/schedules/status: {"state":..,"active_entry_id":..,"override_remaining_seconds":..}.
boost::asio::awaitable<HandlerResult> get_schedules_status(ApiRequest& request);
// PUT /api/v1/schedules/config: the whole new configuration (missing keys take their defaults).
boost::asio::awaitable<HandlerResult> put_schedules_config(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::CreateScheduleRequest> {
  static const Record<ostrel::api::CreateScheduleRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::ScheduleList> {
  static const Record<ostrel::api::ScheduleList>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::ScheduleStatusAnswer> {
  static const Record<ostrel::api::ScheduleStatusAnswer>& record();
};
