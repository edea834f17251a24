#include "runtime/runtime_command.h"

namespace ostrel::runtime {

namespace {
constexpr std::array<std::string_view, kRuntimeCommandCount> kNames = {
    "LoadContent",
    "Play",
    "Pause",
    "Stop",
    "Seek",
    "SetRate",
    "SetYaw",
    "YawDelta",
    "PitchDelta",
    "SplatMove",
    "SetEyeLevel",
    "SetContentZoom",
    "TouchDelta",
    "TouchStart",
    "TouchEnd",
    "ResetView",
    "ActivateProfile",
    "PreviewProfile",
    "OpenCalibrationWizard",
    "StartPlaylist",
    "StopPlaylist",
    "ResumeSchedule",
    "ShowStreetViewPano",
    "ApplyLiveSceneImage",
    "StreamYoutube",
    "YoutubeSearchResults",
    "PlayLocalVideo",
    "StopYoutube",
    "SetVolume",
    "PreloadVideo",
    "LoadSplatScene",
    "UnloadSplats",
    "ClearLiveScene",
    "YieldToIntuifacePlayer",
    "StopIntuifacePlayer",
    "UnloadActiveModule",
    "SyncObjects",
    "SetEnvironment",
    "MoveInEnvironment",
    "ResetEnvironmentPosition",
    "Shutdown",
    "Restart",
    "FromLoopWorker",
};
}  // namespace

std::string_view runtime_command_name(std::size_t tag) {
  return tag < kNames.size() ? kNames[tag] : std::string_view{};
}

std::string_view RuntimeCommand::name() const { return runtime_command_name(tag()); }

}  // namespace ostrel::runtime
