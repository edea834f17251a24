// Sections: loop state; window creation; command drain; frame composition; keys; the event
// loop itself (SDL events mapped onto resumed / window event / about-to-wait).
#include "app/window_loop.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "app/dispatch.h"
#include "app/projection_window.h"
#include "app/run_loops.h"
#include "app/shutdown.h"
#include "app/status_push.h"
#include "app/touch_gestures.h"
#include "app/window_keys.h"
#include "diagnostics/diagnostics.h"
#include "gpu/surface.h"
#include "platform/input_shape.h"
#include "platform/session_bus.h"
#include "platform/window_frame.h"
#include "renderer/overlay_region.h"
#include "renderer/renderer.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";
using Clock = std::chrono::steady_clock;
using media_pipeline::YoutubeSearchResult;

constexpr std::size_t kMaxSearchResults = 50;
constexpr auto kAppTickInterval = std::chrono::milliseconds(100);

// ---- Loop state -------------------------------------------------------------------------------

struct InlineWizardOutcome {
  std::optional<profile::RoomProfile> saved;  // none = cancelled
  std::string setup_password_hash;
};

// The calibration wizard shown inside the projection window's overlay. The wizard's GUI takes
// `result_tx` and sends one outcome when the operator saves or cancels.
struct InlineWizard {
  profile::MosaicSize mosaic;
  std::optional<profile::RoomProfile> profile;
  std::optional<std::string> setup_password_hash;
  Channel<InlineWizardOutcome>::Sender result_tx;
  Channel<InlineWizardOutcome>::Receiver results;
};

struct MenuPill {
  bool visible = false;
  std::array<float, 4> rect{};  // window points: min x, min y, max x, max y
};

struct WindowLoopState {
  // -- resources
  std::optional<renderer::Renderer> renderer;
  SDL_Window* window = nullptr;
  bool gui = false;  // the GUI context and its SDL/OpenGL back ends exist
  float pixels_per_point = 1.0f;
  SharedStateHandle shared;
  RuntimeCommandReceiver commands;
  RuntimeCommandSender sender;
  LoopServices services;
  profile::RoomProfile profile_copy;
  bool open_wizard_on_start = false;
  std::function<void()> on_frame_presented;
  std::function<OperatorOverlayReport(const OperatorOverlayFrame&)> operator_ui;

  // -- overlay
  bool debug_overlay_visible = false;
  bool menu_open = false;
  bool nav_debug_overlay_visible = false;
  std::vector<std::array<float, 4>> overlay_panel_rects;
  MenuPill menu_pill;
  std::optional<std::vector<platform::ShapeRect>> applied_region;

  // -- frame rate
  float smoothed_fps = 0.0f;
  Clock::time_point last_frame_at = Clock::now();
  Clock::time_point last_fps_publish_at = Clock::now();

  // -- timers
  Clock::time_point last_tick_at{};
  Clock::time_point last_status_push_at{};
  Clock::time_point next_frame_at = Clock::now();

  // -- command drain
  std::optional<InlineWizard> inline_wizard;
  std::optional<std::vector<YoutubeSearchResult>> search_results;
  std::string search_query;
  media_pipeline::SearchCache search_cache;
  std::filesystem::path search_cache_dir;
  bool search_in_progress = false;
  bool search_discard = false;

  // -- pointer gestures on the projection
  YawInertia inertia;
  MouseDrag mouse_drag;

  // -- loop control
  bool exit_requested = false;
  bool redraw_requested = false;
  std::optional<Clock::time_point> wait_until;
  std::optional<Clock::time_point> last_heartbeat;  // of the loop's last heartbeat
  std::shared_ptr<std::atomic<bool>> wake_pending = std::make_shared<std::atomic<bool>>(false);
};

std::vector<YoutubeSearchResult> clone_youtube_results(const std::vector<YoutubeSearchResult>& results) {
  return results;  // plain values: every string is copied
}

void request_redraw(WindowLoopState& st) { st.redraw_requested = true; }

// ---- Window creation ----------------------------------------------------------------------------

std::vector<MonitorRect> enumerate_monitors() {
  std::vector<MonitorRect> out;
  const int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect r;
    if (SDL_GetDisplayBounds(i, &r) != 0) continue;  // a monitor whose size cannot be read is skipped
    out.push_back({r.x, r.y, r.x + r.w, r.y + r.h});
  }
  return out;
}

void create_gui(WindowLoopState& st) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the overlay keeps no layout file
  ImGui_ImplSDL2_InitForOpenGL(st.window, SDL_GL_GetCurrentContext());
  ImGui_ImplOpenGL3_Init("#version 450");
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(st.window, &ww, &wh);
  SDL_GL_GetDrawableSize(st.window, &dw, &dh);
  st.pixels_per_point = ww > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1.0f;
  st.gui = true;
}

void destroy_gui(WindowLoopState& st) {
  if (!st.gui) return;
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  st.gui = false;
}

void create_projection_window(WindowLoopState& st) {
  if (st.window) return;

  const CanvasExtent canvas = canvas_extent(st.profile_copy);
  log::info(kTarget, "Mosaic extent: {}x{}", canvas.width, canvas.height);
  const auto monitors = enumerate_monitors();
  const ProjectionBounds b = choose_projection_bounds(canvas, monitors);
  log::info(kTarget, "Borderless windowed projection bounds: {}x{} at {},{} (OS fullscreen disabled)",
            b.width, b.height, b.x, b.y);

  gpu::prepare_window_gl_attributes();
  // Where the projection is hidden the desktop must show through, which takes a window whose
  // pixels carry alpha.
  if (auto transparent = gpu::select_transparent_window_visual(); !transparent)
    log::warn(kTarget, "Projection window without per-pixel transparency: {}", transparent.error());
  const auto clamp_int = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 16384)); };
  SDL_Window* window =
      SDL_CreateWindow(kProjectionWindowTitle, b.x, b.y, clamp_int(b.width), clamp_int(b.height),
                       SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  gpu::clear_transparent_window_visual();
  if (!window) {
    log::error(kTarget, "Failed to create window: {}", SDL_GetError());
    st.exit_requested = true;
    return;
  }
  if (auto native = platform::native_window_of(window)) platform::remove_window_decorations(*native);
  SDL_SetWindowFullscreen(window, 0);
  SDL_SetWindowAlwaysOnTop(window, SDL_TRUE);
  SDL_RaiseWindow(window);

  auto renderer = renderer::Renderer::create(window, st.profile_copy.clone());
  if (!renderer) {
    log::error(kTarget, "Failed to create renderer: {}", renderer.error());
    st.shared.with_write([&](SharedState& s) {
      s.last_error = fmt::format("GPU init failed: {}. Entering safe mode.", renderer.error());
      s.state = RuntimeState::SafeMode;
    });
    log::warn(kTarget, "GPU init failed — entering safe mode");
    const auto profiles_dir = st.shared.with_read([](const SharedState& s) { return s.profiles_dir; });
    const auto mode = st.shared.with_read([](const SharedState& s) { return s.config.mode; });
    if (st.services.safe_mode_on_gpu_failure) {
      run_safe_mode(st.shared, profiles_dir, mode == config::RuntimeMode::Intuiface);
    } else {
      log::warn(kTarget, "Safe-mode window unavailable in this build; leaving the projection loop");
    }
    st.exit_requested = true;
    SDL_DestroyWindow(window);
    return;
  }

  st.window = window;
  create_gui(st);
  st.renderer.emplace(std::move(*renderer));
  log::info(kTarget, "Renderer ready.");
  st.shared.with_write([](SharedState& s) { s.projection_window_visible = false; });
  log::info(kTarget, "Projection window created in pill-only mode; waiting for dashboard/viewer activation.");
  if (st.open_wizard_on_start) {
    st.open_wizard_on_start = false;
    (void)st.sender.send(RuntimeCommand::OpenCalibrationWizard{});
  }
}

// ---- Command drain ------------------------------------------------------------------------------

void collect_inline_wizard_outcome(WindowLoopState& st) {
  if (!st.inline_wizard) return;
  auto outcome = st.inline_wizard->results.try_recv();
  if (!outcome) return;
  st.inline_wizard.reset();
  if (!outcome->saved) {
    st.shared.with_write([](SharedState& s) { s.state = RuntimeState::Idle; });
    log::info(kTarget, "Inline wizard cancelled");
    return;
  }
  struct Settings {
    config::Config config;
    std::filesystem::path file;
  };
  const Settings settings = st.shared.with_write([&](SharedState& s) {
    s.config.last_profile_id = outcome->saved->id.to_string();
    s.config.setup_password_hash = outcome->setup_password_hash;
    s.active_profile = std::move(*outcome->saved);
    s.profile_changed = true;
    s.state = RuntimeState::Idle;
    return Settings{config::clone_config(s.config), s.paths.config_file};
  });
  // Saved after the lock is let go: the new profile and password must not wait for the disk.
  if (!settings.file.empty()) {
    if (auto saved = config::save_config(settings.config, settings.file); !saved)
      log::warn(kTarget, "Failed to save settings after the inline wizard: {}", saved.error());
  }
  log::info(kTarget, "Profile saved from inline wizard");
}

void open_inline_wizard(WindowLoopState& st) {
  if (st.inline_wizard) {
    SDL_RaiseWindow(st.window);
    request_redraw(st);
    return;
  }
  InlineWizard wizard;
  st.shared.with_read([&](const SharedState& s) {
    wizard.mosaic = profile::reference_mosaic_size(s.active_profile);
    wizard.profile = s.active_profile;
    wizard.setup_password_hash = s.config.setup_password_hash;
  });
  unload_active_modules(st.services, st.shared, *st.renderer, "inline calibration wizard launch");
  auto [tx, rx] = Channel<InlineWizardOutcome>::create();
  wizard.result_tx = std::move(tx);
  wizard.results = std::move(rx);
  st.inline_wizard = std::move(wizard);
  st.shared.with_write([](SharedState& s) { s.state = RuntimeState::Calibrating; });
  st.renderer->content_mode = renderer::RenderContentMode::TestPattern;
  log::info(kTarget, "Calibration wizard opened inline");
  SDL_RaiseWindow(st.window);
  request_redraw(st);
}

// Returns true when the drain must end now (results were appended).
bool take_search_results(WindowLoopState& st, std::vector<YoutubeSearchResult>&& results) {
  const std::string key = media_pipeline::search_query_key(st.search_query);
  if (results.empty()) {  // the end marker
    const bool discarded = st.search_discard;
    st.search_in_progress = false;
    st.search_discard = false;
    if (discarded) return false;
    if (!key.empty() && st.search_results && !st.search_results->empty()) {
      st.search_cache[key] = clone_youtube_results(*st.search_results);
      std::thread([dir = st.search_cache_dir, key,
                   list = clone_youtube_results(*st.search_results)]() mutable {
        media_pipeline::write_search_results_cache(dir, key, std::move(list));
      }).detach();
    }
    return false;
  }
  if (st.search_discard) return false;
  if (!st.search_results) st.search_results.emplace();
  bool appended = false;
  for (auto& r : results) {
    const bool known = std::any_of(st.search_results->begin(), st.search_results->end(),
                                   [&](const YoutubeSearchResult& e) { return e.video_id == r.video_id; });
    if (known) continue;
    st.search_results->push_back(std::move(r));
    appended = true;
  }
  if (st.search_results->size() > kMaxSearchResults) st.search_results->resize(kMaxSearchResults);
  if (!key.empty()) st.search_cache[key] = clone_youtube_results(*st.search_results);
  if (appended) request_redraw(st);
  return appended;
}

// Showing and hiding the projection only changes what is drawn: the window stays on screen in
// both states, so a window that something unmapped is mapped again.
void keep_window_on_screen(WindowLoopState& st) {
  if (!st.window) return;
  if (auto native = platform::native_window_of(st.window))
    platform::ensure_window_mapped(*native);  // asks the server: the unmap event may still be on its way
  else if ((SDL_GetWindowFlags(st.window) & SDL_WINDOW_HIDDEN) != 0)
    SDL_ShowWindow(st.window);
}

void drain_runtime_commands(WindowLoopState& st) {
  collect_inline_wizard_outcome(st);
  if (!st.renderer || !st.window) return;  // commands wait until the window exists
  st.wake_pending->store(false);
  DispatchContext ctx{st.shared, *st.renderer, st.services, st.exit_requested, st.window};
  bool any = false;
  while (auto cmd = st.commands.try_recv()) {
    any = true;
    if (cmd->is<RuntimeCommand::OpenCalibrationWizard>()) {
      open_inline_wizard(st);
    } else if (auto* results = cmd->get_if<RuntimeCommand::YoutubeSearchResults>()) {
      if (take_search_results(st, std::move(results->results))) break;
    } else {
      handle_runtime_command(std::move(*cmd), ctx);
    }
  }
  if (any) keep_window_on_screen(st);
}

// ---- Frame composition --------------------------------------------------------------------------

void run_gui_frame(WindowLoopState& st, gpu::CommandEncoder& encoder, const gpu::TextureView& view,
                   bool projection_visible) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  std::vector<std::array<float, 4>> panels;
  MenuPill pill;
  if (st.operator_ui) {
    OperatorOverlayFrame frame;
    // A running fade keeps asking for frames even without input.
    frame.repaint_hint =
        projection_visible && st.renderer && st.renderer->panorama.transition.transition_start.has_value();
    frame.menu_open = &st.menu_open;
    frame.debug_overlay_visible = st.debug_overlay_visible;
    frame.nav_debug_overlay_visible = st.nav_debug_overlay_visible;
    frame.sender = st.sender;
    st.shared.with_read([&](const SharedState& s) {
      frame.fps = s.fps;
      frame.yaw_degrees = s.yaw_degrees;
      frame.pitch_degrees = s.pitch_degrees;
      frame.rest_port = s.config.rest_port;
      const profile::RoomProfile& p = s.active_profile ? *s.active_profile : st.profile_copy;
      frame.profile_name = s.active_profile ? p.name : std::string("None");
      frame.surface_count = p.surfaces.size();
      frame.forward_direction = p.forward_direction;
    });
    OperatorOverlayReport report = st.operator_ui(frame);
    panels = std::move(report.panel_rects);
    pill.visible = report.menu_pill_visible;
    pill.rect = report.menu_pill_rect;
  }
  ImGui::Render();

  gpu::RenderPassDescriptor desc;
  desc.label = "egui";
  desc.color_attachments.push_back({view, std::nullopt, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(desc);
  ImDrawData* data = ImGui::GetDrawData();
  if (data && data->TotalVtxCount > 0) ImGui_ImplOpenGL3_RenderDrawData(data);
  pass.end();

  st.overlay_panel_rects = std::move(panels);
  st.menu_pill = pill;
}

void update_window_region(WindowLoopState& st, bool projection_visible) {
  auto native = platform::native_window_of(st.window);
  if (!native) return;
  renderer::OverlayRegionInputs in;
  in.projection_visible = projection_visible;
  in.object_only_display = false;  // no object scene in this build
  for (const auto& r : st.overlay_panel_rects) in.panel_rects.push_back({r[0], r[1], r[2], r[3]});
  in.menu_pill_visible = st.menu_pill.visible;
  in.menu_pill = {st.menu_pill.rect[0], st.menu_pill.rect[1], st.menu_pill.rect[2], st.menu_pill.rect[3]};
  in.scale_factor = st.pixels_per_point;
  const auto region = renderer::compute_overlay_region(in);
  // The window system only hears about a change.
  std::vector<platform::ShapeRect> rects;
  if (!region.whole_window) rects = renderer::region_to_shape_rects(region);
  if (st.applied_region && *st.applied_region == rects) return;
  renderer::apply_overlay_region(*native, region);
  st.applied_region = std::move(rects);
}

void render_frame(WindowLoopState& st) {
  if (!st.renderer) return;
  renderer::Renderer& r = *st.renderer;

  auto frame = r.surface->get_current_texture();
  switch (frame.status) {
    case gpu::SurfaceStatus::Success:
    case gpu::SurfaceStatus::Suboptimal:
      break;
    case gpu::SurfaceStatus::Timeout:
    case gpu::SurfaceStatus::Occluded:
      return;
    case gpu::SurfaceStatus::Outdated:
    case gpu::SurfaceStatus::Lost: {
      int w = 0, h = 0;
      SDL_GL_GetDrawableSize(st.window, &w, &h);
      resize_renderer(r, static_cast<std::uint32_t>(std::max(w, 0)),
                      static_cast<std::uint32_t>(std::max(h, 0)));
      return;
    }
    case gpu::SurfaceStatus::Validation:
      log::error(kTarget, "Render error: {}", gpu::surface_status_name(frame.status));
      return;
  }
  const gpu::TextureView view(frame.texture);
  gpu::CommandEncoder encoder = r.device.create_command_encoder("frame_enc");

  // At most one video frame a drawn frame: the newest, taken out of the worker's slot.
  follow_video_worker(st.services, st.shared, r);
  const auto [eye_level, projection_visible] = st.shared.with_read([](const SharedState& s) {
    return std::pair{s.eye_level_offset_m, s.projection_window_visible};
  });
  r.eye_level_offset_m = eye_level;
  renderer::FrameInputs inputs;
  inputs.projection_visible = projection_visible;
  // No object scene or walkable environment exists in this build.
  inputs.object_only = false;
  if (st.gui)
    inputs.overlay = [&](gpu::CommandEncoder& e, const gpu::TextureView& v) {
      run_gui_frame(st, e, v, projection_visible);
    };
  renderer::compose_frame(r, inputs, view, encoder);
  update_window_region(st, projection_visible);

  r.queue.submit(std::move(encoder));
  r.surface->present();

  const auto now = Clock::now();
  const double dt =
      now > st.last_frame_at ? std::chrono::duration<double>(now - st.last_frame_at).count() : 0.0;
  if (dt > 0.0) st.smoothed_fps = st.smoothed_fps * 0.9f + static_cast<float>(1.0 / dt) * 0.1f;
  if (now - st.last_fps_publish_at >= std::chrono::seconds(1)) {
    st.shared.with_write([&](SharedState& s) { s.fps = st.smoothed_fps; });
    st.last_fps_publish_at = now;
  }
  st.last_frame_at = now;
  if (st.on_frame_presented) st.on_frame_presented();
}

// ---- Keys ---------------------------------------------------------------------------------------

LogicalKey logical_key_of(const SDL_Keysym& ks) {
  using N = LogicalKey::Named;
  switch (ks.sym) {
    case SDLK_SPACE:
      return LogicalKey::named_key(N::Space);
    case SDLK_ESCAPE:
      return LogicalKey::named_key(N::Escape);
    case SDLK_LEFT:
      return LogicalKey::named_key(N::ArrowLeft);
    case SDLK_RIGHT:
      return LogicalKey::named_key(N::ArrowRight);
    case SDLK_F2:
      return LogicalKey::named_key(N::F2);
    case SDLK_F4:
      return LogicalKey::named_key(N::F4);
    case SDLK_F7:
      return LogicalKey::named_key(N::F7);
    default:
      break;
  }
  if (ks.sym >= 'a' && ks.sym <= 'z') {
    const bool upper = ((ks.mod & KMOD_SHIFT) != 0) != ((ks.mod & KMOD_CAPS) != 0);
    const char c = static_cast<char>(ks.sym);
    return LogicalKey::character(std::string(1, upper ? static_cast<char>(std::toupper(c)) : c));
  }
  if (ks.sym >= 0x20 && ks.sym < 0x7f)
    return LogicalKey::character(std::string(1, static_cast<char>(ks.sym)));
  return LogicalKey::named_key(N::Other);
}

void send(WindowLoopState& st, RuntimeCommand cmd) { (void)st.sender.send(std::move(cmd)); }

void handle_key_press(WindowLoopState& st, const SDL_Keysym& ks) {
  const LogicalKey key = logical_key_of(ks);
  KeyContext ctx;
  ctx.ctrl = (ks.mod & KMOD_CTRL) != 0;
  ctx.shift = (ks.mod & KMOD_SHIFT) != 0;
  ctx.kiosk_mode = st.shared.with_read([](const SharedState& s) { return s.config.kiosk_mode; });
  ctx.gui_text_focus = st.gui && ImGui::GetIO().WantTextInput;

  switch (decide_window_key(key, ctx)) {
    case KeyAction::None:
      break;
    case KeyAction::ToggleDebugOverlay:
      st.debug_overlay_visible = !st.debug_overlay_visible;
      break;
    case KeyAction::ToggleNavDebugOverlay:
      st.nav_debug_overlay_visible = !st.nav_debug_overlay_visible;
      log::info(kTarget, "Street View nav debug overlay {}",
                st.nav_debug_overlay_visible ? "shown" : "hidden");
      break;
    case KeyAction::ToggleMenu:
      st.menu_open = !st.menu_open;
      break;
    case KeyAction::OpenCalibrationWizard:
      send(st, RuntimeCommand::OpenCalibrationWizard{});
      break;
    case KeyAction::PlayPause: {
      const auto stream = video_stream_view(st.services, st.shared);
      const bool playing = stream ? stream->playing() : st.shared.with_read([](const SharedState& s) {
        return s.playback_state == PlaybackState::Playing;
      });
      if (playing)
        send(st, RuntimeCommand::Pause{});
      else
        send(st, RuntimeCommand::Play{});
      break;
    }
    case KeyAction::UnloadActiveModule:
      log::info(kTarget, "Escape pressed; requesting active module unload");
      send(st, RuntimeCommand::UnloadActiveModule{});
      break;
    case KeyAction::SeekBack:
    case KeyAction::SeekForward: {
      const auto stream = video_stream_view(st.services, st.shared);
      if (!stream || stream->idle() || stream->is_live) break;
      const double step = decide_window_key(key, ctx) == KeyAction::SeekBack ? -10.0 : 10.0;
      send(st, RuntimeCommand::Seek{std::max(stream->position_secs + step, 0.0)});
      break;
    }
    case KeyAction::ToggleKiosk: {
      const bool kiosk =
          st.shared.with_write([](SharedState& s) { return s.config.kiosk_mode = !s.config.kiosk_mode; });
      log::info(kTarget, "Kiosk mode: {}", kiosk);
      break;
    }
    case KeyAction::EnterSafeMode:
      st.shared.with_write([](SharedState& s) { s.state = RuntimeState::SafeMode; });
      log::info(kTarget, "Entering safe mode — exiting render loop");
      st.exit_requested = true;
      break;
    case KeyAction::Shutdown:
      begin_shutdown(st.shared);
      st.exit_requested = true;
      break;
    case KeyAction::ResetView:
      st.shared.with_write([](SharedState& s) {
        s.yaw_degrees = 0.0f;
        s.pitch_degrees = 0.0f;
      });
      if (st.renderer) {
        st.renderer->yaw_degrees = 0.0f;
        st.renderer->pitch_degrees = 0.0f;
      }
      build_status_snapshot(st.shared);
      st.next_frame_at = Clock::now();
      break;
  }
}

// ---- Pointer gestures on the projection -----------------------------------------------------------

// A touch position in window pixels (SDL gives it normalised to the window).
std::array<double, 2> finger_position(WindowLoopState& st, const SDL_TouchFingerEvent& f) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(st.window, &w, &h);
  return {static_cast<double>(f.x) * w, static_cast<double>(f.y) * h};
}

void close_consumed_touch(WindowLoopState& st, const SDL_Event& ev) {
  const auto [x, y] = finger_position(st, ev.tfinger);
  const auto id = static_cast<std::uint64_t>(ev.tfinger.fingerId);
  st.shared.with_write(
      [&](SharedState& s) { (void)classify_tap(s.pointer_drag, id, x, y, TouchClock::now()); });
}

// A status message at most every 16 ms while the view turns under a finger or by inertia.
void publish_turn(WindowLoopState& st) {
  const auto now = Clock::now();
  if (now - st.last_status_push_at >= std::chrono::milliseconds(16)) {
    build_status_snapshot(st.shared);
    st.last_status_push_at = now;
  }
  request_redraw(st);
}

void handle_pointer_event(WindowLoopState& st, const SDL_Event& ev) {
  const auto now = TouchClock::now();
  switch (ev.type) {
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
      const auto [x, y] = finger_position(st, ev.tfinger);
      const TouchStage stage = ev.type == SDL_FINGERDOWN     ? TouchStage::Started
                               : ev.type == SDL_FINGERMOTION ? TouchStage::Moved
                                                             : TouchStage::Ended;
      const ProjectionTouch touch{x, y, static_cast<std::uint64_t>(ev.tfinger.fingerId), stage};
      const TapOutcome outcome = handle_projection_touch(st.shared, touch, st.renderer->yaw_degrees, now);
      if (stage == TouchStage::Moved) publish_turn(st);
      if (outcome.fling_velocity) st.inertia.after_release(outcome, now);
      return;
    }
    case SDL_MOUSEBUTTONDOWN: {
      // Touches arrive as touches; their mouse copies are left alone.
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      const double x = ev.button.x * st.pixels_per_point, y = ev.button.y * st.pixels_per_point;
      const auto on_surface = st.shared.with_read([&](const SharedState& s) {
        return s.active_profile && surface_at_point(s.active_profile->surfaces, x, y);
      });
      if (on_surface) {
        st.inertia.stop();
        st.mouse_drag.press(x, y, now);
      }
      return;
    }
    case SDL_MOUSEMOTION: {
      if (ev.motion.which == SDL_TOUCH_MOUSEID || !st.mouse_drag.pressed()) return;
      const auto yaw = st.shared.with_write([&](SharedState& s) -> std::optional<float> {
        const auto step =
            st.mouse_drag.move(ev.motion.x * st.pixels_per_point, ev.motion.y * st.pixels_per_point,
                               touch_drag_width(s.active_profile), s.config.touch_sensitivity_degrees,
                               s.config.touch_invert, now);
        if (!step || *step == 0.0) return std::nullopt;
        const float turned = s.yaw_degrees - static_cast<float>(*step);
        if (std::isfinite(turned)) s.yaw_degrees = turned;
        return s.yaw_degrees;
      });
      if (yaw) {
        st.renderer->yaw_degrees = *yaw;
        publish_turn(st);
      }
      return;
    }
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      if (auto released =
              st.mouse_drag.release(ev.button.x * st.pixels_per_point, ev.button.y * st.pixels_per_point))
        st.inertia.after_mouse_release(*released, now);
      return;
    }
    default:
      return;
  }
}

// One inertia step per loop turn while a fling still turns the view.
void inertia_step(WindowLoopState& st) {
  if (!st.renderer || !st.inertia.active()) return;
  const auto change = st.inertia.step(TouchClock::now());
  if (!change) return;
  const float yaw = st.shared.with_write([&](SharedState& s) {
    const float turned = s.yaw_degrees - *change;
    if (std::isfinite(turned)) s.yaw_degrees = turned;
    return s.yaw_degrees;
  });
  st.renderer->yaw_degrees = yaw;
  publish_turn(st);
}

// ---- The event loop -----------------------------------------------------------------------------

enum class WindowEventKind { Other, Resized, CloseRequested, KeyPress, RedrawRequested };

void window_event_step(WindowLoopState& st, WindowEventKind kind, const SDL_Event* ev) {
  drain_runtime_commands(st);
  if (!st.renderer || !st.window) return;

  // A profile change announced by another thread (or by a command just applied).
  std::optional<profile::RoomProfile> changed;
  st.shared.with_write([&](SharedState& s) {
    if (!s.profile_changed) return;
    s.profile_changed = false;
    if (s.active_profile) changed = s.active_profile->clone();
  });
  if (changed) {
    st.renderer->update_profile(changed->clone());
    st.profile_copy = std::move(*changed);
    log::info(kTarget, "Renderer updated with new profile");
  }

  const auto now = Clock::now();
  if (now > st.last_tick_at && now - st.last_tick_at >= kAppTickInterval) {
    run_app_tick(st.shared, *st.renderer);
    st.last_tick_at = Clock::now();
  }

  if (st.gui && ev) {
    ImGui_ImplSDL2_ProcessEvent(ev);
    const ImGuiIO& io = ImGui::GetIO();
    const bool mouse = ev->type == SDL_MOUSEBUTTONDOWN || ev->type == SDL_MOUSEBUTTONUP ||
                       ev->type == SDL_MOUSEMOTION || ev->type == SDL_MOUSEWHEEL;
    const bool finger =
        ev->type == SDL_FINGERDOWN || ev->type == SDL_FINGERUP || ev->type == SDL_FINGERMOTION;
    const bool keyboard = ev->type == SDL_KEYDOWN || ev->type == SDL_KEYUP || ev->type == SDL_TEXTINPUT;
    if (finger && io.WantCaptureMouse) {
      // The GUI took the touch; a drag it ends is still closed.
      if (ev->type == SDL_FINGERUP) close_consumed_touch(st, *ev);
      return;
    }
    if ((mouse && io.WantCaptureMouse) || (keyboard && io.WantCaptureKeyboard))
      return;  // consumed by the GUI
  }
  if (ev) handle_pointer_event(st, *ev);

  switch (kind) {
    case WindowEventKind::Resized: {
      int w = 0, h = 0;
      SDL_GL_GetDrawableSize(st.window, &w, &h);
      resize_renderer(*st.renderer, static_cast<std::uint32_t>(std::max(w, 0)),
                      static_cast<std::uint32_t>(std::max(h, 0)));
      break;
    }
    case WindowEventKind::CloseRequested:
      begin_shutdown(st.shared);
      st.exit_requested = true;
      break;
    case WindowEventKind::KeyPress:
      handle_key_press(st, ev->key.keysym);
      break;
    case WindowEventKind::RedrawRequested:
      render_frame(st);
      break;
    case WindowEventKind::Other:
      break;
  }
}

void idle_step(WindowLoopState& st) {
  // The heartbeat file is rewritten with every heartbeat: once a second is enough for a watcher.
  if (const auto beat = Clock::now();
      !st.last_heartbeat || beat - *st.last_heartbeat >= std::chrono::seconds(1)) {
    diagnostics::record_heartbeat("standalone_event_loop");
    st.last_heartbeat = beat;
  }
  drain_runtime_commands(st);
  if (st.exit_requested) return;
  inertia_step(st);
  if (stop_requested_by_signal()) {
    begin_shutdown(st.shared);
    st.exit_requested = true;
    return;
  }
  const std::uint32_t target_fps =
      st.shared.with_read([](const SharedState& s) { return s.config.target_fps; });
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(frame_interval_seconds(target_fps)));
  if (!st.window) {
    st.wait_until = Clock::now() + std::chrono::milliseconds(250);  // still notice an outside stop
    return;
  }
  const auto now = Clock::now();
  if (now < st.next_frame_at) {
    st.wait_until = st.next_frame_at;
    return;
  }
  request_redraw(st);
  st.next_frame_at = now + interval;
  st.wait_until = st.next_frame_at;
}

void dispatch_sdl_event(WindowLoopState& st, const SDL_Event& ev, Uint32 wake_event) {
  if (ev.type == wake_event) return;  // user event: the idle step drains the commands
  switch (ev.type) {
    case SDL_QUIT:
      window_event_step(st, WindowEventKind::CloseRequested, &ev);
      return;
    case SDL_WINDOWEVENT:
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          window_event_step(st, WindowEventKind::CloseRequested, &ev);
          return;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          window_event_step(st, WindowEventKind::Resized, &ev);
          return;
        case SDL_WINDOWEVENT_EXPOSED:
          request_redraw(st);
          window_event_step(st, WindowEventKind::Other, &ev);
          return;
        default:
          window_event_step(st, WindowEventKind::Other, &ev);
          return;
      }
    case SDL_KEYDOWN:
      window_event_step(st, WindowEventKind::KeyPress, &ev);
      return;
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      window_event_step(st, WindowEventKind::Other, &ev);
      return;
    default:
      return;  // device events and the rest: nothing
  }
}

}  // namespace

double frame_interval_seconds(std::uint32_t target_fps) {
  const std::uint32_t rate = std::clamp<std::uint32_t>(target_fps, 1, 240);
  return 1.0 / static_cast<double>(rate);
}

int run_standalone_window(StandaloneWindowInputs inputs) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");  // keep the desktop composing the alpha
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
  platform::settle_session_bus_address();  // the program did it at start; loops run by tests too
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    log::error(kTarget, "Failed to create window: {}", SDL_GetError());
    return 1;
  }
  const Uint32 wake_event = SDL_RegisterEvents(1);

  auto st = std::make_unique<WindowLoopState>();
  st->shared = inputs.shared;
  st->commands = std::move(inputs.commands);
  st->sender = std::move(inputs.sender);
  st->services = inputs.services;
  st->profile_copy = std::move(inputs.profile);
  st->open_wizard_on_start = inputs.open_wizard_on_start;
  st->search_cache = std::move(inputs.search_cache);
  st->search_cache_dir = inputs.paths.search_cache_dir;
  st->on_frame_presented = std::move(inputs.on_frame_presented);
  st->operator_ui = std::move(inputs.operator_ui);

  // Senders on other threads wake the waiting loop with one user event per batch.
  st->commands.set_wakeup([flag = st->wake_pending, wake_event] {
    if (flag->exchange(true)) return;
    SDL_Event e{};
    e.type = wake_event;
    SDL_PushEvent(&e);
  });

  create_projection_window(*st);  // the "resumed" notification
  while (!st->exit_requested) {
    SDL_Event ev;
    int have = 0;
    if (st->redraw_requested) {
      have = SDL_PollEvent(&ev);
    } else {
      // No wait is without a deadline; before the first idle step the loop only polls, since a
      // command sent before the wake-up hook existed has woken nobody.
      const auto left = st->wait_until.value_or(Clock::now()) - Clock::now();
      // Round up: waking early would only turn into another short wait.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      have = ms > 0 ? SDL_WaitEventTimeout(&ev, static_cast<int>(std::min<long long>(ms, 60'000)))
                    : SDL_PollEvent(&ev);
    }
    if (have) {
      dispatch_sdl_event(*st, ev, wake_event);
      while (!st->exit_requested && SDL_PollEvent(&ev)) dispatch_sdl_event(*st, ev, wake_event);
    }
    if (st->exit_requested) break;
    if (st->redraw_requested) {
      st->redraw_requested = false;
      window_event_step(*st, WindowEventKind::RedrawRequested, nullptr);
      if (st->exit_requested) break;
    }
    idle_step(*st);
  }

  st->commands.set_wakeup({});
  destroy_gui(*st);
  st->renderer.reset();
  if (st->window) SDL_DestroyWindow(st->window);
  st->window = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  return 0;
}

}  // namespace ostrel::app
