// GET /api/v1/access: how phones, tablets and remote browsers reach the dashboard (the record is
// built by runtime/access_info.h).
#pragma once
#include "api/http/router.h"
#include "runtime/access_info.h"

namespace ostrel::api {

// The key fragment is put into the addresses only for a caller that presented the key itself; a
// caller let in as a local-network client gets the same record without it.
HandlerResult get_access(ApiRequest& request);

}  // namespace ostrel::api
