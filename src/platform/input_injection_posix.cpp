// XTest delivery of input records. Virtual-key codes become X keysyms and then the keycode the
// server's keyboard map gives them; scan codes (set 1, with the extended prefix) become evdev
// key numbers, whose X keycode is the number plus 8. Typed text units are put together into
// characters and typed by keysym, with Shift for the second level; a character the keyboard
// map lacks is bound for the moment to a keycode that has no symbols.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/display_loss.h"
#include "platform/input_injection.h"

namespace ostrel::platform {

namespace {

struct VkKeysym {
  std::uint16_t vk;
  KeySym keysym;
};

// Windows virtual-key codes that have a fixed X keysym (letters, digits and F-keys are ranges).
constexpr std::array<VkKeysym, 62> kVkKeysyms{{
    {0x08, XK_BackSpace},   {0x09, XK_Tab},         {0x0C, XK_Clear},        {0x0D, XK_Return},
    {0x10, XK_Shift_L},     {0x11, XK_Control_L},   {0x12, XK_Alt_L},        {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},   {0x1B, XK_Escape},      {0x20, XK_space},        {0x21, XK_Prior},
    {0x22, XK_Next},        {0x23, XK_End},         {0x24, XK_Home},         {0x25, XK_Left},
    {0x26, XK_Up},          {0x27, XK_Right},       {0x28, XK_Down},         {0x2C, XK_Print},
    {0x2D, XK_Insert},      {0x2E, XK_Delete},      {0x2F, XK_Help},         {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},     {0x5D, XK_Menu},        {0x60, XK_KP_0},         {0x61, XK_KP_1},
    {0x62, XK_KP_2},        {0x63, XK_KP_3},        {0x64, XK_KP_4},         {0x65, XK_KP_5},
    {0x66, XK_KP_6},        {0x67, XK_KP_7},        {0x68, XK_KP_8},         {0x69, XK_KP_9},
    {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},      {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},  {0x6F, XK_KP_Divide},   {0x90, XK_Num_Lock},     {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},     {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},       {0xA5, XK_Alt_R},       {0xBA, XK_semicolon},    {0xBB, XK_equal},
    {0xBC, XK_comma},       {0xBD, XK_minus},       {0xBE, XK_period},       {0xBF, XK_slash},
    {0xC0, XK_grave},       {0xDB, XK_bracketleft}, {0xDC, XK_backslash},    {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},  {0xE2, XK_less},
}};

std::optional<KeySym> keysym_of_vk(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const auto& e : kVkKeysyms)
    if (e.vk == vk) return e.keysym;
  return std::nullopt;
}

// Set-1 scan codes with the extended prefix whose evdev number differs from the code itself.
struct ExtendedScan {
  std::uint16_t scan;
  unsigned evdev;
};
constexpr std::array<ExtendedScan, 18> kExtendedScans{{
    {0x1C, 96},
    {0x1D, 97},
    {0x35, 98},
    {0x37, 99},
    {0x38, 100},
    {0x47, 102},
    {0x48, 103},
    {0x49, 104},
    {0x4B, 105},
    {0x4D, 106},
    {0x4F, 107},
    {0x50, 108},
    {0x51, 109},
    {0x52, 110},
    {0x53, 111},
    {0x5B, 125},
    {0x5C, 126},
    {0x5D, 127},
}};

std::optional<unsigned> evdev_of_scan(std::uint16_t scan, bool extended) {
  // An E0 prefix given inside the code itself counts as the extended flag.
  if ((scan & 0xFF00) == 0xE000) {
    extended = true;
    scan &= 0xFF;
  }
  if (extended) {
    for (const auto& e : kExtendedScans)
      if (e.scan == scan) return e.evdev;
    return std::nullopt;
  }
  // Codes 0x01..0x58 are the evdev numbers themselves (Escape .. F12).
  if (scan >= 0x01 && scan <= 0x58) return scan;
  return std::nullopt;
}

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(Display* display) : display_(display) {}
  ~XTestInjector() override {
    restore_scratch();
    XCloseDisplay(display_);
  }

  VirtualScreen virtual_screen() override {
    const int screen = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }

  std::size_t send_input(std::span<const InputRecord> records) override {
    std::size_t delivered = 0;
    for (const auto& r : records) {
      if (!deliver(r)) break;
      ++delivered;
    }
    XSync(display_, False);
    return delivered;
  }

 private:
  bool deliver(const InputRecord& r) {
    return r.type == InputRecord::Type::Mouse ? deliver_mouse(r) : deliver_key(r);
  }

  bool deliver_mouse(const InputRecord& r) {
    if ((r.flags & kMouseMove) != 0) {
      if ((r.flags & kMouseAbsolute) != 0) {
        const VirtualScreen s = virtual_screen();
        auto pixel = [](std::int32_t n, std::int32_t origin, std::int32_t size) {
          if (size < 2) return origin;
          const long long span = size - 1;
          return static_cast<std::int32_t>(origin + (static_cast<long long>(n) * span + 32767) / 65535);
        };
        XTestFakeMotionEvent(display_, DefaultScreen(display_), pixel(r.dx, s.left, s.width),
                             pixel(r.dy, s.top, s.height), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display_, r.dx, r.dy, CurrentTime);
      }
    }
    struct ButtonFlag {
      std::uint32_t flag;
      unsigned button;
      bool press;
    };
    static constexpr std::array<ButtonFlag, 6> kButtons{{{kMouseLeftDown, 1, true},
                                                         {kMouseLeftUp, 1, false},
                                                         {kMouseRightDown, 3, true},
                                                         {kMouseRightUp, 3, false},
                                                         {kMouseMiddleDown, 2, true},
                                                         {kMouseMiddleUp, 2, false}}};
    for (const auto& b : kButtons) {
      if ((r.flags & b.flag) == 0) continue;
      // Releasing a button that is not held would reach whatever lies under the pointer.
      if (!b.press && !button_held(b.button)) continue;
      XTestFakeButtonEvent(display_, b.button, b.press ? True : False, CurrentTime);
    }
    if ((r.flags & kMouseWheel) != 0) wheel(vertical_rest_, r.mouse_data, 4, 5);
    if ((r.flags & kMouseHWheel) != 0) wheel(horizontal_rest_, r.mouse_data, 7, 6);
    return true;
  }

  // X wheels move in whole notches (buttons 4/5 up/down, 6/7 left/right); amounts smaller than
  // a notch add up until they make one.
  void wheel(int& rest, std::int32_t amount, unsigned positive_button, unsigned negative_button) {
    long long total = static_cast<long long>(rest) + amount;
    const long long notches = total / 120;
    rest = static_cast<int>(total % 120);
    const unsigned button = notches > 0 ? positive_button : negative_button;
    for (long long i = 0; i < (notches < 0 ? -notches : notches); ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  bool deliver_key(const InputRecord& r) {
    const bool press = (r.flags & kKeyUp) == 0;
    if ((r.flags & kKeyUnicode) != 0) return deliver_unit(r.scan, press);
    KeyCode code = 0;
    if ((r.flags & kKeyScanCode) != 0) {
      const auto evdev = evdev_of_scan(r.scan, (r.flags & kKeyExtended) != 0);
      if (!evdev) return false;
      code = static_cast<KeyCode>(*evdev + 8);
    } else {
      const auto keysym = keysym_of_vk(r.vk);
      if (!keysym) return false;
      code = XKeysymToKeycode(display_, *keysym);
    }
    if (code == 0) return false;
    if (!press && !key_held(code)) return true;  // nothing to release
    XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    return true;
  }

  // The queries are round trips, so every event sent before them has been applied.
  bool key_held(KeyCode code) {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  bool button_held(unsigned button) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    const unsigned bit = button == 1 ? Button1Mask : button == 2 ? Button2Mask : Button3Mask;
    return (mask & bit) != 0;
  }

  // Typed text arrives as UTF-16 units, each pressed and released; a character is typed when
  // its last unit is released.
  bool deliver_unit(std::uint16_t unit, bool press) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (press) high_surrogate_ = unit;
      return true;
    }
    if (press) return true;
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_surrogate_ == 0) return false;
      cp = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (unit - 0xDC00);
      high_surrogate_ = 0;
    }
    return type_character(cp);
  }

  static KeySym keysym_of_character(char32_t cp) {
    switch (cp) {
      case '\n':
      case '\r':
        return XK_Return;
      case '\t':
        return XK_Tab;
      case '\b':
        return XK_BackSpace;
      default:
        break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 + cp;
  }

  bool type_character(char32_t cp) {
    const KeySym keysym = keysym_of_character(cp);
    KeyCode code = XKeysymToKeycode(display_, keysym);
    bool shift = false;
    if (code != 0) {
      if (XkbKeycodeToKeysym(display_, code, 0, 0) != keysym)
        shift = XkbKeycodeToKeysym(display_, code, 0, 1) == keysym;
    } else {
      code = bind_scratch(keysym);
      if (code == 0) return false;
    }
    const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift && shift_code != 0) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shift && shift_code != 0) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
    return true;
  }

  // A keycode without symbols, given the keysym on both levels. The binding stays (clients read
  // the new map when they handle the key event, which may be after this call) and is reused for
  // the same character; when no free keycode is left the oldest binding is taken over. All of
  // them are cleared when the injector closes.
  KeyCode bind_scratch(KeySym keysym) {
    for (const auto& [code, sym] : scratch_)
      if (sym == keysym) return code;
    KeyCode found = free_keycode();
    if (found == 0) {
      if (scratch_.empty()) return 0;
      found = scratch_.front().first;
      scratch_.erase(scratch_.begin());
    }
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, found, 2, syms, 1);
    XSync(display_, False);
    scratch_.emplace_back(found, keysym);
    return found;
  }

  KeyCode free_keycode() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    int per_code = 0;
    KeySym* map =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (map == nullptr) return 0;
    KeyCode found = 0;
    for (int c = max_code; c >= min_code && found == 0; --c) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i)
        if (map[(c - min_code) * per_code + i] != NoSymbol) empty = false;
      if (empty) found = static_cast<KeyCode>(c);
    }
    XFree(map);
    return found;
  }

  void restore_scratch() {
    if (scratch_.empty()) return;
    for (const auto& entry : scratch_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, entry.first, 1, &none, 1);
    }
    scratch_.clear();
    XSync(display_, False);
  }

  Display* display_;
  int vertical_rest_ = 0;
  int horizontal_rest_ = 0;
  std::uint16_t high_surrogate_ = 0;
  std::vector<std::pair<KeyCode, KeySym>> scratch_;
};

}  // namespace

std::string_view desktop_platform_name() { return "linux"; }
std::string_view input_send_call_name() { return "XTest"; }

expected<std::unique_ptr<InputInjector>, std::string> open_desktop_input() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0')
    return unexpected(std::string("no X display is set (DISPLAY is empty)"));
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return unexpected("cannot open X display " + std::string(name));
  survive_display_loss(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    return unexpected("X display " + std::string(name) + " has no XTest extension");
  }
  return std::unique_ptr<InputInjector>(std::make_unique<XTestInjector>(display));
}

}  // namespace ostrel::platform
