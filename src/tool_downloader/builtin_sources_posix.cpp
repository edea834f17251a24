// The built-in download sources of the Linux x86-64 builds. The normal installation puts the
// distribution's packages (ffmpeg, yt-dlp, blender) on PATH, so these serve only a machine
// without them. Each names a fixed release with the digest its file must have; where no fixed
// release is published in a form the runtime can unpack (ffmpeg and Blender ship for Linux as
// tar.xz only), there is none, and the settings must give one.
#include "tool_downloader/tool_downloader.h"

#include <fmt/format.h>

namespace ostrel::tool_downloader {

std::string install_package_hint(std::string_view package) {
  return fmt::format("the Debian package {0} (apt-get install {0})", package);
}

std::optional<ToolSource> builtin_ytdlp_source() {
  return ToolSource{"https://github.com/yt-dlp/yt-dlp/releases/download/2025.01.26/yt-dlp_linux",
                    "0aa0afe3d2b32c047b73083f3c8e56081d71bb33fe047357820d51d153d1d54f"};
}

std::optional<ToolSource> builtin_ffmpeg_source() { return std::nullopt; }

std::optional<ToolSource> builtin_blender_source() { return std::nullopt; }

}  // namespace ostrel::tool_downloader
