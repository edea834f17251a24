// Window creation: the borderless, always-on-top, per-pixel transparent projection window over
// the monitors that fit the room, its renderer and its GUI.
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>

#include "app/projection_window.h"
#include "app/run_loops.h"
#include "app/shown.h"
#include "app/window/loop_state.h"
#include "gpu/surface.h"
#include "platform/display_loss.h"
#include "platform/input_shape.h"
#include "platform/window_frame.h"
#include "util/log.h"

namespace ostrel::app::window {

namespace {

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
  io.IniFilename = nullptr;                         // the overlay keeps no layout file
  if (st.operator_ui) st.operator_ui->setup_gui();  // fonts, before the first frame bakes them
  ImGui_ImplSDL2_InitForOpenGL(st.window, SDL_GL_GetCurrentContext());
  ImGui_ImplOpenGL3_Init("#version 450");
  int ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(st.window, &ww, &wh);
  SDL_GL_GetDrawableSize(st.window, &dw, &dh);
  st.pixels_per_point = ww > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1.0f;
  st.gui = true;
}

}  // namespace

void destroy_gui(WindowLoopState& st) {
  if (!st.gui) return;
  if (st.operator_ui) st.operator_ui->release_gui();  // its textures go while the device lives
  st.ui.native_map.texture.reset();                   // and so does the map picture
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
  if (auto native = platform::native_window_of(window)) {
    // A lost X server ends the program as a quit would (the loop sees it on waking), so that it
    // saves and stops in order.
    platform::set_display_loss_handler(
        [] { log::error(kTarget, "Lost the connection to the X server; shutting down"); });
    platform::survive_display_loss(native->x11_display);
    platform::remove_window_decorations(*native);
  }
  SDL_SetWindowFullscreen(window, 0);
  SDL_SetWindowAlwaysOnTop(window, SDL_TRUE);
  SDL_RaiseWindow(window);

  auto renderer = renderer::Renderer::create(window, st.profile_copy.clone());
  if (!renderer) {
    log::error(kTarget, "Failed to create renderer: {}", renderer.error());
    st.shared.with_write([&](runtime::SharedState& s) {
      s.last_error = fmt::format("GPU init failed: {}. Entering safe mode.", renderer.error());
      set_runtime_state(s, runtime::RuntimeState::SafeMode);
    });
    log::warn(kTarget, "GPU init failed — entering safe mode");
    const auto profiles_dir =
        st.shared.with_read([](const runtime::SharedState& s) { return s.profiles_dir; });
    const auto mode = st.shared.with_read([](const runtime::SharedState& s) { return s.config.mode; });
    if (st.services.safe_mode_on_gpu_failure) {
      st.services.safe_mode_on_gpu_failure(st.shared, profiles_dir, mode == config::RuntimeMode::Intuiface);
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
  st.shared.with_write([](runtime::SharedState& s) { start_hidden(s); });
  log::info(kTarget, "Projection window created in pill-only mode; waiting for dashboard/viewer activation.");
  if (st.open_wizard_on_start) {
    st.open_wizard_on_start = false;
    (void)st.sender.send(runtime::RuntimeCommand::OpenCalibrationWizard{});
  }
}

}  // namespace ostrel::app::window
