// The read ends of pipes from children: the plain reader and the relayed one that moves a
// child's output through a private pipe of its own before the copy out.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/process.h"

namespace ostrel::platform {
namespace {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace
}  // namespace ostrel::platform

namespace ostrel::platform {

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void PipeReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

expected<std::size_t, std::string> PipeReader::read_some(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return unexpected(std::string("the pipe is closed"));
  for (;;) {
    const ssize_t r = ::read(fd_, buffer.data(), buffer.size());
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return unexpected(errno_text(errno));
  }
}

bool PipeReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto r = read_some(buffer.subspan(done));
    if (!r || *r == 0) return false;
    done += *r;
  }
  return true;
}

std::optional<std::size_t> pipe_capacity_limit() {
  std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long value = 0;
  const bool read = std::fscanf(f, "%llu", &value) == 1;
  std::fclose(f);
  if (!read || value == 0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

std::optional<std::size_t> PipeReader::set_capacity(std::size_t bytes) {
  if (fd_ < 0) return std::nullopt;
  // An unprivileged process may not go past the system's limit: ask for at most that, so that
  // a request larger than the limit still gets the largest pipe there is.
  std::size_t wanted = std::min<std::size_t>(bytes, 1u << 30);
  if (const auto limit = pipe_capacity_limit()) wanted = std::min(wanted, *limit);
  if (::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(wanted)) < 0) return std::nullopt;
  const int now = ::fcntl(fd_, F_GETPIPE_SZ);
  if (now < 0) return std::nullopt;
  return static_cast<std::size_t>(now);
}

RelayedPipeReader::RelayedPipeReader(PipeReader source) : source_(std::move(source)) {
  if (!source_) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  relay_read_ = fds[0];
  relay_write_ = fds[1];
  // A relay that keeps the system's default size still works, in smaller moves.
  (void)::fcntl(relay_write_, F_SETPIPE_SZ, static_cast<int>(kRelayBytes));
  const int size = ::fcntl(relay_write_, F_GETPIPE_SZ);
  if (size <= 0) {
    close_relay();
    return;
  }
  relay_bytes_ = std::min(kRelayBytes, static_cast<std::size_t>(size));
}

RelayedPipeReader::RelayedPipeReader(RelayedPipeReader&& other) noexcept
    : source_(std::move(other.source_)),
      relay_read_(std::exchange(other.relay_read_, -1)),
      relay_write_(std::exchange(other.relay_write_, -1)),
      relay_bytes_(std::exchange(other.relay_bytes_, 0)),
      waiting_(std::exchange(other.waiting_, 0)) {}

RelayedPipeReader& RelayedPipeReader::operator=(RelayedPipeReader&& other) noexcept {
  if (this != &other) {
    close();
    source_ = std::move(other.source_);
    relay_read_ = std::exchange(other.relay_read_, -1);
    relay_write_ = std::exchange(other.relay_write_, -1);
    relay_bytes_ = std::exchange(other.relay_bytes_, 0);
    waiting_ = std::exchange(other.waiting_, 0);
  }
  return *this;
}

void RelayedPipeReader::close_relay() {
  if (relay_read_ >= 0) ::close(relay_read_);
  if (relay_write_ >= 0) ::close(relay_write_);
  relay_read_ = relay_write_ = -1;
  waiting_ = 0;
}

void RelayedPipeReader::close() {
  close_relay();
  source_.close();
}

bool RelayedPipeReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (!relayed()) return source_.read_exact(buffer.subspan(done));
    if (waiting_ == 0) {
      // The relay is empty here, so the move never waits for room in it: it waits only for the
      // writer, and takes what the first pipe holds up to one move's worth.
      const ssize_t moved =
          ::splice(source_.fd_, nullptr, relay_write_, nullptr, relay_bytes_, SPLICE_F_MOVE);
      if (moved == 0) return false;
      if (moved < 0) {
        if (errno == EINTR) continue;
        // A source the system cannot move pages from is read directly; nothing is in the relay.
        if (errno == EINVAL) {
          close_relay();
          continue;
        }
        return false;
      }
      waiting_ = static_cast<std::size_t>(moved);
    }
    const std::size_t want = std::min(waiting_, buffer.size() - done);
    const ssize_t r = ::read(relay_read_, buffer.data() + done, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
    waiting_ -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string signal_description(int signal) {
  const char* text = ::strsignal(signal);
  return text != nullptr ? std::string(text) : "signal " + std::to_string(signal);
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(signal);
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.exited) return "exited with code " + std::to_string(status.exit_code);
  return "ended by signal " + std::to_string(status.signal) + " (" + signal_name(status.signal) + ")";
}

}  // namespace ostrel::platform
