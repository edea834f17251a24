// Media ingest: one file on disk becomes one library item. The file is probed (ffprobe for a
// video, the header for a picture), read once to fingerprint it and copy it into the media
// folder under the new item's id, and given a 512x256 thumbnail. Nothing here touches the
// library or any lock: the caller adds the item.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "image/image.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "util/panic.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace ostrel::media_pipeline {
namespace fs = std::filesystem;

namespace {

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

std::string errno_text() { return platform::os_error_text(errno); }

// The file name's extension exactly as written ("MP4" stays "MP4"), or empty when it has none.
std::string raw_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The file name without its last dot and extension; "Untitled" without a name or when the stem
// is not valid UTF-8.
std::string title_from_stem(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "Untitled";
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  if (util::lossy_utf8(name) != name) return "Untitled";
  return name;
}

// Reads the source once: its SHA-256 digest is computed while the same bytes are written to
// `copy`, a file created here (never one that exists). A failure removes the partial copy.
expected<std::string, std::string> hash_and_copy(const fs::path& source, const fs::path& copy,
                                                 const std::stop_token& stop) {
  File in(std::fopen(source.c_str(), "rb"));
  if (!in) return unexpected(errno_text());
  File out(platform::create_owner_only_file(copy));
  if (!out) return unexpected(errno_text());
  auto fail = [&](std::string why) {
    out.reset();
    std::error_code ec;
    fs::remove(copy, ec);
    return unexpected(std::move(why));
  };
  util::Sha256 digest;
  std::vector<char> buffer(1u << 20);
  for (;;) {
    if (stop.stop_requested()) return fail(std::string(kIngestStopped));
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      digest.update(std::string_view(buffer.data(), n));
      if (std::fwrite(buffer.data(), 1, n, out.get()) != n) return fail(errno_text());
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return fail(errno_text());
      break;
    }
  }
  if (std::fflush(out.get()) != 0) return fail(errno_text());
  if (std::fclose(out.release()) != 0) return fail(errno_text());
  return digest.finish_hex();
}

// Moves a handed-over source to `copy` (a name that must not exist yet) when both are on one file
// system: a new link, then the old name goes. False when it cannot be moved; nothing changed then.
bool move_source(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  fs::create_hard_link(source, copy, ec);
  if (ec) return false;
  fs::remove(source, ec);
  return true;
}

// A picture's thumbnail: decoded whole, stretched to 512x256 with Lanczos3, JPEG quality 75.
bool write_picture_thumbnail(const fs::path& source, const fs::path& thumbnail, const std::stop_token& stop) {
  auto decoded = image::decode_image_file(source);
  if (!decoded || stop.stop_requested()) return false;
  const image::ImageSize size{kThumbnailWidth, kThumbnailHeight};
  const auto pixels =
      image::resize_rgba_lanczos3(decoded->rgba, {decoded->width, decoded->height}, size, stop);
  if (pixels.empty()) return false;  // stopped
  auto jpeg = image::encode_jpeg(pixels, size, 75);
  if (!jpeg) return false;
  File out(platform::create_owner_only_file(thumbnail));
  if (!out) return false;
  const bool written = std::fwrite(jpeg->data(), 1, jpeg->size(), out.get()) == jpeg->size() &&
                       std::fclose(out.release()) == 0;
  if (!written) {
    out.reset();
    std::error_code ec;
    fs::remove(thumbnail, ec);
  }
  return written;
}

// A video's thumbnail: ffmpeg's picture one second in, scaled to 512x256. A stop ends ffmpeg at
// once (a job cancelled while its thumbnail is made does not wait for it); its output is not read.
bool write_video_thumbnail(const fs::path& source, const fs::path& thumbnail, const fs::path& ffmpeg,
                           const std::stop_token& stop) {
  auto input = tool_args::MediaInput::check(source.string());
  if (!input) return false;
  platform::SpawnOptions options;
  options.own_process_group = true;
  auto child =
      platform::ChildProcess::spawn(ffmpeg.string(), tool_args::thumbnail(*input, thumbnail), options);
  if (!child) return false;
  std::optional<platform::ExitStatus> status;
  {
    const platform::ChildProcess::Stopper stopper = child->stopper();
    const std::stop_callback on_stop(stop, [&stopper] { stopper.kill(); });
    status = child->wait_for(tool_args::kThumbnailTimeLimit);
  }
  if (!status) child->kill();  // past the time limit; the handle reaps it
  std::error_code ec;
  if (status && status->success() && !stop.stop_requested() && fs::is_regular_file(thumbnail, ec) &&
      platform::make_owner_only(thumbnail))
    return true;
  fs::remove(thumbnail, ec);
  return false;
}

}  // namespace

std::optional<std::string> generate_video_thumbnail(const fs::path& source, const fs::path& thumbnails_dir,
                                                    const std::optional<fs::path>& ffmpeg,
                                                    std::stop_token stop) {
  (void)platform::create_owner_only_directories(thumbnails_dir);  // a failure shows in the write below
  const fs::path thumbnail = thumbnails_dir / (Uuid::new_v4().to_string() + ".jpg");
  const bool made = is_video_path(source) ? ffmpeg && write_video_thumbnail(source, thumbnail, *ffmpeg, stop)
                                          : write_picture_thumbnail(source, thumbnail, stop);
  if (!made) return std::nullopt;
  return util::lossy_utf8(thumbnail.string());
}

namespace {

// A thumbnail made on a thread of its own while the caller goes on. A stop of the ingest stops it
// too; one that is not taken is stopped and removed.
class ThumbnailBeside {
 public:
  ThumbnailBeside(const fs::path& source, const fs::path& thumbnails_dir,
                  const std::optional<fs::path>& ffmpeg, const std::stop_token& stop)
      : worker_(spawn_thread("ostrel-ingest-thumbnail",
                             [this, source, thumbnails_dir, ffmpeg](const std::stop_token& own) {
                               made_ = generate_video_thumbnail(source, thumbnails_dir, ffmpeg, own);
                             })),
        follow_stop_(stop, StopWorker{&worker_}) {}
  ThumbnailBeside(const ThumbnailBeside&) = delete;
  ThumbnailBeside& operator=(const ThumbnailBeside&) = delete;
  ~ThumbnailBeside() {
    if (worker_.joinable()) discard();
  }

  // Waits for the thumbnail: its path, or none when it could not be made.
  std::optional<std::string> take() {
    worker_.join();
    return std::exchange(made_, std::nullopt);
  }
  // Stops the thumbnail (ffmpeg is ended at once) and removes whatever it made.
  void discard() {
    worker_.request_stop();
    if (const std::optional<std::string> made = take()) {
      std::error_code ec;
      fs::remove(fs::path(*made), ec);
    }
  }

 private:
  struct StopWorker {
    std::jthread* worker;
    void operator()() const { worker->request_stop(); }
  };
  std::optional<std::string> made_;  // written by the worker, read once it has ended
  std::jthread worker_;
  std::stop_callback<StopWorker> follow_stop_;
};

// Both forms of the ingest: `known_digest` is the digest of a source that may be moved.
expected<content::ContentItem, std::string> ingest(const fs::path& source, const std::string* known_digest,
                                                   const fs::path& media_dir, const fs::path& thumbnails_dir,
                                                   const std::optional<fs::path>& ffmpeg,
                                                   const std::optional<std::string>& title,
                                                   bool override_aspect_check, const std::stop_token& stop) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  const bool video = is_video_path(source);
  // A source handed over becomes the copy byte for byte (moved, or copied when it cannot be), and
  // nobody else changes it meanwhile: its thumbnail is made beside the probe rather than after
  // the copy, and dropped when the probe refuses the file.
  std::optional<ThumbnailBeside> early_thumbnail;
  if (known_digest) early_thumbnail.emplace(source, thumbnails_dir, ffmpeg, stop);
  auto probe = probe_video_file(source, video, ffmpeg, override_aspect_check);
  if (!probe) return unexpected(std::move(probe.error()));
  if (stop.stop_requested()) return unexpected(std::string(kIngestStopped));

  content::ContentItem item;
  item.id = Uuid::new_v4();
  // The thumbnail is done with the source before it may be moved away under its name.
  if (early_thumbnail) item.thumbnail_path = early_thumbnail->take();
  const std::string ext = raw_extension(source);
  const fs::path copy = media_dir / (ext.empty() ? item.id.to_string() : item.id.to_string() + "." + ext);
  expected<std::string, std::string> digest = known_digest && move_source(source, copy)
                                                  ? expected<std::string, std::string>(*known_digest)
                                                  : hash_and_copy(source, copy, stop);
  if (!digest) {
    if (item.thumbnail_path) fs::remove(fs::path(*item.thumbnail_path), ec);
    return unexpected(std::move(digest.error()));
  }

  item.type = video ? content::ContentType::Video360 : content::ContentType::PanoramicImage;
  item.title = title ? *title : title_from_stem(source);
  item.local_path = util::lossy_utf8(copy.string());
  if (!early_thumbnail) item.thumbnail_path = generate_video_thumbnail(copy, thumbnails_dir, ffmpeg, stop);
  if (stop.stop_requested()) {
    // What this ingest made goes; the source stays where it is.
    std::error_code removed;
    fs::remove(copy, removed);
    if (item.thumbnail_path) fs::remove(fs::path(*item.thumbnail_path), removed);
    return unexpected(std::string(kIngestStopped));
  }
  item.file_size_bytes = size;
  item.duration_seconds = probe->duration_seconds;
  item.width = probe->width;
  item.height = probe->height;
  item.codec = probe->codec;
  item.quality = probe->quality;
  item.added_at = UtcDateTime::now();
  item.source_id = std::move(*digest);
  return item;
}

}  // namespace

expected<content::ContentItem, std::string> ingest_media_file(
    const fs::path& source, const fs::path& media_dir, const fs::path& thumbnails_dir,
    const std::optional<fs::path>& ffmpeg, const std::optional<std::string>& title,
    bool override_aspect_check, std::stop_token stop) {
  return ingest(source, nullptr, media_dir, thumbnails_dir, ffmpeg, title, override_aspect_check, stop);
}

expected<content::ContentItem, std::string> ingest_media_file(
    const HandedOverSource& source, const fs::path& media_dir, const fs::path& thumbnails_dir,
    const std::optional<fs::path>& ffmpeg, const std::optional<std::string>& title,
    bool override_aspect_check, std::stop_token stop) {
  return ingest(source.path, &source.sha256_hex, media_dir, thumbnails_dir, ffmpeg, title,
                override_aspect_check, stop);
}

void discard_ingested_files(const content::ContentItem& item) {
  std::error_code ec;
  if (!item.local_path.empty()) fs::remove(fs::path(item.local_path), ec);
  if (item.thumbnail_path) fs::remove(fs::path(*item.thumbnail_path), ec);
}

}  // namespace ostrel::media_pipeline
