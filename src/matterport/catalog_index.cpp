// Where the scene catalog and its manifest are, the process's curated index built from the index
// files, and the catalog's status. Sections: where things are, the curated index, the status.
#include <system_error>
#include <utility>

#include "matterport/catalog.h"
#include "platform/env.h"
#include "platform/executable_path.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::matterport {

namespace fs = std::filesystem;

// ---- Where things are ------------------------------------------------------------------------

namespace {

// A variable's trimmed value when it is set, UTF-8 and not blank.
std::optional<std::string> usable_env(const std::string& name) {
  const auto value = platform::get_env(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string origin_setting(const std::optional<std::string>& setting, std::string_view fallback) {
  std::string origin(setting && !trim_unicode(*setting).empty() ? trim_unicode(*setting) : fallback);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace

std::string scene_catalog_manifest_url() {
  if (auto v = usable_env("OSTREL_SCENE_CATALOG_MANIFEST_URL")) return *v;
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX_MANIFEST_URL")) return *v;
  return std::string(kDefaultSceneCatalogManifestUrl);
}

fs::path default_scene_catalog_path() {
  const fs::path roaming = platform::roaming_app_data_dir().value_or(fs::path("."));
  return roaming / "Ostrel" / "VuriduzevIrezeza" / "scene_catalog" / "ostrel-scene-catalog.json";
}

fs::path scene_catalog_path() {
  if (auto v = usable_env("OSTREL_SCENE_CATALOG_PATH")) return fs::path(*v);
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX")) return fs::path(*v);
  return default_scene_catalog_path();
}

MatterportOrigins matterport_origins_from(const config::Config& config) {
  MatterportOrigins out;
  out.viewer_origin = matterport_hosts_from(config).viewer_origin;
  out.discover_origin =
      origin_setting(config.matterport_discover_origin, config::kDefaultMatterportDiscoverOrigin);
  return out;
}

// ---- The curated index -------------------------------------------------------------------------

std::vector<fs::path> matterport_index_candidates() {
  std::vector<fs::path> out;
  auto add = [&out](fs::path p) {
    for (const auto& have : out)
      if (have == p) return;  // compared component by component
    out.push_back(std::move(p));
  };
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX")) add(fs::path(*v));
  add(default_scene_catalog_path());
  // A catalog installed at OSTREL_SCENE_CATALOG_PATH is read too, so an update is never reported
  // as installed and then ignored.
  add(scene_catalog_path());
  add(fs::path("data") / "matterport_index.json");
  if (const auto exe = platform::executable_path(); exe && exe->has_parent_path())
    add(exe->parent_path() / "data" / "matterport_index.json");
  return out;
}

bool matterport_index_only() {
  const auto value = platform::get_env("OSTREL_MATTERPORT_INDEX_ONLY");
  if (!value) return false;
  const std::string v = util::ascii_lower(trim_unicode(*value));
  return v == "true" || v == "yes" || v == "1";
}

MatterportIndex build_matterport_index(const std::vector<fs::path>& candidates, bool index_only,
                                       MatterportOrigins origins) {
  std::vector<MatterportCuratedSpace> spaces;
  for (const auto& path : candidates) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxIndexFileBytes) continue;
    auto text = platform::read_file(path);
    if (!text || !util::is_valid_utf8(*text)) continue;
    auto read = parse_matterport_curated_db(*text);
    text = {};
    if (!read) continue;
    for (auto& space : *read) spaces.push_back(std::move(space));
  }
  if (spaces.empty() && !index_only) {
    if (auto seed = parse_matterport_curated_db(matterport_seed_document())) spaces = std::move(*seed);
  }
  return make_matterport_index(rank_matterport_index(std::move(spaces)), std::move(origins));
}

std::shared_ptr<const MatterportIndex> matterport_index(MatterportCatalogState& state,
                                                        const MatterportOrigins& origins) {
  auto current = [&state] { return state.index.with_read([](const auto& p) { return p; }); };
  if (auto built = current()) return built;
  std::lock_guard one_build(state.build_mutex);
  if (auto built = current()) return built;  // built while this call waited
  auto index = std::make_shared<const MatterportIndex>(
      build_matterport_index(matterport_index_candidates(), matterport_index_only(), origins));
  state.index.with_write([&](auto& p) { p = index; });
  return index;
}

bool matterport_index_loaded(const MatterportCatalogState& state) {
  return state.index.with_read([](const auto& p) { return p != nullptr; });
}

// ---- The status ----------------------------------------------------------------------------

SceneCatalogStatus scene_catalog_status(const MatterportCatalogState& state) {
  SceneCatalogStatus out;
  out.manifest_url = scene_catalog_manifest_url();
  out.local_path = scene_catalog_path();
  std::error_code ec;
  const auto st = fs::status(out.local_path, ec);
  out.local_exists = !ec && fs::exists(st);
  if (out.local_exists) {
    if (fs::is_regular_file(st)) {
      const auto n = fs::file_size(out.local_path, ec);
      if (!ec) out.local_size = n;
    } else {
      out.local_size = 0;  // a folder has metadata too
    }
  }
  out.catalog_loaded = matterport_index_loaded(state);
  return out;
}

}  // namespace ostrel::matterport
