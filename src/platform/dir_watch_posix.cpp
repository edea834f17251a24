// The folder watch through inotify: one watch descriptor on the folder, and a thread that waits
// in poll() on it and on an eventfd that the destructor signals.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dir_watch.h"
#include "platform/fs.h"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

DirWatchEventKind kind_of(std::uint32_t mask) {
  if ((mask & IN_ISDIR) != 0) return DirWatchEventKind::Other;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return DirWatchEventKind::Created;
  if ((mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) return DirWatchEventKind::Modified;
  return DirWatchEventKind::Other;
}

class InotifyWatcher final : public DirectoryWatcher {
 public:
  InotifyWatcher(int inotify_fd, int stop_fd, std::filesystem::path folder, DirWatchCallback callback)
      : inotify_fd_(inotify_fd),
        stop_fd_(stop_fd),
        folder_(std::move(folder)),
        callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyWatcher() override {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(inotify_fd_);
    ::close(stop_fd_);
  }

 private:
  void run() {
    alignas(struct inotify_event) std::array<char, 64 * 1024> buffer{};
    bool folder_gone = false;
    while (!folder_gone) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        callback_(unexpected(os_error_text(errno)));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify_fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(unexpected(os_error_text(errno)));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        struct inotify_event ev;
        std::memcpy(&ev, buffer.data() + at, sizeof ev);
        const char* name = buffer.data() + at + sizeof ev;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          callback_(unexpected(std::string("the folder watch lost events (queue overflow)")));
          continue;
        }
        if ((ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
          callback_(unexpected("the watched folder " + folder_.string() + " is gone"));
          folder_gone = true;
          continue;
        }
        if (ev.len == 0) continue;
        DirWatchEvent event;
        event.kind = kind_of(ev.mask);
        event.paths.push_back(folder_ / std::string(name));
        callback_(event);
      }
    }
  }

  int inotify_fd_;
  int stop_fd_;
  std::filesystem::path folder_;
  DirWatchCallback callback_;
  std::thread thread_;
};

}  // namespace

expected<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::watch(
    const std::filesystem::path& folder, DirWatchCallback callback) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  if (::inotify_add_watch(fd, folder.c_str(), kWatchMask) < 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(os_error_text(err));
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(os_error_text(err));
  }
  try {
    return std::unique_ptr<DirectoryWatcher>(
        std::make_unique<InotifyWatcher>(fd, stop, folder, std::move(callback)));
  } catch (const std::system_error& e) {
    ::close(fd);
    ::close(stop);
    return unexpected(std::string(e.what()));
  }
}

}  // namespace ostrel::platform
