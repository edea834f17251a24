// The frame: the content passes, the operator overlay, presentation, the window's input region
// and the frame-rate figure.
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>

#include "app/projection_window.h"
#include "app/window/loop_state.h"
#include "gpu/surface.h"
#include "renderer/overlay_region.h"
#include "util/log.h"

namespace ostrel::app::window {

namespace {

// The frame's target is a texture that presentation shows bottom row first, while the GUI lays
// out from the top: its vertices and clip rectangles are mirrored about the middle row.
void mirror_gui_vertically(ImDrawData& data) {
  const float top = data.DisplayPos.y, bottom = data.DisplayPos.y + data.DisplaySize.y;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    ImDrawList* list = data.CmdLists[n];
    for (ImDrawVert& v : list->VtxBuffer) v.pos.y = top + bottom - v.pos.y;
    for (ImDrawCmd& cmd : list->CmdBuffer) {
      const float y0 = cmd.ClipRect.y, y1 = cmd.ClipRect.w;
      cmd.ClipRect.y = top + bottom - y1;
      cmd.ClipRect.w = top + bottom - y0;
    }
  }
}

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
  if (auto wizard_rect = show_inline_wizard(st)) panels.push_back(*wizard_rect);
  ImGui::Render();

  gpu::RenderPassDescriptor desc;
  desc.label = "egui";
  desc.color_attachments.push_back({view, std::nullopt, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(desc);
  ImDrawData* data = ImGui::GetDrawData();
  if (data && data->TotalVtxCount > 0) {
    mirror_gui_vertically(*data);
    ImGui_ImplOpenGL3_RenderDrawData(data);
  }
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

// What the next frame shows besides the renderer's own state, with the eye level the shared
// state holds copied into the renderer.
renderer::FrameInputs frame_inputs(WindowLoopState& st) {
  const auto [eye_level, projection_visible] = st.shared.with_read([](const SharedState& s) {
    return std::pair{s.eye_level_offset_m, s.projection_window_visible};
  });
  st.renderer->eye_level_offset_m = eye_level;
  renderer::FrameInputs inputs;
  inputs.projection_visible = projection_visible;
  inputs.object_only = false;  // no object scene or walkable environment exists in this build
  inputs.overlay_serial = st.overlay_serial;
  return inputs;
}

}  // namespace

bool frame_wanted(WindowLoopState& st) {
  if (!st.renderer) return false;
  if (st.inertia.active() || st.gui_frames_owed > 0) return true;
  if (st.debug_overlay_visible && st.operator_ui) return true;  // live figures
  const renderer::FrameInputs inputs = frame_inputs(st);
  return !st.drawn_key || *st.drawn_key != renderer::frame_key(*st.renderer, inputs) ||
         renderer::frame_animating(*st.renderer, inputs);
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

  renderer::FrameInputs inputs = frame_inputs(st);
  const bool projection_visible = inputs.projection_visible;
  if (st.gui)
    inputs.overlay = [&](gpu::CommandEncoder& e, const gpu::TextureView& v) {
      run_gui_frame(st, e, v, projection_visible);
    };
  renderer::compose_frame(r, inputs, view, encoder);
  update_window_region(st, projection_visible);

  r.queue.submit(std::move(encoder));
  r.surface->present();
  st.drawn_key = renderer::frame_key(r, inputs);
  if (st.gui_frames_owed > 0) --st.gui_frames_owed;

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

}  // namespace ostrel::app::window
