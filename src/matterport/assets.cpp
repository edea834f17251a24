// The public asset fetches: one GET that follows redirects by hand, each hop allowlisted first,
// the documents read as JSON, the faces decoded, checked and converted.
#include "matterport/network.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "json/json.h"
#include "matterport/matterport.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::matterport {

namespace {

// The host of an address for log lines: as the parser gives it, "unknown" without one.
std::string log_host(std::string_view address) {
  const auto parts = parse_absolute_url(address);
  return parts && parts->has_host ? parts->host : std::string("unknown");
}

// The host without brackets or port, lower-cased (the parser keeps the port apart already).
std::string lower_host(const UrlParts& parts) { return util::ascii_lower(parts.host); }

// One GET that follows redirects by hand. What the caller's texts need to tell apart: whether
// the answer's head arrived, what stopped the transfer, and the answer.
struct AssetFetch {
  enum class Failure { None, Refused, Request, Download, TooLarge, Status };
  Failure failure = Failure::None;
  MatterportError refusal;  // Refused
  std::string error;        // Request, Download: the client's text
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
        auto next = resolve_url_reference(address, *location);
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
std::optional<MatterportError> fetch_failure(const AssetFetch& fetched, const FetchTexts& texts) {
  switch (fetched.failure) {
    case AssetFetch::Failure::None:
      return std::nullopt;
    case AssetFetch::Failure::Refused:
      return fetched.refusal;
    case AssetFetch::Failure::Request:
      return matterport_unavailable(fmt::format(fmt::runtime(texts.request), fetched.error));
    case AssetFetch::Failure::Status:
      return matterport_unavailable(fmt::format(fmt::runtime(texts.status), fetched.status));
    case AssetFetch::Failure::Download:
      return matterport_unavailable(fmt::format(fmt::runtime(texts.download), fetched.error));
    case AssetFetch::Failure::TooLarge:
      return matterport_invalid(std::string(texts.too_large));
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
expected<image::EquirectImage, MatterportError> convert_faces(const std::vector<image::DecodedImage>& faces) {
  if (faces.size() < 6) return unexpected(matterport_invalid("Matterport skybox conversion needs six faces"));
  const std::uint32_t n = faces[0].width;
  image::CubeFaces cube;
  cube.side = n;
  for (std::size_t i = 0; i < 6; ++i) {
    if (n == 0 || faces[i].width != n || faces[i].height != n)
      return unexpected(matterport_invalid("Matterport skybox faces must be equally sized squares"));
    cube.rgba[i] = faces[i].rgba;
  }
  return image::cube_to_equirect(cube);
}

}  // namespace

MatterportError matterport_invalid(std::string message) {
  return MatterportError{MatterportError::Kind::Invalid, std::move(message)};
}
MatterportError matterport_unavailable(std::string message) {
  return MatterportError{MatterportError::Kind::Unavailable, std::move(message)};
}

void model_api_authorization(util::HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", model_api_authorization_value(token));
}

MatterportHosts matterport_hosts_from(const config::Config& config) {
  MatterportHosts hosts;
  std::string_view origin = config::kDefaultMatterportViewerOrigin;
  if (config.matterport_viewer_origin && !trim_unicode(*config.matterport_viewer_origin).empty())
    origin = trim_unicode(*config.matterport_viewer_origin);
  hosts.viewer_origin = std::string(origin);
  while (hosts.viewer_origin.ends_with('/')) hosts.viewer_origin.pop_back();
  if (const auto parts = parse_absolute_url(hosts.viewer_origin)) hosts.viewer_host = lower_host(*parts);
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

MatterportNetwork matterport_network_from(const config::Config& config) {
  using namespace std::chrono_literals;
  MatterportNetwork net;
  net.model_api_url = config::matterport_model_api_url_of(config);
  net.hosts = matterport_hosts_from(config);
  util::HttpClientOptions options;
  options.connect_timeout = 15s;
  options.timeout = 45s;
  net.client =
      util::with_test_network(std::move(options), config.test_ca_file, config.test_resolve_overrides);
  return net;
}

expected<void, MatterportError> check_public_asset_url(const MatterportHosts& hosts,
                                                       std::string_view address) {
  const auto parts = parse_absolute_url(address);
  if (!parts) return unexpected(matterport_invalid("Matterport public asset URL was invalid"));
  if (!util::ascii_iequals(parts->scheme, "https"))
    return unexpected(matterport_invalid("Matterport public asset URL must be HTTPS"));
  const std::string host = lower_host(*parts);
  bool allowed = parts->has_host && !hosts.viewer_host.empty() && host == hosts.viewer_host;
  for (const auto& domain : hosts.domains)
    allowed = allowed || (parts->has_host && host.size() > domain.size() + 1 && host.ends_with(domain) &&
                          host[host.size() - domain.size() - 1] == '.');
  if (!allowed) return unexpected(matterport_invalid("Matterport public asset host is not allowlisted"));
  return {};
}

expected<nlohmann::json, MatterportError> fetch_public_player_metadata(const util::HttpClient& client,
                                                                       const MatterportHosts& hosts,
                                                                       const std::string& address,
                                                                       const std::string& referer,
                                                                       std::stop_token cancel) {
  if (auto allowed = check_public_asset_url(hosts, address); !allowed)
    return unexpected(std::move(allowed.error()));
  AssetRequest rules;
  rules.headers = {{"User-Agent", "OstrelVuriduzevIrezeza/0.1 MatterportPublicSkyboxFallback"},
                   {"Accept", "application/json,*/*"},
                   {"Referer", referer},
                   {"Origin", hosts.viewer_origin}};
  rules.cap = kMaxPublicDocumentBytes;
  rules.refuse_announced_over_cap = true;
  AssetFetch fetched = fetch_asset(client, hosts, address, rules, std::move(cancel));
  if (auto failed = fetch_failure(fetched, kDocumentTexts)) return unexpected(std::move(*failed));
  auto value = json::parse_value(fetched.body);
  if (!value)
    return unexpected(matterport_invalid(
        fmt::format("Matterport public metadata was not JSON: {}", value.error().to_string())));
  return std::move(*value);
}

expected<image::EquirectImage, MatterportError> fetch_skybox_equirect(const util::HttpClient& client,
                                                                      const MatterportHosts& hosts,
                                                                      const std::vector<std::string>& faces,
                                                                      std::stop_token cancel) {
  if (faces.size() < 6) return unexpected(matterport_invalid("Matterport skybox needs six cube faces"));
  std::vector<image::DecodedImage> decoded;
  AssetRequest rules;
  rules.cap = kMaxSkyboxFaceBytes;
  rules.refuse_announced_over_cap = true;
  for (std::size_t i = 0; i < 6; ++i) {
    log::info(kMatterportTarget, "Matterport skybox downloading face index={} host={}", i,
              log_host(faces[i]));
    AssetFetch fetched = fetch_asset(client, hosts, faces[i], rules, cancel);
    if (auto failed = fetch_failure(fetched, kFaceTexts)) return unexpected(std::move(*failed));
    auto face = decode_face(fetched.body);
    fetched.body = {};  // the body is held only until it is decoded
    if (!face)
      return unexpected(
          matterport_invalid(fmt::format("Matterport skybox face decode failed: {}", face.error())));
    if (face->width != face->height || face->width == 0)
      return unexpected(matterport_invalid(
          fmt::format("Matterport skybox face must be square, got {}x{}", face->width, face->height)));
    log::info(kMatterportTarget, "Matterport skybox decoded face index={} dimensions={}x{}", i, face->width,
              face->height);
    decoded.push_back(std::move(*face));
  }
  auto converted = convert_faces(decoded);
  decoded.clear();
  if (!converted) return unexpected(std::move(converted.error()));
  log::info(kMatterportTarget, "Matterport skybox converted to equirectangular image dimensions={}x{}",
            converted->width, converted->height);
  return std::move(*converted);
}

PublicScanOutcome scan_public_skybox_candidates(const PublicScanInput& input, std::stop_token cancel) {
  std::vector<std::string> raw;
  if (const auto* object = find_sweep_object(input.document, input.sweep, input.hosts.viewer_base()))
    raw = object_template_face_urls(*object, input.url_template);
  if (raw.size() < 6) {
    raw = best_sweep_face_group(input.document, input.sweep, input.url_template, [&](const std::string& u) {
      return check_public_asset_url(input.hosts, u).has_value();
    });
  }
  std::vector<std::string> valid;
  for (const auto& address : raw)
    if (check_public_asset_url(input.hosts, address)) valid.push_back(address);
  log::info(kMatterportTarget,
            "Matterport public fallback candidate scan sid={} requested_sweep={} source={} raw_candidates={} "
            "valid_candidates={}",
            input.sid, input.sweep, input.source, raw.size(), valid.size());
  if (valid.size() < 6) return PublicScanNotFound{};
  log::info(kMatterportTarget,
            "Matterport public fallback found {} skybox face candidates for sid={} sweep={} via {}",
            valid.size(), input.sid, input.sweep, input.source);
  valid.resize(6);
  auto image = fetch_skybox_equirect(*input.client, input.hosts, valid, std::move(cancel));
  if (!image)
    return matterport_unavailable(
        fmt::format("Public Showcase skybox faces were found for sweep {}, but they could not be used: {}",
                    input.sweep, image.error().message));
  return PublicScanFound{
      std::move(*image),
      fmt::format("Native skybox switched to public Matterport sweep {} using {} for SID {}.", input.sweep,
                  input.source, input.sid)};
}

}  // namespace ostrel::matterport
