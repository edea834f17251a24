#include "app/wizard_hotkey.h"

#include <mutex>
#include <optional>

#include "platform/hotkey.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

void run_wizard_hotkey(runtime::RuntimeCommandSender sender, std::stop_token stop) {
  auto hotkey = platform::GlobalHotkey::register_ctrl_letter('m');
  if (!hotkey) {
    log::warn("ostrel_runtime", "Could not register global Ctrl+M wizard hotkey: {}", hotkey.error());
    return;
  }
  log::info("ostrel_runtime", "Global Ctrl+M wizard hotkey registered");
  platform::GlobalHotkey& hk = **hotkey;
  std::stop_callback on_stop(stop, [&hk] { hk.request_stop(); });
  for (;;) {
    switch (hk.wait_for_press()) {
      case platform::GlobalHotkey::Wait::Pressed:
        // A closed channel means the runtime loop is gone; the press is lost.
        (void)sender.send(runtime::RuntimeCommand::OpenCalibrationWizard{});
        break;
      case platform::GlobalHotkey::Wait::Failed:
        log::warn("ostrel_runtime", "Global Ctrl+M wizard hotkey message loop failed");
        return;
      case platform::GlobalHotkey::Wait::Stopped:
        return;
    }
  }
}

std::jthread start_wizard_hotkey_thread(runtime::RuntimeCommandSender sender) {
  return spawn_thread("global-wizard-hotkey", [sender = std::move(sender)](std::stop_token st) mutable {
    run_wizard_hotkey(std::move(sender), st);
  });
}

}  // namespace ostrel::app
