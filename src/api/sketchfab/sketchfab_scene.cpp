// Sketchfab models in the room: POST /api/v1/sketchfab/spawn places a downloaded model as a new
// object, POST /api/v1/sketchfab/environment/load makes it the walkable environment when it looks
// like a place. Both download through download_requested_sketchfab_model, have the sketchfab area
// import the GLB on the blocking pool (which removes the file and relabels the metadata), edit
// the scene under its lock and send the loop its command after the lock is released.
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab/sketchfab.h"
#include "model_asset/model_asset.h"
#include "runtime/runtime_command.h"

namespace ostrel::api {

namespace ma = model_asset;
using sketchfab::SketchfabAttribution;
using sketchfab::SketchfabImportKind;

namespace {

Response scene_answer(const ma::ObjectSceneState& state, const SketchfabAttribution& attribution) {
  return json_text_response(fmt::format(R"({{"object_state":{},"attribution":{}}})",
                                        ma::serialize_objects_state(state),
                                        sketchfab::serialize_sketchfab_attribution(attribution).dump()));
}

// The downloaded GLB imported on the blocking pool; the file is gone afterwards in every case.
boost::asio::awaitable<expected<ma::ModelImport, ApiError>> import_downloaded(
    const SketchfabDownload& download, SketchfabImportKind kind) {
  const auto import = [&] { return sketchfab::import_sketchfab_download(download, kind); };
  auto imported = co_await run_blocking(import);
  if (!imported) co_return unexpected(sketchfab_api_error(imported.error()));
  co_return std::move(*imported);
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
  auto imported = co_await import_downloaded(*downloaded, SketchfabImportKind::Object);
  if (!imported) co_return unexpected(std::move(imported.error()));
  const SketchfabAttribution& attribution = downloaded->attribution;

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

  if (!sketchfab::sketchfab_looks_like_environment(downloaded->detail)) {
    co_await remove_sketchfab_download(downloaded->file);
    co_return unexpected(
        invalid("Sketchfab result does not look like a walkable environment; add it as a model instead"));
  }
  auto imported = co_await import_downloaded(*downloaded, SketchfabImportKind::Environment);
  if (!imported) co_return unexpected(std::move(imported.error()));
  const SketchfabAttribution& attribution = downloaded->attribution;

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
