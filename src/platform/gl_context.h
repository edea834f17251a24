// Headless OpenGL contexts: an OpenGL 4.5 core context that renders only into textures, with
// no window and no display server (EGL surfaceless on Mesa). The GPU layer (src/gpu/) builds
// its device on top of it for the offscreen renderer and for pixel tests.
#pragma once
#include <memory>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

class OffscreenGlContext {
 public:
  // Creates the context and makes it current on the calling thread. The error text names the
  // step that failed (no display, no OpenGL 4.5 core context, ...).
  [[nodiscard]] static expected<std::unique_ptr<OffscreenGlContext>, std::string> create();

  OffscreenGlContext(const OffscreenGlContext&) = delete;
  OffscreenGlContext& operator=(const OffscreenGlContext&) = delete;
  ~OffscreenGlContext();

  // A second context sharing this one's objects (textures, buffers), current nowhere yet: for
  // one background thread that prepares objects the first context then uses.
  [[nodiscard]] expected<std::unique_ptr<OffscreenGlContext>, std::string> create_shared() const;

  // Makes the context current on the calling thread; false when the driver refuses.
  bool make_current();
  // Leaves the calling thread with no current context.
  void release_current();

 private:
  OffscreenGlContext() = default;
  void* display_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace ostrel::platform
