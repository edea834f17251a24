// The upload route. The body is read from the connection in large chunks and parsed as it
// arrives; the file part's bytes are written to "temp/downloads/upload-<uuid>.<ext>" on the
// blocking pool, so the server thread goes on serving other requests meanwhile. The ingest
// (probe, hash, copy, thumbnail) runs on the blocking pool without any lock; only the
// duplicate check, the append and the save hold the shared state's write lock, as one step.
// The temporary file is gone on every way out.
//
// Sections: names and titles, the form, the route, the record.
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

// ---- The form -------------------------------------------------------------------------------------

// What the upload route takes from its form, and the name the client gave the file (sanitised).
struct UploadForm {
  UploadMetadata metadata;
  std::optional<std::string> file_name;
};

// The one `file` part goes to "upload-<uuid>.<ext>" in the downloads folder; the `metadata` part
// is read as UploadMetadata.
UploadFormRules upload_form_rules(UploadForm& form, const fs::path& downloads_dir) {
  UploadFormRules rules;
  rules.word = "Upload";
  rules.file_limit = upload_file_limit();
  rules.too_large = "Upload is too large (max 8 GiB)";
  rules.second_file = "Upload must include exactly one file field";
  rules.no_file = "No file field in upload";
  rules.place_file = [&form, downloads_dir](const std::optional<std::string>& filename) {
    if (filename) form.file_name = sanitize_upload_file_name(*filename);
    return expected<fs::path, ApiError>(downloads_dir / fmt::format("upload-{}.{}",
                                                                    Uuid::new_v4().to_string(),
                                                                    upload_temp_extension(form.file_name)));
  };
  rules.take_metadata = [&form](std::string_view text) -> expected<void, ApiError> {
    auto parsed = json::from_str<UploadMetadata>(text);
    if (!parsed)
      return unexpected(invalid(fmt::format("Invalid upload metadata: {}", parsed.error().to_string())));
    form.metadata = std::move(*parsed);
    return {};
  };
  return rules;
}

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
  const auto copy_paths = [](const runtime::SharedState& s) {
    return UploadPaths{s.paths.downloads_dir, s.paths.media_dir, s.paths.thumbnails_dir, s.tools.ffmpeg};
  };
  const UploadPaths paths = co_await read_shared(context->state, copy_paths);

  UploadFile file("Upload", /*take_digest=*/true);
  UploadForm form;
  const UploadFormRules rules = upload_form_rules(form, paths.downloads_dir);
  auto received = co_await receive_upload_form(request, rules, file);
  if (!received) co_return std::move(received.error());
  const fs::path temp = *received;
  const auto discard = [&] { file.discard(); };

  // The ingest holds no lock: the status, the library and the runtime loop stay available while
  // a large file is probed, hashed and copied.
  const UploadMetadata& meta = form.metadata;
  const std::string title = choose_upload_title(meta.title, form.file_name);
  // The temporary file is handed over with the digest taken while it was written: it is moved
  // into the media folder rather than read and copied once more.
  const media_pipeline::HandedOverSource source{temp, file.sha256_hex()};
  const auto ingest = [&] {
    return media_pipeline::ingest_media_file(source, paths.media_dir, paths.thumbnails_dir, paths.ffmpeg,
                                             title, meta.override_aspect_check);
  };
  auto item = co_await run_blocking(ingest);
  if (!item) {
    co_await run_blocking(discard);
    co_return unexpected(
        registration_error(item.error(), temp, form.file_name.value_or(title), paths.ffmpeg));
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
