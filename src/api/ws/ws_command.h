// The command language of the WebSocket endpoint: each text message a client sends is one JSON
// value naming a command in its member "cmd" (or a JSON array whose first element is the name).
// Most commands become one RuntimeCommand for the runtime loop; the Street View commands stop a
// running video and start a Street View task. A message that cannot be decoded is answered with
// one error reply; commands that are carried out get no reply, their effect shows in the next
// status messages.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http/context.h"
#include "api/http/ws_session.h"
#include "api/streetview/ws_street_view.h"
#include "json/json.h"

namespace ostrel::api {

// ---- Commands ---------------------------------------------------------------------------------

// The variants (at namespace scope so their member initialisers count for the variant's
// default constructor); used as WsCommand::Yaw and so on.
namespace ws_variants {
struct Yaw {
  float value = 0.0f;
};  // absolute yaw, degrees
struct YawDelta {
  float value = 0.0f;
};  // added to the yaw, degrees
struct SplatMove {
  float forward_m = 0.0f;
  float strafe_m = 0.0f;
  float lift_m = 0.0f;
};
struct Play {};
struct Pause {};
struct Stop {};
struct Seek {
  double value = 0.0;
};  // seconds
struct Volume {
  float value = 0.0f;
};  // 0.0 to 1.0
struct Youtube {
  std::string url;
};
struct Maps {
  std::string address;
};
struct MapsUrl {
  std::string url;
};
struct Nav {
  std::string direction;
};
}  // namespace ws_variants

struct WsCommand {
  using Yaw = ws_variants::Yaw;
  using YawDelta = ws_variants::YawDelta;
  using SplatMove = ws_variants::SplatMove;
  using Play = ws_variants::Play;
  using Pause = ws_variants::Pause;
  using Stop = ws_variants::Stop;
  using Seek = ws_variants::Seek;
  using Volume = ws_variants::Volume;
  using Youtube = ws_variants::Youtube;
  using Maps = ws_variants::Maps;
  using MapsUrl = ws_variants::MapsUrl;
  using Nav = ws_variants::Nav;

  using Variant =
      std::variant<Yaw, YawDelta, SplatMove, Play, Pause, Stop, Seek, Volume, Youtube, Maps, MapsUrl, Nav>;
  Variant value;
};

// Decodes one message; the error's to_string() is the text of the error reply.
json::Result<WsCommand> parse_ws_command(std::string_view text);
// The variant index for an accepted "cmd" name, or the unknown-variant error text listing all 24.
[[nodiscard]] expected<std::size_t, std::string> match_ws_command_tag(std::string_view name);

// Handles one text message: decodes it and sends its command, or queues one error reply
// (waiting for room in the reply channel, so only for threads that may block). The Street View
// commands start the tasks of `street_view`; without them (null: not built in) they only stop
// the video and log that Street View is not available.
void dispatch_ws_command(std::string_view text, const WsReplySender& reply, const ApiContext& ctx,
                         const WsStreetViewTasks* street_view = nullptr);

// The same without queuing anything: sends the command (or starts its Street View task) and
// gives the decoding error's text when the message is no valid command. The WebSocket session
// queues that reply itself without blocking the server thread.
std::optional<std::string> apply_ws_command(std::string_view text, const WsReplySender& reply,
                                            const ApiContext& ctx, const WsStreetViewTasks* street_view);

// The WebSocket session's message handler: the command language over `street_view`.
WsMessageHandler ws_command_handler(std::shared_ptr<const WsStreetViewTasks> street_view);

}  // namespace ostrel::api
