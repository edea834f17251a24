// One playback pass of a remote video: the address resolved with yt-dlp, the stream probed and
// classified, the disk copy started beside it, the ffmpeg decoder and the separate sound, the
// presentation loop and the commands that arrive meanwhile. Worker thread.
#pragma once
#include <optional>
#include <string>

#include "video_stream/video_stream.h"

namespace ostrel::video_stream {

// Plays `address` (a page yt-dlp understands, or a direct media address) from
// `start_offset_secs` until its end, Stop, an error, or a command that needs another pass
// (returned as the redirect: a seek is served from the disk copy when it is ready, else by
// resolving the address again). Leaves the status in the state the pass ended in.
std::optional<PlaybackRedirect> play_remote_stream(const WorkerSetup& setup, const std::string& address,
                                                   double start_offset_secs,
                                                   VideoCommandChannel::Receiver& commands,
                                                   const WorkerCells& cells);

// The first `max_bytes` bytes of a UTF-8 text, cut before a character that would not fit whole.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace ostrel::video_stream
