#include "api/ws/ws_command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "runtime/view_values.h"
#include "util/ascii.h"
#include "util/log.h"

namespace ostrel::api {

// ---- Decoding ---------------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 24> kNames = {
    "Yaw",     "yaw",     "YawDelta", "yaw_delta", "SplatMove", "splat_move", "Play",   "play",
    "Pause",   "pause",   "Stop",     "stop",      "Seek",      "seek",       "Volume", "volume",
    "Youtube", "youtube", "Maps",     "maps",      "MapsUrl",   "maps_url",   "Nav",    "nav"};
}  // namespace

expected<std::size_t, std::string> match_ws_command_tag(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return i / 2;
  return unexpected(json::text::unknown_variant(name, kNames));
}

}  // namespace ostrel::api

namespace ostrel::json {
using W = ostrel::api::WsCommand;

#define OSTREL_WS_ONE(Type, Member, Name)                                                 \
  template <>                                                                             \
  struct Describe<W::Type> {                                                              \
    static const Record<W::Type>& record() {                                              \
      static const auto r = make_record<W::Type>(#Type, {field<&W::Type::Member>(Name)}); \
      return r;                                                                           \
    }                                                                                     \
  };
#define OSTREL_WS_NONE(Type)                                 \
  template <>                                                \
  struct Describe<W::Type> {                                 \
    static const Record<W::Type>& record() {                 \
      static const auto r = make_record<W::Type>(#Type, {}); \
      return r;                                              \
    }                                                        \
  };

OSTREL_WS_ONE(Yaw, value, "value")
OSTREL_WS_ONE(YawDelta, value, "value")
OSTREL_WS_NONE(Play)
OSTREL_WS_NONE(Pause)
OSTREL_WS_NONE(Stop)
OSTREL_WS_ONE(Seek, value, "value")
OSTREL_WS_ONE(Volume, value, "value")
OSTREL_WS_ONE(Youtube, url, "url")
OSTREL_WS_ONE(Maps, address, "address")
OSTREL_WS_ONE(MapsUrl, url, "url")
OSTREL_WS_ONE(Nav, direction, "direction")
#undef OSTREL_WS_ONE
#undef OSTREL_WS_NONE

template <>
struct Describe<W::SplatMove> {
  static const Record<W::SplatMove>& record() {
    static const auto r =
        make_record<W::SplatMove>("SplatMove", {field<&W::SplatMove::forward_m>("forward_m", defaulted),
                                                field<&W::SplatMove::strafe_m>("strafe_m", defaulted),
                                                field<&W::SplatMove::lift_m>("lift_m", defaulted)});
    return r;
  }
};

template <>
struct Describe<W::Variant> {
  static const Tagged<W::Variant>& tagged() {
    using V = W::Variant;
    static const auto t = make_tagged<V>(
        "WsCommand", "cmd",
        {variant<V, W::Yaw>({"Yaw", "yaw"}), variant<V, W::YawDelta>({"YawDelta", "yaw_delta"}),
         variant<V, W::SplatMove>({"SplatMove", "splat_move"}), variant<V, W::Play>({"Play", "play"}),
         variant<V, W::Pause>({"Pause", "pause"}), variant<V, W::Stop>({"Stop", "stop"}),
         variant<V, W::Seek>({"Seek", "seek"}), variant<V, W::Volume>({"Volume", "volume"}),
         variant<V, W::Youtube>({"Youtube", "youtube"}), variant<V, W::Maps>({"Maps", "maps"}),
         variant<V, W::MapsUrl>({"MapsUrl", "maps_url"}), variant<V, W::Nav>({"Nav", "nav"})});
    return t;
  }
};
}  // namespace ostrel::json

namespace ostrel::api {

json::Result<WsCommand> parse_ws_command(std::string_view text) {
  auto v = json::from_str<WsCommand::Variant>(text);
  if (!v) return unexpected(std::move(v.error()));
  return WsCommand{std::move(*v)};
}

// ---- Dispatch ---------------------------------------------------------------------------------

namespace {
template <class C>
void send(const ApiContext& ctx, C&& cmd) {
  (void)ctx.commands.send(runtime::RuntimeCommand(std::forward<C>(cmd)));  // loop gone: ignored
}

// A view command goes on only when the dispatcher's check finds its values finite; the
// WebSocket drops the others without a reply.
void send_view(const ApiContext& ctx, runtime::RuntimeCommand cmd) {
  if (!runtime::non_finite_view_member(cmd)) send(ctx, std::move(cmd));
}

std::string trim_lower(std::string_view s) { return util::ascii_lower(util::trim_white(s)); }

void start_load_task(const ApiContext& ctx, const WsReplySender& reply, const WsStreetViewTasks* tasks,
                     std::string text, bool by_url) {
  stop_youtube_for_streetview(ctx);
  if (!tasks || !tasks->try_claim_loading || !(by_url ? tasks->maps_url : tasks->maps_lookup)) {
    log::warn("ostrel::api::ws", "WS Street View command ignored: Street View is not available");
    return;
  }
  // A second load while one runs is dropped without reply.
  if (!tasks->try_claim_loading(ctx.state)) return;
  (by_url ? tasks->maps_url : tasks->maps_lookup)(std::move(text), ctx.state, reply);
}
}  // namespace

void dispatch_ws_command(std::string_view text, const WsReplySender& reply, const ApiContext& ctx,
                         const WsStreetViewTasks* street_view) {
  if (auto error = apply_ws_command(text, reply, ctx, street_view)) send_ws_error(reply, *error);
}

WsMessageHandler ws_command_handler(std::shared_ptr<const WsStreetViewTasks> street_view) {
  return [street_view = std::move(street_view)](std::string_view text, const WsReplySender& reply,
                                                const ApiContext& ctx) {
    return apply_ws_command(text, reply, ctx, street_view.get());
  };
}

std::optional<std::string> apply_ws_command(std::string_view text, const WsReplySender& reply,
                                            const ApiContext& ctx, const WsStreetViewTasks* street_view) {
  auto parsed = parse_ws_command(text);
  if (!parsed) return parsed.error().to_string();
  using R = runtime::RuntimeCommand;
  auto finite = [](auto v) { return std::isfinite(v); };
  std::visit(
      [&](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        // Values the runtime cannot use are dropped or brought into range here, as the HTTP
        // routes with the same effects do.
        if constexpr (std::is_same_v<C, WsCommand::Yaw>) {
          send_view(ctx, R::SetYaw{c.value});
        } else if constexpr (std::is_same_v<C, WsCommand::YawDelta>) {
          send_view(ctx, R::YawDelta{c.value});
        } else if constexpr (std::is_same_v<C, WsCommand::SplatMove>) {
          send_view(ctx, R::SplatMove{c.forward_m, c.strafe_m, c.lift_m});
        } else if constexpr (std::is_same_v<C, WsCommand::Play>) {
          send(ctx, R::Play{});
        } else if constexpr (std::is_same_v<C, WsCommand::Pause>) {
          send(ctx, R::Pause{});
        } else if constexpr (std::is_same_v<C, WsCommand::Stop>) {
          send(ctx, R::Stop{});
        } else if constexpr (std::is_same_v<C, WsCommand::Seek>) {
          if (finite(c.value)) send(ctx, R::Seek{std::max(c.value, 0.0)});
        } else if constexpr (std::is_same_v<C, WsCommand::Volume>) {
          if (finite(c.value)) send(ctx, R::SetVolume{std::clamp(c.value, 0.0f, 1.0f)});
        } else if constexpr (std::is_same_v<C, WsCommand::Youtube>) {
          send(ctx, R::StreamYoutube{c.url});
        } else if constexpr (std::is_same_v<C, WsCommand::Maps>) {
          start_load_task(ctx, reply, street_view, c.address, false);
        } else if constexpr (std::is_same_v<C, WsCommand::MapsUrl>) {
          start_load_task(ctx, reply, street_view, c.url, true);
        } else if constexpr (std::is_same_v<C, WsCommand::Nav>) {
          stop_youtube_for_streetview(ctx);
          if (!street_view || !street_view->nav) {
            log::warn("ostrel::api::ws", "WS Street View command ignored: Street View is not available");
            return;
          }
          street_view->nav(trim_lower(c.direction), ctx.state, reply);
        }
      },
      parsed->value);
  return std::nullopt;
}

}  // namespace ostrel::api
