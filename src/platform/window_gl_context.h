// The OpenGL context of a native window, made for the window's own visual. A per-pixel
// transparent window has a visual with alpha (depth 32 on X11); a context made for the
// display's default configuration could not present into it, so the context is built from
// the configuration whose visual is the window's.
#pragma once
#include <memory>
#include <string>

#include "platform/input_shape.h"
#include "util/expected.h"

namespace ostrel::platform {

// A context in a window context's share group with no drawable of its own, for one background
// thread that makes objects (textures) the window's context then uses.
class WorkerGlContext {
 public:
  WorkerGlContext(const WorkerGlContext&) = delete;
  WorkerGlContext& operator=(const WorkerGlContext&) = delete;
  ~WorkerGlContext();

  // Makes the context current on the calling thread; false when the driver refuses.
  bool make_current();
  // Leaves the calling thread with no current context.
  void release_current();

 private:
  friend class WindowGlContext;
  WorkerGlContext() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WindowGlContext {
 public:
  // An OpenGL 4.5 core context for `window`, made current on the calling thread. The error
  // names the step that failed; the caller may fall back to its toolkit's own context.
  [[nodiscard]] static expected<std::unique_ptr<WindowGlContext>, std::string> create(
      const NativeWindow& window);

  WindowGlContext(const WindowGlContext&) = delete;
  WindowGlContext& operator=(const WindowGlContext&) = delete;
  ~WindowGlContext();

  // A context sharing this one's objects, current nowhere yet; an error where the driver cannot
  // make one current without a drawable.
  [[nodiscard]] expected<std::unique_ptr<WorkerGlContext>, std::string> create_worker() const;

  // Makes the context current on the calling thread with the window as its drawable.
  bool make_current();
  // Shows the back buffer.
  void swap_buffers();
  // 1 waits for the vertical blank on present, 0 does not; ignored where the driver cannot.
  void set_swap_interval(int interval);

 private:
  WindowGlContext() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::platform
