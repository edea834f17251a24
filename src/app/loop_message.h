// The loop's own messages: what its workers (the picture decode, the picture upload, the splat
// re-ordering) hand back to it on the command channel. Private to the loop; the inbox only
// carries them, wrapped in `RuntimeCommand::FromLoopWorker`, so that they keep their order with
// every other command.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "gpu/gpu.h"
#include "image/image.h"
#include "runtime/runtime_command.h"

namespace ostrel::app {

// A picture already in a texture (filled on the uploader thread) with the lighting estimated
// from it; an empty texture: the loop uploads the picture's pixels itself.
struct UploadedPicture {
  gpu::Texture texture{};
  std::array<float, 8> light{};
};

// A decoded still picture for the projection.
struct ApplyDecodedImage {
  image::SharedEquirectImage image;
  float initial_yaw_offset = 0.0f;  // degrees
  bool auto_play = false;
  UploadedPicture uploaded{};
};

// A cached Street View panorama on its way to the projection, its texture filled on the
// uploader thread; dropped when another content load began after it (`stamp`).
struct ShowStreetViewPicture {
  std::string pano_id;
  image::SharedEquirectImage image;
  std::uint64_t stamp = 0;
  UploadedPicture uploaded{};
};

// A live-scene picture on its way to the projection, its texture filled on the uploader thread;
// dropped when another content load (or a clear) came after it (`stamp`).
struct ShowLiveScenePicture {
  runtime::RuntimeCommand::ApplyLiveSceneImage command;
  std::uint64_t stamp = 0;
  UploadedPicture uploaded{};
};

// The shown splat scene's instances back to front from a camera position the splat camera
// moved to (scene units), from the re-ordering worker; dropped when scene or camera changed.
struct ApplySplatOrder {
  std::shared_ptr<const gaussian_splat::SplatScene> scene;
  std::array<float, 3> camera{0.0f, 0.0f, 0.0f};
  std::shared_ptr<const std::vector<gaussian_splat::SplatInstance>> ordered;
};

struct LoopWorkerMessage final : runtime::LoopMessage {
  using Value = std::variant<ApplyDecodedImage, ApplySplatOrder, ShowStreetViewPicture, ShowLiveScenePicture>;
  Value value;
  explicit LoopWorkerMessage(Value v) : value(std::move(v)) {}
};

// Called from any thread. The message as a command for the loop's channel.
template <class Message>
runtime::RuntimeCommand loop_message(Message message) {
  return runtime::RuntimeCommand::FromLoopWorker{std::make_shared<LoopWorkerMessage>(std::move(message))};
}

}  // namespace ostrel::app
