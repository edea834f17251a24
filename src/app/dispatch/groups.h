// The dispatcher's command groups: one overload of `apply` per command a group handles, each
// group in its own file beside this header. `handle_runtime_command` calls `apply` for every
// command, and every command has its overload: a command without one does not compile. A new
// command is its record in the variant of runtime/runtime_command.h with its name in the table of
// runtime_command.cpp, one overload here and its body in its group's file. The loop's own messages
// (app/loop_message.h) arrive wrapped in `FromLoopWorker` and are unwrapped to their group's overload in
// dispatch.cpp.
//
// The scenes group handles splat scenes, live scenes and cached Street View panoramas; the
// objects group hands the visible objects and the walkable environment to the renderer and walks
// the viewer through the environment.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/dispatch.h"
#include "app/log_target.h"
#include "app/loop_message.h"
#include "app/shown.h"
#include "runtime/runtime_command.h"

namespace ostrel::app::dispatch {

using RC = runtime::RuntimeCommand;

// ---- view (view.cpp): one short write, then one status push --------------------------------------
void apply(const RC::SetYaw& c, DispatchContext& ctx);
void apply(const RC::YawDelta& c, DispatchContext& ctx);
void apply(const RC::PitchDelta& c, DispatchContext& ctx);
void apply(const RC::SetEyeLevel& c, DispatchContext& ctx);
void apply(const RC::SetContentZoom& c, DispatchContext& ctx);
void apply(const RC::TouchDelta& c, DispatchContext& ctx);
void apply(const RC::TouchStart& c, DispatchContext& ctx);
void apply(const RC::TouchEnd& c, DispatchContext& ctx);
void apply(const RC::ResetView& c, DispatchContext& ctx);
void apply(const RC::SplatMove& c, DispatchContext& ctx);

// ---- playback (playback.cpp) ----------------------------------------------------------------------
void apply(const RC::Play& c, DispatchContext& ctx);
void apply(const RC::Pause& c, DispatchContext& ctx);
void apply(const RC::Stop& c, DispatchContext& ctx);
void apply(const RC::Seek& c, DispatchContext& ctx);
void apply(const RC::SetRate& c, DispatchContext& ctx);
void apply(const RC::SetVolume& c, DispatchContext& ctx);
void apply(const RC::PlayLocalVideo& c, DispatchContext& ctx);
void apply(const RC::StreamYoutube& c, DispatchContext& ctx);
void apply(const RC::StopYoutube& c, DispatchContext& ctx);
void apply(const RC::PreloadVideo& c, DispatchContext& ctx);

// ---- content (content.cpp) ------------------------------------------------------------------------
void apply(const RC::LoadContent& c, DispatchContext& ctx);
void apply(const ApplyDecodedImage& c, DispatchContext& ctx);

// ---- scenes (scene_commands.cpp): splat scenes and their order, live-scene and Street View pictures ---
void apply(const RC::LoadSplatScene& c, DispatchContext& ctx);
void apply(const RC::UnloadSplats& c, DispatchContext& ctx);
void apply(const RC::ApplyLiveSceneImage& c, DispatchContext& ctx);
void apply(const RC::ClearLiveScene& c, DispatchContext& ctx);
void apply(const ApplySplatOrder& c, DispatchContext& ctx);
void apply(const RC::ShowStreetViewPano& c, DispatchContext& ctx);
void apply(const ShowStreetViewPicture& c, DispatchContext& ctx);
void apply(const ShowLiveScenePicture& c, DispatchContext& ctx);

// ---- objects (objects.cpp): the visible objects to the renderer, the projection shown or hidden --
void apply(RC::SyncObjects&& c, DispatchContext& ctx);
void apply(RC::SetEnvironment&& c, DispatchContext& ctx);
void apply(const RC::MoveInEnvironment& c, DispatchContext& ctx);
void apply(const RC::ResetEnvironmentPosition& c, DispatchContext& ctx);

// ---- profile (profile.cpp) ------------------------------------------------------------------------
void apply(const RC::ActivateProfile& c, DispatchContext& ctx);
void apply(RC::PreviewProfile&& c, DispatchContext& ctx);

// ---- lifecycle (lifecycle.cpp): the Intuiface player, modules, shutdown ---------------------------
void apply(const RC::YieldToIntuifacePlayer& c, DispatchContext& ctx);
void apply(const RC::StopIntuifacePlayer& c, DispatchContext& ctx);
void apply(const RC::UnloadActiveModule& c, DispatchContext& ctx);
void apply(const RC::Shutdown& c, DispatchContext& ctx);
void apply(const RC::Restart& c, DispatchContext& ctx);

// ---- playlist and schedule (playlist.cpp) ----------------------------------------------------------
void apply(const RC::StartPlaylist& c, DispatchContext& ctx);
void apply(const RC::StopPlaylist& c, DispatchContext& ctx);
void apply(const RC::ResumeSchedule& c, DispatchContext& ctx);

// ---- shared by the groups (playback.cpp); what is shown changes through app/shown.h -------------------
// What the offscreen loop leaves out: the status push of the commands that push one only in the
// window loop, the player stop before native content, and a content command's hiding of the
// projection.
void publish_unless_offscreen(DispatchContext& ctx);
void stop_player_unless_offscreen(DispatchContext& ctx);
void hide_projection_unless_offscreen(DispatchContext& ctx);
// "Text", or "Text (offscreen)" in the offscreen loop.
std::string mode_text(const DispatchContext& ctx, std::string_view text);

// ---- the loop's own messages (dispatch.cpp): each goes to its group's overload above --------------
void apply(const RC::FromLoopWorker& c, DispatchContext& ctx);

// ---- taken before the dispatcher ------------------------------------------------------------------

// The window loop opens the wizard and shows search results itself before it dispatches a command,
// and the offscreen loop drops both: here they change nothing.
void apply(const RC::OpenCalibrationWizard& c, DispatchContext& ctx);
void apply(const RC::YoutubeSearchResults& c, DispatchContext& ctx);

}  // namespace ostrel::app::dispatch
