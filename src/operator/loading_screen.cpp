#include "operator/loading_screen.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>

#include "gpu/gui_support.h"
#include "runtime/log_target.h"
#include "util/embedded.h"
#include "util/log.h"

namespace ostrel::runtime::operator_window {

namespace {

// A whole number of pixels from a float, saturating at the u32 range, at least 1.
std::uint32_t whole_pixels(float v) {
  if (!(v >= 1.f)) return 1;  // also NaN
  if (v >= 4294967295.f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// ---- Inputs -------------------------------------------------------------------------------

std::optional<profile::ViewportRect> loading_viewport(const profile::RoomProfile& profile) {
  const profile::MosaicSize mosaic = profile::reference_mosaic_size(&profile);
  const double cx = mosaic.width / 2.0, cy = mosaic.height / 2.0;
  std::optional<profile::ViewportRect> best;
  double best_d = 0.0;
  for (const auto& s : profile.surfaces) {
    if (!s.enabled) continue;
    const auto& v = s.viewport_rect;
    const double dx = v.x + v.w / 2.0 - cx, dy = v.y + v.h / 2.0 - cy;
    const double d = dx * dx + dy * dy;
    if (!best || d < best_d) {
      best = v;
      best_d = d;
    }
  }
  return best;
}

LoadingFrameInputs loading_frame_inputs(const app::OverlayFrameInput& frame, const runtime::SharedState* s) {
  LoadingFrameInputs in;
  in.playback_state = frame.playback_state;
  in.resolve_progress = frame.resolve_progress;
  in.tool_status = frame.tool_status;
  if (s && shows_loading_screen(in.playback_state, in.resolve_progress) && s->active_profile) {
    in.loading_viewport = loading_viewport(*s->active_profile);
    if (in.loading_viewport) in.profile = *s->active_profile;
  }
  return in;
}

// ---- Geometry -----------------------------------------------------------------------------

bool shows_loading_screen(std::string_view state, float resolve_progress) {
  return state == "resolving" || (state == "buffering" && !(resolve_progress >= 1.f));
}

ScreenRect loading_target_rect(const LoadingFrameInputs& in, const ScreenRect& content) {
  if (in.loading_viewport && in.profile)
    if (auto r = mosaic_rect_to_screen(&*in.profile, *in.loading_viewport, content)) return *r;
  return content;
}

ScreenRect loading_logo_rect(const ScreenRect& t) {
  const float w = 0.8f * t.width(), h = 0.55f * t.height();
  const float lw = h < w / kLogoAspect ? kLogoAspect * h : w;
  const float lh = h < w / kLogoAspect ? h : w / kLogoAspect;
  const float cx = (t.min_x + t.max_x) / 2.f, cy = (t.min_y + t.max_y) / 2.f;
  return {cx - lw / 2.f, cy - lh / 2.f, cx + lw / 2.f, cy + lh / 2.f};
}

PixelSize logo_pixel_size(const ScreenRect& logo, float ppp) {
  return {whole_pixels(logo.width() * ppp), whole_pixels(logo.height() * ppp)};
}

// ---- The logo -----------------------------------------------------------------------------

struct LoadingLogo::Job {
  PixelSize size;
  mutable std::mutex mutex;
  mutable std::condition_variable done_cv;
  std::optional<expected<image::PixelBytes, std::string>> result;
};

LoadingLogo::LoadingLogo() = default;
LoadingLogo::~LoadingLogo() = default;  // the worker is asked to stop and joined

std::optional<gpu::Texture> LoadingLogo::texture_for(gpu::Device& device, PixelSize size) {
  if (texture_ && size_ == size) return texture_;
  if (job_) {
    std::optional<expected<image::PixelBytes, std::string>> result;
    {
      std::lock_guard lock(job_->mutex);
      if (job_->result) result = std::move(job_->result);
    }
    if (!result) return texture_;  // still running: one job at a time, never joined here
    const PixelSize made = job_->size;
    job_.reset();
    worker_ = {};  // finished: the join returns at once
    if (!*result) {
      log::warn(kTarget, "Failed to rasterize Ostrel loading SVG: {}", result->error());
      failed_size_ = made;
    } else if (made == size) {
      gpu::Texture t =
          device.create_texture({.label = std::string(kLoadingLogoTexture),
                                 .size = {made.width, made.height},
                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                 .usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst |
                                          gpu::TextureUsage::kCopySrc});
      if (t && device.queue().write_texture(t, std::as_bytes(std::span(**result)), 0, 0,
                                            {made.width, made.height})) {
        gpu::set_texture_filter(t, gpu::FilterMode::Linear);
        texture_ = std::move(t);  // the old texture goes with its last handle
        size_ = made;
        return texture_;
      }
      log::warn(kTarget, "Failed to rasterize Ostrel loading SVG: {}", "the logo texture could not be made");
      failed_size_ = made;
    }
  }
  if (failed_size_ == size) return texture_;
  auto job = std::make_shared<Job>();
  job->size = size;
  job_ = job;
  ++rasterizations_;
  worker_ = std::jthread([job](std::stop_token stop) {
    const auto svg = embedded::find(embedded::web_files(), "brand/ostrel-logo.svg");
    expected<image::PixelBytes, std::string> out =
        svg ? image::rasterize_svg(*svg, job->size.width, job->size.height)
            : unexpected(std::string("the logo document is not built in"));
    if (stop.stop_requested()) return;
    std::lock_guard lock(job->mutex);
    job->result = std::move(out);
    job->done_cv.notify_all();
  });
  return texture_;
}

void LoadingLogo::release() {
  worker_ = {};  // asked to stop and joined
  job_.reset();
  texture_.reset();
  failed_size_.reset();
}

bool LoadingLogo::wait_idle(std::chrono::milliseconds timeout) const {
  if (!job_) return true;
  std::unique_lock lock(job_->mutex);
  return job_->done_cv.wait_for(lock, timeout, [&] { return job_->result.has_value(); });
}

// ---- Drawing ------------------------------------------------------------------------------

std::optional<std::chrono::milliseconds> draw_loading_screen(gpu::Device& device, LoadingLogo& logo,
                                                             const LoadingFrameInputs& in,
                                                             const ScreenRect& content, float ppp) {
  if (!shows_loading_screen(in.playback_state, in.resolve_progress)) return std::nullopt;
  const ScreenRect t = loading_target_rect(in, content);
  const ScreenRect l = loading_logo_rect(t);
  const auto texture = logo.texture_for(device, logo_pixel_size(l, ppp));

  // Under every window of the overlay, so that the panels stay usable while it waits.
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  dl->AddRectFilled(ImVec2(t.min_x, t.min_y), ImVec2(t.max_x, t.max_y), IM_COL32(8, 35, 50, 255), 0.f);
  if (texture) {
    const ImVec2 a(l.min_x, l.min_y), b(l.max_x, l.max_y);
    dl->AddImage(gui::texture_id(*texture), a, b, ImVec2(0, 0), ImVec2(1, 1), IM_COL32(40, 40, 40, 40));
    const float progress = std::isnan(in.resolve_progress) ? 0.f : std::clamp(in.resolve_progress, 0.f, 1.f);
    const float r = l.width() * progress;
    if (r > 0.f) {
      dl->PushClipRect(a, ImVec2(l.min_x + r, l.max_y), true);
      dl->AddImage(gui::texture_id(*texture), a, b, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
      dl->PopClipRect();
    }
  }
  return std::chrono::milliseconds(16);
}

}  // namespace ostrel::runtime::operator_window
