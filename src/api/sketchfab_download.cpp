// The Sketchfab archive download: `download_sketchfab_model` in its fixed step order (the
// licence and visibility checks are the sketchfab area's), and the download route. The archive is
// streamed to its file chunk by chunk under the 64 MiB cap; a file of a failed call is always
// removed before the call answers.
// Sections: the download, the route, the record.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab.h"
#include "api/sketchfab_request.h"
#include "platform/fs.h"
#include "sketchfab/json_members.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/url_scheme.h"
#include "util/uuid.h"

namespace ostrel::api {

// The readers of Sketchfab's documents and its tokens.
using namespace sketchfab;
namespace fs = std::filesystem;

// ---- The download -------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kTooLarge = "Sketchfab GLB archive exceeds V1 size limit";

bool valid_uid(std::string_view uid) {
  if (uid.empty()) return false;
  for (char c : uid) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_http_scheme(std::string_view url) { return util::http_scheme_length(url) != 0; }

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// One GET of the Data API with the token's header: the answer's JSON, or the refusal.
boost::asio::awaitable<expected<nlohmann::json, ApiError>> get_sketchfab_json(
    const ApiContext& context, std::string url, const std::string& authorization, std::string_view label,
    std::string_view invalid_words) {
  util::HttpRequest get;
  get.url = std::move(url);
  get.headers = {{"Authorization", authorization}};
  get.max_response_bytes = kSketchfabMaxJsonBytes;
  auto answer = co_await send_sketchfab_request(context, std::move(get));
  if (!answer)
    co_return unexpected(invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  if (answer->status < 200 || answer->status > 299)
    co_return unexpected(sketchfab_status_error(label, answer->status));
  auto parsed = parse_sketchfab_json(answer->body);
  if (!parsed) co_return unexpected(invalid(fmt::format("{}: {}", invalid_words, parsed.error())));
  co_return std::move(*parsed);
}

// The archive's transfer into `file`, on a transfer thread: checks the status and the announced
// length before the file is made, then writes each piece as it comes under the running cap.
// Whatever ends it early, the file is gone afterwards.
expected<void, ApiError> stream_archive(const util::HttpClient& client, const std::string& url,
                                        const fs::path& file, std::stop_token cancel) {
  std::optional<ApiError> refusal;
  std::FILE* out = nullptr;
  std::uint64_t total = 0;
  util::HttpRequest get;
  get.url = url;  // unchanged, and without the token: the archive host is not Sketchfab's API
  get.cancel = std::move(cancel);
  // The running total below refuses a longer body first; the client's cap is only a backstop.
  get.max_response_bytes = kSketchfabMaxArchiveBytes + 1;
  get.on_head = [&](long status, std::optional<std::uint64_t> announced) {
    if (status < 200 || status > 299) {
      refusal = sketchfab_status_error("Sketchfab GLB archive", status);
      return false;
    }
    if (announced && *announced > kSketchfabMaxArchiveBytes) {
      refusal = invalid(std::string(kTooLarge));
      return false;
    }
    errno = 0;
    out = platform::create_owner_only_file(file);  // a fresh name: never an existing file
    if (out == nullptr) {
      refusal = disk_full(fmt::format("Sketchfab cache create failed: {}", os_error_text(errno)));
      return false;
    }
    return true;
  };
  get.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
    total = piece.size() > UINT64_MAX - total ? UINT64_MAX : total + piece.size();
    if (total > kSketchfabMaxArchiveBytes) {
      refusal = invalid(std::string(kTooLarge));
      return false;
    }
    errno = 0;
    if (piece.empty()) return true;
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      refusal =
          disk_full(fmt::format("Sketchfab cache write failed: {}", os_error_text(errno ? errno : EIO)));
      return false;
    }
    return true;
  };
  auto answer = client.send(get);
  const auto fail = [&](ApiError error) -> expected<void, ApiError> {
    if (out != nullptr) std::fclose(out);
    std::error_code ec;
    fs::remove(file, ec);
    return unexpected(std::move(error));
  };
  if (refusal) return fail(std::move(*refusal));
  if (!answer) {
    if (answer.error().kind == util::HttpErrorKind::TooLarge) return fail(invalid(std::string(kTooLarge)));
    return fail(invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  }
  if (out == nullptr) return fail(invalid("Sketchfab request failed: the archive answer carried no body"));
  errno = 0;
  if (std::fflush(out) != 0)
    return fail(
        disk_full(fmt::format("Sketchfab cache flush failed: {}", os_error_text(errno ? errno : EIO))));
  const bool closed = std::fclose(out) == 0;
  out = nullptr;
  if (!closed)
    return fail(
        disk_full(fmt::format("Sketchfab cache flush failed: {}", os_error_text(errno ? errno : EIO))));
  return {};
}

}  // namespace

boost::asio::awaitable<expected<SketchfabDownload, ApiError>> download_sketchfab_model(
    const ApiContext& context, std::string given_uid) {
  // 1. The UID.
  const std::string uid(trim_unicode(given_uid));
  if (!valid_uid(uid)) co_return unexpected(invalid("invalid Sketchfab UID"));
  // 2. The token.
  std::optional<SketchfabToken> token = sketchfab::sketchfab_user_token(sketchfab_auth_of(context));
  const bool public_token = !token;
  if (!token) token = sketchfab::sketchfab_public_token();
  if (!token)
    co_return unexpected(new_api_error(ApiErrorCode::Unauthorized, "Sketchfab authorization required"));
  const std::string authorization = sketchfab::sketchfab_authorization(*token);
  const auto settings_of = [](const runtime::SharedState& s) {
    return std::pair{sketchfab_hosts(s.config).api_base, s.paths.downloads_dir};
  };
  const auto [api_base, downloads_dir] = co_await read_shared(context.state, settings_of);

  // 3. The model detail.
  auto detail =
      co_await get_sketchfab_json(context, fmt::format("{}/models/{}", api_base, uid), authorization,
                                  "Sketchfab model detail", "Sketchfab detail response invalid");
  if (!detail) co_return unexpected(std::move(detail.error()));
  const nlohmann::json& doc = *detail;
  // 4.-7. The content policy, in this order.
  if (!doc.is_object() || doc.empty() || !sketchfab_is_true(doc, "isDownloadable"))
    co_return unexpected(invalid("Sketchfab model is not downloadable"));
  if (!sketchfab_price_is_free(doc)) co_return unexpected(invalid("Paid Sketchfab models are out of scope"));
  if (sketchfab_is_true(doc, "isAgeRestricted"))
    co_return unexpected(invalid("Age-restricted Sketchfab models are out of scope"));
  const std::optional<std::string> license = classify_sketchfab_license(doc);
  const bool allowed = license && is_allowed_sketchfab_license(*license);
  if (!allowed && (public_token || !sketchfab_model_is_restricted(doc))) {
    co_return unexpected(
        invalid(license ? "Sketchfab license is not allowed for V1" : "Sketchfab model license is missing"));
  }
  // 8. The attribution.
  SketchfabAttribution attribution = sketchfab_attribution_of(doc);

  // 9.-10. The download links and the GLB entry.
  auto links =
      co_await get_sketchfab_json(context, fmt::format("{}/models/{}/download", api_base, uid), authorization,
                                  "Sketchfab download", "Sketchfab download response invalid");
  if (!links) co_return unexpected(std::move(links.error()));
  const nlohmann::json* glb = sketchfab_member(*links, "glb");
  if (glb == nullptr || !glb->is_object() || glb->empty())
    co_return unexpected(invalid("Sketchfab model has no GLB archive for V1 import"));
  if (const auto size = sketchfab_non_negative(sketchfab_member(*glb, "size"));
      size && *size > kSketchfabMaxArchiveBytes)
    co_return unexpected(invalid(std::string(kTooLarge)));
  const std::string* url = sketchfab_string(*glb, "url");
  if (url == nullptr) co_return unexpected(invalid("Sketchfab GLB download URL missing"));
  // Only web addresses are fetched; the client checks every redirect again.
  if (!has_http_scheme(*url))
    co_return unexpected(
        invalid("Sketchfab request failed: the GLB download URL is not an http or https address"));
  const std::string archive_url = *url;

  // 11.-12. The file's name and folder.
  const fs::path file = downloads_dir / fmt::format("sketchfab-{}-{}.glb", uid, Uuid::new_v4().to_string());
  const auto make_folder = [&]() -> std::string {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    return ec ? ec.message() : std::string();
  };
  std::string folder_error;
  try {
    folder_error = co_await run_blocking(make_folder);
  } catch (const std::exception&) {
    folder_error = "background task failed";
  }
  if (!folder_error.empty())
    co_return unexpected(disk_full(fmt::format("Could not create Sketchfab temp dir: {}", folder_error)));

  // 13.-16. The archive.
  const std::shared_ptr<const util::HttpClient> client = context.http;
  const auto transfer = [&](std::stop_token cancel) {
    return stream_archive(*client, archive_url, file, cancel);
  };
  expected<void, ApiError> streamed = unexpected(invalid("Sketchfab request failed: background task failed"));
  bool task_failed = false;
  try {
    streamed = co_await run_transfer(transfer);
  } catch (const std::exception&) {
    task_failed = true;
  }
  if (task_failed) co_await remove_sketchfab_file(file);
  if (!streamed) co_return unexpected(std::move(streamed.error()));
  co_return SketchfabDownload{std::move(attribution), file, std::move(*detail)};
}

boost::asio::awaitable<void> remove_sketchfab_file(fs::path file) {
  const auto remove = [&] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  co_await run_blocking(remove);
}

// ---- The route ----------------------------------------------------------------------------------------

// g++ 12 takes the JSON inside a moved ApiError for uninitialised here (a known false report
// about nested std::expected moves).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
boost::asio::awaitable<expected<RequestedSketchfabModel, HandlerResult>> download_requested_sketchfab_model(
    ApiRequest& request) {
  using Answer = expected<RequestedSketchfabModel, HandlerResult>;
  auto context = extract_api_context(request);
  if (!context) co_return Answer(std::unexpect, Reply(std::move(context.error())));
  auto body = co_await read_json_body<UidRequest>(request, decode_json_record<UidRequest>);
  if (!body) co_return Answer(std::unexpect, Reply(std::move(body.error())));
  auto downloaded = co_await download_sketchfab_model(*context, std::move(body->uid));
  if (!downloaded) co_return Answer(std::unexpect, unexpected(std::move(downloaded.error())));
  co_return RequestedSketchfabModel{std::move(*context), std::move(*downloaded)};
}
#pragma GCC diagnostic pop

boost::asio::awaitable<HandlerResult> download_sketchfab(ApiRequest& request) {
  auto requested = co_await download_requested_sketchfab_model(request);
  if (!requested) co_return std::move(requested.error());
  const SketchfabDownload& downloaded = requested->download;
  co_await remove_sketchfab_file(downloaded.file);
  co_return Reply(json_text_response(serialize_sketchfab_attribution(downloaded.attribution).dump()));
}

}  // namespace ostrel::api

// ---- The record ---------------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::UidRequest>&
ostrel::json::Describe<ostrel::api::UidRequest>::record() {
  using R = ostrel::api::UidRequest;
  static const auto r = make_record<R>("UidRequest", {field<&R::uid>("uid")},
                                       {Duplicates::error, Unknown::ignore, Surplus::fewer_elements});
  return r;
}
