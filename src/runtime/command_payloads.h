// Payload records of the runtime loop's own that runtime commands carry; the other areas'
// records come from their headers. Large read-only data travels as shared handles so that a send
// never copies pixels, splats or meshes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "media_pipeline/media_pipeline.h"
#include "model_asset/model_asset.h"
#include "util/uuid.h"

namespace ostrel::runtime {

// The renderer's copy of a walkable environment: the scene's record, sharing its mesh.
using EnvironmentRenderRecord = model_asset::WalkableEnvironment;

}  // namespace ostrel::runtime
