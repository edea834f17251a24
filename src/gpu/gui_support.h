// What a GUI toolkit drawing into the GPU layer's targets needs besides the layer itself: its
// images' filtering (it draws without sampler objects).
#pragma once
#include "gpu/gpu.h"

namespace ostrel::gpu {

// The filtering a texture has when it is drawn without a sampler object, as the GUI draws its
// images: `filter` for magnification and minification alike, level 0 only (no mip-maps).
void set_texture_filter(const Texture& texture, FilterMode filter);

}  // namespace ostrel::gpu
