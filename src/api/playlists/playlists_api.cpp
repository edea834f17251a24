// Sections: checks and saving; the routes; the request record.
//
// Every change is made on a copy of the list under the write lock and saved from there; the copy
// replaces the list only once it is on disk, so a failed save leaves memory as it was and the
// caller learns that nothing changed. The saves are file I/O: they run on the blocking pool.
#include "api/playlists/playlists_api.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "content/content.h"
#include "playlist/playlist_json.h"
#include "runtime/runtime_command.h"
#include "util/log.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kPlaylistsTarget = "ostrel_runtime::playlists_api";

using playlist::Playlist;
using playlist::PlaylistItem;

// Every item names a library item, a picture has a duration, and a duration is a positive,
// finite number of seconds: a zero or negative one would be over at every tick, switching the
// projection as fast as the loop turns. The first failing item decides.
std::optional<ApiError> check_items(const std::vector<PlaylistItem>& items,
                                    const std::vector<content::ContentItem>& library) {
  for (const PlaylistItem& item : items) {
    const content::ContentItem* c = content::find_content_item(library, item.content_id);
    if (c == nullptr) return not_found("Playlist item content not found");
    if (c->type == content::ContentType::PanoramicImage && !item.duration_seconds)
      return new_api_error(ApiErrorCode::InvalidRequest, "Image playlist items require duration_seconds");
    if (item.duration_seconds && !(std::isfinite(*item.duration_seconds) && *item.duration_seconds > 0.0))
      return new_api_error(ApiErrorCode::InvalidRequest,
                           "Playlist item duration_seconds must be a positive number of seconds");
  }
  return std::nullopt;
}

// Saves the changed copy and puts it in place; on failure the list stays as it was.
std::optional<std::string> commit(runtime::SharedState& s, std::vector<Playlist> changed) {
  if (auto saved = playlist::save_playlists(s.paths.data_dir, changed); !saved)
    return std::move(saved.error());
  s.playlists = std::move(changed);
  return std::nullopt;
}

ApiError save_failed(std::string_view what, const std::string& error) {
  log::warn(kPlaylistsTarget, "Could not save the playlists after {}: {}", what, error);
  return new_api_error(ApiErrorCode::DiskFull, fmt::format("Could not save the playlists: {}", error));
}

// The outcome of a change made under the write lock: the playlist to answer with, or an error.
struct Change {
  std::optional<Playlist> playlist;
  std::optional<ApiError> error;
  std::optional<std::string> save_error;
};

}  // namespace

// ---- The routes --------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_playlists(ApiRequest& request) {
  const auto copy = [](const runtime::SharedState& s) { return PlaylistList{s.playlists}; };
  co_return co_await answer_from_shared(request, copy);
}

boost::asio::awaitable<HandlerResult> post_playlists(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<CreatePlaylistRequest>(request, decode_json_record<CreatePlaylistRequest>);
  if (!body) co_return Reply(std::move(body.error()));

  const auto check = [&](const runtime::SharedState& s) { return check_items(body->items, s.library); };
  if (auto refused = co_await read_shared(context->state, check)) co_return unexpected(std::move(*refused));

  Playlist created;
  created.id = Uuid::new_v4();
  created.name = std::move(body->name);
  created.items = std::move(body->items);
  created.loop_mode = body->loop_mode;
  created.created_at = UtcDateTime::now();
  created.updated_at = created.created_at;

  const auto append_and_save = [&](runtime::SharedState& s) {
    std::vector<Playlist> changed = s.playlists;
    changed.push_back(created);
    return commit(s, std::move(changed));
  };
  if (auto failed = co_await write_shared(context->state, append_and_save))
    co_return unexpected(save_failed("creating a playlist", *failed));
  co_return Reply(json_text_response(playlist::playlist_to_json(created), 201));
}

boost::asio::awaitable<HandlerResult> put_playlist(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/true, "Invalid playlist ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;
  const nlohmann::json& body = route->body;

  // What of the body reads: a key whose value does not read is left out without an error.
  std::optional<std::string> name;
  std::optional<std::vector<PlaylistItem>> items;
  std::optional<playlist::PlaylistLoopMode> loop_mode;
  if (body.is_object()) {
    if (auto it = body.find("name"); it != body.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = body.find("items"); it != body.end()) {
      if (auto read = playlist::playlist_items_from_value(*it)) items = std::move(*read);
    }
    if (auto it = body.find("loop_mode"); it != body.end()) loop_mode = playlist::loop_mode_from_value(*it);
  }

  const auto update_and_save = [&](runtime::SharedState& s) {
    Change out;
    // The items are checked before the playlist is looked up.
    if (items) {
      if (auto refused = check_items(*items, s.library)) {
        out.error = std::move(*refused);
        return out;
      }
    }
    if (playlist::find_playlist(s.playlists, id) == nullptr) {
      out.error = not_found("Playlist not found");
      return out;
    }
    std::vector<Playlist> changed = s.playlists;
    Playlist* p = playlist::find_playlist_mut(changed, id);
    if (name) p->name = *name;
    if (items) p->items = *items;
    if (loop_mode) p->loop_mode = *loop_mode;
    p->updated_at = UtcDateTime::now();
    out.playlist = *p;
    out.save_error = commit(s, std::move(changed));
    return out;
  };
  Change change = co_await write_shared(route->context.state, update_and_save);
  if (change.error) co_return unexpected(std::move(*change.error));
  if (change.save_error) co_return unexpected(save_failed("updating a playlist", *change.save_error));
  co_return Reply(json_text_response(playlist::playlist_to_json(*change.playlist)));
}

boost::asio::awaitable<HandlerResult> delete_playlist(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/false, "Invalid ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;

  const auto remove_and_save = [&](runtime::SharedState& s) {
    Change out;
    if (playlist::find_playlist(s.playlists, id) == nullptr) {
      out.error = not_found("Playlist not found");
      return out;
    }
    std::vector<Playlist> changed = s.playlists;
    changed.erase(changed.begin() + (playlist::find_playlist(changed, id) - changed.data()));
    out.save_error = commit(s, std::move(changed));
    // A playlist that is gone stops advancing; what it showed stays on screen.
    if (!out.save_error && s.active_playlist && s.active_playlist->playlist_id == id)
      s.active_playlist.reset();
    return out;
  };
  Change change = co_await write_shared(route->context.state, remove_and_save);
  if (change.error) co_return unexpected(std::move(*change.error));
  if (change.save_error) co_return unexpected(save_failed("deleting a playlist", *change.save_error));
  co_return Reply(no_content());
}

boost::asio::awaitable<HandlerResult> post_playlist_start(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/false, "Invalid ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;
  const auto exists = [&](const runtime::SharedState& s) {
    return playlist::find_playlist(s.playlists, id) != nullptr;
  };
  if (!co_await read_shared(route->context.state, exists))
    co_return unexpected(not_found("Playlist not found"));
  // A loop that has ended dropped its inbox; the answer does not depend on it.
  (void)route->context.commands.send(runtime::RuntimeCommand::StartPlaylist{id});
  co_return Reply(no_content());
}

boost::asio::awaitable<HandlerResult> post_playlist_stop(ApiRequest& request) {
  auto route = co_await open_entry_route(request, /*with_body=*/false, "Invalid ID");
  if (!route) co_return std::move(route.error());
  const Uuid& id = route->id;
  enum class Seen { Missing, NotPlaying, Playing };
  const auto look = [&](const runtime::SharedState& s) {
    if (playlist::find_playlist(s.playlists, id) == nullptr) return Seen::Missing;
    if (!s.active_playlist || s.active_playlist->playlist_id != id) return Seen::NotPlaying;
    return Seen::Playing;
  };
  const Seen seen = co_await read_shared(route->context.state, look);
  if (seen == Seen::Missing) co_return unexpected(not_found("Playlist not found"));
  if (seen == Seen::NotPlaying)
    co_return unexpected(
        new_api_error(ApiErrorCode::NotPlaying, "Requested playlist is not currently playing"));
  (void)route->context.commands.send(runtime::RuntimeCommand::StopPlaylist{id});
  co_return Reply(no_content());
}

}  // namespace ostrel::api

// ---- The request record ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::CreatePlaylistRequest>&
ostrel::json::Describe<ostrel::api::CreatePlaylistRequest>::record() {
  using R = ostrel::api::CreatePlaylistRequest;
  static const auto r = make_record<R>(
      "CreatePlaylistRequest",
      {field<&R::name>("name"), field<&R::items>("items"), field<&R::loop_mode>("loop_mode", defaulted)});
  return r;
}

const ostrel::json::Record<ostrel::api::PlaylistList>&
ostrel::json::Describe<ostrel::api::PlaylistList>::record() {
  using R = ostrel::api::PlaylistList;
  static const auto r = make_record<R>("PlaylistList", {field<&R::playlists>("playlists")});
  return r;
}
