// The OpenGL contexts a GPU device can be built on: the headless offscreen context and the
// context of an SDL window (see gpu/surface.h for the window's presentation side).
#pragma once
#include <memory>
#include <string>

#include "gpu/gpu.h"
#include "util/expected.h"

namespace ostrel::gpu {

// A headless OpenGL 4.5 core context, current on the calling thread once made.
expected<std::shared_ptr<Context>, std::string> create_offscreen_context();

}  // namespace ostrel::gpu
