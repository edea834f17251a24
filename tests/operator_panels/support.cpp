#include "support.h"

#include <imgui_impl_opengl3.h>

namespace ostrel::test {

std::unique_ptr<GuiFrames> GuiFrames::create(int width, int height, std::string& error) {
  auto context = gpu::create_offscreen_context();
  if (!context) {
    error = context.error();
    return nullptr;
  }
  auto device = gpu::Device::create(*context, "operator_panels_test");
  if (!device) {
    error = device.error();
    return nullptr;
  }
  std::unique_ptr<GuiFrames> owned(new GuiFrames());
  GuiFrames& f = *owned;
  f.context_ = *context;
  f.device_ = *device;
  f.width_ = width;
  f.height_ = height;
  f.target_ = f.device_.create_texture(
      {.label = "gui_target",
       .size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
       .format = gpu::TextureFormat::Rgba8Unorm,
       .usage = gpu::TextureUsage::kRenderAttachment | gpu::TextureUsage::kCopySrc});
  f.gui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(f.gui_);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplOpenGL3_Init("#version 450");
  return owned;
}

GuiFrames::~GuiFrames() {
  if (!gui_) return;
  ImGui::SetCurrentContext(gui_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext(gui_);
}

void GuiFrames::frame(const std::function<void()>& body, float ppp) {
  ImGui::SetCurrentContext(gui_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width_ / ppp, height_ / ppp);
  io.DisplayFramebufferScale = ImVec2(ppp, ppp);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  body();
  ImGui::Render();
  gpu::CommandEncoder encoder = device_.create_command_encoder("gui_test");
  gpu::RenderPassDescriptor desc;
  desc.label = "gui";
  desc.color_attachments.push_back({gpu::TextureView(target_), gpu::Color{0, 0, 0, 0}, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(desc);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  pass.end();
  gpu::Queue queue = device_.queue();
  queue.submit(std::move(encoder));
  pixels_ = queue.read_texture(target_);
  // The GUI's back end draws as into a window (row 0 at the bottom of the framebuffer), while
  // the read-back gives the framebuffer's rows in the GPU layer's order: ImGui's first row
  // ends up last.
  flipped_ = true;
}

Rgba GuiFrames::at(int x, int y) const {
  const int row = flipped_ ? height_ - 1 - y : y;
  const std::size_t i = (static_cast<std::size_t>(row) * width_ + x) * 4;
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

}  // namespace ostrel::test
