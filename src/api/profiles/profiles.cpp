// Sections: answers, the profile routes, the calibration route, the request record.
#include "api/profiles/profiles.h"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "profile/profile.h"
#include "runtime/runtime_command.h"
#include "util/uuid.h"

namespace ostrel::api {

namespace {

// ---- Answers -----------------------------------------------------------------------------------

// An answer whose JSON keeps the member order it was built with.
Response ordered_json_response(const nlohmann::ordered_json& value) {
  try {
    return json_text_response(value.dump());
  } catch (const nlohmann::json::exception& e) {
    return Response::text(500, fmt::format("Failed to serialize the answer as JSON: {}", e.what()));
  }
}

// An accepted answer without a body or a content type.

}  // namespace

// ---- The profile routes ------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> list_profiles(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto copy = [](const runtime::SharedState& s) { return s.profile_summaries; };
  const std::vector<profile::RoomProfileSummary> summaries = co_await read_shared(context->state, copy);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& summary : summaries) list.push_back(profile::summary_to_json(summary));
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["profiles"] = std::move(list);
  co_return Reply(ordered_json_response(answer));
}

boost::asio::awaitable<HandlerResult> get_active_profile(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto copy = [](const runtime::SharedState& s) { return s.active_profile; };
  const std::optional<profile::RoomProfile> active = co_await read_shared(context->state, copy);
  if (!active) co_return unexpected(new_api_error(ApiErrorCode::ProfileNotFound, "No active profile"));
  co_return Reply(json_response(profile::profile_to_json(*active)));
}

boost::asio::awaitable<HandlerResult> activate_profile(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<ActivateRequest>(request, decode_json_record<ActivateRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  const std::optional<Uuid> id = Uuid::parse(body->id);
  if (!id) co_return unexpected(new_api_error(ApiErrorCode::ProfileNotFound, "Invalid profile ID"));

  // Only profiles listed at start-up can be activated; the file is `<id>.json` in the profiles
  // folder whatever name the listed file had.
  const auto lookup = [&id](const runtime::SharedState& s) -> std::optional<std::filesystem::path> {
    for (const auto& summary : s.profile_summaries) {
      if (summary.id == *id) return profile::profile_file_path(s.profiles_dir, *id);
    }
    return std::nullopt;
  };
  const std::optional<std::filesystem::path> path = co_await read_shared(context->state, lookup);
  if (!path) {
    co_return unexpected(
        new_api_error(ApiErrorCode::ProfileNotFound, fmt::format("Profile {} not found", id->to_string())));
  }

  // The runtime starts its own activation before this handler has looked at the file, so it
  // switches (or logs why it cannot) even when the answer below is 422. A loop that has ended
  // dropped its inbox; the answer does not depend on it.
  (void)context->commands.send(runtime::RuntimeCommand::ActivateProfile{*id});

  // The handler's own load, for the answer: on the blocking pool, outside the shared state's
  // lock, so neither the server thread nor the runtime loop waits for the file.
  const auto load = [file = *path] { return profile::load_room_profile(file); };
  auto loaded = co_await run_blocking(load);
  if (!loaded) {
    co_return unexpected(new_api_error(ApiErrorCode::InvalidGeometry,
                                       fmt::format("Profile validation failed: {}", loaded.error())));
  }
  co_return Reply(json_response(profile::profile_to_json(*loaded)));
}

// ---- The calibration route ------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> open_calibration_wizard(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto refusal = [](const runtime::SharedState& s) -> std::optional<ApiError> {
    if (s.mode == config::RuntimeMode::Intuiface) {
      return new_api_error(
          ApiErrorCode::CalibrationRequiresStandalone,
          "Calibration is not available in Intuiface mode. Run the runtime in standalone mode to "
          "calibrate.");
    }
    if (s.state == runtime::RuntimeState::Calibrating) {
      return new_api_error(ApiErrorCode::InstanceAlreadyRunning, "Calibration wizard is already open");
    }
    return std::nullopt;
  };
  std::optional<ApiError> refused = co_await read_shared(context->state, refusal);
  if (refused) co_return unexpected(std::move(*refused));
  // Whether a wizard then opens is the runtime loop's business; the answer does not wait.
  (void)context->commands.send(runtime::RuntimeCommand::OpenCalibrationWizard{});
  co_return Reply(accepted());
}

}  // namespace ostrel::api

// ---- The request record ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::ActivateRequest>&
ostrel::json::Describe<ostrel::api::ActivateRequest>::record() {
  static const auto r = make_record<ostrel::api::ActivateRequest>(
      "ActivateRequest", {field<&ostrel::api::ActivateRequest::id>("id")});
  return r;
}
