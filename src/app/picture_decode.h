// The decode of a still picture for the projection: the job the loop starts on a thread of its
// own and that answers on the loop's channel with `ApplyDecodedImage` (app/loop_message.h).
#pragma once
#include <cstdint>
#include <optional>

#include "app/dispatch.h"
#include "content/content.h"
#include "image/decode_job.h"
#include "runtime/runtime_command.h"

namespace ostrel::app {

// Loop thread only (the job itself runs on the decode thread). The texture is made on the
// renderer's uploader thread while the picture decodes and filled there once it has, so that the
// loop only swaps it in; failures are written to the shared state.
image::MediaDecodeJob picture_decode_job(const content::ContentItem& item, DispatchContext& ctx,
                                         bool auto_play, std::uint64_t stamp,
                                         const std::optional<runtime::RuntimeCommandSender>& sender);

}  // namespace ostrel::app
