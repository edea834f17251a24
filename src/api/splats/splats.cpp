// The splat routes. Sections: cache names and the site, the load, state and unload,
// capabilities, search.
#include "api/splats/splats.h"

#include <array>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "config/config.h"
#include "gaussian_splat/gaussian_splat.h"
#include "platform/fs.h"
#include "scenes/splat_assets.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::api {

boost::asio::awaitable<void> run_splat_transfer(std::function<void(std::stop_token)> work) {
  co_await run_transfer(work);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSplatsTarget = "ostrel_runtime::api::splats";

constexpr std::string_view kNoTokenTemplate =
    "Public SuperSplat share pages/search results do not expose a raw native asset. Configure {} so Ostrel "
    "can request an SSOG export through the PlayCanvas/SuperSplat API, export the scene from SuperSplat and "
    "paste the direct .ssog/.ssproj/.ply/.splat/.ksplat/.spz/.glb/.gltf asset URL, or choose a local native "
    "asset file.";
constexpr std::string_view kNotNativeTemplate =
    "Direct URL is not a recognized native splat asset: {}. URL must point directly to PLY/.ply, .splat, "
    "SOG/.sog, SSOG/.ssog, SSPROJ/.ssproj, KSPLAT/.ksplat, SPZ v1-v4/.spz, or GLB/glTF (.glb/.gltf). Public "
    "SuperSplat share pages need SUPERSPLAT_API_TOKEN export access or a direct exported asset URL.";
constexpr std::string_view kUseNative =
    "Use a local/direct native splat asset: PLY/.ply, .splat, SOG/.sog, SSOG/.ssog, SSPROJ/.ssproj, "
    "KSPLAT/.ksplat, SPZ v1-v4/.spz, or GLB/glTF KHR_gaussian_splatting. Public SuperSplat share pages do "
    "not expose a raw native asset; configure SUPERSPLAT_API_TOKEN for SSOG export access or paste a direct "
    "exported asset URL.";
constexpr std::string_view kExportAvailable = "SuperSplat scene can be exported to SSOG and loaded natively.";

std::string no_token_message() { return fmt::format(fmt::runtime(kNoTokenTemplate), "SUPERSPLAT_API_TOKEN"); }

bool begins_with_http_scheme(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// What a load needs from the shared state, copied under the read lock.
struct SplatSettings {
  fs::path cache_dir;
  SuperSplatSite site;
  scenes::SplatNetwork net;
};

// A failure of the splat fetch as the routes answer it.
ApiError splat_api_error(const scenes::SplatAssetError& error) { return invalid(error.message); }

SplatSettings splat_settings(const ApiContext& context) {
  SplatSettings out;
  context.state.with_read([&](const runtime::SharedState& s) {
    // The splat cache is the data folder's "splats" folder.
    out.cache_dir = s.paths.data_dir / "splats";
    out.site = supersplat_site(s.config.supersplat_site_url);
    out.net = scenes::splat_network_from(s.config.supersplat_api_url, context.http.get());
  });
  out.net.run_transfer = run_splat_transfer;
  return out;
}

expected<void, ApiError> create_cache(const fs::path& dir) {
  if (auto made = platform::create_owner_only_directories(dir); !made)
    return unexpected(invalid(fmt::format("Could not create splat cache: {}", made.error())));
  return {};
}

}  // namespace

// ---- Cache names and the site -------------------------------------------------------------------

std::string direct_asset_cache_name(std::string_view address) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : address) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  static constexpr std::array<std::string_view, 10> extensions = {
      "compressed.ply", "splat", "ksplat", "spz", "glb", "gltf", "ssproj", "ssog", "sog", "ply"};
  const std::string path = util::ascii_lower(address.substr(0, address.find('?')));
  std::string_view ext = "ply";
  for (std::string_view e : extensions) {
    if (path.size() > e.size() && path.ends_with(e) && path[path.size() - e.size() - 1] == '.') {
      ext = e;
      break;
    }
  }
  return fmt::format("{:016x}.{}", hash, ext);
}

std::string supersplat_cache_name(std::string_view id) {
  std::string out = "supersplat-";
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out += keep ? c : '_';
  }
  out += ".ssog";
  return out;
}

SuperSplatSite supersplat_site(const std::optional<std::string>& site_url) {
  SuperSplatSite out;
  const std::string_view given = site_url && !trim_unicode(*site_url).empty()
                                     ? std::string_view(*site_url)
                                     : config::kDefaultSuperSplatSiteUrl;
  out.base = std::string(trim_unicode(given));
  if (!out.base.ends_with('/')) out.base += '/';
  std::string_view rest = out.base;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  out.host = std::string(rest.substr(0, rest.find('/')));
  return out;
}

// ---- The load -----------------------------------------------------------------------------------

boost::asio::awaitable<expected<scenes::LiveSceneInfo, ApiError>> load_splat_scene_request(
    const ApiContext& context, LiveSceneLoadRequest request) {
  std::optional<std::string> given = request.input ? std::move(request.input)
                                     : request.url ? std::move(request.url)
                                                   : std::move(request.id);
  if (!given) co_return unexpected(invalid("Input is required"));
  const std::string text = std::move(*given);
  const SplatSettings settings = splat_settings(context);

  fs::path path;
  if (auto local = gaussian_splat::splat_extension(text)) {
    path = std::move(*local);
  } else if (scenes::url_path_extension(text)) {
    if (auto made = create_cache(settings.cache_dir); !made) co_return unexpected(std::move(made.error()));
    const fs::path target = settings.cache_dir / direct_asset_cache_name(text);
    const auto fetch = [&](std::stop_token cancel) {
      return scenes::cached_splat_asset(settings.net, text, target, std::move(cancel));
    };
    auto fetched = co_await run_transfer(fetch);
    if (!fetched) co_return unexpected(splat_api_error(fetched.error()));
    path = std::move(*fetched);
  } else if (auto share = scenes::parse_supersplat_input(text, settings.site.host)) {
    const std::optional<std::string> token = scenes::supersplat_api_token();
    if (!token) co_return unexpected(invalid(no_token_message()));
    if (auto made = create_cache(settings.cache_dir); !made) co_return unexpected(std::move(made.error()));
    const fs::path target = settings.cache_dir / supersplat_cache_name(share->id);
    std::error_code ec;
    if (fs::exists(target, ec)) {
      path = target;
    } else {
      auto signed_url = co_await scenes::export_supersplat_scene(settings.net, share->id, *token);
      if (!signed_url) {
        const std::string failure = splat_api_error(signed_url.error()).to_string();
        log::warn(kSplatsTarget, "SuperSplat share export failed for {}: {}", share->id, failure);
        co_return unexpected(invalid(
            fmt::format("Could not export SuperSplat share {} to a native SSOG asset: {}. Public share pages "
                        "do not expose a "
                        "raw native asset; verify {} has export access or paste a direct exported asset URL.",
                        share->id, failure, "SUPERSPLAT_API_TOKEN")));
      }
      const std::string address = std::move(*signed_url);
      const auto fetch = [&](std::stop_token cancel) {
        return scenes::cached_splat_asset(settings.net, address, target, std::move(cancel));
      };
      auto fetched = co_await run_transfer(fetch);
      if (!fetched) {
        const std::string failure = splat_api_error(fetched.error()).to_string();
        log::warn(kSplatsTarget, "SuperSplat share asset cache failed for {}: {}", share->id, failure);
        co_return unexpected(
            invalid(fmt::format("Could not cache SuperSplat native export for {}: {}. Paste a direct "
                                "exported asset URL if the API "
                                "export is unavailable.",
                                share->id, failure)));
      }
      path = std::move(*fetched);
    }
  } else if (begins_with_http_scheme(trim_unicode(text))) {
    co_return unexpected(invalid(fmt::format(fmt::runtime(kNotNativeTemplate), trim_unicode(text))));
  } else {
    co_return unexpected(invalid(std::string(kUseNative)));
  }

  // The file is parsed on the blocking pool; nothing shared has changed until it is read.
  using Loaded = gaussian_splat::SplatResult<std::shared_ptr<const gaussian_splat::SplatScene>>;
  const auto parse = [&path]() -> expected<Loaded, std::string> {
    try {
      return gaussian_splat::load_splat_file(path);
    } catch (const std::exception& e) {
      return unexpected(std::string(e.what()));
    }
  };
  auto parsed = co_await run_blocking(parse);
  if (!parsed)
    co_return unexpected(invalid(fmt::format("Could not load native splat scene: {}", parsed.error())));
  if (!*parsed)
    co_return unexpected(
        invalid(fmt::format("Could not load native splat scene: {}", parsed->error().text())));
  std::shared_ptr<const gaussian_splat::SplatScene> scene = std::move(**parsed);

  // The record and the render command go together, with no wait between them, so the loop
  // receives the scenes of two loads in the order their records were written.
  scenes::LiveSceneRef ref;
  ref.id = path.string();
  const std::string name = path.filename().string();
  ref.title = !name.empty() && util::is_valid_utf8(name) ? name : std::string("Gaussian splat scene");
  ref.source_url = ref.id;
  ref.provider = scenes::LiveSceneProvider::SuperSplat;
  scenes::LiveSceneInfo info = context.state.with_read([&](const runtime::SharedState& s) {
    return s.live_scene.with_write([&](std::optional<scenes::LiveSceneInfo>& slot) {
      scenes::make_live_scene_info(slot, std::move(ref), true, "native_loaded",
                                   "Native Gaussian splat projection is active on the renderer.");
      return scenes::clone_live_scene_info(*slot);
    });
  });
  if (!context.commands.send(runtime::RuntimeCommand::LoadSplatScene{std::move(scene)}))
    co_return unexpected(invalid("Could not queue splat render command: sending on a closed channel"));
  co_return info;
}

HandlerResult live_scene_info_into_response(expected<scenes::LiveSceneInfo, ApiError> result) {
  if (!result) return unexpected(std::move(result.error()));
  std::string body;
  scenes::serialize_live_scene_info(*result, body);
  return Reply(json_text_response(std::move(body)));
}

Response live_scene_state_response(const std::optional<scenes::LiveSceneInfo>& active) {
  return json_text_response(scenes::live_scene_state_text(active));
}

boost::asio::awaitable<HandlerResult> load_splat(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<LiveSceneLoadRequest>(request, decode_json_record<LiveSceneLoadRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  auto result = co_await load_splat_scene_request(*context, std::move(*body));
  co_return live_scene_info_into_response(std::move(result));
}

// ---- State and unload -----------------------------------------------------------------------------

namespace {

std::optional<scenes::LiveSceneInfo> splat_live_scene(const runtime::SharedState& s) {
  return s.live_scene.with_read(
      [](const std::optional<scenes::LiveSceneInfo>& l) -> std::optional<scenes::LiveSceneInfo> {
        if (l && l->provider == scenes::LiveSceneProvider::SuperSplat)
          return scenes::clone_live_scene_info(*l);
        return std::nullopt;
      });
}

}  // namespace

HandlerResult get_splats_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(live_scene_state_response(context->state.with_read(splat_live_scene)));
}

HandlerResult unload_splat(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  context->state.with_read([](const runtime::SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) {
      if (l && l->provider == scenes::LiveSceneProvider::SuperSplat) l.reset();
    });
  });
  // A loop that has ended dropped its inbox; the answer does not depend on it.
  (void)context->commands.send(runtime::RuntimeCommand::UnloadSplats{});
  // Another load may have filled the slot meanwhile.
  return Reply(live_scene_state_response(context->state.with_read(splat_live_scene)));
}

// ---- Capabilities -----------------------------------------------------------------------------------

HandlerResult splats_capabilities(ApiRequest&) {
  // "compressed_ply_when_binary_ply_compatible" claims only compressed PLY files that read as binary
  // PLY; the chunked compressed layout is still refused by the PLY reader with its own message.
  static constexpr std::array<std::string_view, 33> formats = {"PLY",
                                                               "ply",
                                                               "ascii_ply",
                                                               "binary_little_endian_ply",
                                                               "compressed_ply_when_binary_ply_compatible",
                                                               "splat",
                                                               "SOG",
                                                               "sog",
                                                               "sog_zip_webp",
                                                               "SSOG",
                                                               "ssog",
                                                               "ssog_zip_webp",
                                                               "SSPROJ",
                                                               "ssproj",
                                                               "ssproj_zip_ply",
                                                               "KSPLAT",
                                                               "ksplat",
                                                               "ksplat_0_1",
                                                               "SPZ_v1",
                                                               "spz_v1",
                                                               "SPZ_v2",
                                                               "spz_v2",
                                                               "SPZ_v3",
                                                               "spz_v3",
                                                               "SPZ_v4",
                                                               "spz_v4",
                                                               "spz_legacy_gzip_v1_v2_v3",
                                                               "spz_v4_ngsp",
                                                               "GLB",
                                                               "glb",
                                                               "glTF",
                                                               "gltf",
                                                               "glb_gltf_khr_gaussian_splatting"};
  nlohmann::ordered_json body;
  body["provider"] = "supersplat";
  body["official_api_available"] = scenes::supersplat_api_token().has_value();
  body["native_projection_available"] = true;
  body["native_formats"] = nlohmann::ordered_json::array();
  for (std::string_view f : formats) body["native_formats"].push_back(f);
  body["message"] =
      "Native projection supports local/direct PLY (.ply ASCII/binary/compressed-compatible), .splat, "
      "SOG/.sog, SSOG/.ssog, SSPROJ/.ssproj ZIP projects containing PLY splats, KSPLAT/.ksplat 0.1 assets, "
      "SPZ/.spz v1-v4 assets, and GLB/glTF (.glb/.gltf) KHR_gaussian_splatting assets. Public SuperSplat "
      "share pages require API export access or a direct exported native asset URL.";
  return Reply(json_text_response(body.dump()));
}

// ---- Search -----------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> search_splats(ApiRequest& request) {
  auto opened = read_search_request(request, "Search text is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const auto query = &opened->query;
  const std::string& text = opened->text;
  const SplatSettings settings = splat_settings(*context);

  scenes::LiveSceneSummary one;
  one.provider = scenes::LiveSceneProvider::SuperSplat;
  one.native_projection_available = true;
  if (auto local = gaussian_splat::splat_extension(text)) {
    one.id = local->string();
    one.source_url = one.id;
    const std::string name = local->filename().string();
    one.title = !name.empty() && util::is_valid_utf8(name) ? name : std::string("Native splat asset");
    one.creator = "Local/native asset";
    one.projection_status = "native_asset_ready";
    one.projection_message = "Native asset can be loaded directly into the renderer.";
    co_return Reply(json_text_response(
        scenes::live_scene_search_text({one}, "Native splat asset resolved. Load it to project natively.")));
  }
  if (scenes::url_path_extension(text)) {
    one.id = text;
    one.source_url = text;
    one.title = "Direct native splat asset";
    one.creator = "Direct asset URL";
    one.projection_status = "native_asset_ready";
    one.projection_message = "Direct native asset URL can be downloaded and loaded into the renderer.";
    co_return Reply(json_text_response(scenes::live_scene_search_text(
        {one}, "Direct native splat asset URL resolved. Load it to project natively.")));
  }
  const bool has_token = scenes::supersplat_api_token().has_value();
  if (auto share = scenes::parse_supersplat_input(text, settings.site.host)) {
    if (!has_token) co_return unexpected(invalid(no_token_message()));
    one.id = share->id;
    one.title = share->title;
    one.source_url = share->source_url;
    one.embed_url = share->embed_url;
    one.projection_status = "native_export_available";
    one.projection_message = std::string(kExportAvailable);
    co_return Reply(json_text_response(scenes::live_scene_search_text({one}, kExportAvailable)));
  }
  if (begins_with_http_scheme(text))
    co_return unexpected(invalid(fmt::format(fmt::runtime(kNotNativeTemplate), text)));

  // The gallery: one fresh request, awaited off the server thread.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query->limit.value_or(8), 1, 20);
  const auto fetch = [&](std::stop_token cancel) {
    return scenes::search_supersplat_gallery(settings.net, settings.site.base, text,
                                             static_cast<std::size_t>(limit), std::move(cancel));
  };
  auto cards = co_await run_transfer(fetch);
  if (!cards) co_return unexpected(splat_api_error(cards.error()));
  std::vector<scenes::LiveSceneSummary> results;
  for (auto& card : *cards) {
    scenes::LiveSceneSummary s;
    s.provider = scenes::LiveSceneProvider::SuperSplat;
    s.source_url = settings.site.base + "scene/" + card.id;
    s.embed_url = s.source_url;
    s.id = std::move(card.id);
    s.title = std::move(card.title);
    s.creator = std::move(card.creator);
    s.thumbnail_url = std::move(card.thumbnail_url);
    s.native_projection_available = true;
    s.projection_status = "native_export_available";
    s.projection_message = std::string(kExportAvailable);
    results.push_back(std::move(s));
  }
  if (results.empty()) {
    co_return Reply(json_text_response(scenes::live_scene_search_text(
        {},
        "No SuperSplat Explore gallery results found. Try another search, paste a local/direct native splat "
        "asset URL, or configure SUPERSPLAT_API_TOKEN for SuperSplat exports.")));
  }
  if (!has_token) co_return unexpected(invalid(no_token_message()));
  co_return Reply(json_text_response(scenes::live_scene_search_text(
      results, "SuperSplat Explore gallery results with native SSOG export available.")));
}

}  // namespace ostrel::api

// ---- The request record -------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::LiveSceneLoadRequest>&
ostrel::json::Describe<ostrel::api::LiveSceneLoadRequest>::record() {
  using R = ostrel::api::LiveSceneLoadRequest;
  static const auto r = make_record<R>(
      "LiveSceneLoadRequest", {field<&R::input>("input", defaulted), field<&R::url>("url", defaulted),
                               field<&R::id>("id", defaulted)});
  return r;
}
