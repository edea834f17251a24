// The helper threads of one video worker that run yt-dlp beside its passes: the disk copy of a
// stream, a preload asked for while a video plays, the metadata probe of a page. The worker's
// cells own them: when the last copy of the cells goes (the worker has ended and nobody holds
// its handle) or the program shuts down, each is asked to stop (its yt-dlp and what that started
// are killed) and joined, so none of them outlives the worker or writes to a status, a folder or
// a log that is gone.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace ostrel::video_stream {

class WorkerJobs {
 public:
  WorkerJobs() = default;
  WorkerJobs(const WorkerJobs&) = delete;
  WorkerJobs& operator=(const WorkerJobs&) = delete;
  ~WorkerJobs() { stop_all(); }

  // Runs `body` on a thread of its own named `name`. After stop_all it is not run at all. The body
  // must not hold the cells (or anything else that owns this object).
  void start(std::string name, std::function<void(std::stop_token)> body);
  // Asks every running job to stop and waits for each to end; later starts run nothing.
  void stop_all();
  // The same, waiting at most `limit` in all: a job still ending then (one in a step that cannot
  // be cut short) is left to end on its own. The number of jobs left.
  std::size_t stop_all_within(std::chrono::milliseconds limit);
  // Jobs started and not yet ended.
  std::size_t running() const;

 private:
  struct Job;
  void join_finished();
  std::size_t stop_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Job>> jobs_;
};

}  // namespace ostrel::video_stream
