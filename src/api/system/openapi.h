// The OpenAPI document of the control API: fixed text carried in the program (web/openapi.json,
// written by tools/gen_openapi.py) and served unchanged at /api/v1/openapi.json.
#pragma once
#include <string_view>

namespace ostrel::api {

// The document's bytes; the same on every call.
std::string_view openapi_document();

}  // namespace ostrel::api
