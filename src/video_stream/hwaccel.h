// Whether the ffmpeg decoders may decode on the graphics card: asked of ffmpeg once per process
// and kept for the process's life. Called from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_args/tool_args.h"

namespace ostrel::video_stream {

// "-hwaccel" and the process's mode ("cuda" or "auto") for a decoder command line, or nothing
// when the first call's ffmpeg could not say. The first call probes with its ffmpeg; every later
// call returns that answer without starting a process, whatever path it passes.
std::vector<std::string> hwaccel_args(const std::filesystem::path& ffmpeg);

// Asks ffmpeg for its acceleration methods and proves CUDA with a one-frame decode: "cuda" when
// that works, "auto" otherwise (with one warning when CUDA is listed but fails), none when
// ffmpeg cannot be run or fails. Each run has the time limit.
std::optional<std::string> probe_ffmpeg_hwaccel(
    const std::filesystem::path& ffmpeg,
    std::chrono::milliseconds time_limit = tool_args::kHwaccelProbeTimeLimit);

// True when a line of `-hwaccels` output is "cuda" (any case, blanks and CR around it ignored).
bool hwaccel_list_has_cuda(std::string_view hwaccels_output);

// The write-once mode behind hwaccel_args. Threads that ask while the first probe runs wait
// for its answer; no lock is held while ffmpeg runs.
class HwaccelMode {
 public:
  explicit HwaccelMode(std::chrono::milliseconds time_limit = tool_args::kHwaccelProbeTimeLimit)
      : time_limit_(time_limit) {}
  std::vector<std::string> args(const std::filesystem::path& ffmpeg);

 private:
  enum class Phase { Unknown, Probing, Known };
  std::chrono::milliseconds time_limit_;
  std::mutex mutex_;
  std::condition_variable known_;
  Phase phase_ = Phase::Unknown;
  std::optional<std::string> mode_;
};

}  // namespace ostrel::video_stream
