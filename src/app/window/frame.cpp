// The frame: the content passes, the operator overlay, presentation, the window's input region
// and the frame-rate figure.
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "app/frame_view.h"
#include "app/projection_window.h"
#include "app/window/loop_state.h"
#include "gpu/surface.h"
#include "platform/window_frame.h"
#include "renderer/overlay_region.h"
#include "util/log.h"

namespace ostrel::app::window {

namespace {

// A frame drawn into a texture is shown bottom row first, while the GUI lays out from the top
// of the framebuffer it draws into: its vertices and clip rectangles are mirrored about the
// middle row. Drawn straight into the window's back buffer, the GUI is upright as it is.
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

// What the overlay shows this frame of the playback and the settings, read under the locks and
// from the video worker's status; the window and debug values come from the loop itself.
OverlayFrameInput build_overlay_input(WindowLoopState& st, bool projection_visible) {
  OverlayFrameInput in;
  int ww = 0, wh = 0;
  if (st.window) SDL_GetWindowSize(st.window, &ww, &wh);
  in.window_width = static_cast<float>(std::max(ww, 0));
  in.window_height = static_cast<float>(std::max(wh, 0));
  in.pixels_per_point = st.pixels_per_point;
  in.transition_active =
      projection_visible && st.renderer && st.renderer->panorama.transition.transition_start.has_value();
  in.sender = st.sender;
  in.shared = st.shared;
  if (st.renderer) in.device = &st.renderer->device;

  std::shared_ptr<video_stream::VideoWorkerHandle> worker;
  bool video_flags = false, loading_started = false, content_present = false;
  runtime::PlaybackState playback = runtime::PlaybackState::Idle;
  std::optional<video_stream::LibraryVideo> library_video;
  Guarded<streetview::StreetViewState> street_view;
  st.shared.with_read([&](const runtime::SharedState& s) {
    in.fps = s.fps;
    in.yaw_degrees = s.yaw_degrees;
    in.pitch_degrees = s.pitch_degrees;
    in.rest_port = s.rest_port;
    in.api_key = s.config.api_key;
    in.bind_address = s.config.rest_bind_address;
    in.public_dashboard_url = s.config.public_dashboard_url;
    in.ytdlp_path = s.tools.ytdlp;
    in.youtube_web_host = config::youtube_web_host_of(s.config);
    in.maps_site_url = config::maps_site_url_of(s.config);
    if (st.ui.map_visible) in.map_tiles = streetview::map_tile_sources_from_config(s.config);
    in.tool_status = s.tool_download.with_read([](const tool_downloader::ToolDownloadState& t) { return t; });
    const profile::RoomProfile& p = s.active_profile ? *s.active_profile : st.profile_copy;
    in.profile_name = s.active_profile ? p.name : std::string("None");
    in.surface_count = p.surfaces.size();
    in.forward_direction = p.forward_direction;
    worker = s.video_worker;
    video_flags = s.video_frame_active || s.video_loading_started;
    loading_started = s.video_loading_started;
    content_present = s.current_content.has_value();
    playback = s.playback_state;
    street_view = s.street_view;
    if (s.current_content) {
      in.title = s.current_content->title;
      if (s.current_content->type == content::ContentType::Video360)
        library_video = video_stream::LibraryVideo{s.current_content->local_path, s.current_content->title};
    }
    in.position_secs = s.playback_position_secs;
    in.duration_secs = s.playback_duration_secs;
  });
  const auto stream = video_stream_view(st.services, st.shared);
  in.video_active = video_flags || (stream && !stream->idle());
  if (in.video_active) {
    if (worker) {
      const video_stream::VideoStatus status = video_stream::read_video_status(*worker);
      in.playback_state = std::string(video_stream::stream_state_name(status.state));
      in.resolve_progress = status.resolve_progress;
      if (auto title = video_stream::shown_video_title(status, library_video)) in.title = std::move(title);
      in.live = status.is_live;
      in.position_secs = status.position_secs;
      in.duration_secs = status.duration_secs.value_or(0.0);
      in.has_media = status.state != video_stream::StreamState::Idle;
    } else if (stream) {
      in.playback_state = std::string(video_stream::stream_state_name(stream->state));
      in.live = stream->is_live;
      in.position_secs = stream->position_secs;
      in.has_media = !stream->idle();
    } else if (loading_started) {
      in.playback_state = "resolving";  // a stream was asked for and no worker runs yet
      in.resolve_progress = 0.05f;
    }
  } else {
    in.playback_state = std::string(runtime::playback_state_name(playback));
    in.has_media = content_present;
    if (street_view)
      in.street_view_shown =
          street_view.with_read([](const streetview::StreetViewState& sv) { return sv.current.has_value(); });
  }
  // The Street View views of the overlay, each copied only while it is shown.
  const OperatorUiState& ui = st.ui;
  if (street_view && (ui.map_visible || ui.nav_debug_visible || ui.debug_panel_visible)) {
    street_view.with_read([&](const streetview::StreetViewState& sv) {
      if (ui.nav_debug_visible) in.nav_debug = streetview::clone_nav_debug(sv.nav_debug);
      if (!sv.current) return;
      const streetview::PanoMetadata& pano = *sv.current;
      if (ui.map_visible)
        in.map_marker =
            MapMarker{pano.pano_id, pano.lat, pano.lng,
                      streetview::view_heading_degrees(in.forward_direction, pano.heading, in.yaw_degrees)};
      if (ui.debug_panel_visible)
        in.debug_pano =
            OverlayFrameInput::DebugPano{pano.pano_id, pano.lat, pano.lng, pano.heading, pano.links.size()};
    });
  }
  if (ui.debug_panel_visible)
    in.last_hold = ui.street_view_jobs.last_hold.with_read([](const DoubleTapDebug& d) { return d; });
  return in;
}

// What the overlay shows of the playback and the tools: a change of any of it is worth a frame.
// The loading screen and the tool strip cover the window whether the menu is shown or not; the
// menu panel's title, state and seek bar count only while it is shown.
std::size_t overlay_content_key(const OverlayFrameInput& in, bool menu_visible) {
  std::size_t h = std::hash<std::string>{}(in.playback_state);
  const auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  const tool_downloader::ToolDownloadState& tool = in.tool_status;
  mix(static_cast<std::size_t>(tool.kind));
  mix(std::hash<std::string>{}(tool.tool));
  mix(std::hash<std::string>{}(tool.error));
  mix(std::hash<long long>{}(std::llround(tool.progress * 1000.0f)));
  mix(std::hash<long long>{}(std::llround(in.resolve_progress * 1000.0f)));
  // The map's marker and the navigation trace (each present only while its view is shown).
  if (in.nav_debug) mix(std::hash<std::uint64_t>{}(in.nav_debug->updated_at_ms));
  if (in.map_marker) {
    mix(std::hash<std::string>{}(in.map_marker->pano_id));
    mix(std::hash<long long>{}(std::llround(in.map_marker->view_heading * 10.0)));
  }
  if (!menu_visible) return h;
  mix(std::hash<std::string>{}(in.title.value_or(std::string("\x01"))));
  mix(std::hash<long long>{}(static_cast<long long>(in.position_secs)));
  mix(std::hash<long long>{}(static_cast<long long>(in.duration_secs)));
  mix((in.live ? 1u : 0u) | (in.has_media ? 2u : 0u) | (in.video_active ? 4u : 0u) |
      (in.street_view_shown ? 8u : 0u));
  return h;
}

// What the GUI's draw lists hold: every vertex, index and command, before any mirroring.
std::size_t draw_data_hash(const ImDrawData* data) {
  std::size_t h = 0;
  const auto mix_bytes = [&](const void* bytes, std::size_t size) {
    h ^= std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(bytes), size)) +
         0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  if (!data) return h;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    mix_bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
    mix_bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix_bytes(&cmd.ClipRect, sizeof(cmd.ClipRect));
      mix_bytes(&cmd.TextureId, sizeof(cmd.TextureId));
      mix_bytes(&cmd.ElemCount, sizeof(cmd.ElemCount));
    }
  }
  return h;
}

void run_gui_frame(WindowLoopState& st, OverlayFrameInput* overlay, gpu::CommandEncoder& encoder,
                   const gpu::TextureView& view) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  st.gui_input.feed_frame();
  if (overlay) overlay->pinch_zoom = st.gui_input.zoom_factor();
  ImGui::NewFrame();
  std::vector<std::array<float, 4>> panels;
  MenuPill pill;
  if (overlay) {
    // A running fade keeps asking for frames even without input.
    if (overlay->transition_active) overlay->request_repaint(0.016);
    OperatorUiState& ui = st.ui;
    st.operator_ui->draw(*overlay, ui);
    panels = overlay->overlay_panel_rects;
    if (overlay->pill_rect) {
      pill.visible = true;
      pill.rect = *overlay->pill_rect;
    }
    st.gui_repaint_at.reset();
    if (overlay->repaint_after)
      st.gui_repaint_at =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(std::max(*overlay->repaint_after, 0.0)));
    st.drawn_overlay_key = overlay_content_key(*overlay, ui.menu_visible);
  }
  if (auto wizard_rect = show_inline_wizard(st)) panels.push_back(*wizard_rect);
  ImGui::Render();
  const std::size_t gui_hash = draw_data_hash(ImGui::GetDrawData());
  st.gui_changed = gui_hash != st.drawn_gui_hash;
  st.drawn_gui_hash = gui_hash;

  gpu::RenderPassDescriptor desc;
  desc.label = "egui";
  desc.color_attachments.push_back({view, std::nullopt, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(desc);
  ImDrawData* data = ImGui::GetDrawData();
  if (data && data->TotalVtxCount > 0) {
    if (!view.texture().is_window_back_buffer()) mirror_gui_vertically(*data);
    const gpu::SrgbEncodingPause gui_colours;  // the toolkit's colours are sRGB values
    ImGui_ImplOpenGL3_RenderDrawData(data);
  }
  pass.end();

  st.overlay_panel_rects = std::move(panels);
  st.menu_pill = pill;
}

void update_window_region(WindowLoopState& st, bool projection_visible) {
  auto native = platform::native_window_of(st.window);
  if (!native) return;
  // Shown again, the projection takes the keys again: while hidden the focus may have gone to
  // another window, and without a window manager nothing gives it back.
  if (projection_visible && !st.projection_was_visible) platform::take_keyboard_focus(*native);
  st.projection_was_visible = projection_visible;
  renderer::OverlayRegionInputs in;
  in.projection_visible = projection_visible;
  if (st.renderer) {
    const renderer::Renderer& r = *st.renderer;
    const auto mode = st.shared.with_read([](const runtime::SharedState& s) { return s.content_mode; });
    in.object_only_display = renderer::is_object_only_display(
        r.objects.any_visible(), r.walkable_environment && r.walkable_environment->visible,
        mode == runtime::ShownContent::None || mode == runtime::ShownContent::TestPattern);
    if (projection_visible && in.object_only_display) in.object_draws = renderer::object_silhouette_draws(r);
  }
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

// What the next frame shows: what the walls show as the shared state holds it (the view, the
// content mode, the walk camera, the projection's visibility), and the overlay's serial.
renderer::FrameInputs frame_inputs(WindowLoopState& st) {
  renderer::FrameInputs inputs =
      st.shared.with_read([](const runtime::SharedState& s) { return frame_inputs_of(s); });
  inputs.overlay_serial = st.overlay_serial;
  return inputs;
}

}  // namespace

bool frame_wanted(WindowLoopState& st) {
  if (!st.renderer) return false;
  if (st.inertia.active() || st.gui_frames_owed > 0) return true;
  if (st.operator_ui) {
    if (st.ui.debug_panel_visible) return true;  // live figures
    if (st.gui_repaint_at && Clock::now() >= *st.gui_repaint_at) return true;
    // The overlay follows the playback and the tools: the loading screen and the tool strip,
    // and while it is shown the menu panel's title, state and the seek bar's second.
    const bool visible =
        st.shared.with_read([](const runtime::SharedState& s) { return s.projection_window_visible; });
    if (st.drawn_overlay_key != overlay_content_key(build_overlay_input(st, visible), st.ui.menu_visible))
      return true;
  }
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
  st.gui_changed = false;
  std::optional<OverlayFrameInput> overlay;
  if (st.gui && st.operator_ui) overlay = build_overlay_input(st, projection_visible);
  if (st.gui)
    inputs.overlay = [&](gpu::CommandEncoder& e, const gpu::TextureView& v) {
      run_gui_frame(st, overlay ? &*overlay : nullptr, e, v);
    };
  renderer::compose_frame(r, inputs, view, encoder);
  update_window_region(st, projection_visible);

  r.queue.submit(std::move(encoder));
  r.surface->present();
  st.drawn_key = renderer::frame_key(r, inputs);
  if (st.gui_frames_owed > 0) --st.gui_frames_owed;
  // A GUI that changed in this frame gets the next one to settle in.
  if (st.gui && st.gui_changed) st.gui_frames_owed = std::max(st.gui_frames_owed, 1);
  // Input still queued for the GUI reaches it one transition a frame, after which it settles.
  if (st.gui_input.pending()) st.gui_frames_owed = kGuiSettleFrames;

  const auto now = Clock::now();
  const double dt =
      now > st.last_frame_at ? std::chrono::duration<double>(now - st.last_frame_at).count() : 0.0;
  if (dt > 0.0) st.smoothed_fps = st.smoothed_fps * 0.9f + static_cast<float>(1.0 / dt) * 0.1f;
  if (now - st.last_fps_publish_at >= std::chrono::seconds(1)) {
    st.shared.with_write([&](runtime::SharedState& s) { s.fps = st.smoothed_fps; });
    st.last_fps_publish_at = now;
  }
  st.last_frame_at = now;
  if (st.on_frame_presented) st.on_frame_presented();
}

}  // namespace ostrel::app::window
