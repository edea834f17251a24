// The object routes. Sections: the request records, the scene edit every route shares, the
// routes.
#include "api/objects/objects.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "model_asset/objects_json.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"

namespace ostrel::json {

const Record<api::SpawnRequest>& Describe<api::SpawnRequest>::record() {
  using api::SpawnRequest;
  static const auto r =
      make_record<SpawnRequest>("SpawnRequest", {
                                                    field<&SpawnRequest::title>("title"),
                                                    field<&SpawnRequest::primitive>("primitive"),
                                                    field<&SpawnRequest::transform>("transform"),
                                                });
  return r;
}

const Record<api::VisibilityRequest>& Describe<api::VisibilityRequest>::record() {
  using api::VisibilityRequest;
  static const auto r =
      make_record<VisibilityRequest>("VisibilityRequest", {field<&VisibilityRequest::visible>("visible")});
  return r;
}

const Record<api::EnvironmentMoveRequest>& Describe<api::EnvironmentMoveRequest>::record() {
  using api::EnvironmentMoveRequest;
  static const auto r = make_record<EnvironmentMoveRequest>(
      "EnvironmentMoveRequest", {field<&EnvironmentMoveRequest::forward_m>("forward_m", defaulted),
                                 field<&EnvironmentMoveRequest::strafe_m>("strafe_m", defaulted)});
  return r;
}

}  // namespace ostrel::json

namespace ostrel::api {

namespace {

namespace ma = model_asset;
using RC = runtime::RuntimeCommand;
using SceneHandle = Guarded<ma::ObjectScene>;

constexpr std::string_view kOnlyCube = "Stage 2 supports primitive=\"cube\" only";
constexpr std::string_view kCountReached = "maximum Stage 2 object count reached";
constexpr std::string_view kInvalidId = "invalid object id";
constexpr std::string_view kNotFound = "object not found";

// The scene's handle, copied under the shared state's read lock, which is released before the
// scene's own lock is taken.
SceneHandle scene_of(const ApiContext& context) {
  return context.state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
}

std::optional<Uuid> object_id(const ApiRequest& request) {
  return Uuid::parse(request.param("id").value_or(""));
}

enum class Sync { send, none };

// The pattern every editing route follows: the edit and the document (and the visible list the
// command carries) under the scene's write lock; the command after the lock is released, in
// the order of the edits since nothing here yields between the two. A loop that has ended
// changes nothing in the answer.
template <class Fn>
HandlerResult edit_scene(const ApiContext& context, Sync sync, Fn&& edit) {
  struct Outcome {
    std::optional<ApiError> error;
    ma::ObjectSceneState state;
    std::vector<ma::SceneObject> visible;
  };
  Outcome out = scene_of(context).with_write([&](ma::ObjectScene& scene) {
    Outcome o;
    o.error = edit(scene);
    if (o.error) return o;
    o.state = ma::objects_state(scene);
    if (sync == Sync::send) o.visible = ma::visible_scene_objects(scene.objects);
    return o;
  });
  if (out.error) return unexpected(std::move(*out.error));
  if (sync == Sync::send)
    (void)context.commands.send(RC::SyncObjects{runtime::shared_payload(std::move(out.visible))});
  return Reply(objects_state_into_response(out.state));
}

std::optional<ApiError> refused(std::string_view message) { return invalid(std::string(message)); }

// A route on one object without a body: the context, the id, then `op` under the scene's write
// lock, which names the refusal when the operation finds no object.
template <class Op>
HandlerResult object_route(ApiRequest& request, Sync sync, Op&& op) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const auto id = object_id(request);
  if (!id) return unexpected(invalid(std::string(kInvalidId)));
  return edit_scene(*context, sync, [&](ma::ObjectScene& scene) { return op(scene, *id); });
}

}  // namespace

Response objects_state_into_response(const ma::ObjectSceneState& state) {
  return json_text_response(ma::serialize_objects_state(state));
}

HandlerResult get_objects_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const ma::ObjectSceneState state =
      scene_of(*context).with_read([](const ma::ObjectScene& scene) { return ma::objects_state(scene); });
  return Reply(objects_state_into_response(state));
}

HandlerResult clear_objects(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  scene_of(*context).with_write([](ma::ObjectScene& scene) { ma::clear_scene_objects(scene); });
  (void)context->commands.send(RC::SyncObjects{});
  return Reply(no_content());
}

boost::asio::awaitable<HandlerResult> spawn_object(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SpawnRequest>(request, decode_json_record<SpawnRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  // Exactly "cube": no other letter case, no surrounding blanks, not empty.
  if (body->primitive && *body->primitive != "cube") co_return unexpected(invalid(std::string(kOnlyCube)));
  co_return edit_scene(*context, Sync::send, [&](ma::ObjectScene& scene) -> std::optional<ApiError> {
    if (scene.objects.size() >= ma::kMaxInstances) return refused(kCountReached);
    const auto cube = ma::add_primitive_cube(scene, std::move(body->title));
    if (body->transform) (void)ma::apply_object_transform(scene.objects, cube.id, *body->transform);
    return std::nullopt;
  });
}

HandlerResult select_object(ApiRequest& request) {
  // The renderer keeps what it draws: the selection shows in the next list it receives.
  return object_route(request, Sync::none,
                      [](ma::ObjectScene& scene, const Uuid& id) -> std::optional<ApiError> {
                        if (!ma::select_scene_object(scene, id)) return refused(kNotFound);
                        return std::nullopt;
                      });
}

boost::asio::awaitable<HandlerResult> set_object_transform(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<ma::ObjectTransform>(request, decode_json_record<ma::ObjectTransform>);
  if (!body) co_return Reply(std::move(body.error()));
  const auto id = object_id(request);
  if (!id) co_return unexpected(invalid(std::string(kInvalidId)));
  const ma::ObjectTransform transform = *body;
  co_return edit_scene(*context, Sync::send, [&](ma::ObjectScene& scene) -> std::optional<ApiError> {
    if (!ma::apply_object_transform(scene.objects, *id, transform)) return refused(kNotFound);
    return std::nullopt;
  });
}

HandlerResult reset_object(ApiRequest& request) {
  return object_route(request, Sync::send,
                      [](ma::ObjectScene& scene, const Uuid& id) -> std::optional<ApiError> {
                        if (!ma::apply_object_transform(scene.objects, id, ma::kDefaultObjectTransform))
                          return refused(kNotFound);
                        return std::nullopt;
                      });
}

boost::asio::awaitable<HandlerResult> set_object_visibility(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<VisibilityRequest>(request, decode_json_record<VisibilityRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const auto id = object_id(request);
  if (!id) co_return unexpected(invalid(std::string(kInvalidId)));
  const bool visible = body->visible;
  co_return edit_scene(*context, Sync::send, [&](ma::ObjectScene& scene) -> std::optional<ApiError> {
    if (!ma::set_scene_object_visible(scene, *id, visible)) return refused(kNotFound);
    return std::nullopt;
  });
}

HandlerResult duplicate_object(ApiRequest& request) {
  return object_route(request, Sync::send,
                      [](ma::ObjectScene& scene, const Uuid& id) -> std::optional<ApiError> {
                        // The count comes first: at 16 objects an id of no object gets this answer too.
                        if (scene.objects.size() >= ma::kMaxInstances) return refused(kCountReached);
                        if (!ma::duplicate_scene_object(scene, id)) return refused(kNotFound);
                        return std::nullopt;
                      });
}

HandlerResult delete_object(ApiRequest& request) {
  return object_route(request, Sync::send,
                      [](ma::ObjectScene& scene, const Uuid& id) -> std::optional<ApiError> {
                        if (!ma::remove_scene_object(scene, id)) return refused(kNotFound);
                        return std::nullopt;
                      });
}

// ---- The walkable environment ----------------------------------------------------------------

namespace {

// The scene's document as it stands (the loop may not have handled the command just sent).
HandlerResult current_state(const ApiContext& context) {
  const ma::ObjectSceneState state =
      scene_of(context).with_read([](const ma::ObjectScene& scene) { return ma::objects_state(scene); });
  return Reply(objects_state_into_response(state));
}

float clamped_step(float metres) {
  // A value that is not a number stays one: the loop counts it as no step.
  return std::clamp(metres, -kEnvironmentMoveLimitM, kEnvironmentMoveLimitM);
}

}  // namespace

HandlerResult load_sample_environment(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  ma::ModelImport sample = ma::sample_environment_model();
  struct Loaded {
    ma::WalkableEnvironment environment;
    ma::ObjectSceneState state;
  };
  Loaded loaded = scene_of(*context).with_write([&](ma::ObjectScene& scene) {
    Loaded l;
    l.environment = ma::replace_environment(scene, std::string(ma::kSampleEnvironmentTitle),
                                            std::move(sample.metadata), std::move(sample.model));
    l.state = ma::objects_state(scene);
    return l;
  });
  (void)context->commands.send(RC::SetEnvironment{runtime::shared_payload(std::move(loaded.environment))});
  return Reply(objects_state_into_response(loaded.state));
}

boost::asio::awaitable<HandlerResult> move_environment(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<EnvironmentMoveRequest>(request, decode_json_record<EnvironmentMoveRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  (void)context->commands.send(
      RC::MoveInEnvironment{clamped_step(body->forward_m), clamped_step(body->strafe_m)});
  co_return current_state(*context);
}

HandlerResult reset_environment(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  (void)context->commands.send(RC::ResetEnvironmentPosition{});
  return current_state(*context);
}

HandlerResult exit_environment(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  struct Left {
    ma::ObjectSceneState state;
    std::vector<ma::SceneObject> visible;
  };
  Left left = scene_of(*context).with_write([](ma::ObjectScene& scene) {
    scene.environment.reset();
    return Left{ma::objects_state(scene), ma::visible_scene_objects(scene.objects)};
  });
  (void)context->commands.send(RC::SetEnvironment{});
  (void)context->commands.send(RC::SyncObjects{runtime::shared_payload(std::move(left.visible))});
  return Reply(objects_state_into_response(left.state));
}

}  // namespace ostrel::api
