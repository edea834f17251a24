#include "api/http/security_headers.h"

namespace ostrel::api {

void apply_security_headers(Headers& headers, bool https) {
  // Each name ends with exactly one value: a handler's own value (a cache lifetime, say) is
  // replaced, so no guarded answer is ever cached or sniffed.
  headers.set("cache-control", "no-store");
  headers.set("x-content-type-options", "nosniff");
  headers.set("referrer-policy", "no-referrer");
  headers.set("permissions-policy", "camera=(), microphone=(), geolocation=()");
  headers.set("cross-origin-opener-policy", "same-origin");
  // Only a request a local proxy marked as HTTPS may pin the browser to HTTPS; without the
  // flag an existing value is left as the answer carries it.
  if (https) headers.set("strict-transport-security", "max-age=31536000; includeSubDomains");
}

}  // namespace ostrel::api
