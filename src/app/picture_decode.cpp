// Sections: the texture on its way; the library picture's decode; a picture in memory; on the loop.
#include "app/picture_decode.h"

#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/log_target.h"
#include "app/shown.h"
#include "gpu/uploader.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

// ---- The texture on its way ---------------------------------------------------------------------------

// A picture's texture on its way: made on the uploader thread (while the picture decodes, once its
// size is known), filled there once the pixels are there, its lighting estimated.
struct PictureUpload {
  std::shared_ptr<gpu::TextureUploader> uploader;
  gpu::TextureDescriptor descriptor;  // the size is set once the header is read
  std::optional<std::shared_future<expected<gpu::Texture, std::string>>> texture;

  explicit PictureUpload(const renderer::Renderer& r)
      : uploader(r.uploader), descriptor(renderer::equirect_texture_descriptor(r, 1, 1)) {}

  // Any thread but the loop's: the texture for a picture of this size is made from now on.
  void make_for(std::uint32_t width, std::uint32_t height) {
    descriptor.size = {width, height};
    texture = uploader->make_texture(descriptor);
  }

  // Off the loop: the picture in a filled texture with its lighting, or an empty texture with a
  // warning naming `what` (the loop then uploads the pixels itself).
  UploadedPicture fill(const image::EquirectImage& picture, std::string_view what) {
    if (!texture || descriptor.size != gpu::Extent2d{picture.width, picture.height})
      make_for(picture.width, picture.height);
    auto made = texture->get();
    texture.reset();
    if (made) {
      if (auto written = uploader->write_texture(*made, std::as_bytes(std::span(picture.rgba))); !written)
        made = unexpected(std::move(written.error()));
    }
    if (!made) {
      log::warn(kTarget, "{} texture could not be filled off the render thread ({}); uploading there", what,
                made.error());
      return {};
    }
    UploadedPicture out;
    out.texture = std::move(*made);
    out.light = renderer::estimate_panorama_lighting(picture.width, picture.height, picture.rgba)
                    .value_or(renderer::kDefaultLightParams);
    return out;
  }
};

}  // namespace

// ---- The library picture's decode ---------------------------------------------------------------------

image::MediaDecodeJob picture_decode_job(const content::ContentItem& item, DispatchContext& ctx,
                                         bool auto_play, std::uint64_t stamp,
                                         const std::optional<runtime::RuntimeCommandSender>& sender) {
  auto& loads = ctx.services.content_loads;
  image::MediaDecodeJob job;
  job.path = item.local_path;
  job.initial_yaw_offset = item.initial_yaw_offset;
  job.auto_play = auto_play;
  job.load_sequence = stamp;
  job.sequence = loads->sequence();
  job.max_texture_size = ctx.renderer.device.limits().max_texture_dimension_2d;
  std::shared_ptr<PictureUpload> upload;
  if (ctx.renderer.uploader) {
    upload = std::make_shared<PictureUpload>(ctx.renderer);
    job.on_size = [upload](image::ImageSize size) { upload->make_for(size.width, size.height); };
  }
  if (sender) {
    job.deliver = [sender = *sender, loads, upload](image::SharedEquirectImage picture,
                                                    const image::MediaDecodeJob& j) {
      ApplyDecodedImage apply{picture, j.initial_yaw_offset, j.auto_play};
      if (upload) apply.uploaded = upload->fill(*picture, "Picture");
      loads->note_delivery(picture.get(), j.load_sequence);
      sender.send(loop_message(std::move(apply)));
    };
  }
  job.report_failure = [shared = ctx.shared](const std::string& text) {
    shared.with_write([&](runtime::SharedState& s) { report_playback_failure(s, text); });
  };
  // The playing playlist may move on again once this load has ended; the picture handed over
  // is applied on the loop's next turn, before its next tick.
  job.on_finished = [shared = ctx.shared] {
    shared.with_write([](runtime::SharedState& s) {
      if (s.active_playlist) s.active_playlist->awaiting_picture = false;
    });
  };
  return job;
}

void start_picture_decode(const content::ContentItem& item, DispatchContext& ctx, bool auto_play,
                          std::uint64_t stamp, const std::optional<runtime::RuntimeCommandSender>& sender) {
  spawn_thread("media-decode", [job = picture_decode_job(item, ctx, auto_play, stamp, sender)]() mutable {
    image::run_media_decode(std::move(job));
  }).detach();
}

// ---- A picture in memory ------------------------------------------------------------------------------

bool start_picture_upload(DispatchContext& ctx, image::SharedEquirectImage picture, std::string what,
                          std::function<void(UploadedPicture)> deliver) {
  if (!ctx.renderer.uploader || !picture) return false;
  spawn_thread("picture-upload", [upload = PictureUpload(ctx.renderer), picture = std::move(picture),
                                  what = std::move(what), deliver = std::move(deliver)]() mutable {
    deliver(upload.fill(*picture, what));
  }).detach();
  return true;
}

// ---- On the loop --------------------------------------------------------------------------------------

expected<renderer::ImageTransition, std::string> place_picture(renderer::Renderer& r,
                                                               const image::EquirectImage& picture,
                                                               const UploadedPicture& uploaded) {
  if (uploaded.texture) return renderer::load_equirect_texture(r, uploaded.texture, uploaded.light);
  return renderer::load_equirect_image(r, picture.width, picture.height, picture.rgba);
}

}  // namespace ostrel::app
