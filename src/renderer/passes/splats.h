// The Gaussian splat pass: a shown splat scene's instances, uploaded once back to front, drawn
// as one instanced four-vertex strip per enabled surface with premultiplied blending and no
// depth (one full clear, then one pass per surface that loads it). Loop thread only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// The splat shader's uniform block (std140): the surface's mvp, then (radius scale, opacity
// scale, unused, unused).
struct SplatUniforms {
  Mat4 mvp{};
  std::array<float, 4> params{1.0f, 1.0f, 0.0f, 0.0f};
};
inline constexpr std::uint64_t kSplatUniformSize = 80;
static_assert(sizeof(SplatUniforms) == kSplatUniformSize);
static_assert(offsetof(SplatUniforms, params) == 64);

// What the renderer keeps of the last uploaded splat scene, also of an empty one.
struct LoadedSplatScene {
  std::string label;
  std::string format;
  std::uint64_t splat_count = 0;
  Vec3 bounds_min{0.0f, 0.0f, 0.0f};
  Vec3 bounds_max{0.0f, 0.0f, 0.0f};
};

// mvp = VP x T(-camera): the viewer stands at the camera position inside the scene.
Mat4 splat_mvp(const Mat4& view_projection, const Vec3& camera);

class SplatPass {
 public:
  [[nodiscard]] static expected<SplatPass, std::string> create(gpu::Device& device, gpu::TextureFormat format,
                                                               std::string_view label_suffix);
  SplatPass() = default;

  // One uniform buffer and bind group per enabled surface, at construction and on every profile
  // change; kept while the enabled-surface count stays the same.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile);

  // Takes a scene (replacing the previous one whole): its description, and its instances once
  // back to front from the origin in the instance buffer. True when it has instances to draw.
  bool upload(gpu::Device& device, std::shared_ptr<const gaussian_splat::SplatScene> scene);
  // Replaces the instance buffer whole by `ordered` when `scene` is the one shown and the count
  // matches; false otherwise.
  bool replace_order(gpu::Device& device, const std::shared_ptr<const gaussian_splat::SplatScene>& scene,
                     std::span<const gaussian_splat::SplatInstance> ordered);
  // Drops the scene, its description and its buffer.
  void clear();

  const std::shared_ptr<const gaussian_splat::SplatScene>& scene() const { return scene_; }
  const std::optional<LoadedSplatScene>& loaded() const { return loaded_; }
  std::size_t instance_count() const { return scene_ ? scene_->instances.size() : 0; }
  // Changes with every upload, re-order and clear, so that the frame is drawn again.
  std::uint64_t serial() const { return serial_; }

  // Draws the scene seen from `camera` on every enabled surface into `target`; one opaque black
  // clear ("gaussiansplat_empty") when there is nothing to draw, no pass at all when no surface
  // is enabled.
  void draw(const PassFrame& frame, const Vec3& camera, gpu::CommandEncoder& encoder,
            const gpu::TextureView& target);

  gpu::RenderPipeline pipeline;
  gpu::BindGroupLayout bind_group_layout;
  // Per enabled surface.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;
  // The instances in draw order; none without a scene or for an empty one.
  std::optional<gpu::Buffer> instance_buffer;

 private:
  void replace_instance_buffer(gpu::Device& device, std::span<const gaussian_splat::SplatInstance> ordered);
  std::shared_ptr<const gaussian_splat::SplatScene> scene_;
  std::optional<LoadedSplatScene> loaded_;
  std::string label_suffix_;
  bool surfaces_built_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace ostrel::renderer
