#include "api/matterport_assets.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "json/json.h"
#include "matterport/matterport.h"
#include "scenes/scenes.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

ApiError mp_invalid(std::string message) {
  return new_api_error(ApiErrorCode::InvalidRequest, std::move(message));
}
ApiError mp_unavailable(std::string message) {
  return new_api_error(ApiErrorCode::VideoNotAvailable, std::move(message));
}

// The host of an address for log lines: as the parser gives it, "unknown" without one.
std::string log_host(std::string_view address) {
  const auto parts = matterport::parse_absolute_url(address);
  return parts && parts->has_host ? parts->host : std::string("unknown");
}

// The host without brackets or port, lower-cased (the parser keeps the port apart already).
std::string lower_host(const matterport::UrlParts& parts) { return util::ascii_lower(parts.host); }

// One GET that follows redirects by hand. What the caller's texts need to tell apart: whether
// the answer's head arrived, what stopped the transfer, and the answer.
struct AssetFetch {
  enum class Failure { None, Refused, Request, Download, TooLarge, Status };
  Failure failure = Failure::None;
  ApiError refusal;   // Refused
  std::string error;  // Request, Download: the client's text
  long status = 0;
  std::string body;
};

struct AssetRequest {
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t cap = 0;
  // Stop at the head when the answer announces more than the cap (without reading the body).
  bool refuse_announced_over_cap = false;
};

AssetFetch fetch_asset(const util::HttpClient& client, const MatterportHosts& hosts, std::string address,
                       const AssetRequest& rules, std::stop_token cancel) {
  AssetFetch out;
  for (unsigned hop = 0;; ++hop) {
    // Every hop is checked before it is asked for, so no request reaches a refused host.
    if (auto allowed = check_public_asset_url(hosts, address); !allowed) {
      out.failure = AssetFetch::Failure::Refused;
      out.refusal = std::move(allowed.error());
      return out;
    }
    util::HttpRequest request;
    request.url = address;
    request.headers = rules.headers;
    request.follow_redirects = false;
    request.max_response_bytes = rules.cap;
    request.cancel = cancel;
    bool head_seen = false;
    bool stopped_for_length = false;
    bool stopped_for_status = false;
    long status = 0;
    std::string body;
    request.on_head = [&](long s, std::optional<std::uint64_t> announced) {
      head_seen = true;
      status = s;
      if (s >= 300 && s < 400) return true;  // the Location is read below
      if (s < 200 || s > 299) {
        stopped_for_status = true;
        return false;
      }
      if (rules.refuse_announced_over_cap && announced && *announced > rules.cap) {
        stopped_for_length = true;
        return false;
      }
      return true;
    };
    request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
      body.append(piece);
      return true;
    };
    auto sent = client.send(request);
    if (!sent) {
      if (stopped_for_status) {
        out.failure = AssetFetch::Failure::Status;
        out.status = status;
      } else if (stopped_for_length || sent.error().kind == util::HttpErrorKind::TooLarge) {
        out.failure = AssetFetch::Failure::TooLarge;
      } else {
        out.failure = head_seen ? AssetFetch::Failure::Download : AssetFetch::Failure::Request;
        out.error = sent.error().text;
      }
      return out;
    }
    if (sent->status >= 300 && sent->status < 400) {
      if (const auto location = sent->header("location")) {
        if (hop + 1 > kMaxAssetRedirects) {
          out.failure = AssetFetch::Failure::Request;
          out.error = fmt::format("more than {} redirects", kMaxAssetRedirects);
          return out;
        }
        auto next = matterport::resolve_url_reference(address, *location);
        if (!next) {
          out.failure = AssetFetch::Failure::Request;
          out.error = fmt::format("the redirect address \"{}\" could not be read", *location);
          return out;
        }
        address = std::move(*next);
        continue;
      }
      out.failure = AssetFetch::Failure::Status;
      out.status = sent->status;
      return out;
    }
    out.status = sent->status;
    out.body = std::move(body);
    return out;
  }
}

// The messages of one kind of asset: {} is the client's text or the status.
struct FetchTexts {
  std::string_view request;    // 503
  std::string_view status;     // 503
  std::string_view download;   // 503
  std::string_view too_large;  // 400
};
constexpr FetchTexts kDocumentTexts{
    "Matterport public asset request failed: {}", "Matterport public asset request returned HTTP {}",
    "Matterport public metadata download failed: {}", "Matterport public metadata response is too large"};
constexpr FetchTexts kFaceTexts{
    "Matterport skybox face request failed: {}", "Matterport skybox face returned HTTP {}",
    "Matterport skybox face download failed: {}", "Matterport skybox face is too large"};

// The error of a failed fetch in the texts of its kind; nothing when it succeeded.
std::optional<ApiError> fetch_failure(const AssetFetch& fetched, const FetchTexts& texts) {
  switch (fetched.failure) {
    case AssetFetch::Failure::None:
      return std::nullopt;
    case AssetFetch::Failure::Refused:
      return fetched.refusal;
    case AssetFetch::Failure::Request:
      return mp_unavailable(fmt::format(fmt::runtime(texts.request), fetched.error));
    case AssetFetch::Failure::Status:
      return mp_unavailable(fmt::format(fmt::runtime(texts.status), fetched.status));
    case AssetFetch::Failure::Download:
      return mp_unavailable(fmt::format(fmt::runtime(texts.download), fetched.error));
    case AssetFetch::Failure::TooLarge:
      return mp_invalid(std::string(texts.too_large));
  }
  return std::nullopt;
}

// Decodes one face body: the header first, so that a side beyond the cap is refused before any
// pixel memory is taken.
expected<image::DecodedImage, std::string> decode_face(const std::string& body) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const auto format = image::sniff_image_format(bytes);
  if (!format) return unexpected(std::string("the data is not a known image format"));
  auto header = image::read_image_header(bytes, *format);
  if (!header) return unexpected(std::move(header.error()));
  if (header->width > kMaxSkyboxFaceSide || header->height > kMaxSkyboxFaceSide)
    return unexpected(fmt::format("the face is {}x{} pixels, more than {} on a side", header->width,
                                  header->height, kMaxSkyboxFaceSide));
  image::DecodeLimits limits;
  limits.max_dimension = 0;
  return image::decode_image(bytes, *format, limits);
}

// Steps after the downloads: the checks of the six faces and the conversion. Blocking.
expected<image::EquirectImage, ApiError> convert_faces(const std::vector<image::DecodedImage>& faces) {
  if (faces.size() < 6) return unexpected(mp_invalid("Matterport skybox conversion needs six faces"));
  const std::uint32_t n = faces[0].width;
  image::CubeFaces cube;
  cube.side = n;
  for (std::size_t i = 0; i < 6; ++i) {
    if (n == 0 || faces[i].width != n || faces[i].height != n)
      return unexpected(mp_invalid("Matterport skybox faces must be equally sized squares"));
    cube.rgba[i] = faces[i].rgba;
  }
  return image::cube_to_equirect(cube);
}

}  // namespace

void model_api_authorization(util::HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", matterport::model_api_authorization_value(token));
}

MatterportHosts matterport_hosts_from(const config::Config& config) {
  MatterportHosts hosts;
  std::string_view origin = config::kDefaultMatterportViewerOrigin;
  if (config.matterport_viewer_origin && !trim_unicode(*config.matterport_viewer_origin).empty())
    origin = trim_unicode(*config.matterport_viewer_origin);
  hosts.viewer_origin = std::string(origin);
  while (hosts.viewer_origin.ends_with('/')) hosts.viewer_origin.pop_back();
  if (const auto parts = matterport::parse_absolute_url(hosts.viewer_origin))
    hosts.viewer_host = lower_host(*parts);
  if (config.matterport_asset_domains) {
    for (const auto& d : *config.matterport_asset_domains) {
      std::string domain = util::ascii_lower(trim_unicode(d));
      while (domain.starts_with('.')) domain.erase(0, 1);
      if (!domain.empty()) hosts.domains.push_back(std::move(domain));
    }
  } else {
    for (std::string_view d : config::kDefaultMatterportAssetDomains) hosts.domains.emplace_back(d);
  }
  return hosts;
}

expected<void, ApiError> check_public_asset_url(const MatterportHosts& hosts, std::string_view address) {
  const auto parts = matterport::parse_absolute_url(address);
  if (!parts) return unexpected(mp_invalid("Matterport public asset URL was invalid"));
  if (!util::ascii_iequals(parts->scheme, "https"))
    return unexpected(mp_invalid("Matterport public asset URL must be HTTPS"));
  const std::string host = lower_host(*parts);
  bool allowed = parts->has_host && !hosts.viewer_host.empty() && host == hosts.viewer_host;
  for (const auto& domain : hosts.domains)
    allowed = allowed || (parts->has_host && host.size() > domain.size() + 1 && host.ends_with(domain) &&
                          host[host.size() - domain.size() - 1] == '.');
  if (!allowed) return unexpected(mp_invalid("Matterport public asset host is not allowlisted"));
  return {};
}

boost::asio::awaitable<expected<nlohmann::json, ApiError>> fetch_public_player_metadata(
    std::shared_ptr<const util::HttpClient> client, MatterportHosts hosts, std::string address,
    std::string referer) {
  if (auto allowed = check_public_asset_url(hosts, address); !allowed)
    co_return unexpected(std::move(allowed.error()));
  AssetRequest rules;
  rules.headers = {{"User-Agent", "OstrelVuriduzevIrezeza/0.1 MatterportPublicSkyboxFallback"},
                   {"Accept", "application/json,*/*"},
                   {"Referer", referer},
                   {"Origin", hosts.viewer_origin}};
  rules.cap = kMaxPublicDocumentBytes;
  rules.refuse_announced_over_cap = true;
  // Named before the await: g++ 12 mishandles temporaries inside a co_await expression.
  const auto fetch = [&](std::stop_token cancel) {
    return fetch_asset(*client, hosts, address, rules, std::move(cancel));
  };
  AssetFetch fetched = co_await run_transfer(fetch);
  if (auto failed = fetch_failure(fetched, kDocumentTexts)) co_return unexpected(std::move(*failed));
  auto value = json::parse_value(fetched.body);
  if (!value)
    co_return unexpected(
        mp_invalid(fmt::format("Matterport public metadata was not JSON: {}", value.error().to_string())));
  co_return std::move(*value);
}

boost::asio::awaitable<expected<image::EquirectImage, ApiError>> fetch_skybox_equirect(
    std::shared_ptr<const util::HttpClient> client, MatterportHosts hosts, std::vector<std::string> faces) {
  if (faces.size() < 6) co_return unexpected(mp_invalid("Matterport skybox needs six cube faces"));
  std::vector<image::DecodedImage> decoded;
  AssetRequest rules;
  rules.cap = kMaxSkyboxFaceBytes;
  rules.refuse_announced_over_cap = true;
  for (std::size_t i = 0; i < 6; ++i) {
    log::info(kMatterportTarget, "Matterport skybox downloading face index={} host={}", i,
              log_host(faces[i]));
    // Named before the awaits: g++ 12 mishandles temporaries inside a co_await expression.
    const auto fetch = [&](std::stop_token cancel) {
      return fetch_asset(*client, hosts, faces[i], rules, std::move(cancel));
    };
    AssetFetch fetched = co_await run_transfer(fetch);
    if (auto failed = fetch_failure(fetched, kFaceTexts)) co_return unexpected(std::move(*failed));
    const auto decode = [&fetched] { return decode_face(fetched.body); };
    auto face = co_await run_blocking(decode);
    fetched.body = {};  // the body is held only until it is decoded
    if (!face)
      co_return unexpected(mp_invalid(fmt::format("Matterport skybox face decode failed: {}", face.error())));
    if (face->width != face->height || face->width == 0)
      co_return unexpected(mp_invalid(
          fmt::format("Matterport skybox face must be square, got {}x{}", face->width, face->height)));
    log::info(kMatterportTarget, "Matterport skybox decoded face index={} dimensions={}x{}", i, face->width,
              face->height);
    decoded.push_back(std::move(*face));
  }
  const auto convert = [&decoded] { return convert_faces(decoded); };
  auto converted = co_await run_blocking(convert);
  decoded.clear();
  if (!converted) co_return unexpected(std::move(converted.error()));
  log::info(kMatterportTarget, "Matterport skybox converted to equirectangular image dimensions={}x{}",
            converted->width, converted->height);
  co_return std::move(*converted);
}

boost::asio::awaitable<PublicScanOutcome> scan_public_skybox_candidates(PublicScanInput input) {
  std::vector<std::string> raw;
  if (const auto* object =
          matterport::find_sweep_object(input.document, input.sweep, input.hosts.viewer_base()))
    raw = matterport::object_template_face_urls(*object, input.url_template);
  if (raw.size() < 6) {
    raw = matterport::best_sweep_face_group(
        input.document, input.sweep, input.url_template,
        [&](const std::string& u) { return check_public_asset_url(input.hosts, u).has_value(); });
  }
  std::vector<std::string> valid;
  for (const auto& address : raw)
    if (check_public_asset_url(input.hosts, address)) valid.push_back(address);
  log::info(kMatterportTarget,
            "Matterport public fallback candidate scan sid={} requested_sweep={} source={} raw_candidates={} "
            "valid_candidates={}",
            input.sid, input.sweep, input.source, raw.size(), valid.size());
  if (valid.size() < 6) co_return PublicScanNotFound{};
  log::info(kMatterportTarget,
            "Matterport public fallback found {} skybox face candidates for sid={} sweep={} via {}",
            valid.size(), input.sid, input.sweep, input.source);
  valid.resize(6);
  auto image = co_await fetch_skybox_equirect(input.client, input.hosts, std::move(valid));
  if (!image)
    co_return mp_unavailable(
        fmt::format("Public Showcase skybox faces were found for sweep {}, but they could not be used: {}",
                    input.sweep, image.error().message));
  co_return PublicScanFound{
      std::move(*image),
      fmt::format("Native skybox switched to public Matterport sweep {} using {} for SID {}.", input.sweep,
                  input.source, input.sid)};
}

}  // namespace ostrel::api
