// POST /api/v1/shutdown and POST /api/v1/restart: hand the command to the runtime loop and
// answer at once; the loop does the work on its own thread.
#pragma once
#include "api/http/router.h"

namespace ostrel::api {

// 202, empty body. The loop logs "Shutting down...", saves the settings and leaves.
HandlerResult request_shutdown(ApiRequest& request);
// 202, empty body. The loop only logs that a restart was asked for: the process is restarted
// from outside.
HandlerResult request_restart(ApiRequest& request);

}  // namespace ostrel::api
