// GET /api/v1/openapi.json: the OpenAPI document of the control API, the same bytes each call.
#pragma once
#include "api/http/router.h"

namespace ostrel::api {

HandlerResult get_openapi_document(ApiRequest& request);

}  // namespace ostrel::api
