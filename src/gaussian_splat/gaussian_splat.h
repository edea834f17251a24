// Gaussian splats: splat files of every supported format parsed into a scene the renderer draws.
#pragma once

namespace ostrel::gaussian_splat {

// FIXME: opaque until the splat loader exists; carried only by shared handle.
struct SplatScene;

}  // namespace ostrel::gaussian_splat
