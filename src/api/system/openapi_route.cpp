#include "api/system/openapi_route.h"

#include "api/system/openapi.h"

namespace ostrel::api {

HandlerResult get_openapi_document(ApiRequest& /*request*/) {
  return Reply(Response::with_body(200, "application/json", std::string(openapi_document())));
}

}  // namespace ostrel::api
