// The Street View routes. Sections: request records, answers, the loading claim, state and
// links, cache clearing, go to a location, go to a panorama or maps link, step navigation, place
// search, go to an address.
//
// A load claims `loading` under the Street View write lock and keeps the claim in one object
// per request: the loaders clear the flag themselves when they install a panorama, and every
// other way the request ends (a failure, an exception, the client hanging up while the load
// runs, the server stopping) lets go of it, so that the flag never outlives its load.
#include "api/streetview/streetview.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/hangup.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/streetview/ws_street_view.h"
#include "runtime/status_push.h"
#include "runtime/street_view_step.h"
#include "runtime/street_view_view.h"
#include "streetview/geocoder.h"
#include "streetview/link_graph.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/text.h"

// ---- Request records --------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::GotoLocationRequest>&
ostrel::json::Describe<ostrel::api::GotoLocationRequest>::record() {
  using R = ostrel::api::GotoLocationRequest;
  static const auto r =
      make_record<R>("GotoLocationRequest",
                     {field<&R::lat>("lat"), field<&R::lng>("lng"), field<&R::radius>("radius", defaulted),
                      field<&R::require_connected>("require_connected", defaulted)});
  return r;
}

const ostrel::json::Record<ostrel::api::GotoPanoRequest>&
ostrel::json::Describe<ostrel::api::GotoPanoRequest>::record() {
  using R = ostrel::api::GotoPanoRequest;
  static const auto r = make_record<R>(
      "GotoPanoRequest", {field<&R::pano_id>("pano_id", defaulted), field<&R::url>("url", defaulted)});
  return r;
}

const ostrel::json::Record<ostrel::api::NavigateRequest>&
ostrel::json::Describe<ostrel::api::NavigateRequest>::record() {
  using R = ostrel::api::NavigateRequest;
  static const auto r = make_record<R>("NavigateRequest", {field<&R::direction>("direction")});
  return r;
}

const ostrel::json::Record<ostrel::api::GotoAddressRequest>&
ostrel::json::Describe<ostrel::api::GotoAddressRequest>::record() {
  using R = ostrel::api::GotoAddressRequest;
  static const auto r = make_record<R>(
      "GotoAddressRequest", {field<&R::address>("address"), field<&R::radius>("radius", defaulted)});
  return r;
}

namespace ostrel::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using streetview::kStreetViewApiTarget;
using streetview::kStreetViewTarget;
using StreetViewHandle = Guarded<streetview::StreetViewState>;

namespace {

constexpr std::uint32_t kDefaultRadius = 50;
constexpr std::uint32_t kPanoLinkRadius = 50;  // the position of a maps link without a panorama
constexpr double kRestMaxDeviation = 80.0;

// ---- Answers ----------------------------------------------------------------------------------

std::string failure_text(const streetview::StreetViewError& error) {
  return "Street View: " + streetview::error_text(error);
}

StreetViewHandle street_view_of(const ApiContext& context) {
  return context.state.with_read([](const runtime::SharedState& s) { return s.street_view; });
}

std::uint8_t quality_now(const ApiContext& context) {
  return context.state.with_read(
      [](const runtime::SharedState& s) { return runtime::quality_for_profile(s.active_profile); });
}

// The id of the panorama on show, when there is one.
std::optional<std::string> current_pano_id(const StreetViewHandle& street_view) {
  return street_view.with_read([](const streetview::StreetViewState& sv) {
    return sv.current ? std::optional<std::string>(sv.current->pano_id) : std::nullopt;
  });
}

// ---- The loading claim ------------------------------------------------------------------------

class LoadingClaim {
 public:
  explicit LoadingClaim(StreetViewHandle street_view) : street_view_(std::move(street_view)) {}
  ~LoadingClaim() { release(); }
  LoadingClaim(const LoadingClaim&) = delete;
  LoadingClaim& operator=(const LoadingClaim&) = delete;

  // Sets `loading` when it was clear; false while another load holds it.
  bool take() {
    held_ = runtime::claim_street_view_loading(street_view_);
    return held_;
  }
  // Clears `loading` when this request still holds it.
  void release() {
    if (held_) runtime::clear_street_view_loading(street_view_);
    held_ = false;
  }
  // `loading` was set by the start of a navigation step, which this request now holds.
  void adopt() { held_ = true; }
  // The load cleared `loading` itself (it installed its panorama, or the step finished).
  void handed_over() { held_ = false; }

  // While the request's load runs: a client that hangs up frees the flag for the next request
  // (a load still in flight is overtaken by the next one and installs nothing).
  std::shared_ptr<void> release_on_hangup(ApiRequest& request) {
    return watch_hangup(request, [this] {
      if (!held_) return;
      log::info(kStreetViewApiTarget, "[streetview] client left during a load; Street View is free again");
      release();
    });
  }

 private:
  StreetViewHandle street_view_;
  bool held_ = false;
};

HandlerResult refuse(LoadingClaim& claim, ApiError error) {
  claim.release();
  return unexpected(std::move(error));
}

// The background preload of the neighbours of the panorama just shown; nobody waits for it. Not a
// coroutine: the handle is copied into the work before any coroutine frame sees it.
void start_preload(const asio::any_io_executor& executor, const StreetViewHandle& street_view,
                   std::uint8_t quality) {
  asio::co_spawn(executor, run_blocking([street_view, quality] {
                   streetview::drive_pano_preload(street_view, quality);
                 }),
                 asio::detached);
}

// The end of every successful load: the panorama shown (turned to `yaw` first when given, so
// that it appears turned), its neighbours preloaded, the status answered as seen at that yaw. The
// panorama may have gone again (an unload of the scene) before its id is read.
asio::awaitable<HandlerResult> show_loaded(const ApiContext& context, const StreetViewHandle& street_view,
                                           std::uint8_t quality, std::optional<float> yaw = std::nullopt) {
  const std::optional<std::string> id = current_pano_id(street_view);
  if (!id) co_return unexpected(not_found("No active Street View panorama"));
  if (yaw) (void)context.commands.send(runtime::RuntimeCommand::SetYaw{*yaw});
  (void)context.commands.send(runtime::RuntimeCommand::ShowStreetViewPano{*id});
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_preload(executor, street_view, quality);
  co_return Reply(api::status_response_to_json(yaw ? runtime::status_with_view_heading(context.state, *yaw)
                                                   : runtime::status_with_view_heading(context.state)));
}

}  // namespace

std::optional<ApiError> already_loading_error(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return invalid(std::string(*text));
}

Response status_response_to_json(const streetview::StreetViewStatusResponse& status) {
  return json_text_response(streetview::status_response_to_json(status));
}

// ---- State and links --------------------------------------------------------------------------

HandlerResult get_street_view_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(api::status_response_to_json(runtime::status_with_view_heading(context->state)));
}

HandlerResult get_street_view_links(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const auto links = context->state.with_read([](const runtime::SharedState& s) {
    return s.street_view.with_read([](const streetview::StreetViewState& sv) {
      return sv.current ? streetview::clone_pano_links(sv.current->links)
                        : std::vector<streetview::PanoLink>{};
    });
  });
  std::string text;
  streetview::pano_links_to_json(links, text);
  return Reply(json_text_response(std::move(text)));
}

// ---- Cache clearing ---------------------------------------------------------------------------

namespace {

// Deletes the ".jpg" files (the extension exactly, not a dot file's name) of the folder and
// counts the deletions; nothing when the folder cannot be listed.
std::optional<std::size_t> delete_jpg_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.filename().extension() != ".jpg") continue;
    std::error_code kind;
    if (it->symlink_status(kind).type() == fs::file_type::directory || kind) continue;
    std::error_code gone;
    if (fs::remove(path, gone) && !gone) ++removed;
  }
  return removed;
}

}  // namespace

asio::awaitable<HandlerResult> street_view_clear_cache(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const runtime::SharedStateHandle state = context->state;
  const auto clear = [state] {
    // The in-memory cache under both write locks; the current panorama, `loading` and the trace
    // stay. No lock is held while the folder's files are deleted.
    const fs::path dir = state.with_write([](runtime::SharedState& s) {
      return s.street_view.with_write([](streetview::StreetViewState& sv) {
        streetview::clear_pano_cache(sv);
        return sv.cache_dir;
      });
    });
    if (dir.empty()) return;
    if (const auto removed = delete_jpg_files(dir))
      log::info(kStreetViewTarget, "Street View tile cache cleared ({} files removed)", *removed);
  };
  co_await run_blocking(clear);
  co_return Reply(json_text_response("null"));
}

// ---- Go to a location -------------------------------------------------------------------------

namespace {

// What the connected search found: the candidate's id, or the answer's error.
struct ConnectedCandidate {
  std::string id;
  bool reachable = false;
};

}  // namespace

asio::awaitable<HandlerResult> street_view_goto(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<GotoLocationRequest>(request, decode_json_record<GotoLocationRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  const StreetViewHandle street_view = street_view_of(*context);
  LoadingClaim claim(street_view);
  if (!claim.take()) co_return unexpected(*already_loading_error(kAlreadyLoading));
  const auto watch = claim.release_on_hangup(request);
  stop_youtube_for_streetview(*context);
  const std::uint8_t quality = quality_now(*context);
  const double lat = body->lat;
  const double lng = body->lng;
  const std::uint32_t radius = body->radius.value_or(kDefaultRadius);

  if (!body->require_connected.value_or(false)) {
    const auto load = [street_view, lat, lng, radius, quality] {
      return streetview::goto_location(street_view, lat, lng, radius, quality);
    };
    auto loaded = co_await run_blocking(load);
    if (!loaded) co_return refuse(claim, not_found(failure_text(loaded.error())));
    claim.handed_over();
    co_return co_await show_loaded(*context, street_view, quality);
  }

  auto [client, current] = street_view.with_read([](const streetview::StreetViewState& sv) {
    return std::pair{sv.client,
                     sv.current ? std::optional(streetview::clone_pano_metadata(*sv.current)) : std::nullopt};
  });
  if (!current) co_return refuse(claim, invalid("No active Street View pano to check road connectivity"));
  const auto search = [client = std::move(client), current = *current, lat, lng,
                       radius]() -> expected<ConnectedCandidate, std::string> {
    auto id = streetview::single_image_search(client, lat, lng, radius);
    if (!id) return unexpected(std::move(id.error()));
    const bool reachable = streetview::reachable_by_links(client, current, *id);
    return ConnectedCandidate{std::move(*id), reachable};
  };
  auto candidate = co_await run_blocking(search);
  if (!candidate) co_return refuse(claim, not_found("Street View: " + candidate.error()));
  if (!candidate->reachable) {
    log::warn(kStreetViewApiTarget,
              "[streetview] rejected map goto {} -> {}: candidate is not connected by immediate road links",
              current->pano_id, candidate->id);
    co_return refuse(claim, invalid("That Street View location is not connected to the current road"));
  }
  const auto load = [street_view, id = candidate->id, quality] {
    return streetview::goto_pano(street_view, id, quality);
  };
  auto loaded = co_await run_blocking(load);
  if (!loaded) co_return refuse(claim, not_found(failure_text(loaded.error())));
  claim.handed_over();
  co_return co_await show_loaded(*context, street_view, quality);
}

// ---- Go to a panorama or maps link ------------------------------------------------------------

asio::awaitable<HandlerResult> street_view_pano(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<GotoPanoRequest>(request, decode_json_record<GotoPanoRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  StreetViewHandle street_view;
  std::uint8_t quality = 1;
  context->state.with_read([&](const runtime::SharedState& s) {
    street_view = s.street_view;
    quality = runtime::quality_for_profile(s.active_profile);
  });
  const std::optional<double> heading =
      body->url ? streetview::heading_from_maps_url(*body->url) : std::nullopt;

  std::optional<std::string> pano_id = body->pano_id;
  std::optional<std::pair<double, double>> position;
  if (!pano_id) {
    if (!body->url) co_return unexpected(not_found("Provide pano_id or url"));
    pano_id = streetview::pano_id_from_maps_url(*body->url);
    if (!pano_id) {
      position = streetview::coords_from_maps_url(*body->url);
      if (!position) co_return unexpected(not_found("Could not extract pano_id or coordinates from URL"));
      log::info(kStreetViewApiTarget,
                "[streetview] no pano in URL, falling back to geo search at {:.5f},{:.5f}", position->first,
                position->second);
    }
  }

  LoadingClaim claim(street_view);
  if (!claim.take()) co_return unexpected(*already_loading_error(kAlreadyLoading));
  const auto watch = claim.release_on_hangup(request);
  stop_youtube_for_streetview(*context);

  const auto load = [street_view, pano_id, position, quality] {
    return pano_id ? streetview::goto_pano(street_view, *pano_id, quality)
                   : streetview::goto_location(street_view, position->first, position->second,
                                               kPanoLinkRadius, quality);
  };
  auto loaded = co_await run_blocking(load);
  if (!loaded) co_return refuse(claim, not_found(failure_text(loaded.error())));
  claim.handed_over();

  // The link's heading becomes the yaw the loop gets just before the panorama.
  std::optional<float> yaw;
  if (heading) {
    const double pano_heading = street_view.with_read(
        [](const streetview::StreetViewState& sv) { return sv.current ? sv.current->heading : 0.0; });
    const double forward = context->state.with_read([](const runtime::SharedState& s) {
      return s.active_profile ? s.active_profile->forward_direction : 0.0;
    });
    yaw = static_cast<float>(runtime::yaw_facing_heading(forward, pano_heading, *heading));
    log::info(kStreetViewApiTarget,
              "[streetview] applied URL heading {:.1f}° -> yaw {:.1f}° (pano {:.1f}°, fwd {:.1f}°)", *heading,
              *yaw, pano_heading, forward);
  }
  co_return co_await show_loaded(*context, street_view, quality, yaw);
}

// ---- Step navigation --------------------------------------------------------------------------

asio::awaitable<HandlerResult> street_view_navigate(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<NavigateRequest>(request, decode_json_record<NavigateRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  // The word as the logs, the trace and the "No link" answer show it.
  const std::string direction = util::ascii_lower(trim_unicode(body->direction));
  const runtime::StepBasis basis = runtime::street_view_step_basis(context->state);
  const auto target = streetview::direction_heading(basis.center_heading, direction);
  if (!target) {
    co_return unexpected(
        invalid(fmt::format("Invalid Street View navigation direction '{}'", body->direction)));
  }
  log::info(kStreetViewApiTarget,
            "REST /streetview/navigate: direction={}, yaw={:.1f}, pano={:.1f}, fwd={:.1f}, center={:.1f}, "
            "target={:.1f}",
            direction, basis.yaw, basis.pano_heading, basis.forward_direction, basis.center_heading, *target);

  runtime::StepPlan plan;
  plan.source = "rest";
  plan.direction = direction;
  plan.center_heading = basis.center_heading;
  plan.target_heading = *target;
  plan.keep_heading = basis.center_heading;  // already in [0, 360)
  plan.max_deviation = kRestMaxDeviation;
  plan.quality = basis.quality;

  const StreetViewHandle street_view = basis.street_view;
  LoadingClaim claim(street_view);
  switch (runtime::begin_street_view_step(street_view, plan)) {
    case runtime::StepStart::AlreadyLoading:
      co_return unexpected(*already_loading_error(kAlreadyLoading));
    case runtime::StepStart::NoPanorama:
      co_return unexpected(not_found("No active Street View panorama"));
    case runtime::StepStart::Begun:
      break;
  }
  claim.adopt();
  const auto watch = claim.release_on_hangup(request);
  stop_youtube_for_streetview(*context);

  const runtime::SharedStateHandle shared = context->state;
  const runtime::RuntimeCommandSender commands = context->commands;
  const auto step = [shared, street_view, commands, plan] {
    runtime::StepLog logs;
    logs.no_destination = [&] {
      log::warn(kStreetViewApiTarget,
                "REST /streetview/navigate: no link found for direction '{}' near {:.1f}°", plan.direction,
                plan.target_heading);
    };
    logs.chosen = [&](const streetview::NavChoice& c) {
      log::info(kStreetViewApiTarget,
                "REST Nav: direction={} center={:.1f}° target={:.1f}° -> {} {} ({:.1f}°, delta {:.1f}°, "
                "preserve {:.1f}°)",
                plan.direction, plan.center_heading, plan.target_heading, c.source, c.pano_id, c.heading,
                c.delta, plan.keep_heading);
    };
    logs.loaded = [&](const streetview::NavChoice& c, double pano_heading, double yaw) {
      log::info(
          kStreetViewApiTarget,
          "REST Nav: preserved view heading {:.1f}° on {} (target {:.1f}°, candidate {:.1f}°, pano {:.1f}° "
          "-> yaw {:.1f}°)",
          plan.keep_heading, c.pano_id, plan.target_heading, c.heading, pano_heading, yaw);
    };
    return runtime::run_street_view_step(shared, street_view, commands, plan, logs);
  };
  const runtime::StepResult result = co_await run_blocking(step);
  claim.handed_over();  // the step cleared `loading` on every path

  switch (result.kind) {
    case runtime::StepResult::Kind::NoDestination:
      co_return unexpected(not_found(fmt::format("No link in direction '{}'", direction)));
    case runtime::StepResult::Kind::LoadFailed:
      co_return unexpected(not_found(fmt::format("Navigation failed: {}", result.error)));
    case runtime::StepResult::Kind::Loaded:
      break;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_preload(executor, street_view, plan.quality);
  // The step sent its yaw to the loop, which may not have taken it yet.
  co_return Reply(api::status_response_to_json(
      runtime::status_with_view_heading(context->state, static_cast<float>(result.yaw))));
}

// ---- Place search ------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kDefaultSearchLimit = 8;
constexpr std::uint64_t kMaxSearchLimit = 10;
// Between a geocoder answer with nothing and the second try; the server goes on meanwhile.
constexpr std::chrono::milliseconds kGeocoderRetryPause{500};

}  // namespace

asio::awaitable<HandlerResult> street_view_search(ApiRequest& request) {
  auto opened = read_search_request(request, "Search text is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const auto query = &opened->query;
  const std::string& text = opened->text;
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(query->limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  const streetview::StreetViewClient client =
      street_view_of(*context).with_read([](const streetview::StreetViewState& sv) { return sv.client; });

  const auto geocode = [client, text, limit] { return streetview::geocode_address(client, text, limit); };
  // A geocoder that is down is asked again and passed over for the map site like one without
  // hits; when nothing is found elsewhere either, its failure is the answer.
  const auto service_down = [](const auto& answer) {
    return !answer && answer.error().starts_with(streetview::kGeocoderServiceFailed);
  };
  auto places = co_await run_blocking(geocode);
  if ((places && places->empty()) || service_down(places)) {
    log::warn(kStreetViewApiTarget, "[streetview] Nominatim returned 0 results for {}; retrying once", text);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, kGeocoderRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    places = co_await run_blocking(geocode);
  }
  std::optional<std::string> geocoder_down;
  if (service_down(places)) {
    geocoder_down = std::move(places.error());
    places.emplace();
  }
  if (!places) co_return unexpected(not_found(std::move(places.error())));

  if (places->empty()) {
    log::warn(kStreetViewApiTarget, "[streetview] Nominatim still empty for {}; falling back to Google Maps",
              text);
    const auto fallback = [client, text, limit] {
      return streetview::maps_search_fallback(client, text, static_cast<std::size_t>(limit));
    };
    auto found = co_await run_blocking(fallback);
    if (!found) {
      log::warn(kStreetViewApiTarget, "[streetview] Google Maps search fallback failed for {}: {}", text,
                found.error());
    } else {
      if (found->empty())
        log::warn(kStreetViewApiTarget, "[streetview] Google Maps fallback also returned 0 results for {}",
                  text);
      *places = std::move(*found);
    }
  }
  if (places->empty() && geocoder_down) co_return unexpected(not_found(std::move(*geocoder_down)));
  streetview::StreetViewSearchResponse answer;
  answer.count = places->size();
  answer.results = std::move(*places);
  co_return Reply(json_text_response(streetview::search_response_to_json(answer)));
}

// ---- Go to an address ---------------------------------------------------------------------------

asio::awaitable<HandlerResult> street_view_address(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<GotoAddressRequest>(request, decode_json_record<GotoAddressRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  log::info(kStreetViewApiTarget, "[streetview] goto_address called: {}", body->address);

  const StreetViewHandle street_view = street_view_of(*context);
  LoadingClaim claim(street_view);
  if (!claim.take()) co_return unexpected(*already_loading_error(kAlreadyLoading));
  const auto watch = claim.release_on_hangup(request);
  stop_youtube_for_streetview(*context);
  const streetview::StreetViewClient client =
      street_view.with_read([](const streetview::StreetViewState& sv) { return sv.client; });

  const auto geocode = [client, address = body->address] {
    return streetview::first_geocoder_match(client, address);
  };
  auto match = co_await run_blocking(geocode);
  if (!match) co_return refuse(claim, not_found(std::move(match.error().text)));
  const double lat = streetview::parse_decimal(match->lat).value_or(0.0);
  const double lng = streetview::parse_decimal(match->lon).value_or(0.0);
  log::info(kStreetViewApiTarget, "Geocoded '{}' to lat: {}, lng: {} ({})", body->address, lat, lng,
            match->display_name);

  const std::uint8_t quality = quality_now(*context);
  const std::uint32_t radius = body->radius.value_or(kDefaultRadius);
  const auto load = [street_view, lat, lng, radius, quality] {
    return streetview::goto_location(street_view, lat, lng, radius, quality);
  };
  auto loaded = co_await run_blocking(load);
  if (!loaded) {
    co_return refuse(claim, not_found("Street View coverage not found for address: " +
                                      streetview::error_text(loaded.error())));
  }
  claim.handed_over();
  co_return co_await show_loaded(*context, street_view, quality);
}

}  // namespace ostrel::api
