// Room profile and calibration routes: the profile list built at start-up, the active profile,
// switching to another stored profile, and opening the calibration wizard on the runtime's
// screen. The handlers only read the shared state and send runtime commands; the runtime loop
// does the switching and opens the wizard.
#pragma once
#include <string>

#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

// Body of POST /api/v1/profiles/activate: {"id": "<uuid>"}; other keys are ignored.
struct ActivateRequest {
  std::string id;
};

// GET /api/v1/profiles: {"profiles":[{id, name, surface_count, created_at, updated_at}, ...]}.
boost::asio::awaitable<HandlerResult> list_profiles(ApiRequest& request);
// GET /api/v1/profiles/active: the active profile, or 404 PROFILE_NOT_FOUND "No active profile".
boost::asio::awaitable<HandlerResult> get_active_profile(ApiRequest& request);
// POST /api/v1/profiles/activate: asks the runtime loop to switch, then loads and validates
// the profile file itself and answers with it (422 INVALID_GEOMETRY when it does not load).
boost::asio::awaitable<HandlerResult> activate_profile(ApiRequest& request);
// POST /api/v1/calibration/wizard: 202 once the open command is sent; 409 in the Intuiface
// mode or while a wizard is open. The request body is ignored.
boost::asio::awaitable<HandlerResult> open_calibration_wizard(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::ActivateRequest> {
  static const Record<ostrel::api::ActivateRequest>& record();
};
