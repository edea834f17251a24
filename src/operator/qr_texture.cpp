#include "operator/qr_texture.h"

#include <algorithm>

#include "gpu/gui_support.h"
#include "runtime/log_target.h"
#include "util/log.h"
#include "util/qr.h"

namespace ostrel::runtime::operator_window {

namespace {}  // namespace

int qr_module_size(int side_modules) { return std::max(4, 280 / (side_modules + 8)); }

expected<QrImage, std::string> qr_image(std::string_view link) {
  auto symbol = util::encode_qr_symbol(link);
  if (!symbol) return unexpected(std::move(symbol.error()));
  QrImage image;
  image.modules = symbol->side;
  image.module_size = qr_module_size(symbol->side);
  image.side = (symbol->side + 8) * image.module_size;
  const auto side = static_cast<std::size_t>(image.side);
  image.rgba.assign(side * side * 4, 255);
  const int p = image.module_size;
  for (int r = 0; r < symbol->side; ++r) {
    for (int c = 0; c < symbol->side; ++c) {
      if (!symbol->is_dark(r, c)) continue;
      for (int y = (r + 4) * p; y < (r + 5) * p; ++y) {
        std::uint8_t* px = image.rgba.data() + (static_cast<std::size_t>(y) * side + (c + 4) * p) * 4;
        for (int x = 0; x < p; ++x, px += 4) std::copy(kQrDark, kQrDark + 4, px);
      }
    }
  }
  return image;
}

std::optional<gpu::Texture> load_qr_texture(gpu::Device& device, QrTextureSlot& slot, std::string_view name,
                                            std::string_view link) {
  if (slot.texture && slot.link == link) return slot.texture;
  auto image = qr_image(link);
  if (!image) {
    log::warn(kTarget, "Failed to create dashboard QR code: {}", image.error());
    return std::nullopt;
  }
  const gpu::Extent2d size{static_cast<std::uint32_t>(image->side), static_cast<std::uint32_t>(image->side)};
  gpu::Texture texture =
      device.create_texture({.label = std::string(name),
                             .size = size,
                             .format = gpu::TextureFormat::Rgba8Unorm,
                             .usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst |
                                      gpu::TextureUsage::kCopySrc});
  if (!texture) return std::nullopt;
  gpu::Queue queue = device.queue();
  if (!queue.write_texture(texture, std::as_bytes(std::span(image->rgba)), 0, 0, size)) return std::nullopt;
  gpu::set_texture_filter(texture, gpu::FilterMode::Nearest);
  // The old texture goes with its last handle.
  slot.texture = texture;
  slot.link = std::string(link);
  ++slot.encodes;
  return texture;
}

}  // namespace ostrel::runtime::operator_window
