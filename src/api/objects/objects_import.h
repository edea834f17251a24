// POST /api/v1/objects/import-local: a model file uploaded as a multipart form, streamed into
// temp/downloads, converted to GLB by Blender when it is FBX, imported by its type and added to
// the object scene as the new selected object. The temporary files are gone on every way out.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "api/http/router.h"
#include "config/config.h"
#include "json/json.h"

namespace ostrel::api {

// The "metadata" part: {"title": ...} (other members ignored) or ["title"].
struct ImportMetadata {
  std::optional<std::string> title;
};

// The route's body limit, and the most the uploaded file may hold: 512 MiB.
inline constexpr std::uint64_t kImportBodyLimit = 536'870'912;
inline constexpr std::uint64_t kMaxImportFileBytes = 536'870'912;

// The client's file name reduced to its last component ('/' or '\' separated), every character
// but ASCII letters, digits, "-", "." and "_" replaced by one "_"; "model.glb" when nothing is left.
std::string sanitize_import_file_name(const std::optional<std::string>& file_name);
// The lower-case text after the last dot, when there is a dot that is not the first character.
std::optional<std::string> import_file_extension(const std::string& sanitized_name);

// FBX to GLB: the Blender of the tools setup (run as blocking work), then Blender itself, awaited
// without holding up the server thread. The GLB's path, or the failure message.
boost::asio::awaitable<expected<std::filesystem::path, std::string>> convert_fbx_with_blender(
    std::filesystem::path fbx, std::filesystem::path temp_dir, std::filesystem::path tools_dir,
    config::Config settings);

// A failure's text as a client may see it: each of `machine_paths` (where the upload was stored,
// its folder) and every archive extraction folder replaced by the user's file name.
std::string plain_import_failure(std::string text, std::span<const std::filesystem::path> machine_paths,
                                 std::string_view file_name);

boost::asio::awaitable<HandlerResult> import_local_object(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::ImportMetadata> {
  static const Record<ostrel::api::ImportMetadata>& record();
};
