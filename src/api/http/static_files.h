// The read-only static folder served at /matterport-bundle: GET and HEAD, files by extension,
// conditional and single byte-range requests, index.html for folders, 404 for anything
// missing or outside the folder.
#pragma once
#include <filesystem>
#include <string_view>

#include "api/http/router.h"

namespace ostrel::api {

// The folder to serve, chosen once: OSTREL_MATTERPORT_BUNDLE_DIR when it names an existing
// entry, else the first of "matterport-showcase-bundle" and "bundle" beside the executable,
// then in the working folder, that holds "showcase.html", else the relative
// "matterport-showcase-bundle" (resolved against the working folder at each request).
std::filesystem::path resolve_matterport_bundle_dir();

// The route handler over `folder`; the route captures the rest of the path as "rest".
Handler static_folder_handler(std::filesystem::path folder);

// The content type chosen by a file name's extension ("application/octet-stream" when
// unknown).
std::string_view content_type_for(const std::filesystem::path& file);

// The file a request path names below the folder, from the raw rest of the path (still
// percent-encoded, "" or starting with "/"); nothing when it would leave the folder.
std::optional<std::filesystem::path> confined_relative_path(std::string_view raw_rest);

}  // namespace ostrel::api
