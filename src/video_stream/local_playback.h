// One playback pass of a local video file: probes, the projection and filter choice, the ffmpeg
// decoder, the presentation loop and the commands that arrive meanwhile. Worker thread.
#pragma once
#include <optional>
#include <string>

#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

// Plays `path` from `start_offset_secs` until its end, Stop, an error, or a command that needs
// another pass (returned as the redirect). Leaves the status in the state the pass ended in.
std::optional<PlaybackRedirect> play_local_video(const WorkerSetup& setup, const std::string& path,
                                                 double start_offset_secs,
                                                 VideoCommandChannel::Receiver& commands,
                                                 const WorkerCells& cells);

// The decoder's thread count for `logical_processors` (0 when unknown): two left to the rest of
// the program, within 1..4.
unsigned decoder_thread_count(unsigned logical_processors);

// The title of a local file: its name without the last extension ("Ocean Dive.final.mp4" gives
// "Ocean Dive.final"); a name that only starts with a dot, and "..", stay whole.
std::string local_file_title(const std::string& path);

}  // namespace ostrel::video_stream
