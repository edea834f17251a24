// Finding ffprobe beside the configured ffmpeg, and the check every media input passes before
// it reaches ffmpeg or ffprobe as an argument.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::tool_args {

// ffprobe in the folder of the ffmpeg executable, with the platform's executable suffix; the
// plain name (found on the program search path) when the ffmpeg path names no folder.
std::filesystem::path ffprobe_path_for(const std::filesystem::path& ffmpeg);

// A media source that may be handed to ffmpeg or ffprobe: an http or https address, or a local
// file path written so that the programs can never read it as an option or as one of their
// own protocols ("concat:", "subfile,", "pipe:", ...).
// What ffmpeg and ffprobe may use to read an input: the protocols of a local file and of an
// address, and the demuxers of the containers taken as local media (mp4/mov/m4a, mkv/webm, avi,
// and the audio files a download leaves: aac, ogg/opus, mp3, wav). Playlist and indirection
// demuxers (hls, dash, concat, image2 patterns) are never among them.
inline constexpr std::string_view kLocalProtocols = "file,pipe";
// "httpproxy" is the tunnel through the egress filter that an https address is opened over.
inline constexpr std::string_view kRemoteProtocols = "http,https,tcp,tls,crypto,httpproxy";
inline constexpr std::string_view kLocalFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,aac,ogg,mp3,wav";

// While one lives on a thread, every address checked into a MediaInput on that thread is opened
// through the egress filter at `proxy_url` (ffmpeg's and ffprobe's "-http_proxy"), so each
// connection the program makes for it, redirects included, passes the filter's address rule.
// An address checked on a thread without one is refused: no address reaches the programs
// around the filter. Routes nest; the innermost holds.
class EgressRoute {
 public:
  explicit EgressRoute(std::string proxy_url);
  ~EgressRoute();
  EgressRoute(const EgressRoute&) = delete;
  EgressRoute& operator=(const EgressRoute&) = delete;

 private:
  std::string url_;
  const std::string* outer_;
};

class MediaInput {
 public:
  // The checked text as it goes on the command line.
  const std::string& arg() const { return arg_; }
  // An http or https address rather than a local file.
  bool remote() const { return remote_; }
  // The options that go before this input on an ffmpeg or ffprobe command line: the protocols
  // it may be read through ("file,pipe" for a local file; "http,https,tcp,tls,crypto" for an
  // address, with the egress filter's "-http_proxy") and, for a local file, the container formats
  // accepted for it, so that a file that is really a playlist (HLS, concat, ...) cannot make the
  // program open other files.
  std::vector<std::string> input_options() const;

  // Refused: an empty text, a NUL byte, an address beginning with "-", and every address whose
  // scheme is not http or https (file:, concat:, subfile:, data:, ...). A relative path is
  // written as "./path" unless it already starts with "./" or "../". An address is refused
  // outside an EgressRoute.
  [[nodiscard]] static expected<MediaInput, std::string> check(std::string_view input);

 private:
  explicit MediaInput(std::string arg, std::string proxy = {})
      : arg_(std::move(arg)), proxy_(std::move(proxy)), remote_(!proxy_.empty()) {}
  std::string arg_;
  std::string proxy_;  // the egress filter of a remote input
  bool remote_ = false;
};

}  // namespace ostrel::tool_args
