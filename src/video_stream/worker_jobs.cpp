#include "video_stream/worker_jobs.h"

#include <condition_variable>
#include <optional>

#include "util/panic.h"

namespace ostrel::video_stream {
namespace {

// Set by a job's thread as it returns; shared with the thread, so that a job left to end on its
// own still has it.
struct JobEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  void mark() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mutex);
    return ended;
  }
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    if (!deadline) {
      changed.wait(lock, [&] { return ended; });
      return true;
    }
    return changed.wait_until(lock, *deadline, [&] { return ended; });
  }
};

}  // namespace

struct WorkerJobs::Job {
  std::shared_ptr<JobEnd> end = std::make_shared<JobEnd>();
  std::jthread thread;
};

void WorkerJobs::start(std::string name, std::function<void(std::stop_token)> body) {
  join_finished();
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  auto job = std::make_shared<Job>();
  job->thread = spawn_thread(std::move(name), [body = std::move(body), end = job->end](std::stop_token stop) {
    struct MarkEnded {
      JobEnd& end;
      ~MarkEnded() { end.mark(); }
    } mark{*end};
    body(stop);
  });
  jobs_.push_back(std::move(job));
}

void WorkerJobs::join_finished() {
  std::list<std::shared_ptr<Job>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if ((*it)->end->is_set()) finished.splice(finished.end(), jobs_, it);
      it = next;
    }
  }
  // Their threads have returned or are returning: each join is at most a moment.
  for (auto& job : finished) job->thread.join();
}

std::size_t WorkerJobs::stop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::list<std::shared_ptr<Job>> all;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    all.swap(jobs_);
  }
  for (auto& job : all) job->thread.request_stop();
  std::size_t left = 0;
  for (auto& job : all) {
    if (job->end->wait_until(deadline)) {
      job->thread.join();
    } else {
      job->thread.detach();
      ++left;
    }
  }
  return left;
}

void WorkerJobs::stop_all() { (void)stop_until(std::nullopt); }

std::size_t WorkerJobs::stop_all_within(std::chrono::milliseconds limit) {
  return stop_until(std::chrono::steady_clock::now() + limit);
}

std::size_t WorkerJobs::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& job : jobs_) n += !job->end->is_set();
  return n;
}

}  // namespace ostrel::video_stream
