// QR codes as GUI textures for the operator window's phone panels: a link becomes an RGBA image
// (level M, a four-module white quiet zone, whole-pixel modules of at least 4 px) and a texture
// drawn with nearest sampling, kept in a slot until the link changes. Loop thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.h"
#include "util/expected.h"

namespace ostrel::runtime::operator_window {

// Dark modules; the light ones and the quiet zone are white.
inline constexpr std::uint8_t kQrDark[4] = {13, 17, 27, 255};

// Pixels per module for a symbol of `side_modules` per side: 280 / (side + 8), at least 4.
int qr_module_size(int side_modules);

// The picture of a link's QR code: side x side RGBA pixels, top row first.
struct QrImage {
  int modules = 0;      // per side, without the quiet zone
  int module_size = 0;  // pixels
  int side = 0;         // pixels: (modules + 8) x module_size
  std::vector<std::uint8_t> rgba;
};
[[nodiscard]] expected<QrImage, std::string> qr_image(std::string_view link);

// One panel's QR texture and the exact link it shows; empty before the first code. Owned by the
// overlay and kept across frames.
struct QrTextureSlot {
  std::optional<gpu::Texture> texture;
  std::string link;
  std::uint64_t encodes = 0;  // how many times a code was made for this slot
};

// The texture for `link`: the slot's own when it was made from exactly this text, else a new
// one named `name` (nearest sampling, no mip-maps) that replaces the slot's content. None when
// the link does not fit any QR version (warned, the slot unchanged) or the texture cannot be
// made. The device's context must be current (it is during the GUI pass).
std::optional<gpu::Texture> load_qr_texture(gpu::Device& device, QrTextureSlot& slot, std::string_view name,
                                            std::string_view link);

}  // namespace ostrel::runtime::operator_window
