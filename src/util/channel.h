// Thread channels: an unbounded multi-producer single-consumer queue (senders never wait) and a
// bounded broadcast whose slow receivers detect that they lagged.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

// ---- Channel<T>: unbounded MPSC --------------------------------------------------------------

template <class T>
class Channel {
  struct Inner {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> q;
    std::function<void()> on_send;  // wake-up hook (e.g. posts an SDL user event)
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : inner_(o.inner_) { attach(); }
    Sender(Sender&& o) noexcept : inner_(std::move(o.inner_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(inner_, o.inner_);
      return *this;
    }
    ~Sender() { detach(); }

    // Called from any thread. Never blocks on the receiver; false when the receiver is gone.
    bool send(T value) const {
      if (!inner_) return false;
      std::function<void()> hook;
      {
        std::lock_guard lk(inner_->m);
        if (!inner_->receiver_alive) return false;
        inner_->q.push_back(std::move(value));
        hook = inner_->on_send;
      }
      inner_->cv.notify_one();
      if (hook) hook();
      return true;
    }
    bool valid() const { return inner_ != nullptr; }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Inner> in) : inner_(std::move(in)) { attach(); }
    void attach() {
      if (inner_) {
        std::lock_guard lk(inner_->m);
        ++inner_->senders;
      }
    }
    void detach() {
      if (inner_) {
        {
          std::lock_guard lk(inner_->m);
          --inner_->senders;
        }
        inner_->cv.notify_all();
      }
    }
    std::shared_ptr<Inner> inner_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (inner_) {
        std::lock_guard lk(inner_->m);
        inner_->receiver_alive = false;
      }
    }

    std::optional<T> try_recv() {
      std::lock_guard lk(inner_->m);
      if (inner_->q.empty()) return std::nullopt;
      T v = std::move(inner_->q.front());
      inner_->q.pop_front();
      return v;
    }
    // Waits up to timeout; nullopt on time-out or when every sender is gone and the queue is empty.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      std::unique_lock lk(inner_->m);
      inner_->cv.wait_for(lk, timeout, [&] { return !inner_->q.empty() || inner_->senders == 0; });
      if (inner_->q.empty()) return std::nullopt;
      T v = std::move(inner_->q.front());
      inner_->q.pop_front();
      return v;
    }
    std::size_t pending() const {
      std::lock_guard lk(inner_->m);
      return inner_->q.size();
    }
    // Installs the hook every send calls after queuing (outside the channel's lock).
    void set_wakeup(std::function<void()> hook) {
      std::lock_guard lk(inner_->m);
      inner_->on_send = std::move(hook);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
    std::shared_ptr<Inner> inner_;
  };

  static std::pair<Sender, Receiver> create() {
    auto in = std::make_shared<Inner>();
    return {Sender(in), Receiver(in)};
  }
};

// ---- Broadcast<T>: bounded, every receiver sees every message unless it lags -----------------

template <class T>
class Broadcast {
  struct Inner {
    std::mutex m;
    std::condition_variable cv;
    std::size_t capacity;
    std::uint64_t next_seq = 0;         // sequence number of the next message sent
    std::deque<T> ring;                 // the newest `capacity` messages
    std::vector<std::function<void()>> waiters;  // one-shot wake-ups for async receivers
    explicit Inner(std::size_t cap) : capacity(cap) {}
  };

 public:
  enum class RecvStatus { Ok, Empty, Lagged };
  struct Received {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;
    std::uint64_t skipped = 0;  // with Lagged: how many messages were lost
  };

  class Receiver {
   public:
    Receiver() = default;
    // Non-blocking. After Lagged the receiver continues with the oldest message still held.
    Received try_recv() {
      std::lock_guard lk(inner_->m);
      return take_locked();
    }
    Received recv_for(std::chrono::milliseconds timeout) {
      std::unique_lock lk(inner_->m);
      inner_->cv.wait_for(lk, timeout, [&] { return next_ < inner_->next_seq; });
      return take_locked();
    }
    // Registers a one-shot callback run (outside the lock) at the next send; runs it at once
    // when a message is already waiting. For event-driven consumers such as WebSocket sessions.
    void notify_on_message(std::function<void()> cb) {
      {
        std::lock_guard lk(inner_->m);
        if (next_ >= inner_->next_seq) {
          inner_->waiters.push_back(std::move(cb));
          return;
        }
      }
      cb();
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Inner> in, std::uint64_t next) : inner_(std::move(in)), next_(next) {}
    Received take_locked() {
      Received r;
      if (next_ >= inner_->next_seq) return r;
      std::uint64_t oldest = inner_->next_seq - inner_->ring.size();
      if (next_ < oldest) {
        r.status = RecvStatus::Lagged;
        r.skipped = oldest - next_;
        next_ = oldest;
        return r;
      }
      r.status = RecvStatus::Ok;
      r.value = inner_->ring[static_cast<std::size_t>(next_ - oldest)];
      ++next_;
      return r;
    }
    std::shared_ptr<Inner> inner_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity = 128) : inner_(std::make_shared<Inner>(capacity)) {}

  // Called from any thread. Returns the number of receivers that were waiting to be woken.
  void send(T value) const {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lk(inner_->m);
      inner_->ring.push_back(std::move(value));
      if (inner_->ring.size() > inner_->capacity) inner_->ring.pop_front();
      ++inner_->next_seq;
      wake.swap(inner_->waiters);
    }
    inner_->cv.notify_all();
    for (auto& w : wake) w();
  }
  // A receiver that sees only messages sent after this call.
  Receiver subscribe() const {
    std::lock_guard lk(inner_->m);
    return Receiver(inner_, inner_->next_seq);
  }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace ostrel
