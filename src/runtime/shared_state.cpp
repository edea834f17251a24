#include "runtime/shared_state.h"

#include <filesystem>
#include <system_error>

#include "dxgi_bridge/dxgi_bridge.h"
#include "intuiface/launch_jobs.h"
#include "media_pipeline/media_pipeline.h"
#include "model_asset/model_asset.h"
#include "profile/profile.h"
#include "scenes/scenes.h"
#include "sketchfab/sketchfab.h"
#include "streetview/streetview.h"
#include "tool_downloader/tool_downloader.h"
#include "util/uuid.h"

namespace ostrel::runtime {

std::string_view runtime_state_name(RuntimeState state) {
  switch (state) {
    case RuntimeState::Idle:
      return "idle";
    case RuntimeState::Playing:
      return "playing";
    case RuntimeState::Paused:
      return "paused";
    case RuntimeState::Stopped:
      return "stopped";
    case RuntimeState::Calibrating:
      return "calibrating";
    case RuntimeState::SafeMode:
      return "safe_mode";
    case RuntimeState::Error:
      return "error";
    case RuntimeState::ShuttingDown:
      return "shutting_down";
  }
  return "idle";
}

std::string_view playback_state_name(PlaybackState state) {
  switch (state) {
    case PlaybackState::Idle:
      return "idle";
    case PlaybackState::Stopped:
      return "stopped";
    case PlaybackState::Playing:
      return "playing";
    case PlaybackState::Paused:
      return "paused";
  }
  return "idle";
}

SharedState::SharedState()
    : tool_download(Guarded<tool_downloader::ToolDownloadState>::make()),
      media_jobs(Guarded<std::vector<media_pipeline::MediaJob>>::make()),
      download_runs(std::make_shared<media_pipeline::DownloadRuns>()),
      street_view(Guarded<streetview::StreetViewState>::make()),
      live_scene(Guarded<std::optional<scenes::LiveSceneInfo>>::make()),
      object_scene(Guarded<model_asset::ObjectScene>::make()),
      sketchfab_auth(Guarded<sketchfab::SketchfabAuthState>::make()),
      launch_jobs(Guarded<std::vector<intuiface::LaunchJobEntry>>::make()),
      active_players(Guarded<intuiface::ActivePlayerCache>::make()),
      shared_texture(Guarded<dxgi_bridge::SharedTextureInfo>::make()) {}

SharedState new_shared_state_record(const config::Config& config, const config::DataPaths& paths,
                                    config::RuntimeMode mode) {
  SharedState record;
  record.config = config::clone_config(config);
  record.paths = config::clone_data_paths(paths);
  record.profiles_dir = paths.profiles_dir;
  record.logs_dir = paths.logs_dir;
  record.rest_port = config.rest_port;
  record.mode = mode;
  return record;
}

SharedStateHandle make_shared_state(const config::Config& config, const config::DataPaths& paths,
                                    config::RuntimeMode mode) {
  return SharedStateHandle::make(new_shared_state_record(config, paths, mode));
}

config::Config config_to_persist(const SharedState& state) {
  config::Config copy = config::clone_config(state.config);
  // Only a profile that has a file can be chosen again at the next start; the in-memory
  // first-launch room (or a wizard preview never saved) leaves the stored id as it is.
  if (state.active_profile) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(
            profile::profile_file_path(state.profiles_dir, state.active_profile->id), ec))
      copy.last_profile_id = state.active_profile->id.to_string();
  }
  if (state.current_content) copy.last_content_id = state.current_content->id.to_string();
  return copy;
}

expected<void, std::string> persist_config(const SharedState& state) {
  return config::save_config(config_to_persist(state), state.paths.config_file);
}

}  // namespace ostrel::runtime
