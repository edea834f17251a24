// The runtime loop's inbox: `RuntimeCommand`, the one message type with which API handlers,
// WebSocket sessions, the operator window, window keys, background threads and the global
// hotkey ask the loop to change what it owns; the unbounded multi-producer channel that carries
// it; and the status broadcast type on which `state` messages are published (runtime/status_push.h).
//
// External commands only: what the loop's own workers hand back travels as `FromLoopWorker`,
// whose message type is the loop's own. Senders never wait and get no reply: a caller that needs
// an answer reads the shared state or waits for the next status push. Commands from one sender
// arrive in the order sent.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "profile/profile.h"
#include "util/channel.h"
#include "util/uuid.h"

// Large payloads travel as shared read-only handles and are named here without their
// definitions: a sender or receiver of such a command includes that area's header itself, and
// every other holder of the inbox compiles without them.
namespace ostrel::gaussian_splat {
struct SplatScene;
}
namespace ostrel::image {
struct EquirectImage;
}
namespace ostrel::media_pipeline {
struct YoutubeSearchResult;
}
namespace ostrel::model_asset {
struct SceneObject;
struct WalkableEnvironment;
}  // namespace ostrel::model_asset

namespace ostrel::runtime {

// The renderer's copy of a walkable environment: the scene's record, sharing its mesh.
using EnvironmentRenderRecord = model_asset::WalkableEnvironment;

// What the loop's own workers hand back to it (a decoded picture, a splat draw order): the loop
// defines the messages as its private types deriving from this; the inbox only carries them.
class LoopMessage {
 public:
  virtual ~LoopMessage() = default;
};

// One command: a variant name plus its payload. The alternatives are in declaration order,
// so `tag()` is the command's stable number (0 = LoadContent ... 41 = Restart).
struct RuntimeCommand {
  // -- playback and content
  struct LoadContent {
    Uuid content_id;
  };
  struct Play {};
  struct Pause {};
  struct Stop {};
  struct Seek {
    double seconds = 0.0;
  };  // target position, seconds
  struct SetRate {
    float speed = 1.0f;
  };  // 1.0 is normal speed
  // -- view and touch
  struct SetYaw {
    float degrees = 0.0f;
  };  // absolute yaw
  struct YawDelta {
    float degrees = 0.0f;
  };  // added to the yaw
  struct PitchDelta {
    float degrees = 0.0f;
  };  // added to the pitch
  struct SplatMove {
    float forward_m = 0.0f;
    float strafe_m = 0.0f;
    float lift_m = 0.0f;
  };
  struct SetEyeLevel {
    float offset_m = 0.0f;
  };  // metres, already within -1.5..1.5
  struct SetContentZoom {
    float zoom = 1.0f;
  };
  struct TouchDelta {
    double pixel_delta_x = 0.0;
    double canvas_width = 0.0;
  };  // pixels
  struct TouchStart {
    double x = 0.0;
    double y = 0.0;
  };  // projection pixels
  struct TouchEnd {
    double x = 0.0;
    double y = 0.0;
  };  // projection pixels
  struct ResetView {};
  // -- profiles and calibration
  struct ActivateProfile {
    Uuid profile_id;
  };
  struct PreviewProfile {
    profile::RoomProfile profile;
  };
  struct OpenCalibrationWizard {};
  // -- playlists and schedules
  struct StartPlaylist {
    Uuid playlist_id;
  };
  struct StopPlaylist {
    Uuid playlist_id;
  };
  struct ResumeSchedule {};
  // -- pictures, streams and scenes
  struct ShowStreetViewPano {
    std::string pano_id;
  };
  struct ApplyLiveSceneImage {
    std::optional<std::uint64_t> generation;
    std::optional<std::string> sid;
    std::optional<std::string> sweep;
    std::shared_ptr<const image::EquirectImage> image;
    float yaw_offset = 0.0f;  // degrees
    bool auto_play = false;
  };
  struct StreamYoutube {
    std::string url;
  };
  // One hit per command while a search runs; an empty list marks the end of the search. The
  // generation names the operator window's search that sent it, so that the loop can drop the
  // batches of a search the window has left behind.
  struct YoutubeSearchResults {
    std::uint64_t generation = 0;
    // Null or an empty list: the end of the search.
    std::shared_ptr<const std::vector<media_pipeline::YoutubeSearchResult>> results;
  };
  struct PlayLocalVideo {
    std::string path;
  };
  struct StopYoutube {};
  struct SetVolume {
    float volume = 1.0f;
  };  // 0.0 to 1.0
  struct PreloadVideo {
    std::string url;
  };
  struct LoadSplatScene {
    std::shared_ptr<const gaussian_splat::SplatScene> scene;
  };
  struct UnloadSplats {};
  struct ClearLiveScene {
    std::optional<std::uint64_t> generation;
    std::optional<std::string> sweep;
    bool hide_projection = false;
  };
  // -- Intuiface player and modules
  struct YieldToIntuifacePlayer {};
  struct StopIntuifacePlayer {};
  struct UnloadActiveModule {};
  // -- object scene and environment
  struct SyncObjects {
    std::shared_ptr<const std::vector<model_asset::SceneObject>> objects;  // the visible ones; null: none
  };
  struct SetEnvironment {
    std::shared_ptr<const EnvironmentRenderRecord> environment;  // null: no environment
  };
  struct MoveInEnvironment {
    float forward_m = 0.0f;
    float strafe_m = 0.0f;
  };  // metres
  struct ResetEnvironmentPosition {};
  // -- lifecycle
  struct Shutdown {};
  struct Restart {};
  // -- the loop's own
  // A message one of the loop's own workers hands back (a decoded picture, a splat draw order).
  // Its type is private to the loop: nothing outside the loop can make one.
  struct FromLoopWorker {
    std::shared_ptr<LoopMessage> message;
  };

  using Variant =
      std::variant<LoadContent, Play, Pause, Stop, Seek, SetRate, SetYaw, YawDelta, PitchDelta, SplatMove,
                   SetEyeLevel, SetContentZoom, TouchDelta, TouchStart, TouchEnd, ResetView, ActivateProfile,
                   PreviewProfile, OpenCalibrationWizard, StartPlaylist, StopPlaylist, ResumeSchedule,
                   ShowStreetViewPano, ApplyLiveSceneImage, StreamYoutube, YoutubeSearchResults,
                   PlayLocalVideo, StopYoutube, SetVolume, PreloadVideo, LoadSplatScene, UnloadSplats,
                   ClearLiveScene, YieldToIntuifacePlayer, StopIntuifacePlayer, UnloadActiveModule,
                   SyncObjects, SetEnvironment, MoveInEnvironment, ResetEnvironmentPosition, Shutdown,
                   Restart, FromLoopWorker>;

  Variant value;

  RuntimeCommand() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RuntimeCommand> && std::is_constructible_v<Variant, T&&>)
      RuntimeCommand(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The declaration-order number of the variant.
  std::size_t tag() const { return value.index(); }
  // The variant's own name, e.g. "SetYaw".
  std::string_view name() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

// A payload's shared read-only handle, made where the payload's type is complete.
template <class T>
std::shared_ptr<const T> shared_payload(T value) {
  return std::make_shared<const T>(std::move(value));
}

inline constexpr std::size_t kRuntimeCommandCount = std::variant_size_v<RuntimeCommand::Variant>;
static_assert(kRuntimeCommandCount == 43);

// Names of every variant, by tag.
std::string_view runtime_command_name(std::size_t tag);

// ---- The command channel: unbounded, many senders, one receiver --------------------------------

using RuntimeCommandChannel = Channel<RuntimeCommand>;
using RuntimeCommandSender = RuntimeCommandChannel::Sender;
using RuntimeCommandReceiver = RuntimeCommandChannel::Receiver;

// Created once at start-up, before any sender exists.
inline std::pair<RuntimeCommandSender, RuntimeCommandReceiver> make_runtime_command_channel() {
  return RuntimeCommandChannel::create();
}

// ---- The status broadcast: `state` texts, capacity 128, slow receivers told they lagged -------

using StatusBroadcast = Broadcast<std::string>;
using StatusReceiver = StatusBroadcast::Receiver;
inline constexpr std::size_t kStatusBroadcastCapacity = 128;

}  // namespace ostrel::runtime
