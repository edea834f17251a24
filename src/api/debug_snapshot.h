// The debug runtime snapshot: the application state, the diagnostics journal and the video
// worker's internals, assembled without ever waiting for the shared state's lock (a part
// whose lock is taken reads {"busy":true}).
#pragma once
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/router.h"

namespace ostrel::api {

// The video worker's part of the snapshot ({"status", "worker"}), read from its cells with
// try-locks where the worker holds them often. Provided by the video playback area once its
// worker exists; while none is set, a present worker reads as null.
using VideoSnapshotReader = std::function<nlohmann::json(const video_stream::VideoWorkerHandle&)>;
void set_video_snapshot_reader(VideoSnapshotReader reader);

// The snapshot as a JSON value (members of every object in byte order); records the
// heartbeat "api_debug_snapshot" first. Never fails.
nlohmann::json build_debug_snapshot(const ApiContext& context);

// GET /api/v1/debug/runtime-snapshot.
HandlerResult get_debug_snapshot(ApiRequest& request);

}  // namespace ostrel::api
