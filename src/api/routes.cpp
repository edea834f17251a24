// The route table: every method and path the control server answers, with its handler, its
// guard and its body limit. One row per registration, in one function per route group; each
// group's handlers live in their own folder. What a group keeps for itself (the dashboard's
// assets, the WebSocket commands' Street View tasks) is made here and held by its rows. Also the
// server's start, which puts the context, the table and the transport together.
#include "api/api.h"
#include "api/http/router.h"
#include "api/http/static_files.h"
#include "api/http/ws_upgrade.h"
#include "api/streetview/ws_street_view.h"
#include "api/ws/ws_command.h"
#include "config/config.h"
#include "matterport/catalog_state.h"
// Runtime status, lifecycle, setup, view, profiles and content
#include "api/content/content_api.h"
#include "api/content/content_upload.h"
#include "api/input/input.h"
#include "api/intuiface/intuiface.h"
#include "api/intuiface/intuiface_cloud_routes.h"
#include "api/intuiface/intuiface_player.h"
#include "api/matterport/matterport.h"
#include "api/matterport/matterport_catalog.h"
#include "api/objects/objects.h"
#include "api/objects/objects_import.h"
#include "api/playback/playback.h"
#include "api/playlists/playlists_api.h"
#include "api/playlists/schedules.h"
#include "api/profiles/profiles.h"
#include "api/sketchfab/sketchfab.h"
#include "api/splats/splats.h"
#include "api/streetview/streetview.h"
#include "api/system/operational.h"
#include "api/system/setup.h"
#include "api/system/status.h"
#include "api/view/view.h"
#include "api/youtube/media.h"
#include "api/youtube/youtube.h"
// Dashboard access and diagnostics
#include "api/dashboard/access_info.h"
#include "api/dashboard/dashboard.h"
#include "api/dashboard/dashboard_pages.h"
#include "api/dashboard/pairing.h"
#include "api/system/debug_snapshot.h"
#include "api/system/logs.h"
#include "api/system/openapi_route.h"

namespace ostrel::api {

namespace {

// Adds rows to the table being built.
struct Rows {
  std::vector<Route>& table;
  void operator()(std::string method, std::string path, Handler handler,
                  RouteAccess access = RouteAccess::Api,
                  std::uint64_t body_limit = default_body_limit) const {
    table.push_back(Route{std::move(method), std::move(path), std::move(handler), access, body_limit});
  }
};

// A dashboard handler over the assets its rows hold.
Handler with_assets(std::shared_ptr<const DashboardAssets> assets,
                    HandlerResult (*handler)(ApiRequest&, const DashboardAssets&)) {
  return immediate(
      [assets = std::move(assets), handler](ApiRequest& request) { return handler(request, *assets); });
}

// The browser pages and their assets, the dashboard's session and the showcase bundle folder.
void root_routes(const Rows& row, const std::shared_ptr<const DashboardAssets>& assets) {
  // Root: the browser pages, their assets and the showcase bundle folder
  row("GET", "/", immediate(redirect_to_dashboard), RouteAccess::Root);
  row("GET", "/dashboard.js", with_assets(assets, get_dashboard_script), RouteAccess::Root);
  row("GET", "/dashboard.css", with_assets(assets, get_dashboard_styles), RouteAccess::Root);
  row("GET", "/brand/ostrel-logo.svg", immediate(get_brand_logo), RouteAccess::Root);
  row("GET", "/favicon.ico", immediate(get_brand_logo), RouteAccess::Root);
  row("GET", "/dashboard/login", immediate(serve_login_page), RouteAccess::Root);
  row("GET", "/api-docs", immediate(serve_api_docs), RouteAccess::Root);
  row("GET", "/matterport-bundle/{*rest}", static_folder_handler(resolve_matterport_bundle_dir()),
      RouteAccess::Root);
}

// Dashboard access and diagnostics, and the dashboard page itself.
void dashboard_routes(const Rows& row, const std::shared_ptr<const DashboardAssets>& assets) {
  // Dashboard access and diagnostics
  row("GET", "/api/v1/access", immediate(get_access));
  row("GET", "/api/v1/remote/status", immediate(get_remote_status));
  row("POST", "/api/v1/remote/pairing", immediate(start_remote_pairing));
  row("GET", "/api/v1/logs", get_logs);
  row("POST", "/api/v1/logs/client", record_client_log);
  row("GET", "/api/v1/debug/runtime-snapshot", immediate(get_debug_snapshot));
  row("GET", "/api/v1/openapi.json", immediate(get_openapi_document));
  row("GET", "/dashboard", with_assets(assets, serve_dashboard_page), RouteAccess::Root);
  row("POST", "/dashboard/session", immediate(create_dashboard_session), RouteAccess::Root);
  row("GET", "/dashboard/qr.svg", immediate(get_dashboard_qr), RouteAccess::Root);
}

// The runtime's status, lifecycle and setup.
void system_routes(const Rows& row) {
  // Runtime status, lifecycle and setup
  row("GET", "/api/v1/status", immediate(get_status));
  row("POST", "/api/v1/shutdown", immediate(request_shutdown));
  row("POST", "/api/v1/restart", immediate(request_restart));
  row("GET", "/api/v1/setup/status", immediate(get_setup_status));
  row("POST", "/api/v1/setup/unlock", unlock_setup);
}

// Room profiles and calibration.
void profile_routes(const Rows& row) {
  // Room profiles and calibration
  row("GET", "/api/v1/profiles", list_profiles);
  row("GET", "/api/v1/profiles/active", get_active_profile);
  row("POST", "/api/v1/profiles/activate", activate_profile);
  row("POST", "/api/v1/calibration/wizard", open_calibration_wizard);
}

// The media library, its downloads and YouTube.
void content_routes(const Rows& row) {
  // Media library content
  row("GET", "/api/v1/content", get_content);
  row("POST", "/api/v1/content/load", post_content_load);
  row("POST", "/api/v1/content/upload", post_content_upload, RouteAccess::Api, kUploadBodyLimit);
  row("PUT", "/api/v1/content/{id}", put_content);
  // Media downloads and their jobs
  row("POST", "/api/v1/media/download", post_media_download);
  row("GET", "/api/v1/media/jobs", get_media_jobs);
  row("GET", "/api/v1/media/jobs/{id}", get_media_job);
  row("DELETE", "/api/v1/media/jobs/{id}", delete_media_job);
  row("DELETE", "/api/v1/media/{id}", delete_media_item);
  row("POST", "/api/v1/youtube/download", post_youtube_download);
  // YouTube search and streams
  row("GET", "/api/v1/youtube/search", get_youtube_search);
  row("POST", "/api/v1/youtube/stream", post_youtube_stream);
  row("POST", "/api/v1/youtube/preload", post_youtube_preload);
  row("POST", "/api/v1/youtube/stop", post_youtube_stop);
}

// Playlists and schedules.
void playlist_routes(const Rows& row) {
  // Playlists
  row("GET", "/api/v1/playlists", get_playlists);
  row("POST", "/api/v1/playlists", post_playlists);
  row("PUT", "/api/v1/playlists/{id}", put_playlist);
  row("DELETE", "/api/v1/playlists/{id}", delete_playlist);
  row("POST", "/api/v1/playlists/{id}/start", post_playlist_start);
  row("POST", "/api/v1/playlists/{id}/stop", post_playlist_stop);
  // Schedules
  row("GET", "/api/v1/schedules", get_schedules);
  row("POST", "/api/v1/schedules", post_schedules);
  row("POST", "/api/v1/schedules/resume", post_schedules_resume);
  row("GET", "/api/v1/schedules/status", get_schedules_status);
  row("PUT", "/api/v1/schedules/config", put_schedules_config);
  row("PUT", "/api/v1/schedules/{id}", put_schedule);
  row("DELETE", "/api/v1/schedules/{id}", delete_schedule);
}

// Video playback.
void playback_routes(const Rows& row) {
  // Video playback
  row("POST", "/api/v1/play", post_play);
  row("POST", "/api/v1/pause", post_pause);
  row("POST", "/api/v1/stop", immediate(post_stop));
  row("POST", "/api/v1/seek", post_seek);
  row("POST", "/api/v1/rate", post_rate);
  row("POST", "/api/v1/playback/volume", post_playback_volume);
  row("GET", "/api/v1/playback/state", get_playback_state);
}

// 3D objects, their environments and the 3D-model site.
void object_routes(const Rows& row) {
  // 3D objects
  row("GET", "/api/v1/objects/state", immediate(get_objects_state));
  row("POST", "/api/v1/objects/spawn", spawn_object);
  row("POST", "/api/v1/objects/clear", immediate(clear_objects));
  row("POST", "/api/v1/objects/import-local", import_local_object, RouteAccess::Api, kImportBodyLimit);
  row("POST", "/api/v1/objects/{id}/select", immediate(select_object));
  row("POST", "/api/v1/objects/{id}/transform", set_object_transform);
  row("POST", "/api/v1/objects/{id}/reset", immediate(reset_object));
  row("POST", "/api/v1/objects/{id}/visibility", set_object_visibility);
  row("POST", "/api/v1/objects/{id}/duplicate", immediate(duplicate_object));
  row("DELETE", "/api/v1/objects/{id}", immediate(delete_object));
  row("POST", "/api/v1/objects/environment/sample", immediate(load_sample_environment));
  row("POST", "/api/v1/objects/environment/move", move_environment);
  row("POST", "/api/v1/objects/environment/reset", immediate(reset_environment));
  row("POST", "/api/v1/objects/environment/exit", immediate(exit_environment));
  row("GET", "/api/v1/sketchfab/auth/status", immediate(sketchfab_auth_status));
  row("POST", "/api/v1/sketchfab/auth/start", immediate(start_sketchfab_auth));
  row("GET", "/api/v1/sketchfab/auth/callback", sketchfab_auth_callback);
  row("DELETE", "/api/v1/sketchfab/auth", immediate(clear_sketchfab_auth));
  row("GET", "/api/v1/sketchfab/capabilities", immediate(sketchfab_capabilities));
  row("GET", "/api/v1/sketchfab/search", search_sketchfab);
  row("POST", "/api/v1/sketchfab/download", download_sketchfab);
  row("POST", "/api/v1/sketchfab/spawn", spawn_sketchfab);
  row("POST", "/api/v1/sketchfab/environment/load", load_sketchfab_environment);
}

// View control.
void view_routes(const Rows& row) {
  // View control
  row("POST", "/api/v1/view/yaw", set_yaw);
  row("POST", "/api/v1/view/yaw_delta", apply_yaw_delta);
  row("POST", "/api/v1/view/pitch_delta", apply_pitch_delta);
  row("GET", "/api/v1/view/eye_level", get_eye_level);
  row("POST", "/api/v1/view/eye_level", set_eye_level);
  row("GET", "/api/v1/view/content_zoom", get_content_zoom);
  row("POST", "/api/v1/view/content_zoom", set_content_zoom);
  row("POST", "/api/v1/view/reset", immediate(reset_view));
  row("POST", "/api/v1/view/splat_move", request_splat_move);
  row("POST", "/api/v1/view/touch_start", forward_touch_start);
  row("POST", "/api/v1/view/touch_delta", forward_touch_delta);
  row("POST", "/api/v1/view/touch_end", forward_touch_end);
}

// Street View, splat scenes and Matterport spaces.
void scene_routes(const Rows& row) {
  // Street View
  row("GET", "/api/v1/streetview/state", immediate(get_street_view_state));
  row("GET", "/api/v1/streetview/links", immediate(get_street_view_links));
  row("POST", "/api/v1/streetview/clear_cache", street_view_clear_cache);
  row("POST", "/api/v1/streetview/goto", street_view_goto);
  row("POST", "/api/v1/streetview/pano", street_view_pano);
  row("POST", "/api/v1/streetview/navigate", street_view_navigate);
  row("POST", "/api/v1/streetview/address", street_view_address);
  row("GET", "/api/v1/streetview/search", street_view_search);
  // Gaussian splat scenes
  row("GET", "/api/v1/splats/state", immediate(get_splats_state));
  row("GET", "/api/v1/splats/search", search_splats);
  row("GET", "/api/v1/splats/capabilities", immediate(splats_capabilities));
  row("POST", "/api/v1/splats/load", load_splat);
  row("POST", "/api/v1/splats/unload", immediate(unload_splat));
  // Matterport spaces: credentials, live scene, sweeps, inspection
  row("GET", "/api/v1/matterport/sdk-key", immediate(get_matterport_sdk_key_status));
  row("POST", "/api/v1/matterport/sdk-key", set_matterport_sdk_key);
  row("DELETE", "/api/v1/matterport/sdk-key", immediate(clear_matterport_sdk_key));
  row("GET", "/api/v1/matterport/api-token", immediate(get_matterport_api_token_status));
  row("POST", "/api/v1/matterport/api-token", set_matterport_api_token);
  row("DELETE", "/api/v1/matterport/api-token", immediate(clear_matterport_api_token));
  row("GET", "/api/v1/matterport/state", immediate(get_matterport_state));
  row("POST", "/api/v1/matterport/load", load_matterport);
  row("POST", "/api/v1/matterport/unload", immediate(unload_matterport));
  row("GET", "/api/v1/matterport/capabilities", immediate(matterport_capabilities));
  row("POST", "/api/v1/matterport/load-sweep", load_matterport_sweep);
  row("GET", "/api/v1/matterport/inspect", inspect_matterport);
  // Matterport local search and the scene catalog
  row("GET", "/api/v1/matterport/search", search_matterport);
  row("GET", "/api/v1/scene-catalog/status", scene_catalog_status);
  row("POST", "/api/v1/scene-catalog/update", update_scene_catalog);
}

// The Intuiface integration and desktop input.
void kiosk_routes(const Rows& row) {
  // Shared-frame consumer of the Intuiface mode
  row("GET", "/api/v1/intuiface/state", get_intuiface_state);
  row("POST", "/api/v1/intuiface/attach", post_intuiface_attach);
  row("POST", "/api/v1/intuiface/heartbeat", post_intuiface_heartbeat);
  row("POST", "/api/v1/intuiface/detach", post_intuiface_detach);
  row("GET", "/api/v1/intuiface/cloud/config", get_intuiface_cloud_config);
  row("POST", "/api/v1/intuiface/cloud/api-key", post_intuiface_cloud_api_key);
  row("DELETE", "/api/v1/intuiface/cloud/api-key", delete_intuiface_cloud_api_key);
  row("POST", "/api/v1/intuiface/cloud/player-id", post_intuiface_cloud_player_id);
  row("DELETE", "/api/v1/intuiface/cloud/player-id", delete_intuiface_cloud_player_id);
  row("GET", "/api/v1/intuiface/cloud/players", get_intuiface_cloud_players);
  row("GET", "/api/v1/intuiface/cloud/experiences", get_intuiface_cloud_experiences);
  row("GET", "/api/v1/intuiface/cloud/experience-thumbnail", get_intuiface_experience_thumbnail);
  row("POST", "/api/v1/intuiface/cloud/play", post_intuiface_cloud_play);
  row("GET", "/api/v1/intuiface/cloud/play/{job_id}", get_intuiface_cloud_play_job);
  row("DELETE", "/api/v1/intuiface/cloud/play/{job_id}", delete_intuiface_cloud_play_job);
  row("POST", "/api/v1/intuiface/player/launch", post_intuiface_player_launch);
  row("POST", "/api/v1/intuiface/player/close", post_intuiface_player_close);
  row("POST", "/api/v1/intuiface/player/restart", post_intuiface_player_restart);
  // Desktop input
  row("GET", "/api/v1/input/status", get_input_status);
  row("POST", "/api/v1/input/action", dispatch_input_action);
  row("POST", "/api/v1/input/mouse/move", input_mouse_move);
  row("POST", "/api/v1/input/mouse/click", input_mouse_click);
  row("POST", "/api/v1/input/mouse/button", input_mouse_button);
  row("POST", "/api/v1/input/mouse/scroll", input_mouse_scroll);
  row("POST", "/api/v1/input/key", input_key);
  row("POST", "/api/v1/input/key_combo", input_key_combo);
  row("POST", "/api/v1/input/text", input_text);
  row("POST", "/api/v1/input/release", input_release_all);
}

}  // namespace

std::vector<Route> route_table(const ApiContext& context) {
  const config::Config settings =
      context.state.with_read([](const runtime::SharedState& s) { return config::clone_config(s.config); });
  // Made from the settings once, when the table is built (the control server's start).
  const auto assets = std::make_shared<const DashboardAssets>(
      make_dashboard_assets(settings, matterport_origins_from(settings)));
  std::vector<Route> t;
  const Rows row{t};
  root_routes(row, assets);
  dashboard_routes(row, assets);
  system_routes(row);
  profile_routes(row);
  content_routes(row);
  playlist_routes(row);
  playback_routes(row);
  object_routes(row);
  view_routes(row);
  scene_routes(row);
  kiosk_routes(row);
  // The WebSocket endpoint and its command language, with the Street View tasks its commands start.
  row("GET", "/ws", ws_upgrade_route(ws_command_handler(make_ws_street_view_tasks(context.commands))),
      RouteAccess::Root);
  return t;
}

std::shared_ptr<const Router> build_router(const ApiContext& context) {
  return make_router(context, route_table(context));
}

std::shared_ptr<matterport::MatterportCatalogState> make_matterport_catalog_state() {
  return std::make_shared<matterport::MatterportCatalogState>();
}

ApiServer start_api_server(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                           StatusBroadcast events, std::string bind_address, std::uint16_t port) {
  ApiContext context = make_api_context(std::move(commands), std::move(state), std::move(events));
  return start_server_thread(build_router(context), std::move(bind_address), port);
}

}  // namespace ostrel::api
