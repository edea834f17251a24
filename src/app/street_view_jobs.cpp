#include "app/street_view_jobs.h"

#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/log_target.h"
#include "app/touch_gestures.h"
#include "runtime/street_view_view.h"
#include "streetview/streetview.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

// The job's end: the flag is free for the next navigation, and whoever waits on it wakes.
void end_navigation(std::atomic<bool>& nav_in_progress) {
  nav_in_progress.store(false);
  nav_in_progress.notify_all();
}

// Frees the flag when the job's thread ends, whichever way it ends.
struct ReleaseAtEnd {
  const NavInProgress& flag;
  ~ReleaseAtEnd() { end_navigation(*flag); }
};

// Starts an unjoined thread; false when the system refused one.
template <class Fn>
bool start_job_thread(const char* name, Fn&& body) {
  try {
    std::thread([name, body = std::forward<Fn>(body)]() mutable { run_guarded(name, body); }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::warn(kTarget, "Street View {} thread could not start: {}", name, e.what());
    return false;
  }
}

runtime::StepLog map_step_log(const std::string& source, const std::string& direction, double target) {
  runtime::StepLog logs;
  logs.no_destination = [=] {
    log::info(kTarget, "{} nav: no link for {} near {:.0f}°", source, direction, target);
  };
  logs.failed = [=](const streetview::NavChoice&, const std::string& error) {
    log::error(kTarget, "{} nav failed: {}", source, error);
  };
  logs.loaded = [=](const streetview::NavChoice& c, double, double yaw) {
    log::info(kTarget, "{} nav {} → {} {} ({:.1f}°, delta {:.1f}°, yaw {:.1f}°)", source, direction, c.source,
              c.pano_id, c.heading, c.delta, yaw);
  };
  return logs;
}

}  // namespace

// ---- Native map taps ----------------------------------------------------------------------------

void load_street_view_at_tap(const runtime::StreetViewHandle& street_view, double lat, double lng,
                             std::uint8_t quality, const runtime::RuntimeCommandSender& commands) {
  auto loaded = streetview::goto_location(street_view, lat, lng, kTapSearchRadiusMeters, quality);
  if (loaded) {
    (void)commands.send(runtime::RuntimeCommand::ShowStreetViewPano{loaded->metadata.pano_id});
    return;
  }
  runtime::clear_street_view_loading(street_view);
  log::warn(kTarget, "Native map tap could not load Street View at {:.5f},{:.5f}: {}", lat, lng,
            streetview::error_text_with_causes(loaded.error()));
}

void run_native_map_tap(runtime::RuntimeCommandSender commands, runtime::StreetViewHandle street_view,
                        NavInProgress nav_in_progress, double lat, double lng, std::uint8_t quality) {
  const ReleaseAtEnd release{nav_in_progress};
  load_street_view_at_tap(street_view, lat, lng, quality, commands);
}

bool start_native_map_tap(const runtime::SharedStateHandle& shared,
                          const runtime::RuntimeCommandSender& commands, const NavInProgress& nav_in_progress,
                          double lat, double lng) {
  bool expected = false;
  if (!nav_in_progress->compare_exchange_strong(expected, true)) return false;
  runtime::StreetViewHandle street_view;
  std::uint8_t quality = 1;
  shared.with_read([&](const runtime::SharedState& s) {
    street_view = s.street_view;
    quality = runtime::quality_for_profile(s.active_profile);
  });
  const bool claimed = street_view && runtime::claim_street_view_loading(street_view);
  if (!claimed) {
    end_navigation(*nav_in_progress);
    return false;
  }
  if (start_job_thread("native-map-tap", [commands, street_view, nav_in_progress, lat, lng, quality] {
        run_native_map_tap(commands, street_view, nav_in_progress, lat, lng, quality);
      }))
    return true;
  runtime::clear_street_view_loading(street_view);
  end_navigation(*nav_in_progress);
  return false;
}

// ---- Map steps ----------------------------------------------------------------------------------

void start_native_map_nav(std::string_view direction, const runtime::SharedStateHandle& shared,
                          const runtime::RuntimeCommandSender& commands,
                          const NavInProgress& nav_in_progress) {
  const std::string source = "native_map";
  bool expected = false;
  if (!nav_in_progress->compare_exchange_strong(expected, true)) {
    log::debug(kTarget, "{} nav ignored: navigation already in progress", source);
    return;
  }
  const std::string word = util::ascii_lower(util::trim_white(direction));
  if (!streetview::direction_heading(0.0, word)) {
    log::warn(kTarget, "{} nav ignored: invalid direction '{}'", source, direction);
    end_navigation(*nav_in_progress);
    return;
  }
  const runtime::StepBasis basis = runtime::street_view_step_basis(shared);
  runtime::StepPlan plan;
  plan.source = source;
  plan.direction = word;
  plan.center_heading = basis.center_heading;
  plan.target_heading =
      streetview::direction_heading(basis.center_heading, word).value_or(basis.center_heading);
  plan.keep_heading = basis.center_heading;
  plan.max_deviation = kMapStepMaxDeviation;
  plan.quality = basis.quality;
  const auto start = basis.street_view ? runtime::begin_street_view_step(basis.street_view, plan)
                                       : runtime::StepStart::NoPanorama;
  if (start == runtime::StepStart::AlreadyLoading) {
    log::debug(kTarget, "{} nav ignored: Street View is already loading", source);
    end_navigation(*nav_in_progress);
    return;
  }
  if (start == runtime::StepStart::NoPanorama) {
    log::warn(kTarget, "{} nav ignored: no active Street View panorama", source);
    end_navigation(*nav_in_progress);
    return;
  }
  if (start_job_thread("native-map-nav", [commands, word, street_view = basis.street_view, shared, source,
                                          nav_in_progress, plan] {
        run_native_map_nav(commands, word, street_view, shared, source, nav_in_progress, plan.target_heading,
                           plan.max_deviation, plan.center_heading, plan.quality);
      }))
    return;
  // The begun trace still ends once.
  basis.street_view.with_write([](streetview::StreetViewState& sv) {
    sv.loading = false;
    streetview::finish_nav_debug(sv, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 "load failed: the step's thread could not start");
  });
  end_navigation(*nav_in_progress);
}

void native_map_nav_step(const runtime::StreetViewHandle& street_view, double target_heading,
                         double max_deviation, double view_heading, std::uint8_t quality,
                         const runtime::SharedStateHandle& shared, const std::string& source,
                         const std::string& direction, const runtime::RuntimeCommandSender& commands) {
  runtime::StepPlan plan;
  plan.source = source;
  plan.direction = direction;
  plan.center_heading = view_heading;
  plan.target_heading = target_heading;
  plan.keep_heading = view_heading;
  plan.max_deviation = max_deviation;
  plan.quality = quality;
  (void)runtime::run_street_view_step(shared, street_view, commands, plan,
                                      map_step_log(source, direction, target_heading));
}

void run_native_map_nav(runtime::RuntimeCommandSender commands, std::string direction,
                        runtime::StreetViewHandle street_view, runtime::SharedStateHandle shared,
                        std::string source, NavInProgress nav_in_progress, double target_heading,
                        double max_deviation, double view_heading, std::uint8_t quality) {
  const ReleaseAtEnd release{nav_in_progress};
  native_map_nav_step(street_view, target_heading, max_deviation, view_heading, quality, shared, source,
                      direction, commands);
}

// ---- Hold navigation ------------------------------------------------------------------------------

void hold_nav_step(const runtime::StreetViewHandle& street_view, double heading,
                   const Guarded<DoubleTapDebug>& record, std::uint8_t quality,
                   const runtime::SharedStateHandle& shared, const runtime::RuntimeCommandSender& commands) {
  double keep = std::fmod(heading, 360.0);
  if (keep < 0.0) keep += 360.0;
  runtime::StepPlan plan;
  plan.source = "double_tap";
  plan.direction = "forward";
  plan.center_heading = heading;
  plan.target_heading = heading;
  plan.keep_heading = keep;
  plan.max_deviation = kHoldStepMaxDeviation;
  plan.quality = quality;
  runtime::StepLog logs;
  logs.looked_up = [&](const std::optional<streetview::NavChoice>& choice) {
    record.with_write([&](DoubleTapDebug& r) {
      r.chosen = choice ? std::optional{std::pair{choice->pano_id, choice->heading}} : std::nullopt;
    });
  };
  logs.no_destination = [&] { log::info(kTarget, "Hold nav: no link near heading {:.0f}°", heading); };
  logs.chosen = [&](const streetview::NavChoice& c) {
    log::info(kTarget, "Hold navigate → target {:.1f}° → {} {} ({:.1f}°, delta {:.1f}°, preserve {:.1f}°)",
              heading, c.source, c.pano_id, c.heading, c.delta, keep);
  };
  logs.failed = [](const streetview::NavChoice&, const std::string& error) {
    log::error(kTarget, "Hold navigate failed: {}", error);
  };
  logs.loaded = [&](const streetview::NavChoice& c, double pano_heading, double yaw) {
    log::info(
        kTarget,
        "Hold nav: preserved view heading {:.1f}° on {} (target {:.1f}°, candidate {:.1f}°, pano {:.1f}° -> "
        "yaw {:.1f}°)",
        keep, c.pano_id, heading, c.heading, pano_heading, yaw);
  };
  (void)runtime::run_street_view_step(shared, street_view, commands, plan, logs);
}

void run_hold_nav(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle shared,
                  runtime::StreetViewHandle street_view, Guarded<DoubleTapDebug> record,
                  NavInProgress nav_in_progress, double target_heading, std::uint8_t quality) {
  const ReleaseAtEnd release{nav_in_progress};
  hold_nav_step(street_view, target_heading, record, quality, shared, commands);
}

bool start_hold_navigation(const runtime::SharedStateHandle& shared,
                           const runtime::RuntimeCommandSender& commands, const profile::RoomProfile& profile,
                           const StreetViewJobs& jobs, std::array<double, 2> point) {
  bool expected = false;
  if (!jobs.nav_in_progress->compare_exchange_strong(expected, true)) {
    log::debug(kTarget, "Hold nav ignored: navigation already in progress");
    return false;
  }
  const bool inside = surface_at_point(profile.surfaces, point[0], point[1]);
  jobs.last_hold.with_write([&](DoubleTapDebug& r) {
    r = DoubleTapDebug{};
    r.tap_px = point;
    r.inside = inside;
  });
  if (!inside) {
    end_navigation(*jobs.nav_in_progress);
    return false;
  }
  runtime::StreetViewHandle street_view;
  double yaw = 0.0;
  std::uint8_t quality = 1;
  shared.with_read([&](const runtime::SharedState& s) {
    street_view = s.street_view;
    yaw = s.yaw_degrees;
    quality = runtime::quality_for_profile(s.active_profile);
  });
  if (!street_view) {
    end_navigation(*jobs.nav_in_progress);
    return false;
  }
  const double forward = profile.forward_direction;
  struct Begun {
    double target = 0.0;
    std::vector<std::pair<std::string, double>> links;
  };
  const auto begun = street_view.with_write([&](streetview::StreetViewState& sv) -> std::optional<Begun> {
    if (sv.loading) return std::nullopt;
    sv.loading = true;
    const double view =
        streetview::view_heading_degrees(forward, sv.current ? sv.current->heading : 0.0, yaw);
    Begun b{streetview::direction_heading(view, "forward").value_or(view), {}};
    if (sv.current)
      for (const auto& link : sv.current->links) b.links.emplace_back(link.pano_id, link.heading);
    streetview::begin_nav_debug(sv, "double_tap", "forward", view, b.target, kHoldStepMaxDeviation);
    return b;
  });
  if (!begun) {
    log::debug(kTarget, "Hold nav ignored: Street View is already loading");
    end_navigation(*jobs.nav_in_progress);
    return false;
  }
  jobs.last_hold.with_write([&](DoubleTapDebug& r) {
    r.yaw_at_tap = yaw;
    r.forward = forward;
    r.target_heading = begun->target;
    r.links = begun->links;
  });
  try {
    std::thread([commands, shared, street_view, record = jobs.last_hold, flag = jobs.nav_in_progress,
                 target = begun->target, quality] {
      run_guarded("hold-nav",
                  [&] { run_hold_nav(commands, shared, street_view, record, flag, target, quality); });
    }).detach();
  } catch (const std::system_error& e) {
    panic(fmt::format("Failed to start the hold navigation thread: {}", e.what()));
  }
  return true;
}

}  // namespace ostrel::app
