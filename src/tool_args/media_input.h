// Finding ffprobe beside the configured ffmpeg, and the check every media input passes before
// it reaches ffmpeg or ffprobe as an argument.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace ostrel::tool_args {

// ffprobe in the folder of the ffmpeg executable, with the platform's executable suffix; the
// plain name (found on the program search path) when the ffmpeg path names no folder.
std::filesystem::path ffprobe_path_for(const std::filesystem::path& ffmpeg);

// A media source that may be handed to ffmpeg or ffprobe: an http or https address, or a local
// file path written so that the programs can never read it as an option or as one of their
// own protocols ("concat:", "subfile,", "pipe:", ...).
class MediaInput {
 public:
  // The checked text as it goes on the command line.
  const std::string& arg() const { return arg_; }

  // Refused: an empty text, a NUL byte, an address beginning with "-", and every address whose
  // scheme is not http or https (file:, concat:, subfile:, data:, ...). A relative path is
  // written as "./path" unless it already starts with "./" or "../".
  [[nodiscard]] static expected<MediaInput, std::string> check(std::string_view input);

 private:
  explicit MediaInput(std::string arg) : arg_(std::move(arg)) {}
  std::string arg_;
};

}  // namespace ostrel::tool_args
