// FIXME: stands in for Street View until it is built (no client); the build drops this file once
// streetview/streetview.cpp exists.
#include "streetview/streetview.h"

namespace ostrel::streetview {

std::shared_ptr<StreetViewClient> make_streetview_client(const std::filesystem::path&) { return nullptr; }

}  // namespace ostrel::streetview
