// Test-pattern, panorama and 3D-object frame times against the fill-rate floor of this machine.
//
// Renders offscreen for the three-wall room on a 3 x 1920 x 1080 canvas (5760 x 1080 target):
// the test pattern, and an 8192 x 4096 equirectangular panorama on the sphere pass; and in the
// same run one full-screen quad of 5760 x 1080 with a constant colour: the least a frame of
// that size can cost here. Each frame waits for the GPU (glFinish), so the times are whole
// frames. Prints the ratio of each frame time to the floor, and two references for the
// panorama: the same pass with a constant colour, and with the picture sampled at the sphere
// mesh's own coordinates (no direction maths), the least that sampling the picture costs. The
// object frame is 16 objects (15 cubes and a 50,000-triangle mesh) on the three walls, against
// the same triangles drawn with a constant colour.
//
// On a shared or virtual machine single runs swing widely (the floor alone by up to 2x between
// processes); compare medians of interleaved repetitions, e.g. --benchmark_filter=-Present
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
//
// With a display (an X server at least 5760 pixels wide, e.g. xvfb-run -s "-screen 0
// 5760x1080x24 +extension GLX"), the same test-pattern frame is also drawn into a window of
// that size and presented, once straight into the back buffer and once through a texture frame
// copied in on present, with the process's CPU time per frame (every driver thread counted);
// run them on their own (--benchmark_filter=Present), as the two kinds of context do not mix.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model_asset/model_asset.h"
#include "platform/env.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace {

using namespace ostrel;

constexpr std::uint32_t kWidth = 3 * 1920;
constexpr std::uint32_t kHeight = 1080;

constexpr const char* kFillShader = R"(
#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
void vs_main() { gl_Position = vec4(position, 1.0); }
#endif
#ifdef FRAGMENT_STAGE
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = vec4(0.11, 0.35, 0.11, 1.0); }
#endif
)";

constexpr std::uint32_t kPanoWidth = 8192;
constexpr std::uint32_t kPanoHeight = 4096;

// A panorama with detail everywhere (so sampling cannot take shortcuts on flat colour): hue
// varying along the heading, brightness along the elevation, and a fine checker on top.
std::vector<std::uint8_t> make_panorama() {
  std::vector<std::uint8_t> px(std::size_t{kPanoWidth} * kPanoHeight * 4);
  for (std::uint32_t y = 0; y < kPanoHeight; ++y) {
    std::uint8_t* row = px.data() + std::size_t{y} * kPanoWidth * 4;
    const auto v = static_cast<std::uint8_t>(y * 255 / (kPanoHeight - 1));
    for (std::uint32_t x = 0; x < kPanoWidth; ++x) {
      const bool check = ((x / 16) + (y / 16)) % 2 == 0;
      row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / (kPanoWidth - 1));
      row[x * 4 + 1] = v;
      row[x * 4 + 2] = check ? 200 : 40;
      row[x * 4 + 3] = 255;
    }
  }
  return px;
}

struct Setup {
  std::optional<renderer::Renderer> renderer;
  gpu::RenderPipeline fill_pipeline;
  gpu::Buffer fill_quad;
  std::string error;
};

// The offscreen (EGL) and window (GLX) contexts do not mix in one process here: the window
// benchmarks run in a run of their own (--benchmark_filter=Present).
bool g_offscreen_made = false;

Setup& setup() {
  static Setup s = [] {
    g_offscreen_made = true;
    Setup out;
    auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(kWidth, kHeight),
                                                        kWidth, kHeight);
    if (!created) {
      out.error = created.error();
      return out;
    }
    out.renderer.emplace(std::move(*created));
    auto& device = out.renderer->device;
    gpu::RenderPipelineDescriptor d;
    d.label = "fill_floor";
    d.layout = device.create_pipeline_layout({"fill_floor_pll", {}});
    d.module = device.create_shader_module({"fill_floor", kFillShader});
    d.vertex_buffers = {{20,
                         gpu::VertexStepMode::Vertex,
                         {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x2, 12, 1}}}};
    d.targets = {{out.renderer->color_format, gpu::BlendState::replace(), gpu::ColorWrites::kAll}};
    out.fill_pipeline = device.create_render_pipeline(d);
    const renderer::QuadVertex quad[6] = {{{-1, 1, 0.5f}, {0, 0}},  {{-1, -1, 0.5f}, {0, 1}},
                                          {{1, 1, 0.5f}, {1, 0}},   {{1, 1, 0.5f}, {1, 0}},
                                          {{-1, -1, 0.5f}, {0, 1}}, {{1, -1, 0.5f}, {1, 1}}};
    out.fill_quad = device.create_buffer_init({"fill_floor_vb", sizeof(quad), gpu::BufferUsage::kVertex},
                                              std::as_bytes(std::span(quad)));
    return out;
  }();
  return s;
}

// Times frames of `draw` into the offscreen target, each submitted and waited for; `after`
// moves the view between frames and is timed with them. The process's CPU time per frame (the
// driver's rasteriser threads counted) is kept with the time: on a loaded machine it swings far
// less than the wall-clock time.
template <class Draw, class After>
void time_frames(benchmark::State& state, renderer::Renderer& r, Draw draw, After after) {
  const auto target = r.offscreen_target_view();
  const std::clock_t cpu_start = std::clock();
  for (auto _ : state) {
    auto encoder = r.device.create_command_encoder("frame_enc");
    draw(target, encoder);
    r.queue.submit(std::move(encoder));
    r.queue.wait_idle();
    after();
  }
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  r.device.take_pass_journal();
  state.counters["pixels"] = static_cast<double>(kWidth) * kHeight;
  state.counters["cpu_ms_per_frame"] =
      cpu_ms / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

void BM_TestPatternThreeWalls(benchmark::State& state) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& r = *s.renderer;
  r.select_content_mode(renderer::RenderContentMode::TestPattern);
  renderer::FrameInputs inputs;
  time_frames(
      state, r,
      [&](const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
        renderer::compose_frame(r, inputs, target, encoder);
      },
      [&] { inputs.view.yaw_degrees += 0.1f; });  // a moving view, as while calibrating
}

void BM_FillFloorOneQuad(benchmark::State& state) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  time_frames(
      state, *s.renderer,
      [&](const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
        auto pass = encoder.begin_render_pass(
            {"fill_floor", {{target, gpu::Color{0, 0, 0, 1}, gpu::StoreOp::Store}}, std::nullopt});
        pass.set_pipeline(s.fill_pipeline);
        pass.set_vertex_buffer(0, s.fill_quad);
        pass.draw(6);
      },
      [] {});
}

// A closed UV sphere of `rings` x `segments` x 2 triangles, radius 0.5, with normals, texture
// coordinates and tangents: the imported model of the object benchmark.
std::shared_ptr<const model_asset::ImportedModel> sphere_model(std::uint32_t rings, std::uint32_t segments) {
  auto m = std::make_shared<model_asset::ImportedModel>();
  for (std::uint32_t r = 0; r <= rings; ++r) {
    const float theta = 3.14159265f * static_cast<float>(r) / static_cast<float>(rings);
    for (std::uint32_t s = 0; s <= segments; ++s) {
      const float phi = 2.0f * 3.14159265f * static_cast<float>(s) / static_cast<float>(segments);
      const model_asset::Vec3 n{std::sin(theta) * std::cos(phi), std::cos(theta),
                                std::sin(theta) * std::sin(phi)};
      m->positions.push_back({n[0] * 0.5f, n[1] * 0.5f, n[2] * 0.5f});
      m->normals.push_back(n);
      m->uvs.push_back({static_cast<float>(s) / static_cast<float>(segments),
                        static_cast<float>(r) / static_cast<float>(rings)});
      m->tangents.push_back({-std::sin(phi), 0.0f, std::cos(phi), 1.0f});
    }
  }
  for (std::uint32_t r = 0; r < rings; ++r)
    for (std::uint32_t s = 0; s < segments; ++s) {
      const std::uint32_t a = r * (segments + 1) + s;
      const std::uint32_t b = a + segments + 1;
      m->indices.insert(m->indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  return m;
}

// Objects on the three walls over a cleared frame, with the view turning between frames: 15
// primitive cubes in rows of five per wall and, in front, one 50,000-triangle sphere; either may
// be left out for a reference.
void objects_frame(benchmark::State& state, bool cubes, bool sphere) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& r = *s.renderer;
  std::vector<model_asset::SceneObject> objects;
  model_asset::ObjectScene scene;
  for (int wall = 0; wall < 3 && cubes; ++wall)
    for (int i = 0; i < 5; ++i) {
      auto cube = model_asset::add_primitive_cube(scene, std::nullopt);
      const float along = -1.2f + 0.6f * static_cast<float>(i);
      const float height = (i % 2 == 0) ? -0.3f : 0.3f;
      // Left wall (x = -2), front wall (z = -2), right wall (x = 2).
      const model_asset::Vec3 at = wall == 0   ? model_asset::Vec3{-2.0f, height, along}
                                   : wall == 1 ? model_asset::Vec3{along, height + 0.6f, -2.0f}
                                               : model_asset::Vec3{2.0f, height, along};
      cube.transform = {at, {20.0f * static_cast<float>(i), 30.0f, 0.0f}, 0.4f};
      objects.push_back(cube);
    }
  if (sphere) {
    auto mesh_object =
        model_asset::add_model_object(scene, "sphere", {}, sphere_model(125, 200));  // 50,000 triangles
    mesh_object.transform = {{0.0f, -0.4f, -2.0f}, {0.0f, 0.0f, 0.0f}, 1.0f};
    objects.push_back(mesh_object);
  }
  renderer::sync_object_meshes(r, objects);
  r.select_content_mode(renderer::RenderContentMode::None);
  renderer::FrameInputs inputs;
  float& yaw = inputs.view.yaw_degrees;
  time_frames(
      state, r,
      [&](const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
        renderer::compose_frame(r, inputs, target, encoder);
      },
      [&] { yaw = yaw > 5.0f ? 0.0f : yaw + 0.1f; });
  renderer::sync_object_meshes(r, {});
}

// The 16 objects: 15 cubes and the sphere.
void BM_ObjectsSixteenThreeWalls(benchmark::State& state) { objects_frame(state, true, true); }

// The object frame drawn by the same pass with the object shader `shader` in place of its own
// (the plain materials' pipelines from it with OBJECT_PLAIN defined), the pass's pipelines put
// back afterwards.
void objects_with_shader(benchmark::State& state, const std::string& shader, bool cubes, bool sphere) {
  auto& r = *setup().renderer;
  auto& pass = r.objects;
  const auto full = r.device.create_shader_module({"reference", shader});
  const auto plain = r.device.create_shader_module({"reference_plain", "#define OBJECT_PLAIN 1\n" + shader});
  const auto pipeline = [&](const gpu::ShaderModule& module) {
    return renderer::object_pipeline(r.device, "reference", pass.pipeline_layout, module, r.color_format,
                                     gpu::BlendState::replace());
  };
  const std::array<gpu::RenderPipeline, 4> kept{pass.pipeline, pass.plain_pipeline,
                                                pass.opaque_plain_pipeline, pass.opaque_pipeline};
  pass.pipeline = pass.opaque_pipeline = pipeline(full);
  pass.plain_pipeline = pass.opaque_plain_pipeline = pipeline(plain);
  objects_frame(state, cubes, sphere);
  std::tie(pass.pipeline, pass.plain_pipeline, pass.opaque_plain_pipeline, pass.opaque_pipeline) =
      std::tie(kept[0], kept[1], kept[2], kept[3]);
}

// References for the object frame, drawn by the same pass with the object shader's fragment
// stage writing a constant colour: what the vertices, the rasterisation and the depth test cost
// before any shading, for the 16 objects, for the 50,000-triangle sphere alone and for the 15
// cubes alone.
void objects_with_constant_colour(benchmark::State& state, bool cubes, bool sphere) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto text = renderer::shader_text("object_mesh.glsl");
  const auto at = text ? text->find("void fs_main() {") : std::string::npos;
  if (at == std::string::npos) {
    state.SkipWithError("the object shader no longer has the fragment stage this reference replaces");
    return;
  }
  objects_with_shader(
      state, text->substr(0, at) + "void fs_main() { out_color = vec4(0.1, 0.85, 1.0, 1.0); }\n#endif\n",
      cubes, sphere);
}

void BM_ObjectsReferenceConstantColour(benchmark::State& state) {
  objects_with_constant_colour(state, true, true);
}
void BM_ObjectsReferenceSphereAloneConstantColour(benchmark::State& state) {
  objects_with_constant_colour(state, false, true);
}
void BM_ObjectsReferenceCubesAloneConstantColour(benchmark::State& state) {
  objects_with_constant_colour(state, true, false);
}

void BM_EquirectThreeWalls(benchmark::State& state) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& r = *s.renderer;
  if (r.device.limits().max_texture_dimension_2d < kPanoWidth) {
    state.SkipWithError("the device cannot hold an 8192-pixel texture");
    return;
  }
  if (!r.panorama.textures) {
    const auto pano = make_panorama();
    if (auto loaded = renderer::load_equirect_image(r, kPanoWidth, kPanoHeight, pano); !loaded) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
  }
  r.select_content_mode(renderer::RenderContentMode::Equirect);
  renderer::FrameInputs inputs;
  // The view jumps back to straight ahead at the start of each repetition; forgetting the last
  // frame keeps that jump from reading as a fast turn, whose motion-blurred frames (the full
  // shader) would otherwise be timed.
  r.panorama.transition.last_frame_time.reset();
  r.panorama.transition.motion_blur = 0.0f;
  time_frames(
      state, r,
      [&](const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
        renderer::compose_frame(r, inputs, target, encoder);
      },
      [&] { inputs.view.yaw_degrees += 0.1f; });  // a slowly turning view, below the motion-blur threshold
}

// The projection window at the canvas size, for the presentation benchmarks.
struct WindowSetup {
  SDL_Window* window = nullptr;
  std::optional<renderer::Renderer> renderer;
  std::string error;
};

WindowSetup& window_setup() {
  static WindowSetup s = [] {
    WindowSetup out;
    if (std::getenv("DISPLAY") == nullptr) {
      out.error = "no display";
      return out;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      out.error = SDL_GetError();
      return out;
    }
    // Software rasterisers draw into the back buffer only when asked to (see gpu/surface.h).
    (void)platform::set_env("OSTREL_DIRECT_PRESENT", "1");
    gpu::prepare_window_gl_attributes();
    out.window =
        SDL_CreateWindow("render_bench", 0, 0, kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS);
    if (out.window == nullptr) {
      out.error = SDL_GetError();
      return out;
    }
    auto created = renderer::Renderer::create(out.window, wizard::three_wall_room_profile(kWidth, kHeight));
    if (!created) {
      out.error = created.error();
      return out;
    }
    out.renderer.emplace(std::move(*created));
    if (out.renderer->target_size() != gpu::Extent2d{kWidth, kHeight})
      out.error = "the display is smaller than the 5760 x 1080 canvas";
    return out;
  }();
  return s;
}

// Test-pattern frames drawn into the window and presented; `through_texture` configures the
// surface so that frames are drawn into a texture and copied into the back buffer on present.
void present_frames(benchmark::State& state, bool through_texture) {
  if (g_offscreen_made) {
    state.SkipWithError("run the window benchmarks on their own: --benchmark_filter=Present");
    return;
  }
  auto& s = window_setup();
  if (!s.renderer || !s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& r = *s.renderer;
  auto config = *r.surface_config;
  if (through_texture) config.usage |= gpu::TextureUsage::kTextureBinding;
  r.surface->configure(r.device, config);
  if (through_texture == r.surface->draws_into_back_buffer()) {
    state.SkipWithError("this window's back buffer cannot be drawn into directly");
    return;
  }
  r.select_content_mode(renderer::RenderContentMode::TestPattern);
  renderer::FrameInputs inputs;
  const std::clock_t cpu_start = std::clock();
  for (auto _ : state) {
    SDL_PumpEvents();
    auto frame = r.surface->get_current_texture();
    auto encoder = r.device.create_command_encoder("frame_enc");
    renderer::compose_frame(r, inputs, gpu::TextureView(frame.texture), encoder);
    r.queue.submit(std::move(encoder));
    r.surface->present();
    r.queue.wait_idle();
    inputs.view.yaw_degrees += 0.1f;
  }
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  state.counters["cpu_ms_per_frame"] =
      cpu_ms / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  r.device.take_pass_journal();
}

void BM_PresentDirectTestPattern(benchmark::State& state) { present_frames(state, false); }
void BM_PresentThroughTextureTestPattern(benchmark::State& state) { present_frames(state, true); }

// The frames as they were drawn before the cheaper shaders: every test-pattern surface with
// the general pattern, the settled panorama with the full blended fade-and-zoom shader.
void BM_TestPatternThreeWallsGeneralShader(benchmark::State& state) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& tp = s.renderer->test_pattern;
  const auto kept = tp.flat_pipelines;
  tp.flat_pipelines.fill(tp.pipeline);
  BM_TestPatternThreeWalls(state);
  tp.flat_pipelines = kept;
}

void BM_EquirectThreeWallsFullShader(benchmark::State& state) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& pano = s.renderer->panorama;
  const auto kept = std::pair{pano.still_pipeline, pano.still_zoom_one_pipeline};
  pano.still_pipeline = pano.pipeline;
  pano.still_zoom_one_pipeline = pano.pipeline;
  BM_EquirectThreeWalls(state);
  std::tie(pano.still_pipeline, pano.still_zoom_one_pipeline) = kept;
}

// Two references for the settled panorama, drawn by the same pass with its zoom-1 still
// pipeline made from the program's own sphere shader with one line changed: a constant colour
// (what the pass costs before it samples anything), and the picture sampled at the sphere
// mesh's own texture coordinates with no direction maths (what sampling the 8192 x 4096 picture
// in linear light costs here, whatever the mapping).
void equirect_with_still_shader(benchmark::State& state, std::string_view line,
                                std::string_view replacement) {
  auto& s = setup();
  if (!s.renderer) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto text = renderer::shader_text("sphere.glsl");
  const auto at = text ? text->find(line) : std::string::npos;
  if (at == std::string::npos) {
    state.SkipWithError("the sphere shader no longer has the line this reference replaces");
    return;
  }
  text->replace(at, line.size(), replacement);
  auto& r = *s.renderer;
  auto& pano = r.panorama;
  const auto layout = r.device.create_pipeline_layout({"reference_pll", {pano.bind_group_layout}});
  const auto shader =
      r.device.create_shader_module({"reference", "#define STILL_PICTURE 1\n#define ZOOM_ONE 1\n" + *text});
  const auto reference =
      renderer::sphere_layout_pipeline(r.device, "reference", layout, shader, gpu::CullMode::Front,
                                       gpu::BlendState::replace(), r.color_format);
  const auto kept = pano.still_zoom_one_pipeline;
  pano.still_zoom_one_pipeline = reference;
  BM_EquirectThreeWalls(state);
  pano.still_zoom_one_pipeline = kept;
}

void BM_EquirectReferenceConstantColour(benchmark::State& state) {
  equirect_with_still_shader(
      state, "out_color = vec4(textureLod(equirect_current, c, 0.0).rgb, clamp(u.params.w, 0.0, 1.0));",
      "out_color = vec4(0.3, 0.2, 0.1, 1.0);");
}
void BM_EquirectReferenceSampleOnly(benchmark::State& state) {
  equirect_with_still_shader(state, "vec2 c = direction_to_equirect(normalize(local_pos));",
                             "vec2 c = v_uv;");
}

BENCHMARK(BM_TestPatternThreeWalls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EquirectThreeWalls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TestPatternThreeWallsGeneralShader)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EquirectThreeWallsFullShader)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EquirectReferenceConstantColour)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EquirectReferenceSampleOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ObjectsSixteenThreeWalls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ObjectsReferenceConstantColour)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ObjectsReferenceSphereAloneConstantColour)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_ObjectsReferenceCubesAloneConstantColour)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_FillFloorOneQuad)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PresentDirectTestPattern)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PresentThroughTextureTestPattern)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each benchmark's times per frame so the ratios can be printed after the table. With
// repetitions, the median of each benchmark's runs is used: on a shared machine single runs
// swing by a factor of two or more, and --benchmark_enable_random_interleaving spreads the
// repetitions of the benchmarks being compared over the same minutes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
        if (const auto it = run.counters.find("cpu_ms_per_frame"); it != run.counters.end())
          cpu[run.benchmark_name()].push_back(it->second.value);
      }
    ConsoleReporter::ReportRuns(runs);
  }
  static std::optional<double> median_of(const std::map<std::string, std::vector<double>>& table,
                                         const std::string& name) {
    const auto it = table.find(name + "/min_time:2.000/real_time");
    if (it == table.end() || it->second.empty()) return std::nullopt;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  std::optional<double> time(const std::string& name) const { return median_of(times, name); }
  std::optional<double> cpu_time(const std::string& name) const { return median_of(cpu, name); }
  std::size_t runs_of(const std::string& name) const {
    const auto it = times.find(name + "/min_time:2.000/real_time");
    return it == times.end() ? 0 : it->second.size();
  }
  std::map<std::string, std::vector<double>> times;
  std::map<std::string, std::vector<double>> cpu;  // process CPU ms per frame, where measured
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto floor = reporter.time("BM_FillFloorOneQuad");
  if (floor && *floor > 0.0) {
    if (const auto pattern = reporter.time("BM_TestPatternThreeWalls"))
      std::printf(
          "test pattern 3 x 1920 x 1080: %.3f ms per frame against fill floor 5760 x 1080 %.3f ms ratio %.2f "
          "(goal <= 1.30)\n",
          *pattern, *floor, *pattern / *floor);
    if (const auto equirect = reporter.time("BM_EquirectThreeWalls"))
      std::printf(
          "equirect 8192 x 4096 on 3 x 1920 x 1080: %.3f ms per frame against fill floor 5760 x 1080 %.3f ms "
          "ratio %.2f (goal <= 3.00)\n",
          *equirect, *floor, *equirect / *floor);
    if (const auto objects = reporter.time("BM_ObjectsSixteenThreeWalls"))
      std::printf(
          "objects 16 on 3 x 1920 x 1080: %.3f ms per frame against fill floor 5760 x 1080 %.3f ms ratio "
          "%.2f "
          "(goal <= 2.00)\n",
          *objects, *floor, *objects / *floor);
    for (const char* name : {"BM_TestPatternThreeWallsGeneralShader", "BM_EquirectThreeWallsFullShader"})
      if (const auto before = reporter.time(name))
        std::printf("before, %s: %.3f ms per frame; ratio %.2fx\n", name, *before, *before / *floor);
    for (const char* name :
         {"BM_EquirectReferenceConstantColour", "BM_EquirectReferenceSampleOnly",
          "BM_ObjectsReferenceConstantColour", "BM_ObjectsReferenceSphereAloneConstantColour"})
      if (const auto reference = reporter.time(name))
        std::printf("reference, %s: %.3f ms per frame; ratio %.2fx\n", name, *reference, *reference / *floor);
    if (const std::size_t n = reporter.runs_of("BM_FillFloorOneQuad"); n > 1)
      std::printf("(medians of %zu repetitions)\n", n);
  }
  // The object frame against the same triangles drawn with a constant colour: the sphere alone
  // plus the cubes alone (two frames, so the frame's clear is counted twice), and the sphere and
  // the cubes in one frame.
  const auto cpu_or_zero = [&](const char* name) { return reporter.cpu_time(name).value_or(0.0); };
  if (const auto objects = reporter.time("BM_ObjectsSixteenThreeWalls")) {
    const auto sphere = reporter.time("BM_ObjectsReferenceSphereAloneConstantColour");
    const auto cubes = reporter.time("BM_ObjectsReferenceCubesAloneConstantColour");
    if (sphere && cubes && *sphere + *cubes > 0.0)
      std::printf(
          "objects 16 against the sphere alone plus the cubes alone in constant colour: %.3f ms per frame "
          "against %.3f + %.3f ms ratio %.2f (goal <= 1.50)\n",
          *objects, *sphere, *cubes, *objects / (*sphere + *cubes));
    if (const auto same = reporter.time("BM_ObjectsReferenceConstantColour"); same && *same > 0.0)
      std::printf(
          "objects 16 against the same triangles in constant colour in one frame: %.3f ms per frame (%.1f ms "
          "CPU) against %.3f ms (%.1f ms CPU) ratio %.2f (goal <= 1.50)\n",
          *objects, cpu_or_zero("BM_ObjectsSixteenThreeWalls"), *same,
          cpu_or_zero("BM_ObjectsReferenceConstantColour"), *objects / *same);
  }
  const auto direct = reporter.cpu_time("BM_PresentDirectTestPattern");
  const auto copied = reporter.cpu_time("BM_PresentThroughTextureTestPattern");
  if (direct && copied)
    std::printf(
        "window 5760 x 1080, test pattern presented: %.1f ms CPU per frame drawn into the back buffer, %.1f "
        "ms through a texture frame\n",
        *direct, *copied);
  benchmark::Shutdown();
  return 0;
}
