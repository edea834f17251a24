// Download jobs below the job task: the job record and its JSON, yt-dlp's format choice, the
// live progress read from yt-dlp's lines, one yt-dlp run that another thread can stop, and the
// registry of running jobs that cancellation and shutdown reach.
//
// Sections: the record, the format, progress, stopping and waiting, one yt-dlp run, the registry.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "json/codecs.h"
#include "json/json.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "tool_args/tool_args.h"
#include "util/byte_tail.h"
#include "util/json_escape.h"
#include "util/panic.h"
#include "util/utf8.h"

// The job status by the names its routes answer with.
template <>
struct ostrel::json::Describe<ostrel::media_pipeline::MediaJobStatus> {
  static const Enum<ostrel::media_pipeline::MediaJobStatus>& enumeration() {
    using S = ostrel::media_pipeline::MediaJobStatus;
    static const auto e = make_enum<S>("MediaJobStatus", {{"queued", S::Queued},
                                                          {"downloading", S::Downloading},
                                                          {"transcoding", S::Transcoding},
                                                          {"complete", S::Complete},
                                                          {"failed", S::Failed},
                                                          {"cancelled", S::Cancelled}});
    return e;
  }
};

const ostrel::json::Record<ostrel::media_pipeline::MediaJob>&
ostrel::json::Describe<ostrel::media_pipeline::MediaJob>::record() {
  using J = ostrel::media_pipeline::MediaJob;
  static const auto r = make_record<J>(
      "MediaJob", {field<&J::id>("id"), field<&J::source_url>("source_url"), field<&J::status>("status"),
                   field<&J::progress_percent>("progress_percent"), field<&J::error_message>("error_message"),
                   field<&J::content_id>("content_id"), field<&J::created_at>("created_at"),
                   field<&J::updated_at>("updated_at"), field<&J::file_path>("file_path")});
  return r;
}

namespace ostrel::media_pipeline {
namespace fs = std::filesystem;

// ---- The record -----------------------------------------------------------------------------------

std::string_view media_job_status_name(MediaJobStatus status) {
  switch (status) {
    case MediaJobStatus::Queued:
      return "queued";
    case MediaJobStatus::Downloading:
      return "downloading";
    case MediaJobStatus::Transcoding:
      return "transcoding";
    case MediaJobStatus::Complete:
      return "complete";
    case MediaJobStatus::Failed:
      return "failed";
    case MediaJobStatus::Cancelled:
      return "cancelled";
  }
  return "queued";
}

bool is_active(MediaJobStatus status) {
  return status == MediaJobStatus::Queued || status == MediaJobStatus::Downloading ||
         status == MediaJobStatus::Transcoding;
}

MediaJob new_media_job(std::string url) {
  MediaJob job;
  job.id = Uuid::new_v4();
  job.source_url = std::move(url);
  job.created_at = UtcDateTime::now();
  job.updated_at = UtcDateTime::now();
  return job;
}

std::string serialize_download_job(const MediaJob& job) { return json::compact_text(json::to_text(job)); }

nlohmann::json download_job_value(const MediaJob& job) {
  const auto or_null = [](const auto& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  nlohmann::json v = nlohmann::json::object();
  v["id"] = job.id.to_string();
  v["source_url"] = job.source_url;
  v["status"] = media_job_status_name(job.status);
  v["progress_percent"] = job.progress_percent;
  v["error_message"] = or_null(job.error_message);
  v["content_id"] = job.content_id ? nlohmann::json(job.content_id->to_string()) : nlohmann::json();
  v["created_at"] = format_rfc3339(job.created_at);
  v["updated_at"] = format_rfc3339(job.updated_at);
  v["file_path"] = or_null(job.file_path);
  return v;
}

// ---- The format -------------------------------------------------------------------------------------

std::string select_download_format(std::string_view quality) {
  if (quality == "1080p") return "bestvideo[height<=1080]+bestaudio/best[height<=1080]";
  if (quality == "4k") return "bestvideo[height<=2160]+bestaudio/best[height<=2160]";
  return "bestvideo+bestaudio/best";
}

// ---- Progress -----------------------------------------------------------------------------------------

namespace {

// The line the progress template makes: the marker, then the bytes received, the announced total
// and yt-dlp's estimate of it, each a number or "NA".
constexpr std::string_view kProgressMarker = "ostrel-progress ";
constexpr std::string_view kProgressTemplate =
    "download:ostrel-progress %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.total_bytes_estimate)s";
// yt-dlp's line at the start of each file it downloads.
constexpr std::string_view kDestinationMarker = "[download] Destination: ";

// A non-negative finite number, or none ("NA", garbage).
std::optional<double> read_amount(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) parts.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return parts;
}

}  // namespace

bool DownloadProgress::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(kDestinationMarker)) {
    if (!destination_.empty()) finished_.push_back(destination_);
    destination_ = std::string(line.substr(kDestinationMarker.size()));
    new_file_next_ = true;
    return false;
  }
  if (!line.starts_with(kProgressMarker)) return false;
  const auto parts = split_spaces(line.substr(kProgressMarker.size()));
  if (parts.size() != 3) return false;
  const std::optional<double> received = read_amount(parts[0]);
  if (!received) return false;
  std::optional<double> announced = read_amount(parts[1]);
  if (!announced || *announced <= 0) announced = read_amount(parts[2]);
  // A count that falls is a new file too (a format whose destination line was not seen).
  if (new_file_next_ || files_.empty() || *received < files_.back().received) files_.push_back({});
  new_file_next_ = false;
  File& file = files_.back();
  file.received = *received;
  if (announced && *announced > 0) file.announced = std::max(*announced, *received);
  if (file.announced > 0 && file.received >= file.announced && !destination_.empty())
    finished_.push_back(destination_);

  double received_total = 0, announced_total = 0;
  for (const File& f : files_) {
    if (f.announced <= 0) continue;
    received_total += std::min(f.received, f.announced);
    announced_total += f.announced;
  }
  if (announced_total <= 0) return false;
  const double base = 25.0 * attempts_made_;
  const double now = base + (95.0 - base) * std::clamp(received_total / announced_total, 0.0, 1.0);
  if (now <= percent_) return false;
  percent_ = now;
  return true;
}

std::vector<std::string> DownloadProgress::take_finished_destinations() {
  return std::exchange(finished_, {});
}

// ---- Stopping and waiting -------------------------------------------------------------------------

namespace {

class SystemJobClock final : public JobClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::condition_variable_any& woken, std::unique_lock<std::mutex>& lock,
            std::chrono::milliseconds delay, const std::function<bool()>& stop) override {
    return woken.wait_for(lock, delay, stop);
  }
};

}  // namespace

std::shared_ptr<JobClock> system_job_clock() {
  static const std::shared_ptr<JobClock> clock = std::make_shared<SystemJobClock>();
  return clock;
}

void DownloadStop::stop() {
  std::function<void()> kill;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    kill = kill_running_;
  }
  // The stopper does nothing once the process was reaped, so calling it outside the lock is safe.
  if (kill) kill();
  woken_.notify_all();
}

bool DownloadStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool DownloadStop::wait(JobClock& clock, std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return clock.wait(woken_, lock, delay, [this] { return stopped_; });
}

bool DownloadStop::set_running(std::function<void()> kill) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  kill_running_ = std::move(kill);
  return true;
}

void DownloadStop::clear_running() {
  std::lock_guard lock(mutex_);
  kill_running_ = nullptr;
}

// ---- One yt-dlp run -------------------------------------------------------------------------------

std::vector<std::string> ytdlp_download_with_progress(std::string_view selector,
                                                      const fs::path& output_template, std::string_view url,
                                                      std::string_view proxy) {
  std::vector<std::string> args = tool_args::ytdlp_download(selector, output_template, url, proxy);
  const auto marker = std::find(args.begin(), args.end(), "--");
  if (marker == args.end()) panic("the yt-dlp download line has no end-of-options marker");
  args.insert(marker, {"--newline", "--progress-template", std::string(kProgressTemplate)});
  return args;
}

YtdlpRunOutcome run_ytdlp_download(const fs::path& ytdlp, const std::vector<std::string>& args,
                                   DownloadStop& stop, const std::function<void(std::string_view)>& on_line) {
  using Kind = YtdlpRunOutcome::Kind;
  platform::SpawnOptions options;
  options.own_process_group = true;
  options.extra_env = tool_args::through_egress_env();
  auto spawned = platform::ChildProcess::spawn_piped(ytdlp.string(), args, options);
  if (!spawned) return {Kind::SpawnFailed, spawned.error()};
  platform::ChildProcess& child = spawned->process;
  const platform::ChildProcess::Stopper stopper = child.stopper();
  if (!stop.set_running([stopper] { stopper.kill(); })) stopper.kill();

  // Standard error is drained beside standard output so that yt-dlp never blocks on either.
  util::ByteTail err_tail(64u * 1024u);
  std::optional<std::string> err_failure;
  std::thread err_reader([&] {
    std::array<std::uint8_t, 8192> buf{};
    for (;;) {
      auto n = spawned->stderr_pipe.read_some(buf);
      if (!n) {
        err_failure = n.error();
        return;
      }
      if (*n == 0) return;
      err_tail.append(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    }
  });

  std::optional<std::string> out_failure;
  std::string pending;
  std::array<std::uint8_t, 8192> buf{};
  for (;;) {
    auto n = spawned->stdout_pipe.read_some(buf);
    if (!n) {
      out_failure = n.error();
      break;
    }
    if (*n == 0) break;
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    // A line without an end that grows without bound is nothing this reader needs.
    if (pending.size() > 64u * 1024u) pending.clear();
  }
  if (out_failure) stopper.kill();  // nobody reads its output any more
  err_reader.join();
  std::optional<platform::ExitStatus> status;
  while (!status) status = child.wait_for(std::chrono::hours(1));
  stop.clear_running();

  if (stop.stopped()) return {Kind::Stopped, {}};
  if (out_failure) return {Kind::WaitFailed, *out_failure};
  if (err_failure) return {Kind::WaitFailed, *err_failure};
  if (!status->success()) return {Kind::Failed, util::lossy_utf8(err_tail.take())};
  return {Kind::Succeeded, {}};
}

// ---- The registry ---------------------------------------------------------------------------------

void DownloadRuns::start(const Uuid& job, std::function<void(DownloadStop&)> body) {
  auto stop = std::make_shared<DownloadStop>();
  {
    std::lock_guard lock(mutex_);
    runs_[job] = stop;
    ++threads_;
  }
  // The thread keeps the registry alive; it is counted rather than joined, so that a job never
  // has to be waited for except by shutdown.
  std::thread([self = shared_from_this(), job, stop, body = std::move(body)] {
    run_guarded("ostrel-download", [&] { body(*stop); });
    std::lock_guard lock(self->mutex_);
    if (auto it = self->runs_.find(job); it != self->runs_.end() && it->second == stop) self->runs_.erase(it);
    --self->threads_;
    self->ended_.notify_all();
  }).detach();
}

void DownloadRuns::stop(const Uuid& job) {
  std::shared_ptr<DownloadStop> stop;
  {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(job); it != runs_.end()) stop = it->second;
  }
  if (stop) stop->stop();
}

void DownloadRuns::stop_all() {
  std::vector<std::shared_ptr<DownloadStop>> stops;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, stop] : runs_) stops.push_back(stop);
  }
  for (const auto& stop : stops) stop->stop();
}

bool DownloadRuns::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [this] { return threads_ == 0; });
}

std::size_t DownloadRuns::running() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace ostrel::media_pipeline
