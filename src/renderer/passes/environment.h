// The environment pass and the walking queries: the walkable environment's mesh drawn on every
// enabled surface with the object pipelines, seen from the environment camera, before the
// objects; and the two questions the walking step asks of its triangles in room space (the
// floor under a point, a wall across a step). The room-space triangles are made once per
// environment and transform and kept for the queries; the answers are those of the triangles
// transformed afresh on every call. Loop thread only (the queries themselves are pure).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_asset/model_asset.h"
#include "renderer/passes/objects.h"
#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// The environment's triangles in room space (M_env = the object transform of its `transform`),
// sorted by what the queries look for. Floor-like triangles (unit normal |y| >= 0.25) keep what
// the floor query needs of them; wall-like ones (|y| <= 0.55, or no usable normal) what the wall
// query needs. Each kind keeps its horizontal box widened by a margin far above any rounding, so
// that a query point outside it is skipped without changing an answer.
struct EnvironmentGeometry {
  Uuid environment_id;
  std::shared_ptr<const model_asset::ImportedModel> model;
  model_asset::ObjectTransform transform;
  bool has_model = false;
  bool index_out_of_range = false;  // a triangle names a vertex the model lacks: no floor anywhere
  bool bounds_finite = false;
  Vec3 bounds_min{0.0f, 0.0f, 0.0f};  // over every vertex in room space, metres
  Vec3 bounds_max{0.0f, 0.0f, 0.0f};

  struct Floor {
    float p0x, p0y, p0z;
    float ax, az, bx, bz;  // the two edges from p0, horizontally
    float nxs, nys, nzs;   // the unit normal
    float d11, d22, d12, det;
    bool well_conditioned;  // may be skipped by its box
  };
  std::vector<Floor> floors;
  std::vector<std::array<float, 4>> floor_boxes;  // min x, max x, min z, max z (widened)

  struct Wall {
    Vec3 p0, e1, e2;
  };
  std::vector<Wall> walls;
  std::vector<std::array<float, 6>> wall_boxes;  // min x, max x, min y, max y, min z, max z (widened)
};

// The room-space triangles of the environment (the model's mesh under its transform).
EnvironmentGeometry build_environment_geometry(const model_asset::WalkableEnvironment& environment);

// The height of the highest floor-like triangle whose horizontal footprint holds (x, z), within
// a tolerance of 0.001 on every edge; none without one, without a model, or when any triangle
// names a missing vertex.
std::optional<float> sample_environment_floor(const EnvironmentGeometry& geometry, float x, float z);
std::optional<float> sample_environment_floor(const model_asset::WalkableEnvironment& environment, float x,
                                              float z);
// Whether the horizontal segment from (from_x, floor_y + 0.9, from_z) to (to_x, floor_y + 0.9,
// to_z) crosses a wall-like triangle; steps shorter than about 3 mm never are.
bool environment_path_blocked(const EnvironmentGeometry& geometry, float from_x, float from_z, float to_x,
                              float to_z, float floor_y);
bool environment_path_blocked(const model_asset::WalkableEnvironment& environment, float from_x, float from_z,
                              float to_x, float to_z, float floor_y);

class EnvironmentPass {
 public:
  // One uniform slot per enabled surface, the environment's own, so that no object draw of the
  // frame overwrites what the environment's draws read.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile,
                       const gpu::BindGroupLayout& layout, const std::string& label_suffix);
  // Draws the environment (when it is shown) on every enabled surface into `target`, seen from
  // `camera` (metres), as render passes "environment_mesh_surface" over what the frame holds.
  void draw(const PassFrame& frame, ObjectPass& objects, const LightParams& light,
            const model_asset::WalkableEnvironment& environment, const Vec3& camera,
            gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  // The room-space triangles of `environment`, made when it or its transform differs from the
  // kept ones.
  const EnvironmentGeometry& geometry_for(const model_asset::WalkableEnvironment& environment);
  // Lets go of the kept triangles (the environment was dropped).
  void forget_geometry() { geometry_.reset(); }

  std::vector<gpu::Buffer> uniform_buffers;  // one per enabled surface
  std::vector<gpu::BindGroup> bind_groups;

 private:
  std::vector<gpu::Buffer> range_uniform_buffers_;
  std::vector<gpu::BindGroup> range_bind_groups_;
  std::string label_suffix_;
  std::optional<EnvironmentGeometry> geometry_;
};

}  // namespace ostrel::renderer
