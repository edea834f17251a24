// The window-system visual of a per-pixel transparent OpenGL window: on X11 the default visual
// has no alpha channel (depth 24), so a window that lets the desktop show through where it
// draws alpha 0 needs a depth-32 TrueColor visual that an OpenGL framebuffer configuration
// with 8-bit alpha renders into.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

// The id of a depth-32 visual with an alpha channel that a double-buffered RGBA8 OpenGL
// configuration draws into, found on the display named by the environment. The error says why
// none could be found (no X display, no GLX, no such visual); the caller then makes an opaque
// window.
[[nodiscard]] expected<std::uint64_t, std::string> find_transparent_gl_visual();

// The depth (bits per pixel of colour and alpha) of a window's visual, as the window system
// reports it; nullopt when it cannot be read.
std::optional<int> window_depth(void* x11_display, std::uint64_t x11_window);

}  // namespace ostrel::platform
