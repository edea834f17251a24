// A downloaded Sketchfab archive made a model of the room: the walkable-place test of its detail,
// and the GLB import with the metadata relabelled as the Sketchfab asset it is.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "sketchfab/client.h"
#include "sketchfab/json_members.h"

namespace ostrel::sketchfab {

namespace ma = model_asset;

bool sketchfab_looks_like_environment(const nlohmann::json& detail) {
  const std::string* name = sketchfab_string(detail, "name");
  return classify_sketchfab_environment(name ? *name : std::string("Sketchfab model"),
                                        sketchfab_tag_names(detail), sketchfab_hint_texts(detail));
}

expected<ma::ModelImport, SketchfabError> import_sketchfab_download(const SketchfabDownload& download,
                                                                    SketchfabImportKind kind) {
  const bool environment = kind == SketchfabImportKind::Environment;
  const SketchfabAttribution& attribution = download.attribution;
  std::optional<ma::ModelImport> imported;
  std::string failure;
  try {
    auto read = ma::import_gltf_model(download.file, attribution.name + ".glb");
    if (read) {
      imported = std::move(*read);
    } else {
      failure = read.error().text();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  remove_sketchfab_file(download.file);
  if (!imported)
    return unexpected(sketchfab_invalid(
        fmt::format("Sketchfab {}import failed: {}", environment ? "environment " : "", failure)));

  ma::ModelMetadata& metadata = imported->metadata;
  metadata.kind = environment ? "sketchfab_environment" : "sketchfab";
  metadata.source_name = attribution.name;
  metadata.source_uid = attribution.uid;
  metadata.creator = attribution.creator;
  metadata.license = attribution.license;
  metadata.source_url = attribution.viewer_url;
  metadata.diagnostics.push_back(environment ? "Imported as a walkable environment scene"
                                             : "Imported from Sketchfab downloadable/free GLB archive");
  return std::move(*imported);
}

}  // namespace ostrel::sketchfab
