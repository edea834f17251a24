// The relay through splice(2): socket to pipe and pipe to socket move page references, not
// bytes, so a forwarded transfer costs two calls per pipeful and no copy through user space.
#include "platform/socket_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"

namespace ostrel::platform {

namespace {

using Relay = util::SocketRelay;

Relay::Result failure(int error) {
  // A socket type the kernel cannot splice: nothing moved, so the caller may copy instead.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) return {Relay::Step::Unsupported, 0, error};
  if (error == EAGAIN || error == EWOULDBLOCK) return {Relay::Step::WouldBlock, 0, 0};
  return {Relay::Step::Failed, 0, error};
}

// Splicing into a socket whose peer has gone raises SIGPIPE in the calling thread (there is no
// MSG_NOSIGNAL for splice). It is blocked around the call and a signal the call raised is taken
// back, so the caller sees only EPIPE, whatever the process does with SIGPIPE otherwise.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // Takes back a SIGPIPE pending for this thread; waits for none.
  void take_raised() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    int taken = 0;
    (void)sigwait(&pipe_, &taken);
  }

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

class SpliceRelay final : public Relay {
 public:
  SpliceRelay(int read_end, int write_end, std::size_t capacity)
      : read_end_(read_end), write_end_(write_end), capacity_(capacity) {}
  SpliceRelay(const SpliceRelay&) = delete;
  SpliceRelay& operator=(const SpliceRelay&) = delete;
  ~SpliceRelay() override {
    ::close(read_end_);
    ::close(write_end_);
  }

  Result take(util::SocketHandle from) override {
    if (held_ >= capacity_) return {Step::WouldBlock, 0, 0};
    const ssize_t n = ::splice(static_cast<int>(from), nullptr, write_end_, nullptr, capacity_ - held_,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held_ += static_cast<std::size_t>(n);
      return {Step::Moved, static_cast<std::size_t>(n), 0};
    }
    if (n == 0) return {Step::Ended, 0, 0};
    return failure(errno);
  }

  Result give(util::SocketHandle to) override {
    if (held_ == 0) return {Step::Moved, 0, 0};
    ssize_t n = 0;
    int error = 0;
    {
      SigpipeHeld sigpipe;
      n = ::splice(read_end_, nullptr, static_cast<int>(to), nullptr, held_,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      error = errno;
      if (n < 0 && error == EPIPE) sigpipe.take_raised();
    }
    if (n > 0) {
      held_ -= static_cast<std::size_t>(n);
      return {Step::Moved, static_cast<std::size_t>(n), 0};
    }
    if (n == 0) return {Step::Failed, 0, EPIPE};
    // The bytes are in the pipe by now: a socket that cannot take them so is an error, not a
    // reason to copy.
    Result result = failure(error);
    if (result.step == Step::Unsupported) result.step = Step::Failed;
    return result;
  }

  std::size_t held() const override { return held_; }
  std::size_t capacity() const override { return capacity_; }

 private:
  const int read_end_;
  const int write_end_;
  const std::size_t capacity_;
  std::size_t held_ = 0;
};

}  // namespace

std::unique_ptr<util::SocketRelay> open_socket_relay(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::size_t wanted = std::min<std::size_t>(capacity, 1u << 30);
  if (const auto limit = pipe_capacity_limit()) wanted = std::min(wanted, *limit);
  // A refusal (the user's pipe budget spent) leaves the default size, which still works.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(wanted));
  const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
  if (size <= 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return nullptr;
  }
  return std::make_unique<SpliceRelay>(ends[0], ends[1], static_cast<std::size_t>(size));
}

}  // namespace ostrel::platform
