// Texture uploads on a thread of their own: a context in the device's share group makes and
// fills textures there, so that the loop thread only binds a finished texture. Making a large
// texture is costly in itself (the driver sets up its memory), and it can run while the
// pixels for it are still being decoded.
#pragma once
#include <future>
#include <memory>
#include <span>
#include <string>

#include "gpu/gpu.h"
#include "util/expected.h"

namespace ostrel::gpu {

class TextureUploader {
 public:
  // The device's thread. An error where its context cannot share objects with another thread
  // (then textures are made on the device's thread as before).
  [[nodiscard]] static expected<std::shared_ptr<TextureUploader>, std::string> create(const Device& device);
  TextureUploader(const TextureUploader&) = delete;
  TextureUploader& operator=(const TextureUploader&) = delete;
  // Ends the thread; requests not yet run are answered with an error.
  ~TextureUploader();

  // The device's thread, before the device's context and window go: ends the thread now,
  // whoever else still holds the uploader (a picture decode in flight), so that its context is
  // released and destroyed while the display it was made on is still open. Requests not yet
  // run, and every later one, are answered with an error at once.
  void shut_down();

  // Any thread; returns at once. The texture (storage allocated, contents unset) is made on the
  // uploader thread in the order the requests came.
  std::shared_future<expected<Texture, std::string>> make_texture(TextureDescriptor descriptor);

  // Any thread: writes the whole of `texture` from `pixels` (tightly packed rows, top first)
  // and waits until the writes are complete, so that the device's context sees them once it
  // binds the texture.
  [[nodiscard]] expected<void, std::string> write_texture(const Texture& texture,
                                                          std::span<const std::byte> pixels);

  struct State;

 private:
  explicit TextureUploader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::gpu
