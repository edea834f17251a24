// The two panels that hand the room to another device: the dashboard link (a QR code of the
// browser dashboard's login address, the address itself, "Open browser" and "Copy link") and
// the Android pairing panel (a QR code of the one-time pairing link with the relay parameter,
// the runtime's identity and the session's remaining lifetime). The overlay hosts each in a
// window of its own and calls the body once per frame. Loop thread only, inside a GUI frame;
// the panels work on the copies they are handed and take no lock.
#pragma once
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.h"
#include "operator/gui_kit.h"
#include "operator/qr_texture.h"
#include "runtime/access_info.h"
#include "runtime/pairing.h"
#include "util/expected.h"

namespace ostrel::runtime::operator_window {

inline constexpr std::string_view kDashboardQrTexture = "dashboard_qr_native";
inline constexpr std::string_view kPairingQrTexture = "android_pairing_qr_native";

// The address "Open browser" opens on this machine: the first entry of `urls` containing
// "127.0.0.1", else the first containing "localhost", else the primary address.
std::string this_pc_address(const runtime::AccessResponse& access);

// ---- Dashboard link -----------------------------------------------------------------------

// What the dashboard window's body asks of its host in a frame.
struct DashboardPanelActions {
  bool close_requested = false;
  bool pairing_requested = false;                   // "Pair Android app": the pairing window takes over
  std::optional<std::array<float, 4>> pair_button;  // that button's box (window points)
};

// Body of the "Open controls on a phone" window, one frame. The note sends remote users to the
// Android app's pairing, so the "Pair Android app" button that opens it sits under the note.
void dashboard_qr_panel(const gui::OperatorFonts& fonts, gpu::Device& device, QrTextureSlot& slot,
                        const runtime::AccessResponse& access, std::string_view this_pc,
                        DashboardPanelActions& actions);

// The button row: "Open browser", "Copy link", "Close".
void dashboard_link_actions(const gui::OperatorFonts& fonts, const runtime::AccessResponse& access,
                            std::string_view this_pc, bool& close_requested);

// "Open browser": opens the address in the default browser; when the opener cannot be started
// the failure is warned and the address goes to the clipboard instead. The opener's error, if any.
expected<void, std::string> open_dashboard_in_browser(std::string_view this_pc);

// ---- Android pairing ----------------------------------------------------------------------

// The text the pairing QR code carries: the pairing link with the dashboard's primary address
// as relay= (an ostrel:// link without one) or browser_fallback_url= (any other link); none
// while no pairing session is live.
std::optional<std::string> pairing_link(const runtime::RemotePairingInfo& status,
                                        const runtime::AccessResponse& access);

// The four detail lines under the code: runtime id, relay, fallback, expiry.
std::vector<std::string> pairing_detail_lines(const runtime::RemotePairingInfo& status);

// Body of the "Pair Android app" window, one frame. Asks for a repaint after 100 ms while no
// pairing link is there yet (the returned delay), none otherwise.
std::optional<std::chrono::milliseconds> android_pairing_panel(const gui::OperatorFonts& fonts,
                                                               gpu::Device& device, QrTextureSlot& slot,
                                                               const runtime::AccessResponse& access,
                                                               const runtime::RemotePairingInfo& status,
                                                               bool& close_requested);

// The button row: "Copy pairing link" (only while a link exists) and "Close".
void pairing_link_actions(const gui::OperatorFonts& fonts, const runtime::AccessResponse& access,
                          const runtime::RemotePairingInfo& status, bool& close_requested);

}  // namespace ostrel::runtime::operator_window
