#include "runtime/street_view_step.h"

#include <utility>

#include <fmt/format.h>

#include "runtime/status_push.h"
#include "runtime/street_view_view.h"

namespace ostrel::runtime {

namespace {

// Clears `loading` when the step ends before it reached one of its own ends (a panic).
class LoadingClaim {
 public:
  explicit LoadingClaim(const StreetViewHandle& street_view) : street_view_(street_view) {}
  ~LoadingClaim() {
    if (held_) clear_street_view_loading(street_view_);
  }
  void handed_over() { held_ = false; }
  LoadingClaim(const LoadingClaim&) = delete;
  LoadingClaim& operator=(const LoadingClaim&) = delete;

 private:
  const StreetViewHandle& street_view_;
  bool held_ = true;
};

template <class Fn, class... A>
void call(const Fn& fn, A&&... a) {
  if (fn) fn(std::forward<A>(a)...);
}

}  // namespace

bool claim_street_view_loading(const StreetViewHandle& street_view) {
  return street_view.with_write([](streetview::StreetViewState& sv) {
    if (sv.loading) return false;
    sv.loading = true;
    return true;
  });
}

void clear_street_view_loading(const StreetViewHandle& street_view) {
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
}

StepBasis street_view_step_basis(const SharedStateHandle& shared) {
  return shared.with_read([](const SharedState& s) {
    StepBasis basis;
    basis.street_view = s.street_view;
    basis.yaw = s.yaw_degrees;
    basis.forward_direction = s.active_profile ? s.active_profile->forward_direction : 0.0;
    basis.quality = quality_for_profile(s.active_profile);
    if (basis.street_view)
      basis.pano_heading = basis.street_view.with_read(
          [](const streetview::StreetViewState& sv) { return sv.current ? sv.current->heading : 0.0; });
    basis.center_heading =
        streetview::view_heading_degrees(basis.forward_direction, basis.pano_heading, basis.yaw);
    return basis;
  });
}

StepStart begin_street_view_step(const StreetViewHandle& street_view, const StepPlan& plan,
                                 bool without_panorama) {
  return street_view.with_write([&](streetview::StreetViewState& sv) {
    if (sv.loading) return StepStart::AlreadyLoading;
    sv.loading = true;
    if (!sv.current && !without_panorama) {
      sv.loading = false;
      return StepStart::NoPanorama;
    }
    streetview::begin_nav_debug(sv, plan.source, plan.direction, plan.center_heading, plan.target_heading,
                                plan.max_deviation);
    return StepStart::Begun;
  });
}

StepResult run_street_view_step(const SharedStateHandle& shared, const StreetViewHandle& street_view,
                                const RuntimeCommandSender& commands, const StepPlan& plan,
                                const StepLog& log) {
  LoadingClaim claim(street_view);
  StepResult result;
  result.choice = streetview::projected_lookup(street_view, plan.target_heading, streetview::kNavStepMeters,
                                               plan.max_deviation, streetview::kNavSearchRadiusMeters);
  call(log.looked_up, result.choice);
  if (!result.choice) {
    street_view.with_write([&](streetview::StreetViewState& sv) {
      sv.loading = false;
      streetview::finish_nav_debug(sv, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   fmt::format("no destination near {:.1f}°", plan.target_heading));
    });
    claim.handed_over();
    call(log.no_destination);
    publish_status(shared);  // the finished trace reaches the clients
    return result;
  }
  const streetview::NavChoice& choice = *result.choice;
  call(log.chosen, choice);

  auto loaded = streetview::goto_pano(street_view, choice.pano_id, plan.quality);
  if (!loaded) {
    result.kind = StepResult::Kind::LoadFailed;
    result.error = streetview::error_text_with_causes(loaded.error());
    street_view.with_write([&](streetview::StreetViewState& sv) {
      sv.loading = false;
      streetview::finish_nav_debug(sv, choice.pano_id, choice.heading, choice.delta, choice.source,
                                   "load failed: " + result.error);
    });
    claim.handed_over();
    call(log.failed, choice, result.error);
    publish_status(shared);
    return result;
  }
  claim.handed_over();  // goto_pano made the panorama current and cleared `loading`

  // The new yaw reaches the loop just before the panorama, so that it appears facing the same
  // compass direction as before the step; the loop stays the one writer of the view.
  const double pano_heading = loaded->metadata.heading;
  result.kind = StepResult::Kind::Loaded;
  const float yaw = shared.with_read([&](const SharedState& s) {
    const double forward = s.active_profile ? s.active_profile->forward_direction : 0.0;
    return static_cast<float>(yaw_facing_heading(forward, pano_heading, plan.keep_heading));
  });
  result.yaw = static_cast<double>(yaw);
  call(log.loaded, choice, pano_heading, result.yaw);
  street_view.with_write([&](streetview::StreetViewState& sv) {
    streetview::finish_nav_debug(sv, choice.pano_id, choice.heading, choice.delta, choice.source,
                                 "loaded " + loaded->metadata.pano_id);
  });
  (void)commands.send(RuntimeCommand::SetYaw{yaw});
  (void)commands.send(RuntimeCommand::ShowStreetViewPano{loaded->metadata.pano_id});
  return result;
}

}  // namespace ostrel::runtime
