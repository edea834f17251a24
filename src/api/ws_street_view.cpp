// The WebSocket Street View tasks: the map-link load and the claim of the loading flag.
#include "api/ws_street_view.h"

#include <fmt/format.h>

#include "runtime/street_view_view.h"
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

void clear_loading(const Guarded<streetview::StreetViewState>& street_view) {
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
}

}  // namespace

bool try_claim_loading(const runtime::SharedStateHandle& state) {
  const auto street_view = state.with_read([](const runtime::SharedState& s) { return s.street_view; });
  if (!street_view) return false;
  return street_view.with_write([](streetview::StreetViewState& sv) {
    if (sv.loading) return false;
    sv.loading = true;
    return true;
  });
}

void ws_maps_url_task(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                      const runtime::RuntimeCommandSender& commands, std::string url) {
  const ViewBasis basis = view_basis(state);
  const auto& street_view = basis.street_view;
  struct ClearAtEnd {
    const Guarded<streetview::StreetViewState>& sv;
    ~ClearAtEnd() { clear_loading(sv); }
  } clear_at_end{street_view};

  const std::optional<double> heading = streetview::heading_from_maps_url(url);
  expected<streetview::StreetViewPano, streetview::StreetViewError> loaded =
      unexpected(streetview::StreetViewError{streetview::ErrorMessage{}});
  if (auto id = streetview::pano_id_from_maps_url(url)) {
    loaded = streetview::goto_pano(street_view, *id, basis.quality);
  } else if (auto position = streetview::coords_from_maps_url(url)) {
    loaded = streetview::goto_location(street_view, position->first, position->second, 50, basis.quality);
  } else {
    send_ws_error(reply, "Maps URL must contain a Street View pano or coordinates");
    return;
  }
  if (!loaded) {
    // The connection that asked is told why nothing came, and the log keeps it.
    const std::string why = streetview::error_text_with_causes(loaded.error());
    log::warn(kWsStreetViewTarget, "WS MapsUrl load failed: {}", why);
    send_ws_error(reply, fmt::format("Street View: {}", why));
    return;
  }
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

std::shared_ptr<const WsStreetViewTasks> make_ws_street_view_tasks(runtime::RuntimeCommandSender commands) {
  auto tasks = std::make_shared<WsStreetViewTasks>();
  tasks->try_claim_loading = try_claim_loading;
  tasks->maps_url = [commands](std::string text, runtime::SharedStateHandle state, WsReplySender reply) {
    spawn_thread("ws-maps-url", [commands, text = std::move(text), state = std::move(state),
                                 reply = std::move(reply)]() mutable {
      ws_maps_url_task(state, reply, commands, std::move(text));
    }).detach();
  };
  return tasks;
}

}  // namespace ostrel::api
