#include "gpu/uploader.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "gpu/gpu_internal.h"
#include "util/log.h"

namespace ostrel::gpu {

namespace {

const std::string kStopped = "the texture uploader has stopped";

}  // namespace

struct TextureUploader::State {
  std::shared_ptr<detail::DeviceState> device;
  Queue queue;
  std::unique_ptr<Context> context;  // the uploader thread's; made current there only
  std::mutex mutex;
  std::condition_variable_any wake;
  // Each job is told whether the uploader's context is current (false: answer with an error).
  std::deque<std::move_only_function<void(bool)>> jobs;
  bool stopped = false;  // the thread has taken its last job: later ones are refused at once
  std::jthread thread;

  void post(std::move_only_function<void(bool)> job) {
    {
      const std::lock_guard lock(mutex);
      if (!stopped) {
        jobs.push_back(std::move(job));
        job = nullptr;
      }
    }
    if (job) {
      job(false);
      return;
    }
    wake.notify_one();
  }

  void run(const std::stop_token& stop) {
    const bool current = activate(*context);
    if (!current)
      log::warn(detail::kLogTarget, "The texture uploader's OpenGL context cannot be made current");
    for (;;) {
      std::move_only_function<void(bool)> job;
      {
        std::unique_lock lock(mutex);
        if (!wake.wait(lock, stop, [&] { return !jobs.empty(); })) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job(current);
    }
    // Requests left over are answered, while the context is still current for what they drop.
    std::deque<std::move_only_function<void(bool)>> left;
    {
      const std::lock_guard lock(mutex);
      stopped = true;
      left.swap(jobs);
    }
    for (auto& job : left) job(false);
    left.clear();
    context->release_current();
    context.reset();
  }
};

expected<std::shared_ptr<TextureUploader>, std::string> TextureUploader::create(const Device& device) {
  if (!device) return unexpected(std::string("no device"));
  auto shared = device.state()->context->create_shared();
  if (!shared) return unexpected(std::move(shared.error()));
  auto state = std::make_shared<State>();
  state->device = device.state();
  state->queue = device.queue();
  state->context = std::move(*shared);
  State* raw = state.get();
  state->thread = std::jthread([raw](const std::stop_token& stop) { raw->run(stop); });
  return std::shared_ptr<TextureUploader>(new TextureUploader(std::move(state)));
}

TextureUploader::~TextureUploader() { shut_down(); }

void TextureUploader::shut_down() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->thread.request_stop();
  state_->thread.join();
  // No job runs any more: the device (and with it the window's context) is no longer held here.
  state_->queue = Queue();
  state_->device.reset();
}

std::shared_future<expected<Texture, std::string>> TextureUploader::make_texture(
    TextureDescriptor descriptor) {
  std::promise<expected<Texture, std::string>> promise;
  auto future = promise.get_future().share();
  state_->post([state = state_.get(), descriptor = std::move(descriptor),
                promise = std::move(promise)](bool current) mutable {
    if (!current) {
      promise.set_value(unexpected(kStopped));
      return;
    }
    promise.set_value(detail::make_texture(*state->device, descriptor));
  });
  return future;
}

expected<void, std::string> TextureUploader::write_texture(const Texture& texture,
                                                           std::span<const std::byte> pixels) {
  std::promise<expected<void, std::string>> promise;
  auto future = promise.get_future();
  state_->post([state = state_.get(), texture, pixels, promise = std::move(promise)](bool current) mutable {
    if (!current) {
      promise.set_value(unexpected(kStopped));
      return;
    }
    auto written = state->queue.write_texture(texture, pixels, 0, 0, texture.size());
    // Complete before the device's context binds the texture.
    glFinish();
    promise.set_value(std::move(written));
  });
  return future.get();
}

}  // namespace ostrel::gpu
