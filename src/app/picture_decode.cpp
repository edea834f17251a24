// A still picture on its way to the projection, on the decode thread: decoded, put into a
// texture made on the uploader thread, its lighting estimated, then handed to the loop.
#include "app/picture_decode.h"

#include <future>
#include <optional>
#include <span>
#include <string>

#include "app/log_target.h"
#include "app/loop_message.h"
#include "app/shown.h"
#include "gpu/uploader.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

// A picture's texture on its way: made on the uploader thread while the picture decodes, filled
// there once it has, so that the loop only swaps it in.
struct PictureUpload {
  std::shared_ptr<gpu::TextureUploader> uploader;
  gpu::TextureDescriptor descriptor;  // the size is set once the header is read
  std::optional<std::shared_future<expected<gpu::Texture, std::string>>> texture;

  // Decode thread: the picture in a filled texture, or why not.
  expected<gpu::Texture, std::string> fill(const image::EquirectImage& picture) {
    const gpu::Extent2d size{picture.width, picture.height};
    if (!texture || descriptor.size != size) {
      descriptor.size = size;
      texture = uploader->make_texture(descriptor);
    }
    auto made = texture->get();
    texture.reset();
    if (!made) return made;
    if (auto written = uploader->write_texture(*made, std::as_bytes(std::span(picture.rgba))); !written)
      return unexpected(std::move(written.error()));
    return made;
  }
};

}  // namespace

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
    upload = std::make_shared<PictureUpload>();
    upload->uploader = ctx.renderer.uploader;
    upload->descriptor = renderer::equirect_texture_descriptor(ctx.renderer, 1, 1);
    job.on_size = [upload](image::ImageSize size) {
      upload->descriptor.size = {size.width, size.height};
      upload->texture = upload->uploader->make_texture(upload->descriptor);
    };
  }
  if (sender) {
    job.deliver = [sender = *sender, loads, upload](image::SharedEquirectImage picture,
                                                    const image::MediaDecodeJob& j) {
      ApplyDecodedImage apply{picture, j.initial_yaw_offset, j.auto_play};
      if (upload) {
        if (auto texture = upload->fill(*picture)) {
          apply.texture = std::move(*texture);
          apply.light = renderer::estimate_panorama_lighting(picture->width, picture->height, picture->rgba)
                            .value_or(renderer::kDefaultLightParams);
        } else {
          log::warn(kTarget,
                    "Picture texture could not be filled off the render thread ({}); uploading there",
                    texture.error());
        }
      }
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

}  // namespace ostrel::app
