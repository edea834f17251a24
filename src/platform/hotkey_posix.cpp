#include "platform/display_loss.h"
#include "platform/hotkey.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {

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
  survive_display_loss(impl->display);
  impl->root = DefaultRootWindow(impl->display);
  impl->keycode = XKeysymToKeycode(impl->display, XStringToKeysym(std::string(1, letter).c_str()));
  if (impl->keycode == 0) return unexpected(fmt::format("no key for '{}' on this keyboard (code 0)", letter));
  impl->variants = lock_modifier_variants(impl->display);

  // The grabs go out as checked requests on the connection's XCB side, so a refusal comes back
  // here as a reply instead of through Xlib's error handler, which is one for the whole process
  // and must not be swapped while other threads (the window's) talk to their own display.
  xcb_connection_t* conn = XGetXCBConnection(impl->display);
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(impl->variants.size());
  for (unsigned int v : impl->variants)
    cookies.push_back(xcb_grab_key_checked(conn, 0, static_cast<xcb_window_t>(impl->root),
                                           static_cast<std::uint16_t>(ControlMask | v), impl->keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  int refused = 0;
  for (const auto& cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) {
      if (refused == 0) refused = error->error_code;
      std::free(error);
    }
  }
  if (refused != 0) {
    std::array<char, 256> text{};
    XGetErrorText(impl->display, refused, text.data(), static_cast<int>(text.size()));
    // Release whatever part of the grab did succeed before reporting.
    for (unsigned int v : impl->variants)
      XUngrabKey(impl->display, impl->keycode, ControlMask | v, impl->root);
    XSync(impl->display, False);
    impl->variants.clear();
    return unexpected(fmt::format("{} (code {})", text.data(), refused));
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
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // The server has gone: said at once, before any thread's next request on its own
      // connection runs into the loss.
      if (fds[0].revents & POLLHUP) report_display_lost();
      return Wait::Failed;
    }
  }
}

}  // namespace ostrel::platform
