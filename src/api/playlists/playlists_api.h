// Playlist routes: list, create, update and delete playlists (each change saved to
// playlists.json at once), and start or stop one through the runtime loop.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "json/json.h"
#include "playlist/playlist.h"

namespace ostrel::api {

// Body of POST /api/v1/playlists; other keys are ignored (a client sets no id or times).
struct CreatePlaylistRequest {
  std::string name;
  std::vector<playlist::PlaylistItem> items;
  playlist::PlaylistLoopMode loop_mode = playlist::PlaylistLoopMode::None;
};

// The answer of GET /api/v1/playlists.
struct PlaylistList {
  std::vector<playlist::Playlist> playlists;
};

// GET /api/v1/playlists: {"playlists":[...]} in list order.
boost::asio::awaitable<HandlerResult> get_playlists(ApiRequest& request);
// POST /api/v1/playlists: checks the items against the library, stores the playlist, 201.
boost::asio::awaitable<HandlerResult> post_playlists(ApiRequest& request);
// PUT /api/v1/playlists/{id}: any JSON value; takes `name`, `items` and `loop_mode` of an object
// where they read, always refreshes `updated_at`; 200 with the playlist.
boost::asio::awaitable<HandlerResult> put_playlist(ApiRequest& request);
// DELETE /api/v1/playlists/{id}: removes it (and stops it advancing when it plays); 204.
boost::asio::awaitable<HandlerResult> delete_playlist(ApiRequest& request);
// POST /api/v1/playlists/{id}/start: StartPlaylist; 204.
boost::asio::awaitable<HandlerResult> post_playlist_start(ApiRequest& request);
// POST /api/v1/playlists/{id}/stop: StopPlaylist when it is the one playing; 204, else 409.
boost::asio::awaitable<HandlerResult> post_playlist_stop(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::CreatePlaylistRequest> {
  static const Record<ostrel::api::CreatePlaylistRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::PlaylistList> {
  static const Record<ostrel::api::PlaylistList>& record();
};
