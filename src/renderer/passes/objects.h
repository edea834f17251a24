// The object pass: the visible 3D objects of the object scene drawn on every enabled surface
// over whatever the frame shows, with depth among themselves (a depth attachment sized to the
// target, cleared per surface and never stored) and physically based shading lit by the current
// panorama's lighting estimate. Every imported model is uploaded once into the mesh cache and
// shared by all objects that use it; the built-in cube stands in for an object without a usable
// mesh. Loop thread only.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model_asset/model_asset.h"
#include "renderer/passes/panorama.h"
#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// The object shader's uniform block (std140, all f32, matrices column-major): clip and room
// transforms, the object's colour, the material (metallic, roughness, alpha mode as 0 / 1 / 2,
// alpha cutoff negated for a double-sided material) and the lighting (colour and ambient
// strength, direction and intensity).
struct ObjectUniforms {
  Mat4 mvp{};
  Mat4 model{};
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, 4> material{0.0f, 0.55f, 0.0f, 0.5f};
  std::array<float, 4> env_color{};
  std::array<float, 4> light_dir{};
};
inline constexpr std::uint64_t kObjectUniformSize = 192;
static_assert(sizeof(ObjectUniforms) == kObjectUniformSize);
static_assert(offsetof(ObjectUniforms, color) == 128);
static_assert(offsetof(ObjectUniforms, light_dir) == 176);

// One model vertex: position, normal, texture coordinate, tangent.
struct ObjectVertex {
  float position[3];
  float normal[3];
  float uv[2];
  float tangent[4];
};
static_assert(sizeof(ObjectVertex) == 48);

// A mesh's vertex buffer holds its four attribute lists one after another (positions, normals,
// texture coordinates, tangents), each read through a slot of its own: the lists of an imported
// model are copied in whole, with no per-vertex interleaving. The byte offset of each list for
// `vertex_count` vertices:
inline constexpr std::array<std::uint64_t, 4> kObjectAttributeBytes{12, 12, 8, 16};
std::array<std::uint64_t, 4> object_attribute_offsets(std::uint64_t vertex_count);
// The vertex buffer of the four lists (ordered as the slots), one vertex per position; shorter
// lists give their defaults. Reads each list once, and gives the positions' bounds on the way.
gpu::Buffer planar_vertex_buffer(gpu::Device& device, std::string label,
                                 const std::vector<model_asset::Vec3>& positions,
                                 const std::vector<model_asset::Vec3>& normals,
                                 const std::vector<std::array<float, 2>>& uvs,
                                 const std::vector<std::array<float, 4>>& tangents,
                                 std::pair<Vec3, Vec3>* bounds = nullptr);
// Binds the four lists of such a buffer of `vertex_count` vertices to their slots.
void bind_vertices(gpu::RenderPass& pass, const gpu::Buffer& buffer, std::uint32_t vertex_count);

// Uniform slots per enabled surface: at most this many objects are drawn on one surface.
inline constexpr std::size_t kObjectSlotsPerSurface = 32;

// The translation by t.
Mat4 translation(const Vec3& t);
// T(position) x R x S(scale), R from the quaternion Qy(yaw) x Qx(pitch) x Qz(roll).
Mat4 object_model_matrix(const model_asset::ObjectTransform& transform);
// The material vector of the uniform block for a material.
std::array<float, 4> object_material_vector(const model_asset::ModelMaterial& material);
// The colour one material range is drawn with. `color` is the object's colour and `untinted` the
// colour it has while the user has not changed it (the model's fallback base colour factor): an
// untinted object shows each range's own base colour factor, and a colour the user set tints
// every range alike, by the object's colour relative to the untinted one (a channel whose
// untinted value is 0 takes the object's channel as it stands). Each channel is kept in [0, 1].
std::array<float, 4> range_color(const std::array<float, 4>& color, const std::array<float, 4>& untinted,
                                 const std::array<float, 4>& range_factor);

// Whether a material draws with the plain pipeline: no textures and not masked.
bool material_is_plain(const model_asset::ModelMaterial& material);

// The built-in cube: a unit cube on its origin (eight corners, unnormalised corner normals,
// tangent (1, 0, 0, 1)) and its twelve triangles.
std::array<ObjectVertex, 8> builtin_cube_vertices();
std::array<std::uint16_t, 36> builtin_cube_indices();

struct GpuMaterialRange {
  model_asset::ModelMaterial material;
  gpu::BindGroup bind_group;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
};

// One uploaded model.
struct GpuMesh {
  gpu::Buffer vertex_buffer;  // the attribute lists, at object_attribute_offsets(vertex_count)
  std::uint32_t vertex_count = 0;
  gpu::Buffer index_buffer;  // u32 indices
  std::uint32_t index_count = 0;
  gpu::BindGroup fallback_bind_group;
  std::vector<GpuMaterialRange> ranges;  // only the ranges that lie inside the index list
  Vec3 bounds_min{0.0f, 0.0f, 0.0f};     // model space, over every vertex
  Vec3 bounds_max{0.0f, 0.0f, 0.0f};
};

// A pipeline of the object shader `module` over the object layout: the four attribute lists,
// triangles drawn both sides, depth tested and written, one colour target of `format`.
gpu::RenderPipeline object_pipeline(gpu::Device& device, std::string label, const gpu::PipelineLayout& layout,
                                    const gpu::ShaderModule& module, gpu::TextureFormat format,
                                    gpu::BlendState blend);

// Whether the box [lo, hi] in model space lies wholly outside the clip volume of `mvp` (every
// corner beyond one and the same clip plane): such an object adds nothing to the surface.
bool box_outside_clip(const Mat4& mvp, const Vec3& lo, const Vec3& hi);

// The rectangle [x0, y0] - [x1, y1] in normalised device coordinates (y up) that the box
// [lo, hi] in model space covers under `mvp`; none when part of the box lies at or behind the
// eye, where its corners do not bound its image.
std::optional<std::array<float, 4>> box_ndc_reach(const Mat4& mvp, const Vec3& lo, const Vec3& hi);

// One indexed draw of a pass over the object pipelines: its uniform slot, its material, its
// mesh (none: the built-in cube) and pipeline, and its index range.
struct ObjectDraw {
  const gpu::BindGroup* uniforms;
  const gpu::BindGroup* material;
  const GpuMesh* mesh;
  const gpu::RenderPipeline* pipeline;
  std::uint32_t first_index;
  std::uint32_t index_count;
};
// The draws of one surface, in order, and the parts of the surface they can reach (one
// rectangle x0, y0, x1, y1 in normalised device coordinates per object; none: anywhere on it),
// the only parts whose depth the pass needs cleared.
struct SurfaceObjectDraws {
  const profile::Surface* surface;
  std::vector<ObjectDraw> draws;
  std::optional<std::vector<std::array<float, 4>>> reach{};
};

class ObjectPass {
 public:
  [[nodiscard]] static expected<ObjectPass, std::string> create(gpu::Device& device, gpu::Queue& queue,
                                                                gpu::TextureFormat format,
                                                                std::string_view label_suffix);
  ObjectPass() = default;

  // 32 uniform slots per enabled surface, at construction and on every profile change; kept
  // while the enabled-surface count stays the same.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile);

  // The object list becomes `objects`: models not yet cached are uploaded, cached models that
  // neither the list nor `environment` uses any more are dropped.
  void sync(gpu::Device& device, gpu::Queue& queue, std::vector<model_asset::SceneObject> objects,
            const model_asset::ImportedModel* environment);
  // Makes the cached mesh of a model unless one exists; a model the renderer cannot draw from
  // its own mesh is not cached (logged once per model).
  void upload_mesh(gpu::Device& device, gpu::Queue& queue, const model_asset::ImportedModel& model);

  const std::vector<model_asset::SceneObject>& objects() const { return objects_; }
  bool any_visible() const;
  const std::map<Uuid, GpuMesh>& mesh_cache() const { return mesh_cache_; }
  // Changes with every sync, so that the frame is drawn again.
  std::uint64_t serial() const { return serial_; }

  // Draws the visible objects on every enabled surface into `target`, seen from `camera`
  // (metres; the room origin without a walkable environment). Records nothing without a
  // visible object. The depth attachment follows the target's size.
  void draw(const PassFrame& frame, const LightParams& light, const Vec3& camera,
            gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  // ---- Shared with the environment pass, which draws with the same pipelines and mesh cache

  // Makes the depth attachment follow the target; whether the target is the window's back
  // buffer (drawn without depth), or none when no depth attachment could be made.
  std::optional<bool> prepare_depth(const PassFrame& frame, const gpu::TextureView& target);
  // The uniform block with only the lighting filled in.
  static ObjectUniforms lit_uniforms(const LightParams& light);
  // The pipeline of a material: plain or textured, blended or not.
  const gpu::RenderPipeline* pipeline_for(bool plain, model_asset::AlphaMode mode) const;
  // Appends the draws of one model (none: the built-in cube) with the uniforms `u` (mvp, model
  // and colour set) to `out`: the cached mesh by its material ranges, each range's colour from
  // `range_color` with `untinted`, or its fallback material,
  // the cube when the model has no cached mesh. The first draw's uniforms go into `buffer`
  // (bound as `group`), every further range's into the slot `extra_slot` hands out. False when
  // the mesh lies wholly outside the clip volume (nothing appended).
  bool plan_model_draws(const PassFrame& frame, ObjectUniforms u, const std::array<float, 4>& untinted,
                        const model_asset::ImportedModel* model, const gpu::Buffer& buffer,
                        const gpu::BindGroup& group,
                        const std::function<const gpu::BindGroup&(const ObjectUniforms&)>& extra_slot,
                        std::vector<ObjectDraw>& out) const;
  // Records one render pass labelled `label` per planned surface: colour loaded and stored, the
  // depth attachment cleared to 1 where the surface's draws can reach and discarded (none for a
  // back buffer), the surface viewport.
  void record_surface_passes(const PassFrame& frame, std::string_view label,
                             std::span<const SurfaceObjectDraws> planned, bool back_buffer,
                             gpu::CommandEncoder& encoder, const gpu::TextureView& target) const;

  gpu::RenderPipeline pipeline;
  // The same pipeline for a material without textures that is not masked (see the shader).
  gpu::RenderPipeline plain_pipeline;
  // The two without blending, for opaque and masked materials: their shader writes alpha 1, so
  // blending would give the same pixels after reading every one it covers.
  gpu::RenderPipeline opaque_pipeline;
  gpu::RenderPipeline opaque_plain_pipeline;
  gpu::BindGroupLayout bind_group_layout;
  gpu::BindGroupLayout material_bind_group_layout;
  gpu::PipelineLayout pipeline_layout;  // both bind group layouts, as every object pipeline has them
  gpu::Sampler material_sampler;
  gpu::BindGroup default_material_bind_group;
  // Slot k x 32 + j: enabled surface k, visible object j.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;
  gpu::Buffer cube_vertex_buffer;
  gpu::Buffer cube_index_buffer;
  std::uint32_t cube_index_count = 0;
  std::optional<gpu::Texture> depth_texture;

 private:
  gpu::BindGroup material_bind_group(gpu::Device& device, gpu::Queue& queue,
                                     const model_asset::ModelMaterial& material);
  gpu::Texture material_texture(gpu::Device& device, gpu::Queue& queue, std::string label,
                                const model_asset::MaterialTexture& texture, bool srgb);
  // A uniform slot of its own for every material range past an object's first (the first uses
  // the object's slot), handed out in draw order and reused from frame to frame.
  const gpu::BindGroup& range_slot(gpu::Device& device, gpu::Queue& queue, std::size_t index,
                                   const ObjectUniforms& uniforms);
  void ensure_depth(gpu::Device& device, gpu::Extent2d size);

  std::vector<model_asset::SceneObject> objects_;
  std::map<Uuid, GpuMesh> mesh_cache_;
  std::set<Uuid> refused_models_;  // logged once each
  // Deques: the draws of a frame point at the slots handed out before them, which stay where they
  // are while later ranges of the same frame add more.
  std::deque<gpu::Buffer> range_uniform_buffers_;
  std::deque<gpu::BindGroup> range_bind_groups_;
  std::string label_suffix_;
  bool surfaces_built_ = false;
  bool warned_back_buffer_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace ostrel::renderer
