// The Matterport live scene: staging a space for the dashboard's SDK iframe, its state and
// unload, what the integration can do, and the sweep route that projects a selected sweep's
// skybox. Sections: settings, state and unload, load, capabilities, sweeps, request records.
#include "api/matterport/matterport.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/splats/splats.h"
#include "config/config.h"
#include "matterport/matterport.h"
#include "scenes/scenes.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

using LiveSlot = std::optional<scenes::LiveSceneInfo>;

constexpr std::string_view kClosedChannel = "sending on a closed channel";
constexpr std::string_view kSdkController = "matterport_sdk_controller";
constexpr std::string_view kOfficialModelApi = "official_model_api";

std::uint64_t saturating_increment(std::uint64_t& generation) {
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  return generation;
}

std::string viewer_origin_of(const ApiContext& context) {
  return context.state.with_read(
      [](const runtime::SharedState& s) { return matterport_hosts_from(s.config).viewer_origin; });
}

bool is_matterport(const LiveSlot& slot) {
  return slot && slot->provider == scenes::LiveSceneProvider::Matterport;
}

LiveSlot matterport_copy(const LiveSlot& slot) {
  return is_matterport(slot) ? LiveSlot(scenes::clone_live_scene_info(*slot)) : std::nullopt;
}

// The first present text; presence alone decides (an empty text is chosen).
const std::optional<std::string>* first_present(
    std::initializer_list<const std::optional<std::string>*> members) {
  for (const auto* m : members)
    if (m->has_value()) return m;
  return nullptr;
}

// The sweep columns of the live scene: the record made from the space and the Matterport
// fields set on it.
void write_sweep_scene(LiveSlot& slot, scenes::LiveSceneRef space, bool native, std::string_view status,
                       const std::string& message, std::optional<std::string> asset_kind,
                       const std::string& sweep, std::string movement_status) {
  scenes::make_live_scene_info(slot, std::move(space), native, status, message);
  matterport::set_matterport_sweep_fields(slot, std::move(asset_kind), std::string(kOfficialModelApi), sweep,
                                          std::move(movement_status), std::string(kSdkController));
}

}  // namespace

// ---- Settings -----------------------------------------------------------------------------------

MatterportNetwork matterport_network(const runtime::SharedStateHandle& state) {
  return state.with_read(
      [](const runtime::SharedState& s) { return matterport::matterport_network_from(s.config); });
}

ApiError matterport_api_error(const matterport::MatterportError& error) {
  return new_api_error(error.kind == matterport::MatterportError::Kind::Unavailable
                           ? ApiErrorCode::VideoNotAvailable
                           : ApiErrorCode::InvalidRequest,
                       error.message);
}

// ---- State and unload -----------------------------------------------------------------------------

HandlerResult get_matterport_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const LiveSlot active = context->state.with_read(
      [](const runtime::SharedState& s) { return s.live_scene.with_read(matterport_copy); });
  return Reply(live_scene_state_response(active));
}

HandlerResult unload_matterport(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  // The clear goes out under the read lock, so that no load can stage a new space between the
  // removal and the command; sending never waits.
  const LiveSlot active = context->state.with_read([&](const runtime::SharedState& s) {
    const bool projected = s.live_scene.with_read(
        [](const LiveSlot& slot) { return is_matterport(slot) && slot->native_projection_available; });
    s.live_scene.with_write([](LiveSlot& slot) {
      if (is_matterport(slot)) slot.reset();
    });
    // A loop that has ended dropped its inbox; the answer does not depend on it.
    if (projected)
      (void)context->commands.send(runtime::RuntimeCommand::ClearLiveScene{std::nullopt, std::nullopt, true});
    return s.live_scene.with_read(matterport_copy);
  });
  return Reply(live_scene_state_response(active));
}

// ---- Load -----------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> load_matterport(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<MatterportLoadRequest>(request, decode_json_record<MatterportLoadRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const auto* chosen = first_present({&body->input, &body->url, &body->id, &body->sid});
  if (!chosen) co_return unexpected(invalid("Input is required"));
  auto space = matterport::matterport_summary_from_input(**chosen, viewer_origin_of(*context));
  if (!space) co_return unexpected(invalid("Invalid Matterport URL or SID"));
  const std::string sid = space->id;
  log::info(kMatterportTarget, "Matterport SDK load request staged sid={} sdk_key_configured={}", sid,
            matterport_sdk_key(context->state).has_value());

  const bool projected = context->state.with_read([](const runtime::SharedState& s) {
    return s.live_scene.with_read(
        [](const LiveSlot& slot) { return slot && slot->native_projection_available; });
  });
  const scenes::LiveSceneInfo staged = context->state.with_write([&](runtime::SharedState& s) {
    saturating_increment(s.sweep_generation);
    s.live_scene.with_write([&](LiveSlot& slot) {
      scenes::make_live_scene_info(slot, std::move(*space), false, "sdk_preview",
                                   "Matterport SDK controller staged. Native skybox/media rendering remains "
                                   "owned by the runtime skybox path.");
    });
    return s.live_scene.with_read([](const LiveSlot& slot) { return scenes::clone_live_scene_info(*slot); });
  });
  if (projected &&
      !context->commands.send(runtime::RuntimeCommand::ClearLiveScene{std::nullopt, std::nullopt, true}))
    co_return unexpected(
        invalid(fmt::format("Could not queue Matterport native clear command: {}", kClosedChannel)));
  if (!context->commands.send(runtime::RuntimeCommand::StopIntuifacePlayer{}))
    co_return unexpected(
        invalid(fmt::format("Could not queue Matterport native viewer activation: {}", kClosedChannel)));
  co_return live_scene_info_into_response(staged);
}

// ---- Capabilities ---------------------------------------------------------------------------------

HandlerResult matterport_capabilities(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const bool sdk_key = matterport_sdk_key(context->state).has_value();
  const bool api_token = matterport_api_token(context->state).has_value();
  const std::string endpoint = matterport_network(context->state).model_api_url;
  nlohmann::ordered_json body;
  body["provider"] = "matterport";
  body["sdk_key_configured"] = sdk_key;
  body["api_token_configured"] = api_token;
  body["official_model_api_endpoint"] = endpoint;
  body["native_projection_available"] = true;
  body["native_blocked_reason"] =
      api_token
          ? "Matterport SDK sweep selection can switch the native runtime skybox via official Model API "
            "assets or, for public spaces, the public Showcase asset fallback."
          : "Matterport API token is not configured; public spaces can still use the public Showcase "
            "asset fallback when public sweep skybox faces are exposed.";
  body["supported_native_asset_kinds"] = {"runtime_skybox_media", "matterport_2k_skybox_faces"};
  body["message"] =
      "Matterport spaces load in the official SDK iframe. SDK sweep selection can hand official or public "
      "Showcase 2K skybox faces to the native renderer; public dollhouse mesh import endpoints are not "
      "exposed.";
  return Reply(json_text_response(body.dump()));
}

// ---- Sweeps ---------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> load_matterport_sweep(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<MatterportLoadSweepRequest>(
      request, decode_json_record<MatterportLoadSweepRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const auto* chosen = first_present({&body->input, &body->url, &body->sid});
  if (!chosen) co_return unexpected(invalid("Input is required"));
  const std::string sweep(trim_unicode(body->sweep_id));
  if (sweep.empty()) co_return unexpected(invalid("Matterport sweep_id is required"));
  const auto space = matterport::matterport_summary_from_input(**chosen, viewer_origin_of(*context));
  if (!space) co_return unexpected(invalid("Invalid Matterport URL or SID"));
  const std::string sid = space->id;
  log::info(kMatterportTarget,
            "Matterport native sweep request received sid={} sweep={} sdk_key_configured={}", sid, sweep,
            matterport_sdk_key(context->state).has_value());

  // The request's own generation; every earlier request and load becomes stale with it.
  const std::uint64_t generation = context->state.with_write([&](runtime::SharedState& s) {
    const std::uint64_t own = saturating_increment(s.sweep_generation);
    s.live_scene.with_write([&](LiveSlot& slot) {
      write_sweep_scene(slot, *space, false, "native_sweep_loading",
                        "Matterport SDK position selected; loading matching native skybox imagery.",
                        std::nullopt, sweep, "Loading native skybox for selected Matterport position.");
    });
    return own;
  });

  std::optional<MatterportCredential> token = matterport_api_token(context->state);
  log::info(kMatterportTarget,
            "Matterport native sweep lookup starting sid={} sweep={} official_api_token_configured={}", sid,
            sweep, token.has_value());
  std::optional<std::string> token_text;
  if (token) token_text = std::move(token->text);
  token.reset();
  // The lookup's downloads and decoding run on the transfer pool; a server stop ends them.
  const MatterportNetwork net = matterport_network(context->state);
  const auto lookup = [&](std::stop_token cancel) {
    return matterport::resolve_native_skybox(net, std::move(token_text), sid, sweep, std::move(cancel));
  };
  matterport::NativeSkyboxOutcome outcome = co_await run_transfer(lookup);

  // What the request ends with, decided under the locks and sent after them.
  struct Decision {
    scenes::LiveSceneInfo answer;
    std::optional<runtime::RuntimeCommand> command;
    bool current = false;
    std::uint64_t latest = 0;
  };
  auto* found = std::get_if<matterport::NativeSkybox>(&outcome);
  Decision decision = context->state.with_read([&](const runtime::SharedState& s) {
    Decision d;
    d.latest = s.sweep_generation;
    s.live_scene.with_write([&](LiveSlot& slot) {
      d.current =
          is_matterport(slot) && slot->id == sid && slot->current_sweep_id == sweep && d.latest == generation;
      if (found) {
        // The last lookup to find a picture is the one shown, current or not.
        write_sweep_scene(slot, *space, true, "native_sweep_loaded", found->message,
                          std::string("matterport_2k_skybox_faces"), sweep, found->message);
        d.answer = scenes::clone_live_scene_info(*slot);
        d.command =
            runtime::RuntimeCommand::ApplyLiveSceneImage{generation, sid, sweep, found->image, 0.0f, true};
      } else if (d.current) {
        const std::string& text = std::get<matterport::NativeSkyboxNotFound>(outcome).message;
        write_sweep_scene(slot, *space, false, "sdk_sweep_selected", text, std::nullopt, sweep, text);
        d.answer = scenes::clone_live_scene_info(*slot);
        d.command = runtime::RuntimeCommand::ClearLiveScene{generation, sweep, false};
      } else if (slot) {
        d.answer = scenes::clone_live_scene_info(*slot);
      } else {
        LiveSlot stale;
        write_sweep_scene(stale, *space, false, "stale_sweep_request",
                          fmt::format("Ignored stale Matterport sweep request for {}", sweep), std::nullopt,
                          sweep, "Stale sweep request ignored");
        stale->loaded_at_unix_ms = 0;
        d.answer = std::move(*stale);
      }
    });
    return d;
  });

  if (found) {
    if (!decision.current)
      log::info(
          kMatterportTarget,
          "Matterport native sweep image retained despite newer SDK selection sid={} sweep={} generation={} "
          "latest={}",
          sid, sweep, generation, decision.latest);
    log::info(
        kMatterportTarget,
        "Matterport native sweep loaded; queueing renderer image sid={} sweep={} generation={} image={}x{}",
        sid, sweep, generation, found->image->width, found->image->height);
    if (!context->commands.send(std::move(*decision.command)))
      co_return unexpected(
          invalid(fmt::format("Could not queue Matterport native sweep skybox command: {}", kClosedChannel)));
  } else if (decision.command) {
    log::warn(kMatterportTarget,
              "Matterport native sweep unavailable; queueing guarded clear sid={} sweep={} generation={} "
              "message={}",
              sid, sweep, generation, decision.answer.projection_message);
    if (!context->commands.send(std::move(*decision.command)))
      co_return unexpected(
          invalid(fmt::format("Could not queue stale Matterport native skybox clear: {}", kClosedChannel)));
  }
  co_return live_scene_info_into_response(decision.answer);
}

}  // namespace ostrel::api

// ---- Request records ------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::MatterportLoadRequest>&
ostrel::json::Describe<ostrel::api::MatterportLoadRequest>::record() {
  using R = ostrel::api::MatterportLoadRequest;
  static const auto r = make_record<R>(
      "MatterportLoadRequest", {field<&R::input>("input", defaulted), field<&R::url>("url", defaulted),
                                field<&R::id>("id", defaulted), field<&R::sid>("sid", defaulted)});
  return r;
}

const ostrel::json::Record<ostrel::api::MatterportLoadSweepRequest>&
ostrel::json::Describe<ostrel::api::MatterportLoadSweepRequest>::record() {
  using R = ostrel::api::MatterportLoadSweepRequest;
  static const auto r = make_record<R>(
      "MatterportLoadSweepRequest", {field<&R::input>("input", defaulted), field<&R::url>("url", defaulted),
                                     field<&R::sid>("sid", defaulted), field<&R::sweep_id>("sweep_id")});
  return r;
}
