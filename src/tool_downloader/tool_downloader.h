// The helper tools (yt-dlp, ffmpeg): where they are, and their download on first use.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::tool_downloader {

// The executable of a helper tool ("yt-dlp", "ffmpeg") in the "tools" folder next to the
// program, then in tools_dir, then in each folder of PATH.
std::optional<std::filesystem::path> find_tool(const std::string& name,
                                               const std::filesystem::path& tools_dir);

// Body of the tool bootstrap thread: fetches the missing tools into `tools_dir` and calls the
// callback of each tool it made available.
void run_tool_bootstrap(std::filesystem::path tools_dir,
                        std::function<void(std::filesystem::path)> on_ytdlp_ready,
                        std::function<void(std::filesystem::path)> on_ffmpeg_ready);

}  // namespace ostrel::tool_downloader
