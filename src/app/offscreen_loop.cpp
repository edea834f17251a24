// The offscreen run loop of the Intuiface mode: no window; each turn drains the command channel,
// applies profile changes, runs the app tick, takes the newest video frame, draws the frame into
// the offscreen target when it differs from the last one, and publishes it into the shared pair
// for the consumer process. A lost consumer gets a new pair; an idle loop waits on the channel.
//
// Sections: start-up (size, renderer, pair, start-up content), the turn, leaving.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app_tick.h"
#include "app/dispatch.h"
#include "app/frame_view.h"
#include "app/log_target.h"
#include "app/run_loops.h"
#include "app/shown.h"
#include "app/shutdown.h"
#include "diagnostics/diagnostics.h"
#include "dxgi_bridge/dxgi_bridge.h"
#include "platform/env.h"
#include "platform/shared_frames.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "runtime/stop_request.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

using OffscreenClock = std::chrono::steady_clock;
using dxgi_bridge::SharedTextureState;

constexpr gpu::Extent2d kDefaultSharedFrameSize{1920, 1080};
// The heartbeat file is rewritten with every heartbeat: once a second is enough for a watcher.
constexpr auto kLoopHeartbeatInterval = std::chrono::seconds(1);

// The shared frames' size from the settings; a side of 0 or over the GPU's texture limit cannot
// be drawn into and takes the default size instead.
gpu::Extent2d shared_frame_size(const config::Config& config) {
  const std::uint32_t w = config.shared_texture_width, h = config.shared_texture_height;
  const std::uint32_t limit = gpu::Limits{}.max_texture_dimension_2d;
  if (w == 0 || h == 0 || w > limit || h > limit) {
    log::warn(kTarget, "Shared frame size {}x{} is outside 1 to {} pixels a side; using {}x{}", w, h, limit,
              kDefaultSharedFrameSize.width, kDefaultSharedFrameSize.height);
    return kDefaultSharedFrameSize;
  }
  return {w, h};
}

struct OffscreenLoop {
  OffscreenLoop(runtime::SharedStateHandle state, runtime::RuntimeCommandReceiver receiver,
                renderer::Renderer r, gpu::Extent2d frame_size)
      : shared(std::move(state)), commands(std::move(receiver)), renderer(std::move(r)), size(frame_size) {}

  runtime::SharedStateHandle shared;
  runtime::RuntimeCommandReceiver commands;
  renderer::Renderer renderer;
  LoopServices services;
  bool exit_requested = false;
  gpu::Extent2d size{};
  std::optional<dxgi_bridge::DxgiSharedTextures> bridge;
  OffscreenClock::duration frame_interval{};

  OffscreenClock::time_point last_tick{};
  OffscreenClock::time_point next_frame_at{};
  std::optional<OffscreenClock::time_point> last_heartbeat;
  float fps = 0.0f;
  OffscreenClock::time_point last_fps_store{};
  // What the target holds, and whether the pair still lacks it (a new pair, or a publication
  // that the consumer's lock kept back).
  std::optional<renderer::FrameKey> drawn_key;
  bool publish_pending = false;
  // Whether a consumer was attached at the last look: one that attaches finds both buffers in
  // the runtime's hands, so the frame in the target is handed to it even when nothing changed.
  bool consumer_seen = false;
  // A command taken while waiting, handled first in the next turn.
  std::optional<runtime::RuntimeCommand> carried;

  DispatchContext context() {
    DispatchContext ctx{shared, renderer, services, exit_requested, nullptr};
    ctx.offscreen = true;
    return ctx;
  }
};

// The shared-frame record's handle (its own lock, taken outside the shared state's).
Guarded<dxgi_bridge::SharedTextureInfo> shared_frames(const OffscreenLoop& loop) {
  return loop.shared.with_read([](const runtime::SharedState& s) { return s.shared_texture; });
}

// Under the shared-frame record's write lock: a new pair replaces the bridge, which is released
// after it.
void create_pair(OffscreenLoop& loop) {
  std::optional<dxgi_bridge::DxgiSharedTextures> made =
      shared_frames(loop).with_write([&](dxgi_bridge::SharedTextureInfo& info) {
        return dxgi_bridge::create_dxgi_shared_textures(loop.size.width, loop.size.height, info,
                                                        loop.renderer.device);
      });
  loop.bridge = std::move(made);
  // The frame the target holds is the new pair's first.
  loop.publish_pending = loop.bridge.has_value();
}

// The content the loop starts with: the schedule's entry, else its default target, else the last
// content shown, else the renderer's own.
void show_startup_content(OffscreenLoop& loop) {
  DispatchContext ctx = loop.context();
  const auto wall = std::chrono::system_clock::now();
  struct Choice {
    std::optional<playlist::ScheduleTarget> decision;
    bool scheduled = false;
  };
  const Choice choice = loop.shared.with_write([&](runtime::SharedState& s) {
    Choice out;
    const playlist::ScheduleDecision d = playlist::evaluate_schedule(s.schedules, wall);
    if (d.target_type != playlist::ScheduleTargetType::None) {
      s.active_schedule_entry_id = d.entry_id;
      s.schedule_status = playlist::ScheduleStatus::Active;
      out.decision = playlist::ScheduleTarget{d.target_type, d.target_id};
      out.scheduled = true;
      return out;
    }
    s.active_schedule_entry_id.reset();
    s.schedule_status = playlist::ScheduleStatus::Idle;
    const auto& config = s.schedule_config;
    if (config.default_target_type && config.default_target_id &&
        *config.default_target_type != playlist::ScheduleTargetType::None)
      out.decision = playlist::ScheduleTarget{*config.default_target_type, *config.default_target_id};
    return out;
  });
  if (choice.decision) {
    apply_schedule_decision(*choice.decision, ctx, TickClock::now());
    return;
  }
  const auto last =
      loop.shared.with_read([](const runtime::SharedState& s) -> std::optional<content::ContentItem> {
        if (!s.config.last_content_id) return std::nullopt;
        const auto id = Uuid::parse(*s.config.last_content_id);
        if (!id) return std::nullopt;
        if (const auto* item = content::find_content_item(s.library, *id)) return *item;
        return std::nullopt;
      });
  if (last) {
    load_content_item(*last, ctx, true);
    return;
  }
  log::info(kTarget, "No startup content — displaying black screen");
}

// The loop's own handling of a profile activation: loaded, handed to the renderer and made the
// active profile, without announcing a change (the renderer is the only one to tell) and without
// remembering it as the last profile.
void activate_profile(OffscreenLoop& loop, const Uuid& profile_id) {
  const std::string id = profile_id.to_string();
  const auto path =
      loop.shared.with_read([&](const runtime::SharedState& s) { return s.profiles_dir / (id + ".json"); });
  auto loaded = profile::load_room_profile(path);
  if (!loaded) {
    log::error(kTarget, "Failed to activate profile {}: {}", id, loaded.error());
    return;
  }
  loop.renderer.update_profile(loaded->clone());
  loop.shared.with_write([&](runtime::SharedState& s) { s.active_profile = std::move(*loaded); });
  log::info(kTarget, "Activated profile {} (Intuiface mode)", id);
}

// Handles one command; true when it was the shutdown (the loop then leaves at once).
bool handle_command(OffscreenLoop& loop, runtime::RuntimeCommand command) {
  using RC = runtime::RuntimeCommand;
  if (command.is<RC::Shutdown>()) {
    begin_shutdown(loop.shared);
    // Test-only: an exit that never finishes, for the shutdown watchdog's end-to-end check.
    if (platform::get_env("OSTREL_TEST_HANG_AFTER_SHUTDOWN"))
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    return true;
  }
  if (const auto* activate = command.get_if<RC::ActivateProfile>()) {
    activate_profile(loop, activate->profile_id);
    return false;
  }
  if (command.is<RC::YoutubeSearchResults>()) return false;
  DispatchContext ctx = loop.context();
  handle_runtime_command_offscreen(std::move(command), ctx);
  return false;
}

// Drains the channel without waiting; true when a shutdown command ended the loop.
bool drain_commands(OffscreenLoop& loop) {
  if (loop.carried) {
    auto command = std::move(*loop.carried);
    loop.carried.reset();
    if (handle_command(loop, std::move(command))) return true;
  }
  while (auto command = loop.commands.try_recv())
    if (handle_command(loop, std::move(*command))) return true;
  return false;
}

void apply_profile_change(OffscreenLoop& loop) {
  loop.shared.with_write([&](runtime::SharedState& s) {
    if (!s.profile_changed) return;
    s.profile_changed = false;
    if (!s.active_profile) return;
    // Held across the update: no reader sees the flag cleared before the renderer has the profile.
    loop.renderer.update_profile(s.active_profile->clone());
    log::info(kTarget, "Renderer updated with new profile (Intuiface mode)");
  });
}

// A consumer that attached since the last turn (also after a detach and a new pair) has no frame
// to take yet: the frame in the target is published again, through the locks.
void note_consumer(OffscreenLoop& loop) {
  const bool attached = shared_frames(loop).with_read(
      [](const dxgi_bridge::SharedTextureInfo& t) { return t.consumer_attached; });
  if (attached && !loop.consumer_seen && loop.bridge) loop.publish_pending = true;
  loop.consumer_seen = attached;
}

// Whether the frame of these inputs is wanted now: it differs from the one in the target, time
// alone changes it, or the pair still lacks the frame in the target.
bool frame_due(const OffscreenLoop& loop, const renderer::FrameInputs& inputs) {
  return loop.publish_pending || !loop.drawn_key ||
         *loop.drawn_key != renderer::frame_key(loop.renderer, inputs) ||
         renderer::frame_animating(loop.renderer, inputs);
}

// Draws (when the frame changed) and publishes; true when anything was done.
bool draw_and_publish(OffscreenLoop& loop, const renderer::FrameInputs& inputs) {
  renderer::Renderer& r = loop.renderer;
  const bool changed = !loop.drawn_key || *loop.drawn_key != renderer::frame_key(r, inputs) ||
                       renderer::frame_animating(r, inputs);
  if (changed) {
    renderer::render_offscreen_frame(r, inputs);
    loop.drawn_key = renderer::frame_key(r, inputs);
    loop.publish_pending = loop.bridge.has_value();
  }
  if (!loop.publish_pending || !loop.bridge || !r.offscreen_target) return changed;
  const auto frames = shared_frames(loop);
  const bool attached =
      frames.with_read([](const dxgi_bridge::SharedTextureInfo& t) { return t.consumer_attached; });
  if (!dxgi_bridge::publish_frame(*loop.bridge, r.queue, *r.offscreen_target, attached)) return true;
  loop.publish_pending = false;
  frames.with_write([](dxgi_bridge::SharedTextureInfo& t) {
    if (t.state == SharedTextureState::Unavailable && !t.consumer_attached && t.handle_a != 0 &&
        t.handle_b != 0 && t.handle_generation != 0) {
      t.state = SharedTextureState::Published;
      log::info(dxgi_bridge::kLogTarget, "Shared frames published after first frame (generation={})",
                t.handle_generation);
    }
  });
  return true;
}

// Whether a video is on its way or playing: its frames arrive without a command, so the loop
// looks for them at the pace.
bool video_on_its_way(const OffscreenLoop& loop) {
  const auto stream = video_stream_view(loop.services, loop.shared);
  return stream && !stream->idle();
}

// One turn; false when the loop is to end.
bool run_turn(OffscreenLoop& loop) {
  const auto turn_start = OffscreenClock::now();
  if (!loop.last_heartbeat || turn_start - *loop.last_heartbeat >= kLoopHeartbeatInterval) {
    diagnostics::record_heartbeat("intuiface_loop");
    loop.last_heartbeat = turn_start;
  }
  if (drain_commands(loop)) return false;
  apply_profile_change(loop);

  if (const auto now = OffscreenClock::now(); now - loop.last_tick >= kAppTickInterval) {
    loop.last_tick = now;
    DispatchContext ctx = loop.context();
    app_tick(ctx, now, std::chrono::system_clock::now());
  }
  follow_video_worker(loop.services, loop.shared, loop.renderer);

  // A consumer that went away leaves a pair that is never written again: a new one takes over.
  const bool lost = shared_frames(loop).with_read(
      [](const dxgi_bridge::SharedTextureInfo& t) { return t.state == SharedTextureState::Lost; });
  if (lost) create_pair(loop);
  note_consumer(loop);

  // The offscreen frame always shows the content: its consumer decides what covers it.
  renderer::FrameInputs inputs =
      loop.shared.with_read([](const runtime::SharedState& s) { return frame_inputs_of(s); });
  inputs.projection_visible = true;
  bool worked = false;
  if (frame_due(loop, inputs) && OffscreenClock::now() >= loop.next_frame_at) {
    worked = draw_and_publish(loop, inputs);
    if (worked) loop.next_frame_at = turn_start + loop.frame_interval;
  }

  const auto now = OffscreenClock::now();
  if (worked) {
    // The rate the work of a turn allows, the wait for the pace left out.
    const double dt = std::chrono::duration<double>(now - turn_start).count();
    if (dt > 0.0) loop.fps = loop.fps * 0.9f + static_cast<float>(1.0 / dt) * 0.1f;
  }
  if (now - loop.last_fps_store >= std::chrono::seconds(1)) {
    loop.shared.with_write([&](runtime::SharedState& s) { s.fps = loop.fps; });
    loop.last_fps_store = now;
  }

  if (runtime::stop_requested() ||
      loop.shared.with_read([](const runtime::SharedState& s) { return s.shutdown_requested; })) {
    begin_shutdown(loop.shared);
    return false;
  }

  // Wait for the next thing to do: a command, the pace when a frame is wanted (or a video may
  // bring one), else the app tick and the heartbeat.
  OffscreenClock::time_point until =
      std::min(loop.last_tick + kAppTickInterval, *loop.last_heartbeat + kLoopHeartbeatInterval);
  if (frame_due(loop, inputs) || video_on_its_way(loop))
    until = std::min(until, std::max(loop.next_frame_at, now));
  if (until > now) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    loop.carried = loop.commands.recv_for(wait);
  }
  return true;
}

}  // namespace

expected<void, std::string> run_intuiface_offscreen_loop(runtime::SharedStateHandle state,
                                                         runtime::RuntimeCommandReceiver commands,
                                                         profile::RoomProfile profile,
                                                         config::Config config) {
  // What a run that crashed left behind goes first.
  if (const std::size_t removed = platform::remove_orphaned_shared_frames(); removed > 0)
    log::info(dxgi_bridge::kLogTarget, "Removed {} shared frame object(s) left by an earlier run", removed);
  const gpu::Extent2d size = shared_frame_size(config);
  auto renderer = renderer::Renderer::create_offscreen(std::move(profile), size.width, size.height);
  if (!renderer) return unexpected(std::move(renderer.error()));
  log::info(kTarget, "Offscreen renderer ready ({}x{})", size.width, size.height);

  auto loop = std::make_unique<OffscreenLoop>(state, std::move(commands), std::move(*renderer), size);
  create_pair(*loop);
  // The shared frames show the room's test pattern until content comes.
  loop->shared.with_write([](runtime::SharedState& s) { show(s, runtime::ShownContent::TestPattern); });
  show_startup_content(*loop);
  loop->frame_interval = std::chrono::duration_cast<OffscreenClock::duration>(
      std::chrono::duration<double>(frame_interval_seconds(config.target_fps)));
  const auto start = OffscreenClock::now();
  loop->last_tick = start - kAppTickInterval;
  loop->last_fps_store = start;
  loop->next_frame_at = start;

  while (run_turn(*loop)) {
  }

  // Leaving: the pair goes (its objects unlinked), then the renderer.
  loop->bridge.reset();
  return {};
}

}  // namespace ostrel::app
