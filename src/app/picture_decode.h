// Pictures on their way to the projection, off the loop: a library picture decoded, or a picture
// already in memory (a live-scene picture, a cached Street View panorama), each put into a texture
// made and filled on the renderer's uploader thread with its lighting estimated from its pixels,
// then handed back on the loop's channel (app/loop_message.h), where the loop only swaps it in.
// The one path for every picture: the dispatch groups start no thread of their own.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch.h"
#include "app/loop_message.h"
#include "content/content.h"
#include "image/decode_job.h"
#include "renderer/renderer.h"
#include "runtime/runtime_command.h"

namespace ostrel::app {

// Loop thread only (the job itself runs on the decode thread). The texture is made on the
// renderer's uploader thread while the picture decodes and filled there once it has; the picture
// comes back as ApplyDecodedImage, failures are written to the shared state.
image::MediaDecodeJob picture_decode_job(const content::ContentItem& item, DispatchContext& ctx,
                                         bool auto_play, std::uint64_t stamp,
                                         const std::optional<runtime::RuntimeCommandSender>& sender);
// Loop thread only. Starts that decode on a thread of its own ("media-decode").
void start_picture_decode(const content::ContentItem& item, DispatchContext& ctx, bool auto_play,
                          std::uint64_t stamp, const std::optional<runtime::RuntimeCommandSender>& sender);

// Loop thread only. Starts the upload of a picture already in memory on a thread of its own
// ("picture-upload"); `deliver` runs on that thread with the filled texture (empty where it could
// not be filled, with a warning naming `what`) and sends the loop its message. False, and nothing
// started, where the renderer has no uploader: the caller then shows the picture at once.
bool start_picture_upload(DispatchContext& ctx, image::SharedEquirectImage picture, std::string what,
                          std::function<void(UploadedPicture)> deliver);

// Loop thread only. Puts a picture on the renderer's panorama pass: its filled texture, or without
// one its pixels, uploaded here. The error is the renderer's refusal; nothing changed then.
expected<renderer::ImageTransition, std::string> place_picture(renderer::Renderer& r,
                                                               const image::EquirectImage& picture,
                                                               const UploadedPicture& uploaded);

}  // namespace ostrel::app
