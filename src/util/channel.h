// Thread channels: a multi-producer single-consumer queue (unbounded, senders never wait; or
// bounded, senders wait for room) and a bounded broadcast whose slow receivers detect that they
// lagged.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

// ---- Channel<T>: multi-producer, single-consumer ------------------------------------------------

// Unbounded by default (a send never waits); a bounded channel holds at most `capacity` values
// and its senders wait for room, or ask to be told when there is some. Once the receiver is gone
// every send fails at once and what was queued is dropped.
template <class T>
class Channel {
  struct Inner {
    std::mutex m;
    std::condition_variable cv;    // the receiver waits for a value or the last sender
    std::condition_variable room;  // senders of a bounded channel wait for room
    std::deque<T> q;
    std::size_t capacity = 0;           // 0: unbounded
    std::function<void()> on_send;      // wake-up hook at every send (e.g. posts an SDL user event)
    std::uint64_t hook_generation = 0;  // counts set_wakeup calls
    std::size_t hooks_running = 0;      // sends running a hook of an earlier generation or this one
    std::size_t retired_running = 0;    // of those, the ones running a hook set_wakeup replaced
    std::condition_variable retired_done;
    std::function<void()> waiter;                     // one-shot wake-up of an asynchronous receiver
    std::vector<std::function<void()>> room_waiters;  // one-shot wake-ups of asynchronous senders
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool full() const { return capacity != 0 && q.size() >= capacity; }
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

    // Called from any thread; false when the receiver is gone. Never waits on an unbounded
    // channel; on a bounded one it blocks the calling thread until there is room, so it is for
    // threads of their own, never for a server thread (see try_send).
    bool send(T value) const {
      if (!inner_) return false;
      Wake wake;
      {
        std::unique_lock lk(inner_->m);
        inner_->room.wait(lk, [&] { return !inner_->receiver_alive || !inner_->full(); });
        if (!inner_->receiver_alive) return false;
        wake = queue_locked(std::move(value));
      }
      wake.run(*inner_);
      return true;
    }

    enum class TrySend { Sent, Full, Closed };
    // Never waits: queues the value when there is room (it is moved from only then).
    TrySend try_send(T& value) const {
      if (!inner_) return TrySend::Closed;
      Wake wake;
      {
        std::lock_guard lk(inner_->m);
        if (!inner_->receiver_alive) return TrySend::Closed;
        if (inner_->full()) return TrySend::Full;
        wake = queue_locked(std::move(value));
      }
      wake.run(*inner_);
      return TrySend::Sent;
    }

    // One-shot callback run (on the receiver's thread) when room may have come free or the
    // receiver has gone; run at once when either is already so. For senders that wait
    // asynchronously.
    void notify_on_room(std::function<void()> cb) const {
      if (inner_) {
        std::lock_guard lk(inner_->m);
        if (inner_->receiver_alive && inner_->full()) {
          inner_->room_waiters.push_back(std::move(cb));
          return;
        }
      }
      cb();
    }

    bool valid() const { return inner_ != nullptr; }

   private:
    friend class Channel;
    struct Wake {
      std::function<void()> hook, waiter;
      std::uint64_t generation = 0;
      void run(Inner& in) {
        in.cv.notify_one();
        if (hook) {
          std::exchange(hook, nullptr)();  // the copy goes before set_wakeup may return
          std::lock_guard lk(in.m);
          if (generation == in.hook_generation) {
            --in.hooks_running;
          } else if (--in.retired_running == 0) {
            in.retired_done.notify_all();
          }
        }
        if (waiter) waiter();
      }
    };
    explicit Sender(std::shared_ptr<Inner> in) : inner_(std::move(in)) { attach(); }
    Wake queue_locked(T&& value) const {
      inner_->q.push_back(std::move(value));
      if (inner_->on_send) ++inner_->hooks_running;
      return {inner_->on_send, std::exchange(inner_->waiter, nullptr), inner_->hook_generation};
    }
    void attach() {
      if (inner_) {
        std::lock_guard lk(inner_->m);
        ++inner_->senders;
      }
    }
    void detach() {
      if (!inner_) return;
      std::function<void()> waiter;
      {
        std::lock_guard lk(inner_->m);
        if (--inner_->senders == 0) waiter = std::exchange(inner_->waiter, nullptr);
      }
      inner_->cv.notify_all();
      inner_.reset();
      if (waiter) waiter();
    }
    std::shared_ptr<Inner> inner_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    // The channel this receiver held is closed, as when the receiver is destroyed: its senders
    // learn that nobody listens any more.
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        Receiver previous(std::move(*this));
        inner_ = std::move(o.inner_);
      }
      return *this;
    }
    ~Receiver() {
      if (!inner_) return;
      std::deque<T> dropped;  // destroyed outside the lock
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lk(inner_->m);
        inner_->receiver_alive = false;
        dropped.swap(inner_->q);
        inner_->waiter = nullptr;
        wake.swap(inner_->room_waiters);
      }
      inner_->room.notify_all();
      for (auto& w : wake) w();
    }

    std::optional<T> try_recv() {
      std::vector<std::function<void()>> wake;
      std::optional<T> v;
      {
        std::lock_guard lk(inner_->m);
        if (inner_->q.empty()) return std::nullopt;
        v = take_locked(wake);
      }
      finish_take(wake);
      return v;
    }
    // Waits up to timeout; nullopt on time-out or when every sender is gone and the queue is empty.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
      std::vector<std::function<void()>> wake;
      std::optional<T> v;
      {
        std::unique_lock lk(inner_->m);
        inner_->cv.wait_for(lk, timeout, [&] { return !inner_->q.empty() || inner_->senders == 0; });
        if (inner_->q.empty()) return std::nullopt;
        v = take_locked(wake);
      }
      finish_take(wake);
      return v;
    }
    std::size_t pending() const {
      std::lock_guard lk(inner_->m);
      return inner_->q.size();
    }
    // True when no sender is left and the queue is empty: nothing more can come.
    bool closed() const {
      std::lock_guard lk(inner_->m);
      return inner_->senders == 0 && inner_->q.empty();
    }
    // Installs the hook every send calls after queuing (outside the channel's lock). A sender
    // may still be running the previous hook on its thread when this is called; set_wakeup
    // returns only once no call of a previous hook is left, so what those used (an event queue
    // about to be shut down, say) may go right after. Never call it from inside a hook.
    void set_wakeup(std::function<void()> hook) {
      std::function<void()> previous;  // destroyed outside the lock
      std::unique_lock lk(inner_->m);
      previous = std::exchange(inner_->on_send, std::move(hook));
      ++inner_->hook_generation;
      inner_->retired_running += std::exchange(inner_->hooks_running, 0);
      inner_->retired_done.wait(lk, [&] { return inner_->retired_running == 0; });
    }
    // One-shot callback run at the next send or when the last sender goes; run at once when a
    // value is already waiting or the channel is closed. For event-driven receivers.
    void notify_on_message(std::function<void()> cb) {
      {
        std::lock_guard lk(inner_->m);
        if (inner_->q.empty() && inner_->senders != 0) {
          inner_->waiter = std::move(cb);
          return;
        }
      }
      cb();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Inner> in) : inner_(std::move(in)) {}
    T take_locked(std::vector<std::function<void()>>& wake) {
      T v = std::move(inner_->q.front());
      inner_->q.pop_front();
      if (inner_->capacity != 0) wake.swap(inner_->room_waiters);
      return v;
    }
    void finish_take(std::vector<std::function<void()>>& wake) {
      if (inner_->capacity == 0) return;
      inner_->room.notify_one();
      for (auto& w : wake) w();
    }
    std::shared_ptr<Inner> inner_;
  };

  static std::pair<Sender, Receiver> create() { return bounded(0); }
  // A channel holding at most `capacity` values (0 makes it unbounded).
  static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
    auto in = std::make_shared<Inner>();
    in->capacity = capacity;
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
    std::uint64_t next_seq = 0;                  // sequence number of the next message sent
    std::deque<T> ring;                          // the newest `capacity` messages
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
