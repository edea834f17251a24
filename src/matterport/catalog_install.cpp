// The scene catalog's installation: the manifest fetched and checked, the payload downloaded
// into the work folder beside the target, decoded and verified (catalog_fetch.cpp,
// catalog_unpack.cpp), then moved onto the target so that it is never half written.
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "matterport/catalog_internal.h"
#include "util/text.h"

namespace ostrel::matterport {

namespace fs = std::filesystem;
using namespace catalog_detail;

namespace {

// Removes the work files when the update ends, whatever its outcome: a refused update leaves
// nothing of its size beside the catalog. The folder stays for the next update.
struct WorkFiles {
  fs::path compressed, decompressed;
  ~WorkFiles() {
    std::error_code ec;
    fs::remove(compressed, ec);
    fs::remove(decompressed, ec);
  }
};

// Moves the verified file onto the target; when the rename fails (another file system), copies
// it to a temporary name beside the target and renames that over it, so the target is never
// half written.
expected<void, MatterportError> install_file(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  fs::rename(from, target, ec);
  if (!ec) return {};
  fs::path beside = target;
  beside += ".installing";
  fs::copy_file(from, beside, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(beside, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(beside, ignored);
    return unexpected(failed_to("install scene catalog", ec));
  }
  fs::remove(from, ec);
  if (ec) return unexpected(failed_to("install scene catalog", ec));
  return {};
}

constexpr std::string_view kUpdatedMessage =
    "Scene catalog updated. It will be used on first local search in this runtime session.";
constexpr std::string_view kRestartMessage =
    "Scene catalog updated. Restart the runtime to reload the already-cached local search index.";

}  // namespace

expected<SceneCatalogUpdateResponse, MatterportError> install_scene_catalog(
    const util::HttpClient& client, MatterportCatalogState& state,
    const std::optional<std::string>& manifest_url, std::stop_token cancel) {
  // One installation at a time: they share the work files.
  std::lock_guard one_at_a_time(state.update_mutex);

  // The manifest address.
  std::string address;
  if (manifest_url && !trim_unicode(*manifest_url).empty()) {
    address = std::string(trim_unicode(*manifest_url));
  } else {
    address = scene_catalog_manifest_url();
  }
  if (!is_https_address(address))
    return unexpected(catalog_error("Scene catalog manifest URL must use HTTPS"));

  // The manifest, checked before anything else is downloaded.
  std::string text;
  const PartSink keep = [&text](std::string_view piece) -> std::optional<MatterportError> {
    text.append(piece);
    return std::nullopt;
  };
  if (auto got = download_catalog_part(client, address, kMaxSceneCatalogManifestBytes, keep, cancel); !got)
    return unexpected(std::move(got.error()));
  auto checked = read_manifest(text);
  if (!checked) return unexpected(std::move(checked.error()));
  const SceneCatalogManifest& m = checked->manifest;
  const std::optional<std::string>& digest = checked->digest;

  // The work files beside the target.
  const fs::path target = scene_catalog_path();
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path work = parent / ".scene-catalog-update";
  // Owner-only, like every folder the program makes (this one lies outside the data folder).
  if (auto made = platform::create_owner_only_directories(work); !made)
    return unexpected(failed_to("create temp dir", made.error()));
  const fs::path zst_path = work / "scene-catalog.zst.tmp";
  const fs::path json_path = work / "scene-catalog.json.tmp";
  const WorkFiles work_files{zst_path, json_path};
  std::error_code ec;

  auto payload = download_payload(client, m, digest, zst_path, cancel);
  if (!payload) return unexpected(std::move(payload.error()));
  auto decoded = decode_payload(zst_path, json_path, m.uncompressed_size, cancel);
  if (!decoded) return unexpected(std::move(decoded.error()));

  const auto size = fs::file_size(json_path, ec);
  if (ec) return unexpected(failed_to("read decompressed metadata", ec));
  if (size != m.uncompressed_size)
    return unexpected(catalog_error(
        fmt::format("Scene catalog size mismatch: expected {}, got {}", m.uncompressed_size, size)));
  if (size > kMaxSceneCatalogBytes)
    return unexpected(too_large("decompressed scene catalog", size, kMaxSceneCatalogBytes));
  if (auto ok = verify_sha256("decompressed scene catalog", m.uncompressed_sha256, decoded->sha256); !ok)
    return unexpected(std::move(ok.error()));

  if (target.has_parent_path())
    if (auto made = platform::create_owner_only_directories(target.parent_path()); !made)
      return unexpected(failed_to("create target dir", made.error()));
  if (auto ok = install_file(json_path, target); !ok) return unexpected(std::move(ok.error()));

  SceneCatalogUpdateResponse out;
  out.version = m.version;
  out.local_path = target.string();
  out.uncompressed_size = size;
  out.uncompressed_sha256 = m.uncompressed_sha256;
  out.compressed_size = payload->total;
  out.restart_required = matterport_index_loaded(state);
  out.message = std::string(out.restart_required ? kRestartMessage : kUpdatedMessage);
  return out;
}

}  // namespace ostrel::matterport
