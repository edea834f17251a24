#include "util/version.h"

namespace ostrel {

std::string_view runtime_version() { return OSTREL_VERSION; }

}  // namespace ostrel
