// JSON descriptions of the settings records, for code that reads or writes them with the JSON
// layer (the settings file itself goes through parse_config / save_config).
#pragma once
#include "config/config.h"
#include "json/json.h"

namespace ostrel::json {

template <>
struct Describe<config::RuntimeMode> {
  static const Enum<config::RuntimeMode>& enumeration();  // "standalone", "intuiface"
};

template <>
struct Describe<config::ContentZoomEntry> {
  static const Record<config::ContentZoomEntry>& record();
};

template <>
struct Describe<config::Config> {
  static const Record<config::Config>& record();
};

}  // namespace ostrel::json
