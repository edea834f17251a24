// The WebSocket Street View tasks: the navigation step, the address lookup, the map-link load
// and the claim of the loading flag.
#include "api/streetview/ws_street_view.h"

#include <fmt/format.h>

#include "json/nesting.h"
#include "runtime/runtime_command.h"
#include "runtime/street_view_step.h"
#include "runtime/street_view_view.h"
#include "streetview/geocoder.h"
#include "streetview/streetview.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::api {

namespace {

struct ViewBasis {
  std::uint8_t quality = 1;
  double forward_direction = 0.0;  // degrees
  Guarded<streetview::StreetViewState> street_view;
};

ViewBasis view_basis(const runtime::SharedStateHandle& state) {
  return state.with_read([](const runtime::SharedState& s) {
    return ViewBasis{runtime::quality_for_profile(s.active_profile),
                     s.active_profile ? s.active_profile->forward_direction : 0.0, s.street_view};
  });
}

// Clears `loading` when the task ends, whichever way it ends, unless the task let go of it
// already (a later command may own it by then).
struct ClearAtEnd {
  const Guarded<streetview::StreetViewState>& sv;
  bool armed = true;
  ~ClearAtEnd() {
    if (armed) runtime::clear_street_view_loading(sv);
  }
  void now() {
    runtime::clear_street_view_loading(sv);
    armed = false;
  }
};

}  // namespace

bool try_claim_loading(const runtime::SharedStateHandle& state) {
  const auto street_view = state.with_read([](const runtime::SharedState& s) { return s.street_view; });
  return street_view && runtime::claim_street_view_loading(street_view);
}

void ws_maps_url_task(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                      const runtime::RuntimeCommandSender& commands, std::string url) {
  const ViewBasis basis = view_basis(state);
  const auto& street_view = basis.street_view;
  ClearAtEnd clear_at_end{street_view};

  const std::optional<double> heading = streetview::heading_from_maps_url(url);
  expected<streetview::StreetViewPano, streetview::StreetViewError> loaded =
      unexpected(streetview::StreetViewError{streetview::ErrorMessage{}});
  if (auto id = streetview::pano_id_from_maps_url(url)) {
    loaded = streetview::goto_pano(street_view, *id, basis.quality);
  } else if (auto position = streetview::coords_from_maps_url(url)) {
    loaded = streetview::goto_location(street_view, position->first, position->second, 50, basis.quality);
  } else {
    // Free for the next link before the client hears of this one's end: a link it sends on
    // hearing the error must not find the load still claimed.
    clear_at_end.now();
    send_ws_error(reply, "Maps URL must contain a Street View pano or coordinates");
    return;
  }
  if (!loaded) {
    // The connection that asked is told why nothing came, and the log keeps it.
    const std::string why = streetview::error_text_with_causes(loaded.error());
    log::warn(kWsStreetViewTarget, "WS MapsUrl load failed: {}", why);
    clear_at_end.now();
    send_ws_error(reply, fmt::format("Street View: {}", why));
    return;
  }
  // The load that made the panorama current cleared `loading`; a later link may own it by now.
  clear_at_end.armed = false;
  const auto current = street_view.with_read([](const streetview::StreetViewState& sv) {
    return sv.current ? std::optional{std::pair{sv.current->pano_id, sv.current->heading}} : std::nullopt;
  });
  if (!current) return;
  if (heading) {
    const double yaw = runtime::yaw_facing_heading(basis.forward_direction, current->second, *heading);
    // The loop applies the turn before it shows the picture: commands keep their order.
    (void)commands.send(runtime::RuntimeCommand::SetYaw{static_cast<float>(yaw)});
    log::info(kWsStreetViewTarget,
              "WS MapsUrl: applied URL heading {:.1f}° -> yaw {:.1f}° (pano {:.1f}°, fwd {:.1f}°)", *heading,
              yaw, current->second, basis.forward_direction);
  }
  (void)commands.send(runtime::RuntimeCommand::ShowStreetViewPano{current->first});
}

void ws_maps_lookup(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                    const runtime::RuntimeCommandSender& commands, std::string address) {
  const ViewBasis basis = view_basis(state);
  const auto& street_view = basis.street_view;
  ClearAtEnd clear_at_end{street_view};
  const auto client = street_view.with_read([](const streetview::StreetViewState& sv) { return sv.client; });
  if (!client) {
    clear_at_end.now();
    send_ws_error(reply, "Maps lookup failed");
    return;
  }
  const auto position = streetview::geocode_first_position(client, address);
  if (!position) {
    // Free for the next command before the client hears of this one's end.
    clear_at_end.now();
    send_ws_error(reply, position.error().text);
    return;
  }
  auto loaded = streetview::goto_location(street_view, position->first, position->second, 50, basis.quality);
  if (!loaded) {
    // As for a map link: the connection that asked learns why nothing came.
    const std::string why = streetview::error_text_with_causes(loaded.error());
    log::warn(kWsStreetViewTarget, "WS Maps load failed: {}", why);
    clear_at_end.now();
    send_ws_error(reply, fmt::format("Street View: {}", why));
    return;
  }
  clear_at_end.armed = false;  // the load that made the panorama current cleared `loading`
  const auto current = street_view.with_read([](const streetview::StreetViewState& sv) {
    return sv.current ? std::optional{sv.current->pano_id} : std::nullopt;
  });
  if (current) (void)commands.send(runtime::RuntimeCommand::ShowStreetViewPano{*current});
}

void ws_nav_task(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                 const runtime::RuntimeCommandSender& commands, std::string direction) {
  const runtime::StepBasis basis = runtime::street_view_step_basis(state);
  const auto target = streetview::direction_heading(basis.center_heading, direction);
  if (!target) {
    log::warn(kWsStreetViewTarget, "WS Nav: invalid direction '{}'", direction);
    send_ws_error(reply, fmt::format("Invalid navigation direction: {}", direction));
    return;
  }
  log::info(kWsStreetViewTarget,
            "WS Nav: direction={}, yaw={:.1f}, pano={:.1f}, center={:.1f}, target={:.1f}", direction,
            basis.yaw, basis.pano_heading, basis.center_heading, *target);
  if (!basis.street_view) return;
  runtime::StepPlan plan;
  plan.source = "websocket";
  plan.direction = direction;
  plan.center_heading = basis.center_heading;
  plan.target_heading = *target;
  plan.keep_heading = basis.center_heading;  // already in [0, 360)
  plan.max_deviation = 80.0;
  plan.quality = basis.quality;
  switch (runtime::begin_street_view_step(basis.street_view, plan)) {
    case runtime::StepStart::AlreadyLoading:
      log::debug(kWsStreetViewTarget, "WS Nav ignored: Street View is already loading");
      return;
    case runtime::StepStart::NoPanorama:
      log::warn(kWsStreetViewTarget, "WS Nav ignored: no active Street View panorama");
      return;
    case runtime::StepStart::Begun:
      break;
  }
  runtime::StepLog logs;
  logs.no_destination = [&] {
    log::warn(kWsStreetViewTarget, "WS Nav: no link found for direction '{}' near {:.1f}°", direction,
              *target);
  };
  logs.chosen = [&](const streetview::NavChoice& c) {
    log::info(kWsStreetViewTarget,
              "WS Nav: direction={} center={:.1f}° target={:.1f}° -> {} {} ({:.1f}°, delta {:.1f}°, preserve "
              "{:.1f}°)",
              direction, plan.center_heading, *target, c.source, c.pano_id, c.heading, c.delta,
              plan.keep_heading);
  };
  logs.failed = [&](const streetview::NavChoice&, const std::string& error) {
    log::error(kWsStreetViewTarget, "WS Nav failed: {}", error);
  };
  logs.loaded = [&](const streetview::NavChoice& c, double pano_heading, double yaw) {
    log::info(
        kWsStreetViewTarget,
        "WS Nav: preserved view heading {:.1f}° on {} (target {:.1f}°, candidate {:.1f}°, pano {:.1f}° -> "
        "yaw {:.1f}°)",
        plan.keep_heading, c.pano_id, *target, c.heading, pano_heading, yaw);
  };
  (void)runtime::run_street_view_step(state, basis.street_view, commands, plan, logs);
}

void stop_youtube_for_streetview(const ApiContext& ctx) {
  const bool video = ctx.state.with_read(
      [](const runtime::SharedState& s) { return s.video_frame_active || s.video_loading_started; });
  // A loop that is gone ignores it.
  if (video) (void)ctx.commands.send(runtime::RuntimeCommand(runtime::RuntimeCommand::StopYoutube{}));
}

std::shared_ptr<const WsStreetViewTasks> make_ws_street_view_tasks(runtime::RuntimeCommandSender commands) {
  auto tasks = std::make_shared<WsStreetViewTasks>();
  tasks->try_claim_loading = try_claim_loading;
  tasks->maps_url = [commands](std::string text, runtime::SharedStateHandle state, WsReplySender reply) {
    spawn_thread("ws-maps-url", [commands, text = std::move(text), state = std::move(state),
                                 reply = std::move(reply)]() mutable {
      ws_maps_url_task(state, reply, commands, std::move(text));
    }).detach();
  };
  tasks->maps_lookup = [commands](std::string text, runtime::SharedStateHandle state, WsReplySender reply) {
    spawn_thread("ws-maps", [commands, text = std::move(text), state = std::move(state),
                             reply = std::move(reply)]() mutable {
      ws_maps_lookup(state, reply, commands, std::move(text));
    }).detach();
  };
  tasks->nav = [commands](std::string text, runtime::SharedStateHandle state, WsReplySender reply) {
    spawn_thread("ws-nav", [commands, text = std::move(text), state = std::move(state),
                            reply = std::move(reply)]() mutable {
      ws_nav_task(state, reply, commands, std::move(text));
    }).detach();
  };
  return tasks;
}

}  // namespace ostrel::api
