#include "platform/hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {

// Xlib reports a refused grab asynchronously through the process-wide error handler. The
// handler is swapped in only around our own grab requests (and synchronised with XSync), so
// other connections in the process keep theirs.
std::mutex g_error_mutex;
int g_last_error_code = 0;
std::string g_last_error_text;

int record_x_error(Display* display, XErrorEvent* event) {
  if (g_last_error_code == 0) {
    std::array<char, 256> text{};
    XGetErrorText(display, event->error_code, text.data(), static_cast<int>(text.size()));
    g_last_error_code = event->error_code;
    g_last_error_text = text.data();
  }
  return 0;
}

// The lock modifiers whose state must not matter: Caps Lock, and whichever modifier bits Num
// Lock and Scroll Lock are mapped to on this server.
std::vector<unsigned int> lock_modifier_variants(Display* display) {
  unsigned int num_lock = 0;
  unsigned int scroll_lock = 0;
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    const KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
    const KeyCode scroll = XKeysymToKeycode(display, XK_Scroll_Lock);
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        if (code == num) num_lock = 1u << mod;
        if (code == scroll) scroll_lock = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }
  std::vector<unsigned int> locks{LockMask};
  if (num_lock) locks.push_back(num_lock);
  if (scroll_lock && scroll_lock != num_lock) locks.push_back(scroll_lock);
  std::vector<unsigned int> variants;
  for (unsigned int subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned int mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) mask |= locks[i];
    variants.push_back(mask);
  }
  return variants;
}

}  // namespace

struct GlobalHotkey::Impl {
  Display* display = nullptr;
  Window root = 0;
  KeyCode keycode = 0;
  std::vector<unsigned int> variants;
  int wake_pipe[2] = {-1, -1};
  std::atomic<bool> stop{false};

  ~Impl() {
    if (display) {
      for (unsigned int v : variants) XUngrabKey(display, keycode, ControlMask | v, root);
      XSync(display, False);
      XCloseDisplay(display);
    }
    for (int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }
};

expected<std::unique_ptr<GlobalHotkey>, std::string> GlobalHotkey::register_ctrl_letter(char letter) {
  if (letter < 'a' || letter > 'z') return unexpected(std::string("not a lower-case letter"));
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(nullptr);
  if (!impl->display) {
    const char* name = XDisplayName(nullptr);
    return unexpected(fmt::format("cannot open display \"{}\" (code 0)", name ? name : ""));
  }
  impl->root = DefaultRootWindow(impl->display);
  impl->keycode = XKeysymToKeycode(impl->display, XStringToKeysym(std::string(1, letter).c_str()));
  if (impl->keycode == 0) return unexpected(fmt::format("no key for '{}' on this keyboard (code 0)", letter));
  impl->variants = lock_modifier_variants(impl->display);

  {
    std::lock_guard lk(g_error_mutex);
    XSync(impl->display, False);
    g_last_error_code = 0;
    g_last_error_text.clear();
    auto previous = XSetErrorHandler(record_x_error);
    for (unsigned int v : impl->variants)
      XGrabKey(impl->display, impl->keycode, ControlMask | v, impl->root, False, GrabModeAsync, GrabModeAsync);
    XSync(impl->display, False);
    XSetErrorHandler(previous);
    if (g_last_error_code != 0) {
      std::string msg = fmt::format("{} (code {})", g_last_error_text, g_last_error_code);
      // Release whatever part of the grab did succeed before reporting.
      XSetErrorHandler(record_x_error);
      for (unsigned int v : impl->variants) XUngrabKey(impl->display, impl->keycode, ControlMask | v, impl->root);
      XSync(impl->display, False);
      XSetErrorHandler(previous);
      impl->variants.clear();
      return unexpected(std::move(msg));
    }
  }
  XSelectInput(impl->display, impl->root, KeyPressMask);
  // Auto-repeat would otherwise turn a held chord into a stream of presses.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  XFlush(impl->display);

  if (::pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return unexpected(fmt::format("{} (code {})", std::strerror(errno), errno));

  std::unique_ptr<GlobalHotkey> hk(new GlobalHotkey());
  hk->impl_ = std::move(impl);
  return hk;
}

GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::request_stop() {
  impl_->stop.store(true);
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_pipe[1], &byte, 1);
}

GlobalHotkey::Wait GlobalHotkey::wait_for_press() {
  Display* d = impl_->display;
  for (;;) {
    if (impl_->stop.load()) return Wait::Stopped;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != KeyPress) continue;
      // Exactly Ctrl plus any lock modifiers; Shift, Alt and the rest make it another chord.
      unsigned int lock_bits = 0;
      for (unsigned int v : impl_->variants) lock_bits |= v;
      const unsigned int mods = ev.xkey.state & ~lock_bits & 0xFFu;
      if (ev.xkey.keycode == impl_->keycode && mods == ControlMask) return Wait::Pressed;
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {impl_->wake_pipe[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents & POLLIN) {
      char buf[16];
      while (::read(impl_->wake_pipe[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Failed;
  }
}

}  // namespace ostrel::platform
