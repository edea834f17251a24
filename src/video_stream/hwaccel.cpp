#include "video_stream/hwaccel.h"

#include "platform/process.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"
#include "video_stream/log_target.h"

namespace ostrel::video_stream {
namespace {}  // namespace

bool hwaccel_list_has_cuda(std::string_view output) {
  const std::string text = util::lossy_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (util::ascii_iequals(util::trim_white(line), "cuda")) return true;
  }
  return false;
}

std::optional<std::string> probe_ffmpeg_hwaccel(const std::filesystem::path& ffmpeg,
                                                std::chrono::milliseconds time_limit) {
  platform::ProcessOptions options;
  options.timeout = time_limit;
  const auto listed = platform::run_process(ffmpeg.string(), tool_args::list_hwaccels(), options);
  if (!listed || listed->timed_out || !listed->success()) return std::nullopt;
  if (!hwaccel_list_has_cuda(listed->stdout_text)) return "auto";

  const auto decoded = platform::run_process(ffmpeg.string(), tool_args::cuda_test_decode(), options);
  if (decoded && !decoded->timed_out && decoded->success()) return "cuda";
  log::warn(kTarget, "ffmpeg CUDA compiled but runtime probe failed; falling back");
  return "auto";
}

std::vector<std::string> HwaccelMode::args(const std::filesystem::path& ffmpeg) {
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::Unknown) {
    phase_ = Phase::Probing;
    lock.unlock();
    std::optional<std::string> mode;
    try {
      mode = probe_ffmpeg_hwaccel(ffmpeg, time_limit_);
    } catch (...) {
      // Memory exhaustion while collecting output: no hardware argument, like a failed probe.
    }
    lock.lock();
    mode_ = std::move(mode);
    phase_ = Phase::Known;
    known_.notify_all();
  }
  known_.wait(lock, [&] { return phase_ == Phase::Known; });
  if (!mode_) return {};
  return {"-hwaccel", *mode_};
}

std::vector<std::string> hwaccel_args(const std::filesystem::path& ffmpeg) {
  static HwaccelMode mode;
  return mode.args(ffmpeg);
}

}  // namespace ostrel::video_stream
