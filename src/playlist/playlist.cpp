// Sections: the record descriptions; JSON; the file; lookups and the advance rule.
#include "playlist/playlist.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "json/codecs.h"
#include "json/json.h"
#include "platform/fs.h"
#include "playlist/playlist_json.h"
#include "util/log.h"

namespace ostrel::json {

using playlist::Playlist;
using playlist::PlaylistItem;
using playlist::PlaylistLoopMode;
using playlist::PlaylistTransition;

const Enum<PlaylistLoopMode>& Describe<PlaylistLoopMode>::enumeration() {
  static const auto e = make_enum<PlaylistLoopMode>("PlaylistLoopMode",
                                                    {{"none", PlaylistLoopMode::None},
                                                     {"single_item", PlaylistLoopMode::SingleItem},
                                                     {"entire_playlist", PlaylistLoopMode::EntirePlaylist}});
  return e;
}

const Enum<PlaylistTransition>& Describe<PlaylistTransition>::enumeration() {
  static const auto e = make_enum<PlaylistTransition>(
      "PlaylistTransition", {{"cut", PlaylistTransition::Cut}, {"crossfade", PlaylistTransition::Crossfade}});
  return e;
}

const Record<PlaylistItem>& Describe<PlaylistItem>::record() {
  static const auto r = make_record<PlaylistItem>(
      "PlaylistItem", {
                          field<&PlaylistItem::content_id>("content_id"),
                          field<&PlaylistItem::duration_seconds>("duration_seconds", defaulted),
                          field<&PlaylistItem::transition>("transition", defaulted),
                      });
  return r;
}

const Record<Playlist>& Describe<Playlist>::record() {
  static const auto r =
      make_record<Playlist>("Playlist", {
                                            field<&Playlist::id>("id"),
                                            field<&Playlist::name>("name"),
                                            field<&Playlist::items>("items"),
                                            field<&Playlist::loop_mode>("loop_mode", defaulted),
                                            field<&Playlist::created_at>("created_at"),
                                            field<&Playlist::updated_at>("updated_at"),
                                        });
  return r;
}

}  // namespace ostrel::json

namespace ostrel::playlist {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";
constexpr std::string_view kFileTarget = "ostrel_runtime::playlist";
// The most passes one tick makes over items whose duration has already passed.
constexpr int kMaxAdvancePasses = 100;

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------------

std::string_view loop_mode_name(PlaylistLoopMode mode) {
  switch (mode) {
    case PlaylistLoopMode::None:
      return "none";
    case PlaylistLoopMode::SingleItem:
      return "single_item";
    case PlaylistLoopMode::EntirePlaylist:
      return "entire_playlist";
  }
  return "none";
}

std::string_view transition_name(PlaylistTransition transition) {
  return transition == PlaylistTransition::Crossfade ? "crossfade" : "cut";
}

std::string playlist_to_json(const Playlist& playlist) { return json::compact_text(json::to_text(playlist)); }

std::string playlists_to_json(std::span<const Playlist> playlists) {
  return json::compact_text(playlists_to_text(playlists));
}

std::string playlists_to_text(std::span<const Playlist> playlists) {
  return json::to_text(std::vector<Playlist>(playlists.begin(), playlists.end()));
}

expected<std::vector<Playlist>, std::string> playlists_from_text(std::string_view text) {
  auto r = json::from_str<std::vector<Playlist>>(text);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

expected<std::vector<PlaylistItem>, std::string> playlist_items_from_value(const nlohmann::json& value) {
  auto r = json::from_value<std::vector<PlaylistItem>>(value);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

std::optional<PlaylistLoopMode> loop_mode_from_value(const nlohmann::json& value) {
  auto r = json::from_value<PlaylistLoopMode>(value);
  if (!r) return std::nullopt;
  return *r;
}

// ---- The file -----------------------------------------------------------------------------------

std::filesystem::path playlists_path(const std::filesystem::path& data_dir) {
  return data_dir / "playlists.json";
}

expected<void, std::string> save_playlists(const std::filesystem::path& data_dir,
                                           std::span<const Playlist> playlists) {
  const auto path = playlists_path(data_dir);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  return platform::write_file_atomic(path, playlists_to_text(playlists));
}

std::vector<Playlist> load_playlists(const std::filesystem::path& data_dir) {
  const auto path = playlists_path(data_dir);
  // Only a name that is not there at all means "no playlists yet"; anything else that does not
  // read is kept aside for its owner.
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  expected<std::vector<Playlist>, std::string> list = unexpected(std::string());
  if (auto text = platform::read_file(path); text)
    list = playlists_from_text(*text);
  else
    list = unexpected(std::move(text.error()));
  if (list) return std::move(*list);
  auto moved = platform::move_aside_corrupt(path);
  if (!moved) {
    log::warn(kFileTarget,
              "Playlists {} are unreadable ({}); the file could not be moved aside ({}); starting with no "
              "playlists",
              path.string(), list.error(), moved.error());
  } else {
    log::warn(kFileTarget, "Playlists {} are unreadable ({}); moved aside to {}; starting with no playlists",
              path.string(), list.error(), moved->string());
  }
  return {};
}

// ---- Lookups and the advance rule ---------------------------------------------------------------

const Playlist* find_playlist(std::span<const Playlist> playlists, const Uuid& id) {
  for (const Playlist& p : playlists) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Playlist* find_playlist_mut(std::span<Playlist> playlists, const Uuid& id) {
  for (Playlist& p : playlists) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<ActivePlaylist> start_playlist(std::span<const Playlist> playlists, const Uuid& id,
                                             TickClock::time_point now) {
  const Playlist* p = find_playlist(playlists, id);
  if (p == nullptr || p->items.empty()) return std::nullopt;
  return ActivePlaylist{id, 0, now, true, false};
}

namespace {

// Seconds since the item started; zero for a start that lies in the future.
double elapsed_seconds(TickClock::time_point started, TickClock::time_point now) {
  if (now <= started) return 0.0;
  const auto d = now - started;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

bool playable(const ActivePlaylist& active, const Playlist* p) {
  return p != nullptr && active.current_index < p->items.size();
}

// Whether an item of this duration, started then, is over by now.
bool item_over(double duration, TickClock::time_point started, TickClock::time_point now) {
  return elapsed_seconds(started, now) >= std::max(duration, kMinItemSeconds);
}

}  // namespace

bool current_item_elapsed(const ActivePlaylist& active, const Playlist& playlist, TickClock::time_point now) {
  if (active.current_index >= playlist.items.size()) return false;
  const auto& duration = playlist.items[active.current_index].duration_seconds;
  return duration && item_over(*duration, active.item_started_at, now);
}

PlaylistAdvance advance_active_playlist(std::optional<ActivePlaylist>& active,
                                        std::optional<ScheduleTarget>& pending_decision,
                                        std::span<const Playlist> playlists,
                                        std::span<const content::ContentItem> library,
                                        TickClock::time_point now) {
  PlaylistAdvance out;
  if (!active) return out;

  // Pre-check: an ended or vanished playlist goes, and a held-back schedule decision waits only
  // until the current item's time is up.
  const Playlist* p = find_playlist(playlists, active->playlist_id);
  if (!active->running || !playable(*active, p)) {
    active.reset();
    out.decision = std::exchange(pending_decision, std::nullopt);
    return out;
  }
  if (pending_decision && current_item_elapsed(*active, *p, now)) {
    out.decision = std::exchange(pending_decision, std::nullopt);
    active.reset();
    return out;
  }

  for (int passes = 0; active && active->running && !active->awaiting_picture;) {
    ++passes;
    p = find_playlist(playlists, active->playlist_id);
    if (!playable(*active, p)) break;
    const PlaylistItem& current = p->items[active->current_index];
    if (!current.duration_seconds) break;  // an item without a length is never left by the timer
    if (!item_over(*current.duration_seconds, active->item_started_at, now)) break;

    std::uint64_t next = active->current_index;
    if (p->loop_mode != PlaylistLoopMode::SingleItem) {
      ++next;
      if (next == p->items.size()) {
        if (p->loop_mode == PlaylistLoopMode::None) {
          active->running = false;  // the last item stays on screen
          break;
        }
        next = 0;
      }
    }
    active->current_index = next;
    active->item_started_at = now;

    const Uuid& content_id = p->items[next].content_id;
    if (const content::ContentItem* item = content::find_content_item(library, content_id)) {
      out.content_id = content_id;
      active->awaiting_picture = item->type == content::ContentType::PanoramicImage;
      break;
    }
    log::warn(kTarget, "Playlist item {} not found in library, skipping", content_id.to_string());
    if (passes >= kMaxAdvancePasses) break;
  }
  return out;
}

}  // namespace ostrel::playlist
