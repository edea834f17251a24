// Media joining the library on its three roads (upload, watch folder, download): the one step
// under the shared state's write lock that checks for a duplicate, appends and saves, the watch
// folder's start and per-file ingest, and the registration of a finished download.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "content/content.h"
#include "media_pipeline/media_pipeline.h"
#include "runtime/shared_state.h"
#include "util/uuid.h"

namespace ostrel::runtime {

struct LibraryAddition {
  content::ContentItem item;  // the candidate when added, else the library's duplicate of it
  bool added = false;
  // The library file could not be written: the library was left as it was (and `added` is false).
  std::optional<std::string> save_error;
};

// Called from any thread. Under one hold of the write lock: the duplicate check (same
// `source_id`, `type` and `quality`), then the append and the save of the whole library. A
// duplicate leaves the library unchanged and unsaved; so does a save that fails. The caller
// deletes the candidate's files when it was not added.
LibraryAddition add_to_media_library(const SharedStateHandle& state, content::ContentItem candidate);

// What the watch folder's ingest took from the shared state when the watch started.
struct WatchedIngest {
  std::filesystem::path media_dir;
  std::filesystem::path thumbnails_dir;
  std::optional<std::filesystem::path> ffmpeg;  // not looked up again during the run
};

// Called on the scan thread. Ingests one settled file of the watch folder (no title, the aspect
// rule applied) and adds it to the library; a refused file is logged as a warning, a duplicate
// is dropped with its new copy.
// A stop (the shutdown) ends the ingest early; the file then stays out of the library.
void ingest_watched_file(const std::filesystem::path& path, const WatchedIngest& captured,
                         const SharedStateHandle& state, std::stop_token stop = {});

// Called once per run. Starts watching `media_watch_directory` with its debounce; nothing when
// the setting is absent, names the media folder or its thumbnails folder (a warning: the watch
// would take in the runtime's own copies), or the folder cannot be watched. Watching goes on
// while the caller keeps the handle.
std::optional<media_pipeline::FolderWatcher> spawn_folder_watcher(const SharedStateHandle& state);

// Called from a download job's blocking work. Moves the job folder's media file into the media
// folder under a new id, probes it (the spherical rule, not the aspect rule), makes its thumbnail
// and adds the item with `source_id` = `url` and `quality` as given. Gives the id of the item
// that now stands for the download: the new one, or the existing item for the same url, type and
// quality (whose files are kept; the new thumbnail is deleted and the new copy put back into the
// job folder, which the job removes after its answer). Nothing when there is no file, it cannot
// be moved, the probe refuses it, or the library cannot be saved. `job_thumbnail`, when given,
// waits for and gives the thumbnail the job is making from the download's picture; it is called
// once, after the probe, so that the two overlap (the thumbnail is then the item's, or deleted
// with the refused file). Without it the thumbnail is made from the registered file.
using PendingThumbnail = std::function<std::optional<std::string>()>;
std::optional<Uuid> register_downloaded_media(const std::filesystem::path& job_dir,
                                              const std::filesystem::path& media_dir, const std::string& url,
                                              const std::string& quality, const SharedStateHandle& state,
                                              bool loop, const PendingThumbnail& job_thumbnail = {});

}  // namespace ostrel::runtime
