// Input injection into the desktop the program runs on: keyboard and mouse records in the shape
// of the Windows SendInput record (the portable half builds them), delivered all at once by
// one send call. X11: XTest on the display named by DISPLAY, the virtual screen being the
// default screen's root window. A recording injector keeps the records for tests.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

// One input record. Mouse: dx, dy (relative pixels, or 0..65535 over the virtual screen with
// kMouseAbsolute), mouse_data (wheel amount, 120 a notch), flags. Keyboard: vk (virtual-key
// code or 0), scan (scan code, or a UTF-16 unit with kKeyUnicode), flags.
struct InputRecord {
  enum class Type : std::uint8_t { Mouse = 0, Keyboard = 1 };
  Type type = Type::Mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const InputRecord&) const = default;
};

// The desktop's bounds in pixels; the origin may be negative on a multi-monitor desktop.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreen&) const = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Delivers the records in order; returns how many were delivered. Delivery stops at the
  // first record the desktop cannot take (an unknown key, a lost connection).
  virtual std::size_t send_input(std::span<const InputRecord> records) = 0;
  // Read afresh on every call.
  virtual VirtualScreen virtual_screen() = 0;
};

// The desktop's platform as the input answers name it ("linux").
std::string_view desktop_platform_name();
// The system call that delivers a batch of records, for refusals that report a short delivery
// ("XTest").
std::string_view input_send_call_name();

// The injector of this desktop. The error says why the desktop cannot take input (no display,
// no XTest extension).
[[nodiscard]] expected<std::unique_ptr<InputInjector>, std::string> open_desktop_input();

// Keeps every record it is given. Called from any thread.
class RecordingInputInjector : public InputInjector {
 public:
  explicit RecordingInputInjector(VirtualScreen screen = {0, 0, 1920, 1080}) : screen_(screen) {}
  std::size_t send_input(std::span<const InputRecord> records) override;
  VirtualScreen virtual_screen() override;

  // Each send call's records, in call order.
  std::vector<std::vector<InputRecord>> calls() const;
  std::size_t screen_reads() const;
  // From now on every call delivers at most this many records.
  void limit_delivery(std::size_t n);

 private:
  mutable std::mutex mutex_;
  VirtualScreen screen_;
  std::vector<std::vector<InputRecord>> calls_;
  std::size_t screen_reads_ = 0;
  std::size_t limit_ = static_cast<std::size_t>(-1);
};

}  // namespace ostrel::platform
