// Sketchfab models in the room: POST /api/v1/sketchfab/spawn places a downloaded model as a new
// object, POST /api/v1/sketchfab/environment/load makes it the walkable environment when it looks
// like a place. Both download with download_sketchfab_model, import the GLB on the blocking pool,
// remove the file on every way out, relabel the metadata as a Sketchfab asset, edit the scene
// under its lock and send the loop its command after the lock is released.
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab.h"
#include "api/sketchfab_request.h"
#include "model_asset/model_asset.h"
#include "model_asset/model_import.h"
#include "runtime/runtime_command.h"
#include "sketchfab/json_members.h"

namespace ostrel::api {

// The readers of Sketchfab's documents and its tokens.
using namespace sketchfab;
namespace fs = std::filesystem;
namespace ma = model_asset;

namespace {

// The GLB imported with the source name "{name}.glb"; the file is removed whatever the outcome.
boost::asio::awaitable<expected<ma::ModelImport, std::string>> import_downloaded(
    const SketchfabDownload& download) {
  const fs::path file = download.file;
  const std::string source_name = download.attribution.name + ".glb";
  const auto import = [&]() -> expected<ma::ModelImport, std::string> {
    auto imported = ma::import_gltf_model(file, source_name);
    std::error_code ec;
    fs::remove(file, ec);
    if (!imported) return unexpected(imported.error().text());
    return std::move(*imported);
  };
  std::string failure;
  try {
    co_return co_await run_blocking(import);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await remove_sketchfab_file(file);
  co_return unexpected(std::move(failure));
}

// The importer's metadata relabelled as the Sketchfab asset it is; the counts stay.
void relabel(ma::ModelMetadata& metadata, const SketchfabAttribution& attribution, std::string kind,
             std::string diagnostic) {
  metadata.kind = std::move(kind);
  metadata.source_name = attribution.name;
  metadata.source_uid = attribution.uid;
  metadata.creator = attribution.creator;
  metadata.license = attribution.license;
  metadata.source_url = attribution.viewer_url;
  metadata.diagnostics.push_back(std::move(diagnostic));
}

Response scene_answer(const ma::ObjectSceneState& state, const SketchfabAttribution& attribution) {
  return json_text_response(fmt::format(R"({{"object_state":{},"attribution":{}}})",
                                        ma::serialize_objects_state(state),
                                        serialize_sketchfab_attribution(attribution).dump()));
}

boost::asio::awaitable<Guarded<ma::ObjectScene>> object_scene_of(const ApiContext& context) {
  const auto scene_of = [](const runtime::SharedState& s) { return s.object_scene; };
  co_return co_await read_shared(context.state, scene_of);
}

}  // namespace

boost::asio::awaitable<HandlerResult> spawn_sketchfab(ApiRequest& request) {
  auto requested = co_await download_requested_sketchfab_model(request);
  if (!requested) co_return std::move(requested.error());
  const ApiContext* context = &requested->context;
  const SketchfabDownload* downloaded = &requested->download;
  auto imported = co_await import_downloaded(*downloaded);
  if (!imported) co_return unexpected(invalid(fmt::format("Sketchfab import failed: {}", imported.error())));
  const SketchfabAttribution& attribution = downloaded->attribution;
  relabel(imported->metadata, attribution, "sketchfab",
          "Imported from Sketchfab downloadable/free GLB archive");

  struct Outcome {
    bool full = false;
    ma::ObjectSceneState state;
    std::vector<ma::SceneObject> visible;
  };
  auto model = std::make_shared<const ma::ImportedModel>(std::move(imported->model));
  const Guarded<ma::ObjectScene> scene = co_await object_scene_of(*context);
  Outcome out = scene.with_write([&](ma::ObjectScene& s) {
    Outcome o;
    if (s.objects.size() > kSketchfabSpawnObjectThreshold) {
      o.full = true;
      return o;
    }
    ma::add_model_object(s, attribution.name, std::move(imported->metadata), std::move(model));
    o.state = ma::objects_state(s);
    o.visible = ma::visible_scene_objects(s.objects);
    return o;
  });
  if (out.full) co_return unexpected(invalid("maximum object count reached"));
  (void)context->commands.send(
      runtime::RuntimeCommand::SyncObjects{runtime::shared_payload(std::move(out.visible))});
  co_return Reply(scene_answer(out.state, attribution));
}

boost::asio::awaitable<HandlerResult> load_sketchfab_environment(ApiRequest& request) {
  auto requested = co_await download_requested_sketchfab_model(request);
  if (!requested) co_return std::move(requested.error());
  const ApiContext* context = &requested->context;
  const SketchfabDownload* downloaded = &requested->download;

  const nlohmann::json& detail = downloaded->detail;
  const std::string* name = sketchfab_string(detail, "name");
  if (!classify_sketchfab_environment(name ? *name : std::string("Sketchfab model"),
                                      sketchfab_tag_names(detail), sketchfab_hint_texts(detail))) {
    co_await remove_sketchfab_file(downloaded->file);
    co_return unexpected(
        invalid("Sketchfab result does not look like a walkable environment; add it as a model instead"));
  }
  auto imported = co_await import_downloaded(*downloaded);
  if (!imported)
    co_return unexpected(invalid(fmt::format("Sketchfab environment import failed: {}", imported.error())));
  const SketchfabAttribution& attribution = downloaded->attribution;
  relabel(imported->metadata, attribution, "sketchfab_environment",
          "Imported as a walkable environment scene");

  struct Outcome {
    ma::WalkableEnvironment environment;
    ma::ObjectSceneState state;
  };
  const Guarded<ma::ObjectScene> scene = co_await object_scene_of(*context);
  Outcome out = scene.with_write([&](ma::ObjectScene& s) {
    Outcome o;
    o.environment = ma::replace_environment(s, attribution.name, std::move(imported->metadata),
                                            std::move(imported->model));
    o.state = ma::objects_state(s);
    return o;
  });
  (void)context->commands.send(
      runtime::RuntimeCommand::SetEnvironment{runtime::shared_payload(std::move(out.environment))});
  co_return Reply(scene_answer(out.state, attribution));
}

}  // namespace ostrel::api
