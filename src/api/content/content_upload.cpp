// The upload route. The body is read from the connection in large chunks and parsed as it
// arrives; the file part's bytes are written to "temp/downloads/upload-<uuid>.<ext>" on the
// blocking pool, so the server thread goes on serving other requests meanwhile. The ingest
// (probe, hash, copy, thumbnail) runs on the blocking pool without any lock; only the
// duplicate check, the append and the save hold the shared state's write lock, as one step.
// The temporary file is gone on every way out.
//
// Sections: names and titles, the part receiver, the route, the record.
#include "api/content/content_upload.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/multipart.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/http/upload_file.h"
#include "content/content.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "runtime/media_ingest.h"
#include "tool_args/media_input.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace ostrel::api {
namespace fs = std::filesystem;

namespace {

// The file part's limit: 8 GiB, or a smaller one that a test sets through
// OSTREL_TEST_UPLOAD_LIMIT_BYTES (the answer still names 8 GiB).
std::uint64_t upload_file_limit() {
  const auto text = platform::get_env("OSTREL_TEST_UPLOAD_LIMIT_BYTES");
  if (!text) return kMaxUploadFileBytes;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return kMaxUploadFileBytes;
  return std::min(v, kMaxUploadFileBytes);
}

}  // namespace

// ---- Names and titles ----------------------------------------------------------------------------

std::string choose_upload_title(const std::optional<std::string>& metadata_title,
                                const std::optional<std::string>& file_name) {
  if (metadata_title) return *metadata_title;
  if (file_name) return *file_name;
  return "upload";
}

std::string sanitize_upload_file_name(const std::string& file_name) {
  const auto slash = file_name.find_last_of("/\\");
  std::string last = slash == std::string::npos ? file_name : file_name.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || util::lossy_utf8(last) != last) return "upload";
  return last;
}

std::string upload_temp_extension(const std::optional<std::string>& sanitized_name) {
  if (!sanitized_name) return "tmp";
  const std::string& name = *sanitized_name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "tmp";
  const std::string_view ext = util::trim_white(std::string_view(name).substr(dot + 1));
  if (ext.empty() || ext.size() > 16) return "tmp";
  for (char c : ext)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return "tmp";
  return util::ascii_lower(std::string(ext));
}

namespace {

// ---- The part receiver ------------------------------------------------------------------------------

// Sorts the parts as the parser finds them: the one `file` part becomes file operations, the
// `metadata` part is read as UploadMetadata, other parts are skipped. A refusal is kept in
// `failure` and stops the parse.
class UploadReceiver final : public FileOpSink {
 public:
  UploadReceiver(fs::path downloads_dir, std::uint64_t limit)
      : FileOpSink(limit, "Upload is too large (max 8 GiB)"), downloads_dir_(std::move(downloads_dir)) {}

  UploadMetadata metadata;
  std::optional<std::string> file_name;  // sanitised
  bool file_seen = false;

  bool on_field(const PartInfo& part, std::string_view value) override {
    if (part.name == "metadata") return take_metadata(value);
    return true;
  }

  bool on_file_begin(const PartInfo& part) override {
    current_ = Current::Skipped;
    if (part.name == "metadata") {
      begin_metadata();
      return true;
    }
    if (part.name != "file") return true;
    if (file_seen) return refuse(invalid("Upload must include exactly one file field"));
    file_seen = true;
    if (part.filename) file_name = sanitize_upload_file_name(*part.filename);
    begin_file(downloads_dir_ /
               fmt::format("upload-{}.{}", Uuid::new_v4().to_string(), upload_temp_extension(file_name)));
    return true;
  }

 private:
  bool take_metadata(std::string_view text) override {
    auto parsed = json::from_str<UploadMetadata>(text);
    if (!parsed)
      return refuse(invalid(fmt::format("Invalid upload metadata: {}", parsed.error().to_string())));
    metadata = std::move(*parsed);
    return true;
  }

  fs::path downloads_dir_;
};

constexpr std::string_view kUploadTarget = "ostrel_runtime::content_api";

// The ingest's error as the answer: the code its text names, "Registration failed: ..." as the message.
// The answer names the user's file and the tools by their names, never where they are kept on this
// machine; the log keeps the whole text.
ApiError registration_error(std::string text, const fs::path& temp, std::string_view file_name,
                            const std::optional<fs::path>& ffmpeg) {
  log::warn(kUploadTarget, "Registration of {} failed: {}", file_name, text);
  replace_all(text, temp.string(), file_name);
  if (ffmpeg) {
    // "failed to run ffprobe at <folder>/ffprobe" says all it needs without the "at ...".
    const std::string folder = (ffmpeg->parent_path() / "").string();
    for (const fs::path& tool : {tool_args::ffprobe_path_for(*ffmpeg), *ffmpeg})
      replace_all(text, " at " + tool.string(), "");
    replace_all(text, folder, "");
  }
  ApiErrorCode code = ApiErrorCode::InvalidRequest;
  if (text.find("MISSING_SPHERICAL_METADATA") != std::string::npos) {
    code = ApiErrorCode::MissingSphericalMetadata;
  } else if (text.find("ASPECT_RATIO_MISMATCH") != std::string::npos) {
    code = ApiErrorCode::AspectRatioMismatch;
  } else if (text.find("FFMPEG_NOT_FOUND") != std::string::npos) {
    code = ApiErrorCode::FfmpegNotFound;
  }
  return new_api_error(code, fmt::format("Registration failed: {}", text));
}

struct UploadPaths {
  fs::path downloads_dir, media_dir, thumbnails_dir;
  std::optional<fs::path> ffmpeg;
};

}  // namespace

// ---- The route ------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> post_content_upload(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  MultipartLimits limits;
  limits.max_file_bytes = UINT64_MAX;  // the receiver counts the file part against its own limit
  limits.streamed_fields = {"file", "metadata"};
  auto parser =
      MultipartParser::from_content_type(request.headers.first("content-type").value_or(""), limits);
  if (!parser) co_return Reply(Response::text(400, "Invalid `boundary` for `multipart/form-data` request"));

  const auto copy_paths = [](const runtime::SharedState& s) {
    return UploadPaths{s.paths.downloads_dir, s.paths.media_dir, s.paths.thumbnails_dir, s.tools.ffmpeg};
  };
  const UploadPaths paths = co_await read_shared(context->state, copy_paths);

  UploadFile file("Upload", /*take_digest=*/true);
  UploadReceiver receiver(paths.downloads_dir, upload_file_limit());
  auto received = co_await receive_upload_parts(request, *parser, receiver, file);
  const auto discard = [&] { file.discard(); };
  if (!received) {
    co_await run_blocking(discard);
    co_return unexpected(std::move(received.error()));
  }
  const std::optional<fs::path> temp = file.accepted();
  if (!temp) {
    co_await run_blocking(discard);
    co_return unexpected(invalid("No file field in upload"));
  }

  // The ingest holds no lock: the status, the library and the runtime loop stay available while
  // a large file is probed, hashed and copied.
  const UploadMetadata& meta = receiver.metadata;
  const std::string title = choose_upload_title(meta.title, receiver.file_name);
  // The temporary file is handed over with the digest taken while it was written: it is moved
  // into the media folder rather than read and copied once more.
  const media_pipeline::HandedOverSource source{*temp, file.sha256_hex()};
  const auto ingest = [&] {
    return media_pipeline::ingest_media_file(source, paths.media_dir, paths.thumbnails_dir, paths.ffmpeg,
                                             title, meta.override_aspect_check);
  };
  auto item = co_await run_blocking(ingest);
  if (!item) {
    co_await run_blocking(discard);
    co_return unexpected(
        registration_error(item.error(), *temp, receiver.file_name.value_or(title), paths.ffmpeg));
  }
  item->initial_yaw_offset = meta.initial_yaw_offset.value_or(0.0f);
  item->loop = meta.loop;

  const runtime::SharedStateHandle& state = context->state;
  const auto add = [&] {
    runtime::LibraryAddition added = runtime::add_to_media_library(state, *item);
    if (!added.added) media_pipeline::discard_ingested_files(*item);
    file.discard();
    return added;
  };
  runtime::LibraryAddition added = co_await run_blocking(add);
  if (added.save_error) {
    co_return unexpected(disk_full(fmt::format("Could not save the media library: {}", *added.save_error)));
  }
  co_return Reply(json_text_response(content::content_item_to_json(added.item), added.added ? 201 : 409));
}

}  // namespace ostrel::api

// ---- The record ---------------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::UploadMetadata>&
ostrel::json::Describe<ostrel::api::UploadMetadata>::record() {
  using M = ostrel::api::UploadMetadata;
  static const auto r = make_record<M>(
      "UploadMetadata",
      {field<&M::title>("title", defaulted),
       field<&M::initial_yaw_offset, ostrel::api::FiniteYawCodec>("initial_yaw_offset", defaulted),
       field<&M::loop>("loop", defaulted),
       field<&M::override_aspect_check>("override_aspect_check", defaulted)});
  return r;
}
