// Sections: the record readers, the picture, the cloud query, the list and the thumbnail.
#include "intuiface/experiences.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "image/image.h"
#include "intuiface/staging.h"
#include "json/json.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace ostrel::json {

const Record<intuiface::IntuifaceExperienceEntry>& Describe<intuiface::IntuifaceExperienceEntry>::record() {
  using R = intuiface::IntuifaceExperienceEntry;
  static const auto r = make_record<R>("IntuifaceExperience", {
                                                                  field<&R::id>("id"),
                                                                  field<&R::name>("name"),
                                                                  field<&R::thumbnail_url>("thumbnail_url"),
                                                                  field<&R::downloaded>("downloaded"),
                                                                  field<&R::cloud_only>("cloud_only"),
                                                                  field<&R::source_label>("source_label"),
                                                                  field<&R::raw>("raw"),
                                                              });
  return r;
}

const Record<intuiface::IntuifaceExperienceList>& Describe<intuiface::IntuifaceExperienceList>::record() {
  using R = intuiface::IntuifaceExperienceList;
  static const auto r =
      make_record<R>("IntuifaceExperiencesResponse", {field<&R::experiences>("experiences")});
  return r;
}

}  // namespace ostrel::json

namespace ostrel::intuiface {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kThumbnailPath = "/api/v1/intuiface/cloud/experience-thumbnail?experience_id=";
// Pictures whose pixels would need more than this are refused before they are decoded.
constexpr std::uint64_t kMaxThumbnailDecodedBytes = std::uint64_t{512} * 1024 * 1024;
// The picture download stops past this; the cloud's pictures are a few hundred KiB.
constexpr std::uint64_t kMaxThumbnailBodyBytes = std::uint64_t{32} * 1024 * 1024;
constexpr int kThumbnailJpegQuality = 75;

constexpr std::array<const char*, 10> kDownloadedKeys = {
    "downloaded", "isDownloaded",     "is_downloaded",    "local", "isLocal", "is_local", "cached",
    "isCached",   "availableOffline", "available_offline"};

// The nested picture paths, tried in order after the flat keys.
constexpr std::array<std::pair<const char*, const char*>, 12> kNestedPictureKeys = {{
    {"snapshot", "url"},
    {"snapshot", "uri"},
    {"snapshot", "href"},
    {"thumbnail", "url"},
    {"thumbnail", "uri"},
    {"thumbnail", "href"},
    {"image", "url"},
    {"image", "uri"},
    {"cover", "url"},
    {"preview", "url"},
    {"poster", "url"},
    {"icon", "url"},
}};

// The flat picture keys, in the order the first present one decides.
const std::initializer_list<std::string_view> kFlatPictureKeys = {
    "snapshotURL",   "snapshotUrl", "snapshot_url", "thumbnailUrl", "thumbnailURL",
    "thumbnail_url", "imageUrl",    "imageURL",     "image_url",    "coverUrl",
    "coverURL",      "cover_url",   "previewUrl",   "previewURL",   "posterUrl",
    "posterURL",     "iconUrl",     "iconURL",      "thumbnail",    "url"};

// The cloud record without the members that hold picture addresses: the list hands the browser
// the proxy's address only, so the record it shows must not carry the cloud's.
Json raw_without_pictures(Json record) {
  if (!record.is_object()) return record;
  for (const std::string_view key : kFlatPictureKeys) record.erase(std::string(key));
  for (const auto& [outer, inner] : kNestedPictureKeys) {
    const auto it = record.find(outer);
    if (it != record.end() && it->is_object()) it->erase(inner);
  }
  return record;
}

std::optional<std::string> experience_id_of(const Json& item) {
  return json_string_field(item, {"id", "experienceID", "experienceId", "uuid"});
}

// The cloud's own mark: the first present member decides, and only the boolean true counts.
bool cloud_marks_downloaded(const Json& record) {
  for (const char* key : kDownloadedKeys) {
    const auto it = record.find(key);
    if (it == record.end()) continue;
    return it->is_boolean() && it->get<bool>();
  }
  return false;
}

IntuifaceExperienceEntry entry_of(const IntuifaceExperience& e) {
  return IntuifaceExperienceEntry{
      e.id, e.name, e.thumbnail_url, e.downloaded, e.cloud_only, e.source_label, raw_without_pictures(e.raw)};
}

// The key goes with the picture request only to the cloud API's own server.
bool same_server(std::string_view a, std::string_view b) {
  const auto x = util::url_origin(a);
  const auto y = util::url_origin(b);
  return x && y && *x == *y;
}

expected<util::HttpResponse, util::HttpError> fetch_picture(const util::HttpClient& http,
                                                            const std::string& url,
                                                            const std::string* api_key) {
  util::HttpRequest request;
  request.url = url;
  request.headers = {{"accept", "image/*"}};
  request.max_response_bytes = kMaxThumbnailBodyBytes;
  if (api_key) {
    request.headers.emplace_back("x-api-key", *api_key);
    // A redirect could carry the key to another server: the keyed try takes none.
    request.follow_redirects = false;
  }
  return http.send(request);
}

// The picture bytes of an address: with the key first when the address is the cloud API's own
// server, then at most once without it.
expected<std::string, IntuifaceError> download_picture(const IntuifaceCloud& cloud, const std::string& url) {
  if (same_server(url, cloud.base_url)) {
    auto keyed = fetch_picture(*cloud.http, url, &cloud.api_key);
    if (!keyed) {
      log::debug(kIntuifaceLogTarget,
                 "Intuiface snapshot fetch with API key failed: {}; retrying without key",
                 keyed.error().text);
    } else if (keyed->status < 200 || keyed->status > 299) {
      log::debug(kIntuifaceLogTarget,
                 "Intuiface snapshot fetch with API key returned HTTP {}; retrying without key",
                 util::http_status_text(keyed->status));
    } else {
      return std::move(keyed->body);
    }
  }
  auto plain = fetch_picture(*cloud.http, url, nullptr);
  if (!plain) return unexpected(intuiface_error(plain.error().text));
  if (plain->status < 200 || plain->status > 299)
    return unexpected(intuiface_error(
        fmt::format("Intuiface snapshot returned HTTP {}", util::http_status_text(plain->status))));
  return std::move(plain->body);
}

}  // namespace

// ---- The record readers ------------------------------------------------------------------------

std::optional<std::string> find_snapshot_url(const Json& item) {
  auto flat = json_string_field(item, kFlatPictureKeys);
  if (flat) return flat;
  if (!item.is_object()) return std::nullopt;
  for (const auto& [outer, inner] : kNestedPictureKeys) {
    const auto it = item.find(outer);
    if (it == item.end() || !it->is_object() || !it->contains(inner)) continue;
    if (auto text = json_string_field(*it, {inner})) return text;
  }
  return std::nullopt;
}

std::optional<IntuifaceExperience> parse_intuiface_experience(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = experience_id_of(item);
  if (!id) return std::nullopt;
  IntuifaceExperience e;
  e.name = json_string_field(item, {"name", "title", "experienceName"}).value_or(*id);
  e.id = std::move(*id);
  e.snapshot_url = find_snapshot_url(item);
  e.thumbnail_url = e.snapshot_url;
  if (cloud_marks_downloaded(item)) mark_downloaded(e);
  e.raw = item;
  return e;
}

void mark_downloaded(IntuifaceExperience& experience) {
  experience.downloaded = true;
  experience.cloud_only = false;
  experience.source_label = "Downloaded";
}

std::string thumbnail_proxy_address(std::string_view experience_id) {
  return std::string(kThumbnailPath) + util::percent_encode(experience_id);
}

// ---- The picture -------------------------------------------------------------------------------

CropRect centred_16_9_crop(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  const std::uint64_t widest = h * 16 / 9;
  CropRect r;
  r.width = static_cast<std::uint32_t>(std::min(w, widest));
  r.height =
      w < widest ? static_cast<std::uint32_t>(std::min(h, std::max<std::uint64_t>(1, w * 9 / 16))) : height;
  r.left = (width - r.width) / 2;
  r.top = (height - r.height) / 2;
  return r;
}

expected<std::vector<std::uint8_t>, IntuifaceError> thumbnail_jpeg(const std::string& picture) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(picture.data()),
                                            picture.size());
  const auto format = image::sniff_image_format(bytes);
  if (!format) return unexpected(intuiface_error("The image format could not be determined"));
  image::DecodeLimits limits;
  limits.max_decoded_bytes = kMaxThumbnailDecodedBytes;
  auto decoded = image::decode_image(bytes, *format, limits);
  if (!decoded) return unexpected(intuiface_error(std::move(decoded.error())));
  if (decoded->width == 0 || decoded->height == 0)
    return unexpected(intuiface_error("Intuiface snapshot image has no pixels"));
  const CropRect crop = centred_16_9_crop(decoded->width, decoded->height);
  std::vector<std::uint8_t> part(std::size_t{crop.width} * crop.height * 4);
  const std::size_t row_bytes = std::size_t{crop.width} * 4;
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    const std::size_t from = (std::size_t{crop.top + y} * decoded->width + crop.left) * 4;
    std::copy_n(decoded->rgba.data() + from, row_bytes, part.data() + std::size_t{y} * row_bytes);
  }
  auto jpeg = image::encode_jpeg(part, image::ImageSize{crop.width, crop.height}, kThumbnailJpegQuality);
  if (!jpeg) return unexpected(intuiface_error(std::move(jpeg.error())));
  return std::move(*jpeg);
}

// ---- The cloud query ---------------------------------------------------------------------------

expected<Json, IntuifaceError> fetch_intuiface_experiences(const IntuifaceCloud& cloud,
                                                           const std::string& selected_id) {
  auto scoped =
      intuiface_api_get_with_query(cloud, "/experiences", {{"playerID", selected_id}, {"status", "all"}});
  if (!scoped) {
    log::warn(
        kIntuifaceLogTarget,
        "Intuiface /experiences selected-player query failed for selected_player_id={}: {}; falling back "
        "to account list",
        selected_id, scoped.error().message);
  } else if (const auto items = extract_json_items(*scoped); items.empty()) {
    log::info(
        kIntuifaceLogTarget,
        "Intuiface /experiences selected-player query returned no items; falling back. response_preview={}",
        json_preview(*scoped));
  } else {
    log::info(kIntuifaceLogTarget,
              "Intuiface /experiences selected-player query succeeded selected_player_id={} count={}",
              selected_id, items.size());
    return std::move(*scoped);
  }
  return intuiface_api_get(cloud, "/experiences");
}

// ---- The list and the thumbnail ---------------------------------------------------------------

expected<IntuifaceExperienceList, IntuifaceError> list_intuiface_experiences(
    const IntuifaceCloud& cloud, const std::string& selected_id, const std::optional<std::string>& search) {
  auto answer = fetch_intuiface_experiences(cloud, selected_id);
  if (!answer) return unexpected(std::move(answer.error()));
  std::vector<IntuifaceExperience> experiences;
  for (const Json* item : extract_json_items(*answer))
    if (auto e = parse_intuiface_experience(*item)) experiences.push_back(std::move(*e));
  const LocalExperienceKeys local = scan_local_experiences();
  std::size_t downloaded = 0;
  for (auto& e : experiences) {
    if (is_experience_downloaded(e.id, local)) mark_downloaded(e);
    e.thumbnail_url.reset();
    if (e.snapshot_url) e.thumbnail_url = thumbnail_proxy_address(e.id);
    if (e.downloaded) ++downloaded;
  }
  log::info(kIntuifaceLogTarget, "Intuiface experiences normalized: total={} downloaded={} cloud_only={}",
            experiences.size(), downloaded, experiences.size() - downloaded);
  const std::string_view wanted = search ? trim_unicode(*search) : std::string_view();
  const std::string needle = util::unicode_lower(wanted);
  IntuifaceExperienceList out;
  for (const auto& e : experiences)
    if (needle.empty() || util::unicode_lower(e.name).find(needle) != std::string::npos)
      out.experiences.push_back(entry_of(e));
  return out;
}

expected<std::vector<std::uint8_t>, IntuifaceError> intuiface_experience_thumbnail(
    const IntuifaceCloud& cloud, const std::string& selected_id, const std::string& experience_id) {
  auto answer = fetch_intuiface_experiences(cloud, selected_id);
  if (!answer) return unexpected(std::move(answer.error()));
  std::optional<std::string> address;
  for (const Json* item : extract_json_items(*answer)) {
    const auto id = experience_id_of(*item);
    if (!id || !util::ascii_iequals(*id, experience_id)) continue;
    address = find_snapshot_url(*item);
    break;
  }
  if (!address) return unexpected(intuiface_error("No snapshotURL thumbnail was found for that experience"));
  const std::string url(trim_unicode(*address));
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return unexpected(intuiface_error("Intuiface snapshot URL must be http or https"));
  auto picture = download_picture(cloud, url);
  if (!picture) return unexpected(std::move(picture.error()));
  return thumbnail_jpeg(*picture);
}

}  // namespace ostrel::intuiface
