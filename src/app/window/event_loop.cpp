// The event loop: SDL events mapped onto resumed / window event / about-to-wait, the command
// drain, the app tick, profile changes and the frame pacing.
#include <imgui.h>

#include <algorithm>
#include <thread>

#include "app/app_tick.h"
#include "app/dispatch.h"
#include "app/projection_window.h"
#include "app/run_loops.h"
#include "app/search_results.h"
#include "app/shutdown.h"
#include "app/window/loop_state.h"
#include "diagnostics/diagnostics.h"
#include "platform/display_loss.h"
#include "platform/pointer_time.h"
#include "platform/session_bus.h"
#include "platform/window_frame.h"
#include "runtime/stop_request.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app::window {

namespace {

// Writes a finished search's list into the cache folder on a thread of its own.
void start_search_cache_write(const std::filesystem::path& dir, const std::string& key,
                              std::vector<YoutubeSearchResult> list) {
  try {
    std::thread([dir, key, list = std::move(list)]() mutable {
      run_guarded("search-cache-write",
                  [&] { media_pipeline::write_search_results_cache(dir, key, std::move(list)); });
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Search cache not written: {}", e.what());
  }
}

// Returns true when the drain must end now (results were appended).
bool take_search_results(WindowLoopState& st, std::uint64_t generation,
                         std::vector<YoutubeSearchResult>&& results) {
  SearchBatchOutcome outcome = merge_search_batch(st.ui, generation, std::move(results));
  if (outcome.cache_write)
    start_search_cache_write(st.search_cache_dir, outcome.cache_write->first,
                             std::move(outcome.cache_write->second));
  if (outcome.appended || outcome.ended) request_redraw(st);  // new rows, or the spinner goes
  return outcome.appended;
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
  // Once a command has begun the shutdown, the rest wait in the channel: nothing new (a
  // picture decode, the wizard) starts while the program is ending.
  while (!st.exit_requested) {
    auto cmd = st.commands.try_recv();
    if (!cmd) break;
    any = true;
    if (cmd->is<runtime::RuntimeCommand::OpenCalibrationWizard>()) {
      open_inline_wizard(st);
    } else if (auto* results = cmd->get_if<runtime::RuntimeCommand::YoutubeSearchResults>()) {
      auto batch = results->results ? *results->results : std::vector<media_pipeline::YoutubeSearchResult>{};
      if (take_search_results(st, results->generation, std::move(batch))) break;
    } else {
      handle_runtime_command(std::move(*cmd), ctx);
    }
  }
  if (any) keep_window_on_screen(st);
}

// The app tick (playlists, schedules, the consumer's heartbeat) runs every 100 ms or more,
// whether or not a frame is drawn.
void run_app_tick_when_due(WindowLoopState& st) {
  if (!st.renderer || !st.window) return;
  const auto now = Clock::now();
  if (now > st.last_tick_at && now - st.last_tick_at >= kAppTickInterval) {
    DispatchContext ctx{st.shared, *st.renderer, st.services, st.exit_requested, st.window};
    app_tick(ctx, now, std::chrono::system_clock::now());
    st.last_tick_at = Clock::now();
  }
}

enum class WindowEventKind { Other, Resized, CloseRequested, KeyPress, RedrawRequested };

void window_event_step(WindowLoopState& st, WindowEventKind kind, const SDL_Event* ev) {
  drain_runtime_commands(st);
  if (!st.renderer || !st.window) return;

  // A profile change announced by another thread (or by a command just applied).
  std::optional<profile::RoomProfile> changed;
  st.shared.with_write([&](runtime::SharedState& s) {
    if (!s.profile_changed) return;
    s.profile_changed = false;
    if (s.active_profile) changed = s.active_profile->clone();
  });
  if (changed) {
    st.renderer->update_profile(changed->clone());
    st.profile_copy = std::move(*changed);
    log::info(kTarget, "Renderer updated with new profile");
  }

  run_app_tick_when_due(st);

  if (st.gui && ev) {
    st.gui_input.push(*ev);
    ++st.overlay_serial;
    st.gui_frames_owed = kGuiSettleFrames;
    const ImGuiIO& io = ImGui::GetIO();
    const bool mouse = ev->type == SDL_MOUSEBUTTONDOWN || ev->type == SDL_MOUSEBUTTONUP ||
                       ev->type == SDL_MOUSEMOTION || ev->type == SDL_MOUSEWHEEL;
    const bool finger =
        ev->type == SDL_FINGERDOWN || ev->type == SDL_FINGERUP || ev->type == SDL_FINGERMOTION;
    const bool keyboard = ev->type == SDL_KEYDOWN || ev->type == SDL_KEYUP || ev->type == SDL_TEXTINPUT;
    if ((finger || mouse) && io.WantCaptureMouse) cancel_hold_for_gui_event(st, *ev);
    if (finger && io.WantCaptureMouse) {
      // The GUI took the touch; a drag it ends is still closed.
      if (ev->type == SDL_FINGERUP) close_consumed_touch(st, *ev);
      return;
    }
    if (mouse && io.WantCaptureMouse) {
      // The GUI took the pointer; a drag of the view it ends is still closed.
      if (ev->type == SDL_MOUSEBUTTONUP) close_consumed_mouse_release(st, *ev);
      return;
    }
    if (keyboard && io.WantCaptureKeyboard) return;  // consumed by the GUI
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

void idle_step_body(WindowLoopState& st) {
  // The heartbeat file is rewritten with every heartbeat: once a second is enough for a watcher.
  if (const auto beat = Clock::now();
      !st.last_heartbeat || beat - *st.last_heartbeat >= std::chrono::seconds(1)) {
    diagnostics::record_heartbeat("standalone_event_loop");
    st.last_heartbeat = beat;
  }
  drain_runtime_commands(st);
  if (st.exit_requested) return;
  inertia_step(st);
  if (runtime::stop_requested()) {
    begin_shutdown(st.shared);
    st.exit_requested = true;
    return;
  }
  const std::uint32_t target_fps =
      st.shared.with_read([](const runtime::SharedState& s) { return s.config.target_fps; });
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(frame_interval_seconds(target_fps)));
  if (!st.window) {
    st.wait_until = Clock::now() + std::chrono::milliseconds(250);  // still notice an outside stop
    return;
  }
  const auto now = Clock::now();
  run_app_tick_when_due(st);
  if (st.exit_requested) return;
  // At most one video frame a pace step: the newest, taken out of the worker's slot. While a
  // video plays the loop wakes at the pace to look for the next one.
  if (st.renderer) follow_video_worker(st.services, st.shared, *st.renderer);
  const auto stream = video_stream_view(st.services, st.shared);
  const bool video_running = stream && !stream->idle();
  // Nothing to draw: wait for the next event, or for the deadline of the tick or the heartbeat.
  if (!frame_wanted(st)) {
    st.wait_until =
        std::min(*st.last_heartbeat + std::chrono::seconds(1), st.last_tick_at + kAppTickInterval);
    // A repaint the overlay asked for (an animation step, a held seek bar).
    if (st.gui_repaint_at)
      st.wait_until = std::min(*st.wait_until, std::max(*st.gui_repaint_at, st.next_frame_at));
    if (video_running) {
      if (now >= st.next_frame_at) st.next_frame_at = now + interval;
      st.wait_until = std::min(*st.wait_until, st.next_frame_at);
    }
    return;
  }
  if (now < st.next_frame_at) {
    st.wait_until = st.next_frame_at;
    return;
  }
  request_redraw(st);
  st.next_frame_at = now + interval;
  st.wait_until = st.next_frame_at;
}

// The idle step, then the hold check: a pending hold wakes the loop when its time comes (no
// frames are drawn while it waits).
void idle_step(WindowLoopState& st) {
  idle_step_body(st);
  if (st.exit_requested || !st.renderer || !st.window) return;
  if (const auto due = hold_check(st)) st.wait_until = st.wait_until ? std::min(*st.wait_until, *due) : *due;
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
    case SDL_SYSWMEVENT:
      note_window_system_message(st, ev);
      return;
    default:
      return;  // device events and the rest: nothing
  }
}

}  // namespace

}  // namespace ostrel::app::window

namespace ostrel::app {

double frame_interval_seconds(std::uint32_t target_fps) {
  const std::uint32_t rate = std::clamp<std::uint32_t>(target_fps, 1, 240);
  return 1.0 / static_cast<double>(rate);
}

int run_standalone_window(StandaloneWindowInputs inputs) {
  using namespace window;                                         // the loop's own steps
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");  // keep the desktop composing the alpha
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
  platform::settle_session_bus_address();  // the program did it at start; loops run by tests too
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    log::error(kTarget, "Failed to create window: {}", SDL_GetError());
    return 1;
  }
  const Uint32 wake_event = SDL_RegisterEvents(1);
  platform::enable_button_server_times();  // a hold is judged by how long the button was down

  auto st = std::make_unique<WindowLoopState>();
  st->shared = inputs.shared;
  st->commands = std::move(inputs.commands);
  st->sender = std::move(inputs.sender);
  st->services = inputs.services;
  st->profile_copy = std::move(inputs.profile);
  st->open_wizard_on_start = inputs.open_wizard_on_start;
  st->ui.search_cache = std::move(inputs.search_cache);
  st->search_cache_dir = inputs.paths.search_cache_dir;
  st->on_frame_presented = std::move(inputs.on_frame_presented);
  st->operator_ui = std::move(inputs.operator_ui);

  // Senders on other threads wake the waiting loop with one user event per batch.
  st->commands.set_wakeup([flag = st->wake_pending, wake_event] {
    // Once the X server is gone a wake-up would only run into its dead connection.
    if (platform::display_lost() || flag->exchange(true)) return;
    SDL_Event e{};
    e.type = wake_event;
    SDL_PushEvent(&e);
  });

  create_projection_window(*st);  // the "resumed" notification
  while (!st->exit_requested) {
    // Another thread may have seen the X server go; SDL's next look at its dead connection
    // would not come back.
    if (platform::display_lost()) {
      window_event_step(*st, WindowEventKind::CloseRequested, nullptr);
      if (st->exit_requested) break;
    }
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
    if (platform::display_lost() && !st->exit_requested)
      window_event_step(*st, WindowEventKind::CloseRequested, nullptr);
    if (st->exit_requested) break;
    if (st->redraw_requested) {
      st->redraw_requested = false;
      window_event_step(*st, WindowEventKind::RedrawRequested, nullptr);
      if (st->exit_requested) break;
    }
    idle_step(*st);
  }

  st->commands.set_wakeup({});
  // With the X server gone the window, its GL context and SDL's connections went with it; the
  // calls that would close them would only end the process on the dead connections.
  if (platform::display_lost()) return 0;
  destroy_gui(*st);
  st->renderer.reset();
  if (st->window) SDL_DestroyWindow(st->window);
  st->window = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  return 0;
}

expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input) {
  if (run_standalone_window(std::move(input)) != 0)
    return unexpected(std::string("the windowing system could not start"));
  return {};
}

}  // namespace ostrel::app
