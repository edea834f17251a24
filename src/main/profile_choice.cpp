#include "main/profile_choice.h"

#include <algorithm>

#include "app/shown.h"
#include "main/log_target.h"
#include "util/log.h"
#include "util/uuid.h"
#include "wizard/wizard.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;

namespace {

fs::path profile_file(const fs::path& profiles_dir, const Uuid& id) {
  return profiles_dir / (id.to_string() + ".json");
}

// The profile safe mode left active: the one loaded or created there (which need not sit in
// the file named after its id), or none when the runner only returned.
std::optional<profile::RoomProfile> enter_safe_mode(const runtime::SharedStateHandle& state,
                                                    const fs::path& profiles_dir, bool intuiface,
                                                    const SafeModeRunner& run_safe_mode) {
  state.with_write([](runtime::SharedState& s) {
    app::set_runtime_state(s, runtime::RuntimeState::SafeMode);
    s.active_profile.reset();
  });
  run_safe_mode(state, profiles_dir, intuiface);
  return state.with_read([](const runtime::SharedState& s) { return s.active_profile; });
}

StartupProfile chosen_in_safe_mode(const runtime::SharedStateHandle& state, const fs::path& profiles_dir,
                                   profile::RoomProfile chosen) {
  auto summaries = profile::load_profiles_dir(profiles_dir);
  state.with_write([&](runtime::SharedState& s) { s.profile_summaries = std::move(summaries); });
  return {std::move(chosen), false};
}

// The last active profile, when its id is a UUID and its file loads.
std::optional<profile::RoomProfile> load_last_profile(const runtime::SharedStateHandle& state,
                                                      const fs::path& profiles_dir) {
  std::optional<std::string> last =
      state.with_read([](const runtime::SharedState& s) { return s.config.last_profile_id; });
  if (!last) return std::nullopt;
  // The id becomes a file name: only a UUID may.
  auto id = Uuid::parse(*last);
  if (!id) {
    log::warn(kTarget, "Failed to load last profile {}: {}", *last, Uuid::parse_error(*last));
    return std::nullopt;
  }
  auto loaded = profile::load_room_profile(profile_file(profiles_dir, *id));
  if (!loaded) {
    log::warn(kTarget, "Failed to load last profile {}: {}", *last, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::optional<UtcDateTime> sort_time(const profile::RoomProfileSummary& s) {
  return s.updated_at ? s.updated_at : s.created_at;
}

}  // namespace

void sort_newest_first(std::vector<profile::RoomProfileSummary>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const profile::RoomProfileSummary& a, const profile::RoomProfileSummary& b) {
                     auto ta = sort_time(a), tb = sort_time(b);
                     if (ta && tb) return *ta > *tb;
                     return ta.has_value() && !tb.has_value();
                   });
}

StartupProfile choose_startup_profile(const runtime::SharedStateHandle& state, const fs::path& profiles_dir,
                                      config::RuntimeMode mode, bool safe_mode,
                                      const SafeModeRunner& run_safe_mode) {
  const bool intuiface = mode == config::RuntimeMode::Intuiface;
  if (safe_mode) {
    log::warn(kTarget, "Entering safe mode");
    if (auto chosen = enter_safe_mode(state, profiles_dir, intuiface, run_safe_mode))
      return chosen_in_safe_mode(state, profiles_dir, std::move(*chosen));
  }
  for (;;) {
    if (auto last = load_last_profile(state, profiles_dir)) {
      auto summaries = profile::load_profiles_dir(profiles_dir);
      state.with_write([&](runtime::SharedState& s) {
        s.active_profile = *last;
        s.profile_summaries = std::move(summaries);
      });
      return {std::move(*last), false};
    }

    auto listed = profile::load_profiles_dir(profiles_dir);
    sort_newest_first(listed);
    for (const auto& entry : listed) {
      const fs::path file = profile_file(profiles_dir, entry.id);
      auto loaded = profile::load_room_profile(file);
      if (!loaded) {
        log::warn(kTarget, "Skipping saved profile {}: {}", file.string(), loaded.error());
        continue;
      }
      const std::string id = entry.id.to_string();
      log::info(kTarget, "Loaded saved profile {} after last_profile_id fallback", id);
      auto summaries = profile::load_profiles_dir(profiles_dir);
      state.with_write([&](runtime::SharedState& s) {
        s.config.last_profile_id = id;
        s.active_profile = *loaded;
        if (auto saved = runtime::persist_config(s); !saved)
          log::warn(kTarget, "Failed to persist recovered last profile id: {}", saved.error());
        s.profile_summaries = std::move(summaries);
      });
      return {std::move(*loaded), false};
    }

    if (!intuiface) {
      log::info(kTarget, "First launch — opening setup wizard");
      profile::RoomProfile first = wizard::three_wall_room_profile(1920, 1080);
      state.with_write([&](runtime::SharedState& s) { s.active_profile = first; });
      return {std::move(first), true};
    }
    log::warn(kTarget, "Intuiface mode: no profile configured. Run in standalone mode to calibrate.");
    state.with_write([](runtime::SharedState& s) {
      s.last_error = "No profile configured. Run in standalone mode to calibrate.";
    });
    log::warn(kTarget, "No valid profile — entering safe mode");
    if (auto chosen = enter_safe_mode(state, profiles_dir, intuiface, run_safe_mode))
      return chosen_in_safe_mode(state, profiles_dir, std::move(*chosen));
  }
}

}  // namespace ostrel::runtime
