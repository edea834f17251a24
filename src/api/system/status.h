// GET /api/v1/status: a point-in-time summary of the runtime for remote controllers.
#pragma once
#include <string>

#include "api/http/router.h"
#include "runtime/shared_state.h"

namespace ostrel::api {

// The status record as compact JSON, members always present and in their fixed order. Copies
// everything under the shared state's read lock (and the inner locks, briefly), then writes
// the text with no lock held.
std::string build_status_response(const runtime::SharedStateHandle& state);

// The yaw as reported: reduced into [-180, 180) in single precision.
float normalized_yaw_degrees(float yaw);

// 200 with the status record.
HandlerResult get_status(ApiRequest& request);

}  // namespace ostrel::api
