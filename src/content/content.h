// The media library: `ContentItem` (one panoramic image, 360° video or web content on this
// machine), `MediaLibrary` and its file `library.json` in the data folder, the duplicate rule,
// and the start-up load. The in-memory library lives in the shared state; every change there is
// followed, under the same write lock, by `save_media_library`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::content {

// What kind of media an item is; decides how the runtime shows it.
enum class ContentType : std::uint8_t {
  PanoramicImage = 0,  // "panoramic_image": decoded as a still image
  Video360 = 1,        // "video360": played by the video worker
  WebContent = 2,      // "web_content": shown like a still image
};

// "panoramic_image", "video360", "web_content".
std::string_view content_type_name(ContentType t);
std::optional<ContentType> content_type_from_name(std::string_view name);

// "original": the quality label of an item whose creator sets none.
std::string default_content_quality();

struct ContentItem {
  Uuid id;
  ContentType type = ContentType::PanoramicImage;
  std::string title;
  std::vector<std::string> tags;
  float initial_yaw_offset = 0.0f;  // degrees added to the view yaw while shown
  std::optional<std::string> source_url;
  std::string local_path;  // the media file on this machine
  std::optional<std::string> thumbnail_path;
  std::uint64_t file_size_bytes = 0;
  std::optional<double> duration_seconds;  // seconds
  std::uint32_t width = 0;                 // pixels; 0 when unknown
  std::uint32_t height = 0;                // pixels; 0 when unknown
  std::optional<std::string> codec;
  std::string quality = default_content_quality();
  bool loop = false;
  UtcDateTime added_at;
  std::optional<std::string> source_id;  // identity at the source; part of the duplicate rule

  bool operator==(const ContentItem&) const = default;
};

struct MediaLibrary {
  std::vector<ContentItem> items;  // insertion order

  bool operator==(const MediaLibrary&) const = default;
};

// ---- JSON -------------------------------------------------------------------------------------

// One item in the compact form of API answers (all 17 keys in record order, no blanks).
std::string content_item_to_json(const ContentItem& item);
// The library as its list route answers it: {"items":[...]} in the compact form.
std::string media_library_to_json(const MediaLibrary& library);
// The pretty form of `library.json` (two-space indent, no final line break).
std::string media_library_to_text(const MediaLibrary& library);

// Reads `library.json` text: a `MediaLibrary` object, only blanks after it; one bad item
// rejects the whole text. The error reads like "missing field `id` at line 3 column 5".
[[nodiscard]] expected<MediaLibrary, std::string> media_library_from_text(std::string_view text);
// Reads one item (object or positional array form) from its JSON text.
[[nodiscard]] expected<ContentItem, std::string> content_item_from_text(std::string_view text);

// ---- The file ---------------------------------------------------------------------------------

// <data folder>/library.json
std::filesystem::path media_library_path(const std::filesystem::path& data_dir);

// Writes the whole library to <data folder>/library.json, making missing folders above it.
// The file is replaced atomically (temporary file, then rename), so a failed or interrupted
// save leaves the previous file whole. Callers hold the shared state's write lock and drop a
// returned error without a message (the change stays in memory).
[[nodiscard]] expected<void, std::string> save_media_library(const std::filesystem::path& data_dir,
                                                             std::span<const ContentItem> items);

// The start-up load. A missing file gives an empty library silently. A file that cannot be read
// (a link to nothing among them) or does not read as a `MediaLibrary` gives an empty library
// too, but is first moved aside to "library.json.corrupt-<unix_ms>" with a WARN, so the first
// save cannot destroy it.
MediaLibrary load_media_library(const std::filesystem::path& data_dir);

// ---- Lookups and the duplicate rule -----------------------------------------------------------

// The first item with this id, or null.
const ContentItem* find_content_item(std::span<const ContentItem> items, const Uuid& id);
ContentItem* find_content_item_mut(std::span<ContentItem> items, const Uuid& id);

// The first item that duplicates a candidate: both have a `source_id`, equal byte for byte, the
// same `type` and the same `quality`. A candidate without `source_id` has no duplicate.
const ContentItem* find_duplicate_content(std::span<const ContentItem> items,
                                          const std::optional<std::string>& source_id, ContentType type,
                                          std::string_view quality);

// Appends the candidate unless it duplicates an item already there; then the candidate is
// handed back unchanged and the list is left as it was. Does not save.
std::optional<ContentItem> insert_content_item(std::vector<ContentItem>& items, ContentItem candidate);

}  // namespace ostrel::content
