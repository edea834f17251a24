// Loading profile files, listing the profiles folder, and the projection-mapping event.
#include <fmt/format.h>
#include <string>
#include <system_error>

#include "diagnostics/diagnostics.h"
#include "json/json.h"
#include "platform/fs.h"
#include "profile/profile.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ostrel::profile {
namespace {

constexpr std::string_view kLogTarget = "ostrel_runtime::app";

}  // namespace

std::filesystem::path profile_file_path(const std::filesystem::path& profiles_dir, const Uuid& id) {
  return profiles_dir / (id.to_string() + ".json");
}

expected<RoomProfile, std::string> load_room_profile(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return unexpected(std::move(text.error()));
  if (!util::is_valid_utf8(*text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  auto profile = parse_room_profile(*text);
  if (!profile) return unexpected(std::move(profile.error()));
  if (profile->schema_version > kMaxSchemaVersion) {
    return unexpected(fmt::format("Unsupported schema version {} (max supported: {})",
                                  profile->schema_version, kMaxSchemaVersion));
  }
  if (auto valid = validate_profile(*profile); !valid) return unexpected(std::move(valid.error()));
  record_projection_mapping(*profile, "profile_load", 0.0f, path);
  return std::move(*profile);
}

std::vector<RoomProfileSummary> load_profiles_dir(const std::filesystem::path& folder) {
  std::vector<RoomProfileSummary> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    // `extension()` treats a leading dot as part of the name, so ".json" has none.
    if (path.filename().extension() != ".json") continue;
    auto profile = load_room_profile(path);
    if (!profile) {
      log::warn(kLogTarget, "Skipping invalid profile {}: {}", path.string(), profile.error());
      continue;
    }
    out.push_back(summarize_profile(*profile));
  }
  return out;
}

void record_projection_mapping(const RoomProfile& profile, std::string_view context, float eye_level_offset_m,
                               const std::optional<std::filesystem::path>& source_path) {
  nlohmann::json details = profile_mapping_summary(profile, eye_level_offset_m);
  details["context"] = std::string(context);
  details["path"] = source_path ? source_path->string() : std::string("<memory>");
  diagnostics::record_diagnostic_event("projection_mapping", context, std::move(details));
}

}  // namespace ostrel::profile

namespace ostrel::profile {

expected<void, std::string> write_room_profile_file(const std::filesystem::path& path,
                                                    const RoomProfile& profile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  // Written beside the target and renamed over it, so a failed write never leaves a torn file.
  return platform::write_file_atomic(path, write_room_profile_text(profile));
}

}  // namespace ostrel::profile
