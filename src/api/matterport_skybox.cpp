// The skybox of a selected sweep: the official Model API lookup (with a token), then the public
// Showcase fallback (the player files metadata, then the catalog it names). Each source has its
// own client; the token goes only into the Model API's Authorization header, and the Model API
// request follows no redirect, so the credential never reaches another address.
// Sections: texts, the official lookup, the public fallback, the whole lookup.
#include "api/matterport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "json/json.h"
#include "matterport/matterport.h"
#include "scenes/scenes.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::api {

namespace {

using Client = std::shared_ptr<const util::HttpClient>;

constexpr std::size_t kSnippetCharacters = 360;
constexpr std::string_view kPlayerFilesSource = "public player files metadata";
constexpr std::string_view kCatalogSource = "public Showcase catalog";
constexpr std::string_view kCatalogName = "catalog.json";
constexpr std::string_view kBaseProbe = "pan/2k/test_skybox0.jpg";

// A source's outcome: the picture with its sentence, or the sentence of why not.
struct SourceOutcome {
  std::optional<NativeSkybox> skybox;
  std::string message;
};

SourceOutcome failed(std::string message) { return SourceOutcome{std::nullopt, std::move(message)}; }

// Every "{{filename}}", then "{filename}", then "%s" replaced by the value.
std::string substitute_placeholders(std::string text, std::string_view value) {
  for (std::string_view placeholder :
       {std::string_view("{{filename}}"), std::string_view("{filename}"), std::string_view("%s")}) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

bool has_placeholder(std::string_view text) {
  return text.find("{{filename}}") != std::string_view::npos ||
         text.find("{filename}") != std::string_view::npos || text.find("%s") != std::string_view::npos;
}

std::vector<std::string> document_strings(const nlohmann::json& document) {
  std::vector<std::string> out;
  matterport::collect_json_strings(document, out);
  return out;
}

bool allowed(const MatterportHosts& hosts, std::string_view address) {
  return check_public_asset_url(hosts, address).has_value();
}

// ---- The official lookup ------------------------------------------------------------------------

boost::asio::awaitable<SourceOutcome> official_lookup(const MatterportNetwork& net, const std::string& token,
                                                      const std::string& sid, const std::string& sweep) {
  const Client client = std::make_shared<const util::HttpClient>(net.client);
  util::HttpRequest request;
  request.method = "POST";
  request.url = net.model_api_url;
  request.headers.emplace_back("Content-Type", "application/json");
  model_api_authorization(request, token);
  request.body = matterport::model_api_request_body(matterport::kSweepAssetsOperation, sid);
  request.follow_redirects = false;
  const auto send = [&](std::stop_token cancel) {
    request.cancel = std::move(cancel);
    return client->send(request);
  };
  auto answer = co_await run_transfer(send);
  if (!answer)
    co_return failed(
        fmt::format("SDK position selected, but the official Matterport sweep asset request failed: {}",
                    answer.error().text));
  if (answer->status < 200 || answer->status > 299) {
    const std::string snippet = error_body_snippet(answer->body);
    const std::string status = util::http_status_text(answer->status);
    co_return failed(
        snippet.empty()
            ? fmt::format("SDK position selected, but Matterport sweep asset lookup returned HTTP {}", status)
            : fmt::format("SDK position selected, but Matterport sweep asset lookup returned HTTP {}: {}",
                          status, snippet));
  }
  auto document = json::parse_value(answer->body);
  if (!document)
    co_return failed(
        fmt::format("SDK position selected, but Matterport sweep asset response was not JSON: {}",
                    document.error().to_string()));
  if (const auto errors = matterport::graphql_error_messages(*document); !errors.empty())
    co_return failed(
        fmt::format("SDK position selected, but Matterport sweep asset lookup returned API errors: {}",
                    fmt::join(errors, "; ")));
  const nlohmann::json* model = matterport::find_object_by_id(*document, sid);
  if (!model)
    co_return failed(fmt::format(
        "SDK sweep {} selected, but the official Model API returned no model matching SID {}.", sweep, sid));
  const nlohmann::json* pano = matterport::find_sweep_pano(*model, sweep);
  if (!pano)
    co_return failed(
        fmt::format("SDK sweep {} selected, but the official Model API response did not contain a matching "
                    "sweep/pano asset.",
                    sweep));
  std::vector<std::string> faces = matterport::pano_face_urls(*pano);
  if (faces.size() < 6)
    co_return failed(
        fmt::format("SDK sweep {} selected, but the official Model API did not expose six-face 2K skybox "
                    "imagery for that sweep.",
                    sweep));
  faces.resize(6);
  auto image = co_await fetch_skybox_equirect(client, net.hosts, std::move(faces));
  if (!image)
    co_return failed(fmt::format("Matterport API exposed skybox faces for {}, but they could not be used: {}",
                                 sweep, image.error().message));
  co_return SourceOutcome{
      NativeSkybox{
          std::make_shared<const image::EquirectImage>(std::move(*image)),
          fmt::format(
              "Native skybox switched to Matterport sweep {} using official Model API 2K skybox faces.",
              sweep)},
      {}};
}

// ---- The public fallback ------------------------------------------------------------------------

// The catalog address the metadata names: placeholders filled with the catalog's name first,
// then https addresses of it, then any mention of it, each resolved against the show address;
// the first allowlisted one.
std::optional<std::string> find_catalog_address(const MatterportHosts& hosts, const nlohmann::json& metadata,
                                                const std::string& show) {
  const std::vector<std::string> strings = document_strings(metadata);
  std::vector<std::string> candidates;
  const auto add = [&](std::string_view reference) {
    if (auto address = matterport::resolve_face_url(reference, show))
      candidates.push_back(std::move(*address));
  };
  for (const auto& s : strings) {
    if (!has_placeholder(s)) continue;
    const std::string filled = substitute_placeholders(s, kCatalogName);
    if (filled != s && filled.find(kCatalogName) != std::string::npos) add(filled);
  }
  for (const auto& s : strings) {
    if (s.find(kCatalogName) != std::string::npos && trim_unicode(s).starts_with("https://")) add(s);
  }
  for (const auto& s : strings)
    if (s.find(kCatalogName) != std::string::npos) add(s);
  std::vector<std::string> seen;
  for (auto& c : candidates) {
    if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    if (allowed(hosts, c)) return std::move(c);
    seen.push_back(std::move(c));
  }
  return std::nullopt;
}

// The template the catalog's face names fill: its first string that becomes an allowlisted
// https address with a face name put into its placeholders; else the catalog's own address.
std::string catalog_base(const MatterportHosts& hosts, const std::vector<std::string>& strings,
                         const std::string& catalog) {
  for (const auto& s : strings) {
    const std::string filled = substitute_placeholders(s, kBaseProbe);
    if (filled != s && filled.starts_with("https://") && allowed(hosts, filled)) return s;
  }
  return catalog;
}

// The sweeps with six or more allowlisted face addresses in the catalog, by key.
std::vector<std::string> catalog_key_groups(const MatterportHosts& hosts,
                                            const std::vector<std::string>& strings,
                                            const std::string& base) {
  std::map<std::string, std::size_t> counts;
  for (const auto& s : strings) {
    const auto address = matterport::resolve_face_url(s, base);
    if (!address || !allowed(hosts, *address)) continue;
    if (auto key = matterport::sweep_from_face_url(*address)) ++counts[std::move(*key)];
  }
  std::vector<std::string> keys;
  for (auto& [key, count] : counts)
    if (count > 5) keys.push_back(key);
  return keys;
}

std::string host_for_log(std::string_view address) {
  const auto parts = matterport::parse_absolute_url(address);
  return parts && parts->has_host ? parts->host : std::string("unknown");
}

boost::asio::awaitable<SourceOutcome> public_fallback(const MatterportNetwork& net, const std::string& sid,
                                                      const std::string& sweep) {
  const Client client = std::make_shared<const util::HttpClient>(net.client);
  const std::string show = matterport::matterport_show_url(net.hosts.viewer_origin, sid);
  const std::string metadata_url = net.hosts.viewer_origin + "/api/player/models/" + sid + "/files?type=3";
  log::info(kMatterportTarget,
            "Matterport public fallback fetching player files metadata sid={} sweep={} "
            "endpoint=/api/player/models/{{sid}}/files?type=3",
            sid, sweep);
  auto metadata = co_await fetch_public_player_metadata(client, net.hosts, metadata_url, show);
  if (!metadata) {
    log::warn(kMatterportTarget,
              "Matterport public fallback player files fetch failed sid={} sweep={} error={}", sid, sweep,
              metadata.error().message);
    co_return failed(
        fmt::format("Public Showcase fallback could not read public asset metadata for sweep {}: {}", sweep,
                    metadata.error().message));
  }
  const auto scan = [&](const nlohmann::json& document, const std::string& base, std::string_view source) {
    return scan_public_skybox_candidates(
        PublicScanInput{client, sid, sweep, document, base, std::string(source), net.hosts});
  };
  PublicScanOutcome from_metadata = co_await scan(*metadata, metadata_url, kPlayerFilesSource);
  if (auto* found = std::get_if<PublicScanFound>(&from_metadata)) {
    log::info(kMatterportTarget, "Matterport public fallback matched player files metadata sid={} sweep={}",
              sid, sweep);
    co_return SourceOutcome{
        NativeSkybox{std::make_shared<const image::EquirectImage>(std::move(found->image)),
                     std::move(found->message)},
        {}};
  }
  if (auto* error = std::get_if<ApiError>(&from_metadata)) {
    log::warn(kMatterportTarget,
              "Matterport public fallback player files metadata matched but failed sid={} sweep={} error={}",
              sid, sweep, error->message);
    co_return failed(fmt::format(
        "Public Showcase fallback found player skybox metadata for sweep {} but could not use it: {}", sweep,
        error->message));
  }

  const std::string exhausted = fmt::format(
      "Public Showcase fallback did not find six skybox faces for selected sweep {}. SDK navigation still "
      "works.",
      sweep);
  const auto catalog_url = find_catalog_address(net.hosts, *metadata, show);
  if (!catalog_url) {
    log::warn(kMatterportTarget, "Matterport public fallback did not find catalog reference sid={} sweep={}",
              sid, sweep);
    log::warn(kMatterportTarget,
              "Matterport public fallback exhausted without six matching skybox faces sid={} sweep={}", sid,
              sweep);
    co_return failed(exhausted);
  }
  log::info(kMatterportTarget,
            "Matterport public fallback found catalog reference sid={} sweep={} catalog_host={}", sid, sweep,
            host_for_log(*catalog_url));
  auto catalog = co_await fetch_public_player_metadata(client, net.hosts, *catalog_url, show);
  if (!catalog) {
    log::warn(kMatterportTarget, "Matterport public fallback catalog fetch failed sid={} sweep={} error={}",
              sid, sweep, catalog.error().message);
    co_return failed(
        fmt::format("Public Showcase fallback found a catalog but could not read it for sweep {}: {}", sweep,
                    catalog.error().message));
  }
  const std::vector<std::string> strings = document_strings(*catalog);
  const std::string base = catalog_base(net.hosts, strings, *catalog_url);
  const std::vector<std::string> keys = catalog_key_groups(net.hosts, strings, base);
  const std::vector<std::string> first_keys(
      keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(keys.size(), 12)));
  log::info(kMatterportTarget,
            "Matterport public fallback catalog loaded sid={} requested_sweep={} skybox_key_groups={} "
            "first_keys={}",
            sid, sweep, keys.size(), fmt::join(first_keys, ","));
  PublicScanOutcome from_catalog = co_await scan(*catalog, base, kCatalogSource);
  if (auto* found = std::get_if<PublicScanFound>(&from_catalog)) {
    log::info(kMatterportTarget, "Matterport public fallback matched catalog skybox sid={} sweep={}", sid,
              sweep);
    co_return SourceOutcome{
        NativeSkybox{std::make_shared<const image::EquirectImage>(std::move(found->image)),
                     std::move(found->message)},
        {}};
  }
  if (auto* error = std::get_if<ApiError>(&from_catalog)) {
    log::warn(kMatterportTarget,
              "Matterport public fallback catalog skybox matched but failed sid={} sweep={} error={}", sid,
              sweep, error->message);
    co_return failed(fmt::format(
        "Public Showcase fallback found catalog skybox metadata for sweep {} but could not use it: {}", sweep,
        error->message));
  }
  log::warn(kMatterportTarget,
            "Matterport public fallback exhausted without six matching skybox faces sid={} sweep={}", sid,
            sweep);
  co_return failed(exhausted);
}

}  // namespace

// ---- Texts --------------------------------------------------------------------------------------

std::string error_body_snippet(std::string_view body) {
  const std::string text = util::lossy_utf8(body);
  std::string out;
  std::size_t characters = 0;
  bool cut = false;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = util::decode_utf8(text, at);
    const std::size_t length = c ? c->length : 1;
    if (c && is_unicode_space(c->code_point)) {
      pending_blank = !out.empty();
      at += length;
      continue;
    }
    const std::size_t needed = pending_blank ? 2 : 1;
    if (characters + needed > kSnippetCharacters) {
      // Only the blank between two pieces fits: the joined text still goes on past the limit.
      if (pending_blank && characters < kSnippetCharacters) out += ' ';
      cut = true;
      break;
    }
    if (pending_blank) out += ' ';
    characters += needed;
    pending_blank = false;
    out.append(text, at, length);
    at += length;
  }
  if (cut) out += "...";
  return out;
}

// ---- The whole lookup ---------------------------------------------------------------------------

boost::asio::awaitable<NativeSkyboxOutcome> resolve_native_skybox(MatterportNetwork net,
                                                                  std::optional<std::string> token,
                                                                  std::string sid, std::string sweep) {
  if (token && trim_unicode(*token).empty()) token.reset();
  std::string official_message;
  if (token) {
    log::info(kMatterportTarget, "Matterport native lookup trying official Model API sid={} sweep={}", sid,
              sweep);
    const std::string trimmed(trim_unicode(*token));
    SourceOutcome official = co_await official_lookup(net, trimmed, sid, sweep);
    token.reset();
    if (official.skybox) {
      log::info(kMatterportTarget,
                "Matterport native lookup succeeded via official Model API sid={} sweep={}", sid, sweep);
      co_return std::move(*official.skybox);
    }
    official_message = std::move(official.message);
  } else {
    log::info(kMatterportTarget,
              "Matterport native lookup skipping official Model API; no server-side token sid={} sweep={}",
              sid, sweep);
    official_message =
        "Official Model API skipped; trying the public Showcase asset fallback for this public space.";
  }
  log::info(
      kMatterportTarget,
      "Matterport native lookup falling back to public Showcase assets sid={} sweep={} official_message={}",
      sid, sweep, official_message);
  SourceOutcome public_outcome = co_await public_fallback(net, sid, sweep);
  if (public_outcome.skybox) {
    log::info(kMatterportTarget,
              "Matterport native lookup succeeded via public Showcase fallback sid={} sweep={}", sid, sweep);
    co_return std::move(*public_outcome.skybox);
  }
  co_return NativeSkyboxNotFound{official_message + " " + public_outcome.message};
}

}  // namespace ostrel::api
