// The fixed protective response headers put on every answer of a guarded route and on the
// dashboard's own answers.
#pragma once
#include "api/http/http_types.h"

namespace ostrel::api {

// Sets cache-control, x-content-type-options, referrer-policy, permissions-policy and
// cross-origin-opener-policy (each replacing any earlier value of that name), and
// strict-transport-security only when `https` is set.
void apply_security_headers(Headers& headers, bool https);
inline void apply_security_headers(Response& response, bool https) {
  apply_security_headers(response.headers, https);
}

}  // namespace ostrel::api
