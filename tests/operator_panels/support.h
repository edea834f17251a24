// Headless GUI frames for the operator panels: an offscreen OpenGL context with the renderer's
// GPU device, a Dear ImGui context with its OpenGL back end, and one frame drawn into a texture
// and read back.
#pragma once
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "gpu/gpu.h"

namespace ostrel::test {

struct Rgba {
  int r = 0, g = 0, b = 0, a = 0;
};

class GuiFrames {
 public:
  // Empty when no offscreen context can be made (the error says why).
  static std::unique_ptr<GuiFrames> create(int width, int height, std::string& error);
  GuiFrames(const GuiFrames&) = delete;
  GuiFrames& operator=(const GuiFrames&) = delete;
  ~GuiFrames();

  gpu::Device& device() { return device_; }
  // Runs one GUI frame with `body` and reads the picture back (row 0 = top, as the GUI sees it).
  void frame(const std::function<void()>& body, float pixels_per_point = 1.0f);
  Rgba at(int x, int y) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  GuiFrames() = default;
  std::shared_ptr<gpu::Context> context_;
  gpu::Device device_;
  gpu::Texture target_;
  ImGuiContext* gui_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> pixels_;
  bool flipped_ = false;
};

}  // namespace ostrel::test
