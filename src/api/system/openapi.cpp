#include "api/system/openapi.h"

#include "util/embedded.h"
#include "util/panic.h"

namespace ostrel::api {

std::string_view openapi_document() {
  static const std::string_view doc = [] {
    auto found = embedded::find(embedded::web_files(), "openapi.json");
    if (!found) panic("the OpenAPI document is missing from the embedded web files");
    return *found;
  }();
  return doc;
}

}  // namespace ostrel::api
