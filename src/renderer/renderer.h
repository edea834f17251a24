// The projection renderer: the `Renderer` owns the device and queue, the window surface or
// offscreen target, the room profile, the loaded content with its mode and one member per pass
// (src/renderer/passes/); `compose_frame` draws a frame from them and the frame's inputs (the view
// among them, which the loop keeps: the renderer is told it each frame and keeps none of its own),
// each enabled surface through its own off-axis projection.
//
// Loop thread only: the Renderer belongs to the thread that runs the loop of the run mode
// (the window's event loop, or the offscreen loop); other threads reach it through commands.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/surface.h"
#include "gpu/uploader.h"
#include "model_asset/model_asset.h"
#include "profile/profile.h"
#include "renderer/equirect_math.h"
#include "renderer/overlay_region.h"
#include "renderer/passes/environment.h"
#include "renderer/passes/objects.h"
#include "renderer/passes/panorama.h"
#include "renderer/passes/pass_support.h"
#include "renderer/passes/splats.h"
#include "renderer/passes/test_pattern.h"
#include "renderer/passes/video.h"
#include "renderer/projection.h"
#include "util/expected.h"

struct SDL_Window;

namespace ostrel::renderer {

// What the frame's content pass draws.
enum class RenderContentMode : std::uint8_t {
  TestPattern = 0,
  Equirect = 1,
  Video = 2,
  GaussianSplat = 3,
  None = 4
};

// Surface configuration choices, from the capability lists (none only for an empty list).
std::optional<gpu::TextureFormat> select_surface_format(std::span<const gpu::TextureFormat> formats);
gpu::PresentMode select_present_mode(std::span<const gpu::PresentMode> modes);
std::optional<gpu::CompositeAlphaMode> select_alpha_mode(std::span<const gpu::CompositeAlphaMode> modes);

struct FrameInputs;

// The view a frame is drawn from (the view camera), with the shown content's own turn; the
// loop's one copy of both is in the shared state.
struct FrameView {
  float yaw_degrees = 0.0f;
  float pitch_degrees = 0.0f;
  float eye_level_offset_m = 0.0f;  // metres
  float content_zoom = 1.0f;
  Vec3 splat_camera{0.0f, 0.0f, 0.0f};  // metres = scene units
  // The shown content's own turn (a library item's or a scanned space's yaw offset), degrees;
  // a value that is not finite counts as none.
  float content_yaw_offset_degrees = 0.0f;
  bool operator==(const FrameView&) const = default;
};

class Renderer {
 public:
  // The projection window's renderer: draws into the window (made with SDL_WINDOW_OPENGL; see
  // gpu::prepare_window_gl_attributes). The window must outlive the Renderer. The error text
  // is shown to the operator.
  static expected<Renderer, std::string> create(SDL_Window* window, profile::RoomProfile profile);
  // The offscreen renderer: draws into its own target texture of width x height pixels with
  // no window and no display server; labels carry the suffix "_offscreen".
  static expected<Renderer, std::string> create_offscreen(profile::RoomProfile profile, std::uint32_t width,
                                                          std::uint32_t height);

  Renderer(Renderer&&) = default;
  Renderer& operator=(Renderer&&) = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Sets every pass up for another profile, keeping loaded content. The per-surface buffers
  // and bind groups are reused when the enabled-surface count is unchanged.
  void update_profile(profile::RoomProfile profile);
  // The window's drawable size changed: the surface is configured again (window renderer only;
  // a zero side, as when minimised, changes nothing).
  void resize(std::uint32_t width, std::uint32_t height);

  // The colour target size: the surface configuration's, else the offscreen target's.
  gpu::Extent2d target_size() const;
  // The view state every pass builds its surface matrices from: the given view turned by its
  // content's own yaw offset, for this profile; without an argument, the view of the frame being
  // (or last) composed.
  ViewState view_state(const FrameView& view) const;
  ViewState view_state() const { return view_state(view_); }
  // The view of the frame being (or last) composed.
  const FrameView& view() const { return view_; }
  // The mode of the content loaded last: the renderer's own content operations set it (loading a
  // picture selects Equirect, dropping the video leaves Video for None, ...). A frame draws the
  // mode its inputs name (what the walls show, which the loop keeps), this one only without.
  RenderContentMode content_mode() const { return content_mode_; }
  void select_content_mode(RenderContentMode mode) { content_mode_ = mode; }
  // The mode the frame being (or last) composed was drawn in.
  RenderContentMode frame_content_mode() const { return frame_mode_; }
  // Where the viewer stood inside the walkable environment in the frame being (or last) composed,
  // metres; a new environment starts it at its own camera position.
  const Vec3& walk_camera() const { return walk_camera_; }
  // The enabled surfaces of the profile, in profile order (index = enabled position).
  std::vector<const profile::Surface*> enabled_surfaces() const;
  // What every pass of a frame draws from: of the frame being (or last) composed, or of the
  // given view.
  PassFrame pass_frame() { return pass_frame(view_); }
  PassFrame pass_frame(const FrameView& view);
  // The offscreen target's default view (empty for the window renderer).
  gpu::TextureView offscreen_target_view() const {
    return offscreen_target ? gpu::TextureView(*offscreen_target) : gpu::TextureView();
  }
  // Counts profile updates, so that a frame knows it was drawn for an older profile.
  std::uint64_t profile_serial() const { return profile_serial_; }
  // The suffix this renderer's labels carry ("" or "_offscreen").
  const std::string& label_suffix() const { return label_suffix_; }

  // ---- Device and target
  gpu::Device device;
  gpu::Queue queue;
  std::optional<gpu::Surface> surface;
  std::optional<gpu::SurfaceConfiguration> surface_config;
  std::optional<gpu::Texture> offscreen_target;  // offscreen only: what frames are drawn into
  gpu::TextureFormat color_format = gpu::TextureFormat::Rgba8UnormSrgb;

  // ---- Profile
  profile::RoomProfile profile;
  // The walkable environment to draw and walk in, sharing the scene's mesh; none when no
  // environment is loaded (set through set_walkable_environment). Objects are seen from the
  // environment camera while one is.
  std::optional<model_asset::WalkableEnvironment> walkable_environment;
  // Changes whenever another environment (or none) is set, so that the frame is drawn again.
  std::uint64_t environment_serial = 0;

  // Makes and fills picture textures on a thread of its own (shared with the decode threads);
  // absent where the context cannot share objects, and pictures are then uploaded here.
  std::shared_ptr<gpu::TextureUploader> uploader;

  // ---- Passes, one member each; compose_frame decides which of them draw
  TestPatternPass test_pattern;
  PanoramaPass panorama;
  VideoPass video;
  SplatPass splats;
  EnvironmentPass environment;
  ObjectPass objects;

 private:
  // The composer alone tells the renderer the view, the mode and the walk camera of the frame
  // it draws; a new environment starts the walk camera at its own position.
  friend void compose_frame(Renderer&, const FrameInputs&, const gpu::TextureView&, gpu::CommandEncoder&);
  friend void set_walkable_environment(Renderer&, std::optional<model_asset::WalkableEnvironment>);
  Renderer() = default;
  static expected<Renderer, std::string> build(Renderer renderer, std::string_view context_text);
  // Every pass's per-surface set-up for the current profile.
  void set_up_passes();
  std::uint64_t profile_serial_ = 0;
  RenderContentMode content_mode_ = RenderContentMode::None;
  RenderContentMode frame_mode_ = RenderContentMode::None;
  Vec3 walk_camera_{0.0f, 1.6f, 0.0f};
  FrameView view_{};
  std::string label(std::string_view base) const { return std::string(base) + label_suffix_; }
  std::string label_suffix_;
};

// A surface's viewport in target pixels for this renderer's profile and target.
std::array<float, 4> surface_viewport_px(const Renderer& renderer, const profile::Surface& surface);

// ---- The frame (compose_frame.cpp)

// What a frame shows besides the renderer's own content.
struct FrameInputs {
  // Where the viewer looks from and at (the view camera), with the content's own turn.
  FrameView view;
  // What the content pass draws (what the walls show); none draws the content loaded last.
  std::optional<RenderContentMode> content_mode;
  // Where the viewer stands inside the walkable environment (the environment camera), metres;
  // none keeps the renderer's (where a new environment put it).
  std::optional<Vec3> walk_camera;
  // Whether the projection is shown at all; a hidden projection is a transparent frame.
  bool projection_visible = true;
  // Drawn last, over the content (the operator GUI); empty for none.
  std::function<void(gpu::CommandEncoder&, const gpu::TextureView&)> overlay;
  // Changes whenever the overlay would draw something else (input it took, panels opened).
  std::uint64_t overlay_serial = 0;
};

// Everything a composed frame depends on apart from time: two equal keys give the same picture.
struct FrameKey {
  RenderContentMode content_mode = RenderContentMode::None;
  bool projection_visible = true;
  ViewState view{};
  float content_zoom = 1.0f;
  gpu::Extent2d target_size{};
  std::uint64_t profile_serial = 0;
  std::uint64_t panorama_serial = 0;
  std::uint64_t video_frame = 0;
  std::uint64_t splat_serial = 0;
  Vec3 splat_camera{0.0f, 0.0f, 0.0f};
  std::uint64_t object_serial = 0;
  bool environment_shown = false;
  std::uint64_t environment_serial = 0;
  Vec3 object_camera{0.0f, 0.0f, 0.0f};
  std::uint64_t overlay_serial = 0;
  bool operator==(const FrameKey&) const = default;
};
FrameKey frame_key(const Renderer& renderer, const FrameInputs& inputs);
// Whether a frame drawn now would differ from the last one by time alone (a fade or a motion
// blur runs), so that frames are wanted at the pace even with an unchanged key.
bool frame_animating(const Renderer& renderer, const FrameInputs& inputs);

// Draws one frame into `target`: the content mode picks the content pass, then the overlay.
// The one place that decides what a frame is made of, for the window and the offscreen loop.
void compose_frame(Renderer& renderer, const FrameInputs& inputs, const gpu::TextureView& target,
                   gpu::CommandEncoder& encoder);

// Draws one frame into the offscreen target ("offscreen_rt") and submits it; nothing for the
// window renderer. The frame is not presented: the offscreen loop reads it back once the GPU has
// finished it.
void render_offscreen_frame(Renderer& renderer, const FrameInputs& inputs);

// ---- Content operations

// Uploads a panorama (width x height RGBA bytes, top row first; row 0 looks straight up) as the
// current image, keeps the one before it for the fade and switches the content mode to
// Equirect. A buffer shorter than width x height x 4, a zero side or a side over the device's
// texture limit is refused and nothing changes.
expected<ImageTransition, std::string> load_equirect_image(Renderer& renderer, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba);
// The texture a panorama of width x height is shown from (made by the uploader thread).
gpu::TextureDescriptor equirect_texture_descriptor(const Renderer& renderer, std::uint32_t width,
                                                   std::uint32_t height);
// Shows a panorama texture already filled on the uploader thread, with the lighting estimated
// from its pixels, as load_equirect_image does; a texture the pass refuses changes nothing.
expected<ImageTransition, std::string> load_equirect_texture(Renderer& renderer, gpu::Texture texture,
                                                             const LightParams& light);
// Uploads one NV12 video frame with its projection parameters and switches the content mode to
// Video; a frame the video pass refuses (zero or odd side, too large, too few bytes) changes
// nothing, so the previous frame stays on screen. True when the frame was taken. `nv12_owner`,
// when given, keeps the bytes alive and unchanged: they are then held while the frame is shown
// instead of copied (see VideoPass::upload_frame).
bool upload_video_frame(Renderer& renderer, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> nv12, float uv_u_offset, std::uint32_t projection_type,
                        std::uint32_t stereo_mode, std::shared_ptr<const void> nv12_owner = {});
// Drops the video frame textures, so that nothing of a stopped video can be shown again, and
// leaves Video mode for None (any other mode stays).
void clear_video_frames(Renderer& renderer);
// Shows a splat scene (replacing any previous one whole): its instances go to the GPU once,
// back to front from the origin, and the splat camera returns to the origin. Returns the new
// content mode (GaussianSplat, or None for a scene without splats), which is also set.
RenderContentMode upload_splat_scene(Renderer& renderer,
                                     std::shared_ptr<const gaussian_splat::SplatScene> scene);
// Replaces the instance buffer whole by `ordered` (the scene's instances back to front from the
// splat camera) when that scene is still shown; false otherwise. The caller checks that the
// camera the order was made for is still the view's.
bool apply_splat_order(Renderer& renderer, const std::shared_ptr<const gaussian_splat::SplatScene>& scene,
                       std::span<const gaussian_splat::SplatInstance> ordered);
// Drops the splat scene and its buffer, and leaves GaussianSplat mode for None (any other mode
// stays).
void clear_splat_scene(Renderer& renderer);
// Draws the splat scene from the view's splat camera on every enabled surface into `target`.
void render_gaussian_splats(Renderer& renderer, const FrameView& view, const gpu::TextureView& target,
                            gpu::CommandEncoder& encoder);
// ---- Objects

// The renderer's object list becomes `objects` (the scene's visible objects): meshes of new
// models are uploaded once, meshes that neither the list nor the walkable environment uses any
// more are dropped.
void sync_object_meshes(Renderer& renderer, std::vector<model_asset::SceneObject> objects);
// Whether a visible object is drawn or a walkable environment is shown: the frame's content
// then lies over a transparent background where the content mode draws none.
bool objects_shown(const Renderer& renderer);
// Where the viewer's eye stands in the objects' frame (metres, y up from the floor) while no
// environment is loaded: where a walk through an environment starts. The surfaces' corners are
// measured from the eye, so the objects are seen from here; the default spawn, 1.4 m up and 2 m
// ahead, then lands in the middle of the front wall.
inline constexpr Vec3 kRoomEyePosition{0.0f, 1.6f, 0.0f};
// kRoomEyePosition raised by the view's eye-level offset.
Vec3 room_eye_position(const ViewState& view);
// Where the objects are seen from: the environment camera while an environment is loaded, else
// the room eye position raised by the view's eye-level offset (the walls move down by it, and
// the objects, which stand in the room, move with them). Of the frame being (or last) composed,
// or of the given inputs.
Vec3 object_camera_position(const Renderer& renderer);
Vec3 object_camera_position(const Renderer& renderer, const FrameInputs& inputs);
// Makes `environment` (or none) the one to draw and walk in. With one, its mesh is uploaded
// (once), the environment camera moves to its `camera_position_m` and the content mode becomes
// None; with none, the renderer lets go of it and the camera stays where it is.
void set_walkable_environment(Renderer& renderer,
                              std::optional<model_asset::WalkableEnvironment> environment);
// Draws the shown walkable environment on every enabled surface into `target`.
void render_environment_mesh(Renderer& renderer, const gpu::TextureView& target,
                             gpu::CommandEncoder& encoder);
// Every visible object on every enabled surface, with the matrix the object pass draws it with
// and its mesh, for the window's input region in the object-only display.
std::vector<ObjectSurfaceDraw> object_silhouette_draws(const Renderer& renderer);
// Draws the visible objects on every enabled surface into `target`.
void render_object_meshes(Renderer& renderer, const gpu::TextureView& target, gpu::CommandEncoder& encoder);

// The visible object whose centre is drawn nearest to the window point (x, y), in the surface
// whose rectangle holds it, within a grab radius growing with the object's scale; none when no
// object is that close. Pure: the answer depends only on the arguments.
std::optional<Uuid> pick_object_at_screen_point(const profile::RoomProfile& profile, const ViewState& view,
                                                gpu::Extent2d target,
                                                std::span<const model_asset::SceneObject> objects,
                                                std::optional<Vec3> environment_camera, double x, double y);
// The same for what the renderer draws now.
std::optional<Uuid> pick_object_at_screen_point(const Renderer& renderer, double x, double y);

// Unbinds all content (panorama bind groups, video frames, the splat scene) and sets the content mode to
// None; the panorama textures, the sampler and the transition state stay.
void clear_content(Renderer& renderer);

}  // namespace ostrel::renderer
