// The standalone command dispatcher: applies one runtime command on the loop thread to the
// renderer, the projection window and the shared state, keeping the two consistent.
#pragma once
#include "app/loop_services.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"

struct SDL_Window;

namespace ostrel::renderer {
class Renderer;
}

namespace ostrel::app {

struct DispatchContext {
  runtime::SharedStateHandle shared;
  renderer::Renderer& renderer;
  const LoopServices& services;  // with defaults filled in
  bool& exit_requested;          // set to leave the window event loop
  SDL_Window* window = nullptr;
  // The offscreen loop's context: no window, no player stop before native content, no
  // projection hiding by content commands, fewer status pushes, and texts that say so.
  bool offscreen = false;
};

// Loop thread only. Puts a library item on the way to the projection: a picture is decoded on a
// background thread that answers with ApplyDecodedImage; a 360-degree video is started only with
// `auto_play` (the loads of the schedule and of playlists), else it waits for a play command.
void load_content_item(const content::ContentItem& item, DispatchContext& ctx, bool auto_play);

// Loop thread only. Consumes the command; failures are logged, never reported to the sender.
void handle_runtime_command(runtime::RuntimeCommand command, DispatchContext& ctx);

// Loop thread only. The offscreen loop's dispatcher: the same groups with `offscreen` set, and
// the commands that have no meaning without a window or an object scene (the profile activation
// the loop handles itself, the calibration wizard, search results, objects and environments,
// shutdown and restart) dropped without effect or log line.
void handle_runtime_command_offscreen(runtime::RuntimeCommand command, DispatchContext& ctx);

}  // namespace ostrel::app
