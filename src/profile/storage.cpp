// Loading profile files, listing the profiles folder, and the projection-mapping event.
#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "diagnostics/diagnostics.h"
#include "profile/profile.h"
#include "util/log.h"

namespace ostrel::profile {
namespace {

constexpr std::string_view kLogTarget = "ostrel_runtime::app";

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return unexpected(os_error_text(errno));
  std::string data;
  char buf[1 << 14];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f)) {
        const int err = errno != 0 ? errno : EIO;
        std::fclose(f);
        return unexpected(os_error_text(err));
      }
      break;
    }
  }
  std::fclose(f);
  return data;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::filesystem::path profile_file_path(const std::filesystem::path& profiles_dir, const Uuid& id) {
  return profiles_dir / (id.to_string() + ".json");
}

expected<RoomProfile, std::string> load_room_profile(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return unexpected(std::move(text.error()));
  if (!valid_utf8(*text)) return unexpected(std::string("stream did not contain valid UTF-8"));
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
  const std::string text = write_room_profile_text(profile);
  // Written beside the target and renamed over it, so a failed write never leaves a torn file.
  fs::path tmp = path;
  tmp += ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return unexpected(os_error_text(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_err = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    const int err = !written ? write_err : errno;
    fs::remove(tmp, ec);
    return unexpected(os_error_text(err != 0 ? err : EIO));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  return {};
}

}  // namespace ostrel::profile
