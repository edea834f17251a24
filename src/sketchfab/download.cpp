// The Sketchfab archive download in its fixed step order (the licence and visibility checks are
// licence.cpp's). The archive is streamed to its file chunk by chunk under the 64 MiB cap; a file
// of a failed call is always removed before the call returns.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/fs.h"
#include "sketchfab/client.h"
#include "sketchfab/json_members.h"
#include "util/text.h"
#include "util/url_scheme.h"
#include "util/uuid.h"

namespace ostrel::sketchfab {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "Sketchfab GLB archive exceeds V1 size limit";

SketchfabError disk_full(std::string message) {
  return SketchfabError{SketchfabError::Kind::DiskFull, std::move(message)};
}

bool valid_uid(std::string_view uid) {
  if (uid.empty()) return false;
  for (char c : uid) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// One GET of the Data API with the token's header: the answer's JSON, or the refusal.
expected<nlohmann::json, SketchfabError> get_sketchfab_json(const util::HttpClient& client, std::string url,
                                                            const std::string& authorization,
                                                            std::string_view label,
                                                            std::string_view invalid_words,
                                                            const std::stop_token& cancel) {
  util::HttpRequest get;
  get.url = std::move(url);
  get.headers = {{"Authorization", authorization}};
  get.max_response_bytes = kSketchfabMaxJsonBytes;
  get.cancel = cancel;
  auto answer = client.send(get);
  if (!answer)
    return unexpected(sketchfab_invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  if (answer->status < 200 || answer->status > 299)
    return unexpected(sketchfab_status_error(label, answer->status));
  auto parsed = json::parse_value(answer->body);
  if (!parsed)
    return unexpected(sketchfab_invalid(fmt::format("{}: {}", invalid_words, parsed.error().to_string())));
  return std::move(*parsed);
}

// The archive's transfer into `file`: checks the status and the announced length before the file
// is made, then writes each piece as it comes under the running cap. Whatever ends it early, the
// file is gone afterwards.
expected<void, SketchfabError> stream_archive(const util::HttpClient& client, const std::string& url,
                                              const fs::path& file, const std::stop_token& cancel) {
  std::optional<SketchfabError> refusal;
  std::FILE* out = nullptr;
  std::uint64_t total = 0;
  util::HttpRequest get;
  get.url = url;  // unchanged, and without the token: the archive host is not Sketchfab's API
  get.cancel = cancel;
  // The running total below refuses a longer body first; the client's cap is only a backstop.
  get.max_response_bytes = kSketchfabMaxArchiveBytes + 1;
  get.on_head = [&](long status, std::optional<std::uint64_t> announced) {
    if (status < 200 || status > 299) {
      refusal = sketchfab_status_error("Sketchfab GLB archive", status);
      return false;
    }
    if (announced && *announced > kSketchfabMaxArchiveBytes) {
      refusal = sketchfab_invalid(std::string(kTooLarge));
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
      refusal = sketchfab_invalid(std::string(kTooLarge));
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
  const auto fail = [&](SketchfabError error) -> expected<void, SketchfabError> {
    if (out != nullptr) std::fclose(out);
    out = nullptr;
    remove_sketchfab_file(file);
    return unexpected(std::move(error));
  };
  expected<util::HttpResponse, util::HttpError> answer = unexpected(util::HttpError{});
  try {
    answer = client.send(get);
  } catch (const std::exception&) {
    return fail(sketchfab_invalid("Sketchfab request failed: background task failed"));
  }
  if (refusal) return fail(std::move(*refusal));
  if (!answer) {
    if (answer.error().kind == util::HttpErrorKind::TooLarge)
      return fail(sketchfab_invalid(std::string(kTooLarge)));
    return fail(sketchfab_invalid(fmt::format("Sketchfab request failed: {}", answer.error().text)));
  }
  if (out == nullptr)
    return fail(sketchfab_invalid("Sketchfab request failed: the archive answer carried no body"));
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

// Steps 4 to 7, the content policy of the model detail, in this order.
expected<void, SketchfabError> check_content_policy(const nlohmann::json& doc, bool public_token) {
  if (!doc.is_object() || doc.empty() || !sketchfab_is_true(doc, "isDownloadable"))
    return unexpected(sketchfab_invalid("Sketchfab model is not downloadable"));
  if (!sketchfab_price_is_free(doc))
    return unexpected(sketchfab_invalid("Paid Sketchfab models are out of scope"));
  if (sketchfab_is_true(doc, "isAgeRestricted"))
    return unexpected(sketchfab_invalid("Age-restricted Sketchfab models are out of scope"));
  const std::optional<std::string> license = classify_sketchfab_license(doc);
  const bool allowed = license && is_allowed_sketchfab_license(*license);
  if (!allowed && (public_token || !sketchfab_model_is_restricted(doc))) {
    return unexpected(sketchfab_invalid(license ? "Sketchfab license is not allowed for V1"
                                                : "Sketchfab model license is missing"));
  }
  return {};
}

// Steps 9 and 10: the GLB entry of the download links, its size and its web address.
expected<std::string, SketchfabError> glb_archive_url(const nlohmann::json& links) {
  const nlohmann::json* glb = sketchfab_member(links, "glb");
  if (glb == nullptr || !glb->is_object() || glb->empty())
    return unexpected(sketchfab_invalid("Sketchfab model has no GLB archive for V1 import"));
  if (const auto size = sketchfab_non_negative(sketchfab_member(*glb, "size"));
      size && *size > kSketchfabMaxArchiveBytes)
    return unexpected(sketchfab_invalid(std::string(kTooLarge)));
  const std::string* url = sketchfab_string(*glb, "url");
  if (url == nullptr) return unexpected(sketchfab_invalid("Sketchfab GLB download URL missing"));
  // Only web addresses are fetched; the client checks every redirect again.
  if (util::http_scheme_length(*url) == 0)
    return unexpected(
        sketchfab_invalid("Sketchfab request failed: the GLB download URL is not an http or https address"));
  return *url;
}

}  // namespace

expected<SketchfabDownload, SketchfabError> download_sketchfab_model(
    const util::HttpClient& client, const SketchfabHosts& hosts, const SketchfabAuth& auth,
    const fs::path& downloads_dir, std::string_view given_uid, std::stop_token cancel) {
  // 1. The UID.
  const std::string uid(trim_unicode(given_uid));
  if (!valid_uid(uid)) return unexpected(sketchfab_invalid("invalid Sketchfab UID"));
  // 2. The token.
  std::optional<SketchfabToken> token = sketchfab_user_token(auth);
  const bool public_token = !token;
  if (!token) token = sketchfab_public_token();
  if (!token)
    return unexpected(SketchfabError{SketchfabError::Kind::Unauthorized, "Sketchfab authorization required"});
  const std::string authorization = sketchfab_authorization(*token);

  // 3. The model detail, then its content policy.
  auto detail = get_sketchfab_json(client, fmt::format("{}/models/{}", hosts.api_base, uid), authorization,
                                   "Sketchfab model detail", "Sketchfab detail response invalid", cancel);
  if (!detail) return unexpected(std::move(detail.error()));
  if (auto allowed = check_content_policy(*detail, public_token); !allowed)
    return unexpected(std::move(allowed.error()));
  // 8. The attribution.
  SketchfabAttribution attribution = sketchfab_attribution_of(*detail);

  // 9.-10. The download links and the GLB entry.
  auto links =
      get_sketchfab_json(client, fmt::format("{}/models/{}/download", hosts.api_base, uid), authorization,
                         "Sketchfab download", "Sketchfab download response invalid", cancel);
  if (!links) return unexpected(std::move(links.error()));
  auto archive_url = glb_archive_url(*links);
  if (!archive_url) return unexpected(std::move(archive_url.error()));

  // 11.-12. The file's name and folder.
  const fs::path file = downloads_dir / fmt::format("sketchfab-{}-{}.glb", uid, Uuid::new_v4().to_string());
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return unexpected(disk_full(fmt::format("Could not create Sketchfab temp dir: {}", ec.message())));

  // 13.-16. The archive.
  if (auto streamed = stream_archive(client, *archive_url, file, cancel); !streamed)
    return unexpected(std::move(streamed.error()));
  return SketchfabDownload{std::move(attribution), file, std::move(*detail)};
}

void remove_sketchfab_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace ostrel::sketchfab
