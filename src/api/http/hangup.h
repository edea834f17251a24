// Watching for a client that hangs up while its request is being worked on, so that a handler
// can let go of what it holds for that request before its work ends.
#pragma once
#include <functional>
#include <memory>

#include "api/http/router.h"

namespace ostrel::api {

// Once the request's whole body has been read: calls `on_hangup` on the server thread when the
// client closes the connection before it is answered. Watching ends when the returned handle
// goes. Null when the request cannot be watched (no connection, an unread body, or a next
// request already waiting behind it).
std::shared_ptr<void> watch_hangup(ApiRequest& request, std::function<void()> on_hangup);

}  // namespace ostrel::api
