// Record descriptions of the media library and its file.
#include "content/content.h"

#include <chrono>
#include <cmath>
#include <system_error>

#include "json/codecs.h"
#include "json/json.h"
#include "platform/fs.h"
#include "util/log.h"

namespace ostrel::content {
namespace {

constexpr std::string_view kTarget = "ostrel_runtime::content";
constexpr std::string_view kTypeNames[] = {"panoramic_image", "video360", "web_content"};

}  // namespace
}  // namespace ostrel::content

namespace ostrel::json {

using ostrel::content::ContentItem;
using ostrel::content::ContentType;
using ostrel::content::MediaLibrary;

// A content type is its JSON text, or an object holding that text as its one key with the
// value null (the long form some writers use for a variant without data).
template <>
struct Codec<ContentType> {
  static std::string_view expecting() { return "enum ContentType"; }
  static bool read(Reader& r, ContentType& out) {
    const Reader::Next next = r.next();
    if (next == Reader::Next::String) {
      std::string_view text;
      if (!r.read_string_view(text, expecting())) return false;
      return pick(r, text, out);
    }
    if (next == Reader::Next::Object) {
      if (!r.begin_object(expecting())) return false;
      bool has = false;
      std::string_view key;
      if (!r.next_key(has, key)) return false;
      if (!has) return r.fail_here("invalid value: empty map, expected enum ContentType");
      const std::string name(key);
      if (!pick(r, name, out)) return false;
      if (!r.colon() || !r.read_null("unit variant")) return false;
      if (!r.next_key(has, key)) return false;
      if (has) return r.fail_here("invalid value: map with more than one key, expected enum ContentType");
      return r.end_object();
    }
    return r.invalid_type(expecting());
  }
  static bool pick(Reader& r, std::string_view text, ContentType& out) {
    auto t = content::content_type_from_name(text);
    if (!t) return r.fail_here(text::unknown_variant(text, content::kTypeNames));
    out = *t;
    return true;
  }
  static void write(Writer& w, const ContentType& v) { w.string(content::content_type_name(v)); }
  static nlohmann::json to_value(const ContentType& v) { return std::string(content::content_type_name(v)); }
};

// The yaw offset must be a finite 32-bit float: a value beyond the f32 range (1e39) would be
// kept as infinity and written back as null, which no longer reads.
struct FiniteF32Codec {
  static std::string_view expecting() { return "f32"; }
  static bool read(Reader& r, float& out) {
    double d = 0;
    if (!r.read_f64(d, expecting())) return false;
    const auto f = static_cast<float>(d);
    if (!std::isfinite(f)) {
      return r.fail_here("invalid value: floating point `" + text::float_short(d) +
                         "`, expected a finite f32");
    }
    out = f;
    return true;
  }
  static void write(Writer& w, const float& v) { w.f32(v); }
  static nlohmann::json to_value(const float& v) { return f32_value(v); }
};

template <>
struct Describe<ContentItem> {
  static const Record<ContentItem>& record() {
    static const auto r = make_record<ContentItem>(
        "ContentItem",
        {
            field<&ContentItem::id>("id"),
            field<&ContentItem::type>("type"),
            field<&ContentItem::title>("title"),
            field<&ContentItem::tags>("tags", defaulted),
            field<&ContentItem::initial_yaw_offset, FiniteF32Codec>("initial_yaw_offset", defaulted),
            field<&ContentItem::source_url>("source_url", defaulted),
            field<&ContentItem::local_path>("local_path"),
            field<&ContentItem::thumbnail_path>("thumbnail_path", defaulted),
            field<&ContentItem::file_size_bytes>("file_size_bytes", defaulted),
            field<&ContentItem::duration_seconds>("duration_seconds", defaulted),
            field<&ContentItem::width>("width", defaulted),
            field<&ContentItem::height>("height", defaulted),
            field<&ContentItem::codec>("codec", defaulted),
            field<&ContentItem::quality>("quality", defaulted),
            field<&ContentItem::loop>("loop", defaulted),
            field<&ContentItem::added_at>("added_at"),
            field<&ContentItem::source_id>("source_id", defaulted),
        });
    return r;
  }
};

template <>
struct Describe<MediaLibrary> {
  static const Record<MediaLibrary>& record() {
    static const auto r = make_record<MediaLibrary>("MediaLibrary", {field<&MediaLibrary::items>("items")});
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::content {

namespace {

void move_aside(const std::filesystem::path& path, const std::string& why) {
  auto moved = platform::move_aside_corrupt(path);
  if (!moved) {
    log::warn(kTarget,
              "Media library {} is unreadable ({}); it could not be moved aside ({}); starting with an empty "
              "library",
              path.string(), why, moved.error());
    return;
  }
  log::warn(kTarget, "Media library {} is unreadable ({}); moved aside to {}; starting with an empty library",
            path.string(), why, moved->string());
}

}  // namespace

std::string_view content_type_name(ContentType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < std::size(kTypeNames) ? kTypeNames[i] : std::string_view("panoramic_image");
}

std::optional<ContentType> content_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i) {
    if (kTypeNames[i] == name) return static_cast<ContentType>(i);
  }
  return std::nullopt;
}

std::string default_content_quality() { return "original"; }

std::string content_item_to_json(const ContentItem& item) { return json::compact_text(json::to_text(item)); }

std::string media_library_to_json(const MediaLibrary& library) {
  return json::compact_text(media_library_to_text(library));
}

std::string media_library_to_text(const MediaLibrary& library) { return json::to_text(library); }

expected<MediaLibrary, std::string> media_library_from_text(std::string_view text) {
  auto r = json::from_str<MediaLibrary>(text);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

expected<ContentItem, std::string> content_item_from_text(std::string_view text) {
  auto r = json::from_str<ContentItem>(text);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

std::filesystem::path media_library_path(const std::filesystem::path& data_dir) {
  return data_dir / "library.json";
}

expected<void, std::string> save_media_library(const std::filesystem::path& data_dir,
                                               std::span<const ContentItem> items) {
  const auto path = media_library_path(data_dir);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  MediaLibrary lib{std::vector<ContentItem>(items.begin(), items.end())};
  // A yaw offset that is not finite would be written as null and make the file unreadable at
  // the next start; the file keeps 0.0 instead.
  for (ContentItem& item : lib.items) {
    if (!std::isfinite(item.initial_yaw_offset)) item.initial_yaw_offset = 0.0f;
  }
  return platform::write_file_atomic(path, media_library_to_text(lib));
}

MediaLibrary load_media_library(const std::filesystem::path& data_dir) {
  const auto path = media_library_path(data_dir);
  // Only a name that is not there at all means "no library yet". A link whose target is gone
  // is a library that cannot be read: it is moved aside like any other, with a warning.
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  auto text = platform::read_file(path);
  if (!text) {
    move_aside(path, text.error());
    return {};
  }
  auto lib = media_library_from_text(*text);
  if (!lib) {
    move_aside(path, lib.error());
    return {};
  }
  return std::move(*lib);
}

const ContentItem* find_content_item(std::span<const ContentItem> items, const Uuid& id) {
  for (const ContentItem& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

ContentItem* find_content_item_mut(std::span<ContentItem> items, const Uuid& id) {
  for (ContentItem& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const ContentItem* find_duplicate_content(std::span<const ContentItem> items,
                                          const std::optional<std::string>& source_id, ContentType type,
                                          std::string_view quality) {
  if (!source_id) return nullptr;
  for (const ContentItem& item : items) {
    if (item.source_id && *item.source_id == *source_id && item.type == type && item.quality == quality)
      return &item;
  }
  return nullptr;
}

std::optional<ContentItem> insert_content_item(std::vector<ContentItem>& items, ContentItem candidate) {
  if (candidate.source_id &&
      find_duplicate_content(items, candidate.source_id, candidate.type, candidate.quality) != nullptr) {
    return candidate;
  }
  items.push_back(std::move(candidate));
  return std::nullopt;
}

}  // namespace ostrel::content
