#!/usr/bin/env python3
"""Writes web/openapi.json, the OpenAPI document the control server serves at /api/v1/openapi.json.

The document is fixed text carried in the program (embedded from web/ at build time). Edit the
tables below and run `python3 tools/gen_openapi.py` to rewrite it; a test checks that the
committed file matches this script's output.

Operation rows: method | path | operationId | request | answers
  request:  {`name`* type (format) [bounds; default x], ...}   JSON body (* = required)
            "multipart/form-data" {...}                          multipart body
            `Schema`                                             body is a component schema
            query `name`* type [...]; query ...                  query parameters
  answers:  200 "first success description"; 404, 422           other documented codes
"""
import json
import os
import re
import sys

OPERATIONS = """
GET | `/status` | `getStatus` |  | 200 "StatusResponse"
GET | `/profiles` | `listProfiles` |  | 200 "ProfileSummary[]"
GET | `/profiles/active` | `getActiveProfile` |  | 200 "RoomProfile"; 404
POST | `/profiles/activate` | `activateProfile` | {`id`* string (uuid)} | 200 "Activated profile"; 404, 422
GET | `/content` | `listContent` |  | 200 "{ items: ContentItem[] }"
POST | `/content/load` | `loadContent` | {`id`* string} | 200 "ContentItem"; 404
POST | `/content/upload` | `uploadContent` | "multipart/form-data" {`file` string (binary), `metadata` string} | 201 "Created ContentItem"; 400, 422
PUT | `/content/{id}` | `updateContent` | {`title` string, `tags` array of string, `initial_yaw_offset` number, `loop` boolean} | 200 "Updated ContentItem"; 404
POST | `/play` | `play` |  | 204 "OK"; 409
POST | `/pause` | `pause` |  | 204 "OK"; 409
POST | `/stop` | `stop` |  | 204 "OK"
POST | `/seek` | `seek` | {`seconds`* number} | 204 "OK"; 400, 409
POST | `/rate` | `setRate` | {`speed`* number [0.25 to 4.0]} | 204 "OK"
POST | `/view/yaw` | `setYaw` | {`degrees`* number} | 204 "OK"
POST | `/view/yaw_delta` | `yawDelta` | {`degrees`* number} | 204 "OK"
POST | `/view/splat_move` | `moveSplatCamera` | {`forward_m` number [default 0], `strafe_m` number [default 0], `lift_m` number [default 0]} | 204 "OK"
POST | `/view/touch_delta` | `touchDelta` | {`pixel_delta_x`* number, `canvas_width`* number} | 204 "OK"; 400
POST | `/view/reset` | `resetView` |  | 204 "OK"
GET | `/schedules` | `listSchedules` |  | 200 "ScheduleEntry[]"
POST | `/schedules` | `createSchedule` |  | 201 "Created ScheduleEntry"
PUT | `/schedules/{id}` | `updateSchedule` |  | 200 "Updated"; 404
DELETE | `/schedules/{id}` | `deleteSchedule` |  | 204 "Deleted"; 404
POST | `/schedules/resume` | `resumeSchedule` |  | 204 "OK"; 409
GET | `/schedules/status` | `scheduleStatus` |  | 200 "Schedule status"
PUT | `/schedules/config` | `updateScheduleConfig` |  | 200 "Updated config"
GET | `/playlists` | `listPlaylists` |  | 200 "Playlist[]"
POST | `/playlists` | `createPlaylist` |  | 201 "Created Playlist"
PUT | `/playlists/{id}` | `updatePlaylist` |  | 200 "Updated"
DELETE | `/playlists/{id}` | `deletePlaylist` |  | 204 "Deleted"
POST | `/playlists/{id}/start` | `startPlaylist` |  | 204 "OK"; 404
POST | `/playlists/{id}/stop` | `stopPlaylist` |  | 204 "OK"; 409
POST | `/media/download` | `startDownload` | {`url`* string, `quality` string [default "best"]} | 202 "MediaJob"; 503
GET | `/media/jobs` | `listJobs` |  | 200 "{ jobs: MediaJob[] }"
GET | `/media/jobs/{id}` | `getJob` |  | 200 "MediaJob"; 404
DELETE | `/media/jobs/{id}` | `cancelJob` |  | 204 "Cancelled"; 404
DELETE | `/media/{id}` | `deleteMedia` |  | 204 "Deleted"; 404
GET | `/intuiface/state` | `getIntuifaceState` |  | 200 "IntuifaceState"
POST | `/intuiface/attach` | `attachConsumer` |  | 204 "Attached"; 409
POST | `/intuiface/detach` | `detachConsumer` |  | 204 "Detached"
POST | `/intuiface/heartbeat` | `heartbeat` |  | 204 "OK"; 409
POST | `/calibration/wizard` | `launchWizard` |  | 202 "Wizard launched"; 409
POST | `/shutdown` | `shutdown` |  | 202 "Shutting down"
POST | `/restart` | `restart` |  | 202 "Restarting"
GET | `/logs` | `getLogs` | query `lines` integer [default 100]; query `level` string | 200 "Log lines"
POST | `/logs/client` | `clientLog` | {`level` string ["trace" or "debug" or "info" or "warn" or "error"], `source` string, `context` string, `message` string, `details` object, `sequence` integer, `timestamp_ms` number, `url` string, `user_agent` string} | 200 "Client log accepted"
GET | `/streetview/state` | `getStreetViewState` |  | 200 "StreetViewStatusResponse"
POST | `/streetview/goto` | `streetViewGoto` | {`lat`* number, `lng`* number, `radius` integer [default 50], `require_connected` boolean [default false]} | 200 "StreetViewStatusResponse"; 404
POST | `/streetview/pano` | `streetViewPano` | {`pano_id` string, `url` string} | 200 "StreetViewStatusResponse"; 404
POST | `/streetview/navigate` | `streetViewNavigate` | {`direction`* string ["forward" or "back" or "left" or "right"]} | 200 "StreetViewStatusResponse"; 404
GET | `/streetview/links` | `getStreetViewLinks` |  | 200 "PanoLink[]"
GET | `/access` | `getAccess` |  | 200 "AccessResponse"
GET | `/remote/status` | `getRemoteStatus` |  | 200 "RemotePairingInfo"; 401
POST | `/remote/pairing` | `startRemotePairing` |  | 200 "RemotePairingInfo"; 401
GET | `/playback/state` | `getPlaybackState` |  | 200 "PlaybackStateResponse"
POST | `/playback/volume` | `setVolume` | {`volume`* number [0.0 to 1.0]} | 204 "OK"; 400
POST | `/view/touch_start` | `touchStart` | {`x`* number, `y`* number} | 204 "OK"
POST | `/view/touch_end` | `touchEnd` | {`x`* number, `y`* number} | 204 "OK"
GET | `/view/eye_level` | `getEyeLevel` |  | 200 "EyeLevelResponse"
POST | `/view/eye_level` | `setEyeLevel` | {`offset_m`* number} | 200 "EyeLevelResponse"
GET | `/input/status` | `getInputStatus` |  | 200 "Input status"; 401, 403
POST | `/input/action` | `dispatchInputAction` | `VirtualInputAction` | 200 "Input dispatched"; 400, 401, 426
POST | `/input/mouse/move` | `inputMouseMove` | {`dx` integer [default 0], `dy` integer [default 0], `x` integer, `y` integer, `absolute` boolean [default false]} | 200 "Moved"
POST | `/input/mouse/click` | `inputMouseClick` | {`button` string ["left" or "right" or "middle"; default "left"]} | 200 "Clicked"
POST | `/input/mouse/button` | `inputMouseButton` | {`button` string ["left" or "right" or "middle"; default "left"], `state`* string ["down" or "up"]} | 200 "Button state sent"
POST | `/input/mouse/scroll` | `inputMouseScroll` | {`delta_x` integer [default 0], `delta_y` integer [default 0]} | 200 "Scrolled"
POST | `/input/key` | `inputKey` | {`key` string, `vk` integer [1 to 254], `scancode` integer [1 to 65535], `extended` boolean [default false], `state`* string ["down" or "up"]} | 200 "Key sent"
POST | `/input/key_combo` | `inputKeyCombo` | {`keys`* array of `KeySpec` [at most 12 items]} | 200 "Combo sent"
POST | `/input/text` | `inputText` | {`text`* string [at most 1024 characters]} | 200 "Text sent"
POST | `/input/release` | `inputReleaseAll` |  | 200 "Keys released"
GET | `/youtube/search` | `youtubeSearch` | query `q`* string; query `limit` integer [default 10]; query `exclude_ids` string | 200 "Search results"; 503
POST | `/youtube/stream` | `youtubeStream` | {`url`* string} | 202 "Streaming started"
POST | `/youtube/preload` | `youtubePreload` | {`url`* string} | 202 "Preloading"
POST | `/youtube/stop` | `youtubeStop` |  | 200 "Stopped"
POST | `/youtube/download` | `youtubeDownload` | {`url`* string, `quality` string [default "best"]} | 202 "MediaJob started"; 503
GET | `/streetview/search` | `streetViewSearch` | query `q`* string; query `limit` integer [default 8] | 200 "StreetViewSearchResponse"; 400
POST | `/streetview/address` | `streetViewAddress` | {`address`* string, `radius` integer [default 50]} | 200 "StreetViewStatusResponse"; 404
POST | `/streetview/clear_cache` | `streetViewClearCache` |  | 200 "Cache cleared"
GET | `/splats/state` | `getSplatsState` |  | 200 "LiveSceneState"
GET | `/splats/search` | `searchSplats` | query `q`* string; query `limit` integer [1 to 20; default 8] | 200 "LiveSceneSearchResponse"; 400
POST | `/splats/load` | `loadSplat` | `LiveSceneLoadRequest` | 200 "LiveSceneInfo"; 400
POST | `/splats/unload` | `unloadSplat` |  | 200 "LiveSceneState"
GET | `/splats/capabilities` | `splatsCapabilities` |  | 200 "SplatsCapabilitiesResponse"
GET | `/matterport/state` | `getMatterportState` |  | 200 "LiveSceneState"
POST | `/matterport/load` | `loadMatterport` | `LiveSceneLoadRequest` | 200 "LiveSceneInfo"; 400
POST | `/matterport/load-sweep` | `loadMatterportSweep` | {`input` string, `url` string, `sid` string, `sweep_id`* string} | 200 "LiveSceneInfo. If skybox assets are unavailable, returns an SDK-selected scene with a native-unavailable explanation."; 400
GET | `/matterport/api-token` | `getMatterportApiTokenStatus` |  | 200 "MatterportApiTokenStatusResponse"
POST | `/matterport/api-token` | `setMatterportApiToken` | {`api_token`* string} | 204 "Saved"; 400
DELETE | `/matterport/api-token` | `clearMatterportApiToken` |  | 204 "Cleared"; 400
GET | `/matterport/sdk-key` | `getMatterportSdkKeyStatus` |  | 200 "MatterportSdkKeyStatusResponse"
POST | `/matterport/sdk-key` | `setMatterportSdkKey` | {`sdk_key`* string} | 204 "Saved"; 400
DELETE | `/matterport/sdk-key` | `clearMatterportSdkKey` |  | 204 "Cleared"; 400
GET | `/matterport/inspect` | `inspectMatterport` | query `input`* string | 200 "MatterportInspectResponse"; 400
GET | `/matterport/search` | `searchMatterport` | query `q`* string; query `limit` integer [1 to 20; default 8] | 200 "LiveSceneSearchResponse"
POST | `/matterport/unload` | `unloadMatterport` |  | 200 "LiveSceneState"
GET | `/matterport/capabilities` | `matterportCapabilities` |  | 200 "MatterportCapabilitiesResponse"
GET | `/scene-catalog/status` | `sceneCatalogStatus` |  | 200 "SceneCatalogStatusResponse"
POST | `/scene-catalog/update` | `updateSceneCatalog` | {`manifest_url` string} | 200 "SceneCatalogUpdateResponse"; 400
GET | `/setup/status` | `getSetupStatus` |  | 200 "Setup password status"
POST | `/setup/unlock` | `unlockSetupMode` | {`password`* string} | 200 "Setup mode unlocked"; 401
"""

SUMMARIES = {
    "getStatus": "Get the runtime status snapshot",
    "listProfiles": "List the stored room profiles",
    "getActiveProfile": "Get the active room profile",
    "activateProfile": "Activate a stored room profile",
    "listContent": "List the media library",
    "loadContent": "Load a library item onto the projection",
    "uploadContent": "Upload a media file into the library",
    "updateContent": "Update a library item's metadata",
    "play": "Start or resume playback",
    "pause": "Pause playback",
    "stop": "Stop playback",
    "seek": "Seek the current video",
    "setRate": "Set the playback speed",
    "setYaw": "Set the view heading",
    "yawDelta": "Turn the view by a heading change",
    "moveSplatCamera": "Move the splat camera",
    "touchDelta": "Turn the view by a touch drag",
    "resetView": "Reset the view",
    "listSchedules": "List the schedule entries",
    "createSchedule": "Create a schedule entry",
    "updateSchedule": "Update a schedule entry",
    "deleteSchedule": "Delete a schedule entry",
    "resumeSchedule": "Resume the schedule after a manual override",
    "scheduleStatus": "Get the schedule status",
    "updateScheduleConfig": "Update the schedule configuration",
    "listPlaylists": "List the playlists",
    "createPlaylist": "Create a playlist",
    "updatePlaylist": "Update a playlist",
    "deletePlaylist": "Delete a playlist",
    "startPlaylist": "Start a playlist",
    "stopPlaylist": "Stop a playlist",
    "startDownload": "Start a media download job",
    "listJobs": "List the media jobs",
    "getJob": "Get one media job",
    "cancelJob": "Cancel a media job",
    "deleteMedia": "Delete a media item and its file",
    "getIntuifaceState": "Get the shared-texture integration state",
    "attachConsumer": "Attach the shared-texture consumer",
    "detachConsumer": "Detach the shared-texture consumer",
    "heartbeat": "Send the shared-texture consumer heartbeat",
    "launchWizard": "Open the calibration wizard",
    "shutdown": "Shut the runtime down",
    "restart": "Restart the runtime",
    "getLogs": "Read the newest lines of the current log",
    "clientLog": "Write a client's log line into the runtime log",
    "getStreetViewState": "Get the street-level panorama state",
    "streetViewGoto": "Navigate to lat/lng",
    "streetViewPano": "Navigate by pano_id or URL",
    "streetViewNavigate": "Move forward/back/left/right",
    "getStreetViewLinks": "List the links of the current panorama",
    "getAccess": "Get the dashboard access addresses",
    "getRemoteStatus": "Remote pairing status; requires API key/session because active tokens are sensitive",
    "startRemotePairing": "Start remote pairing; requires API key/session because returned tokens can unlock dashboard controls",
    "getPlaybackState": "Get the playback state",
    "setVolume": "Set the playback volume",
    "touchStart": "Begin a touch gesture",
    "touchEnd": "End a touch gesture",
    "getEyeLevel": "Get the eye-level offset",
    "setEyeLevel": "Set the eye-level offset",
    "getInputStatus": "Get the virtual desktop input status",
    "dispatchInputAction": "Send one virtual desktop input action",
    "inputMouseMove": "Move the desktop mouse pointer",
    "inputMouseClick": "Click a desktop mouse button",
    "inputMouseButton": "Press or release a desktop mouse button",
    "inputMouseScroll": "Scroll the desktop mouse wheel",
    "inputKey": "Press or release a desktop key",
    "inputKeyCombo": "Send a desktop key combination",
    "inputText": "Type text on the desktop",
    "inputReleaseAll": "Release every held desktop key and button",
    "youtubeSearch": "Search YouTube videos",
    "youtubeStream": "Stream a YouTube video",
    "youtubePreload": "Preload a YouTube video",
    "youtubeStop": "Stop the YouTube stream",
    "youtubeDownload": "Download a YouTube video into the library",
    "streetViewSearch": "Search Street View address",
    "streetViewAddress": "Navigate to address via geocoding",
    "streetViewClearCache": "Clear the panorama cache",
    "getSplatsState": "Get the live splat scene",
    "searchSplats": "Search live splat scenes",
    "loadSplat": "Load a live splat scene",
    "unloadSplat": "Unload the live splat scene",
    "splatsCapabilities": "Get the splat provider capabilities",
    "getMatterportState": "Get the live Matterport scene",
    "loadMatterport": "Load a Matterport space",
    "loadMatterportSweep": "Load one sweep of a Matterport space",
    "getMatterportApiTokenStatus": "Get the Matterport API token status",
    "setMatterportApiToken": "Store the Matterport API token",
    "clearMatterportApiToken": "Clear the stored Matterport API token",
    "getMatterportSdkKeyStatus": "Get the Matterport SDK key status",
    "setMatterportSdkKey": "Store the Matterport SDK key",
    "clearMatterportSdkKey": "Clear the stored Matterport SDK key",
    "inspectMatterport": "Inspect a Matterport space",
    "searchMatterport": "Search Matterport spaces",
    "unloadMatterport": "Unload the live Matterport scene",
    "matterportCapabilities": "Get the Matterport capabilities",
    "sceneCatalogStatus": "Get local Ostrel scene catalog update status",
    "updateSceneCatalog": "Download and install a hash-verified Ostrel scene catalog from a manifest",
    "getSetupStatus": "Get the setup password status",
    "unlockSetupMode": "Unlock setup mode with the setup password",
}

STATUS_TEXT = {
    "400": "Bad request",
    "401": "Unauthorized",
    "403": "Forbidden",
    "404": "Not found",
    "409": "Conflict",
    "422": "Unprocessable entity",
    "426": "Upgrade required",
    "503": "Service unavailable",
}

# Answers whose description differs from the plain status text.
SPECIAL_ANSWERS = {
    ("getRemoteStatus", "401"): "API key/dashboard session required; private-LAN bypass is not accepted",
    ("startRemotePairing", "401"): "API key/dashboard session required; private-LAN bypass is not accepted",
    ("getInputStatus", "401"): "API key/dashboard session required; private-LAN bypass is never accepted",
    ("getInputStatus", "403"): "Missing x-ostrel-control: input or forbidden origin",
    ("dispatchInputAction", "400"): "Rejected by input policy",
    ("dispatchInputAction", "401"): "API key/dashboard session required",
    ("dispatchInputAction", "426"): "HTTPS required for non-local clients",
}

INPUT_SCHEMA_REFS = {
    "getInputStatus": "InputStatusResponse",
    "dispatchInputAction": "InputActionResponse",
    "inputMouseMove": "InputActionResponse",
}
NOT_REQUIRED_BODY = {"updateContent", "inputMouseClick"}
EXPLICIT_NOT_REQUIRED_BODY = {"updateSceneCatalog"}

LIVE_SCENE_PROVIDERS = ["super_splat", "matterport"]


def s(type_, **extra):
    d = {"type": type_}
    d.update(extra)
    return d


def props(*pairs):
    return {name: value for name, value in pairs}


SCHEMAS = {
    "LiveSceneLoadRequest": {"type": "object", "properties": props(
        ("input", s("string")), ("url", s("string")), ("id", s("string")), ("sid", s("string")))},
    "LiveSceneInfo": {"type": "object", "properties": props(
        ("provider", s("string", enum=LIVE_SCENE_PROVIDERS)), ("id", s("string")), ("title", s("string")),
        ("source_url", s("string")), ("embed_url", s("string")),
        ("native_projection_available", s("boolean")), ("projection_status", s("string")),
        ("projection_message", s("string")), ("loaded_at_unix_ms", s("integer")))},
    "LiveSceneSummary": {"type": "object", "properties": props(
        ("provider", s("string", enum=LIVE_SCENE_PROVIDERS)), ("id", s("string")), ("title", s("string")),
        ("source_url", s("string")), ("embed_url", s("string")),
        ("creator", s("string", nullable=True)), ("thumbnail_url", s("string", nullable=True)),
        # Filled by the curated Matterport index only.
        ("summary", s("string", nullable=True)), ("description", s("string", nullable=True)),
        ("address", s("string", nullable=True)), ("location", s("string", nullable=True)),
        ("native_projection_available", s("boolean")), ("projection_status", s("string")),
        ("projection_message", s("string")))},
    "LiveSceneState": {"type": "object", "properties": props(
        # "LiveSceneInfo or null" in the form OpenAPI 3.0 accepts (it has no "null" type).
        ("active", {"oneOf": [{"$ref": "#/components/schemas/LiveSceneInfo"}], "nullable": True}))},
    "LiveSceneSearchResponse": {"type": "object", "properties": props(
        ("results", s("array", items={"$ref": "#/components/schemas/LiveSceneSummary"})),
        ("count", s("integer")), ("message", s("string")))},
    "SplatsCapabilitiesResponse": {"type": "object", "properties": props(
        ("provider", s("string")), ("official_api_available", s("boolean")),
        ("native_projection_available", s("boolean")), ("native_formats", s("array", items=s("string"))),
        ("message", s("string")))},
    "MatterportCapabilitiesResponse": {"type": "object", "properties": props(
        ("provider", s("string")), ("sdk_key_configured", s("boolean")), ("api_token_configured", s("boolean")),
        ("official_model_api_endpoint", s("string")), ("native_projection_available", s("boolean")),
        ("native_blocked_reason", s("string")), ("supported_native_asset_kinds", s("array", items=s("string"))),
        ("message", s("string")))},
    "MatterportApiTokenStatusResponse": {"type": "object", "properties": props(
        ("api_token_configured", s("boolean")), ("api_token_source", s("string", enum=["stored", "environment"])))},
    "MatterportSdkKeyStatusResponse": {"type": "object", "properties": props(
        ("sdk_key_configured", s("boolean")), ("sdk_key_source", s("string", enum=["stored", "environment"])),
        ("sdk_key", s("string", description="Browser-safe Matterport SDK application key for the iframe controller.")))},
    "MatterportInspectResponse": {"type": "object", "properties": props(
        ("sid", s("string")), ("sdk_key_configured", s("boolean")), ("api_token_configured", s("boolean")),
        ("official_api_checked", s("boolean")), ("model_id", s("string")), ("model_name", s("string")),
        ("api_errors", s("array", items=s("string"))), ("native_projection_available", s("boolean")),
        ("message", s("string")))},
    "InputStatusResponse": {"type": "object", "properties": props(
        ("available", s("boolean")), ("platform", s("string")), ("owner", s("string")), ("auth", s("string")),
        ("transport", s("string")))},
    "InputActionResponse": {"type": "object", "properties": props(
        ("ok", s("boolean")), ("platform", s("string")), ("message", s("string")))},
    "KeySpec": {"oneOf": [
        s("string", description="Named key such as enter, alt, tab, f13, or vk:0x2c."),
        {"type": "object", "properties": props(
            ("key", s("string")), ("vk", s("integer", minimum=1, maximum=254)),
            ("scancode", s("integer", minimum=1, maximum=65535)), ("extended", s("boolean", default=False))),
         "description": "Explicit Windows VK/scancode descriptor for arbitrary keyboard control."}]},
    "VirtualInputAction": {"type": "object", "description": "Tagged action. `action` is one of mouse_move, "
                           "mouse_button, mouse_click, mouse_scroll, key, key_combo, text, release_all."},
}

SECURITY_SCHEMES = {
    "BearerAuth": {"type": "http", "scheme": "bearer",
                   "description": "Runtime API key sent as Authorization: Bearer <api_key>"},
    "DashboardCookieAuth": {"type": "apiKey", "in": "cookie", "name": "zq_dashboard_key",
                            "description": "Dashboard cookie set by the /dashboard?api_key=<api_key> bootstrap flow"},
    "InputControlHeader": {"type": "apiKey", "in": "header", "name": "x-ostrel-control",
                           "description": "Required value `input` for all virtual desktop input endpoints; "
                                          "private-LAN auth bypass is not accepted."},
}

DEFAULT_SECURITY = [{"BearerAuth": []}, {"DashboardCookieAuth": []}]
INPUT_SECURITY = [{"BearerAuth": [], "InputControlHeader": []},
                  {"DashboardCookieAuth": [], "InputControlHeader": []}]


def number(text):
    return float(text) if "." in text else int(text)


def literal(text):
    text = text.strip()
    if text.startswith('"'):
        return json.loads(text)
    if text in ("true", "false"):
        return text == "true"
    return number(text)


def split_top(text, sep):
    """Splits on sep outside brackets, braces and quotes."""
    out, depth, quote, cur = [], 0, False, ""
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            quote = not quote
        elif not quote and c in "[{":
            depth += 1
        elif not quote and c in "]}":
            depth -= 1
        if not quote and depth == 0 and text.startswith(sep, i):
            out.append(cur)
            cur = ""
            i += len(sep)
            continue
        cur += c
        i += 1
    if cur.strip():
        out.append(cur)
    return [p.strip() for p in out]


def apply_brackets(schema, text):
    for part in split_top(text, ";"):
        m = re.fullmatch(r"(\S+) to (\S+)", part)
        if m:
            schema["minimum"] = number(m.group(1))
            schema["maximum"] = number(m.group(2))
        elif part.startswith("default "):
            schema["default"] = literal(part[len("default "):])
        elif part.startswith("at most "):
            m = re.fullmatch(r"at most (\d+) (items|characters)", part)
            schema["maxItems" if m.group(2) == "items" else "maxLength"] = int(m.group(1))
        elif " or " in part:
            schema["enum"] = [json.loads(v) for v in part.split(" or ")]
        else:
            raise ValueError(f"bracket part {part!r}")


def parse_property(text):
    m = re.fullmatch(r"`(\w+)`(\*?) (array of `?\w+`?|\w+)(?: \((\w+)\))?(?: \[(.*)\])?", text)
    if not m:
        raise ValueError(f"property {text!r}")
    name, star, type_, fmt, brackets = m.groups()
    if type_.startswith("array of "):
        item = type_[len("array of "):]
        items = {"$ref": f"#/components/schemas/{item.strip('`')}"} if item.startswith("`") else {"type": item}
        schema = {"type": "array", "items": items}
    else:
        schema = {"type": type_}
    if fmt:
        schema["format"] = fmt
    if brackets:
        apply_brackets(schema, brackets)
    return name, bool(star), schema


def object_schema(text):
    inner = text.strip()[1:-1]
    properties, required = {}, []
    for part in split_top(inner, ", "):
        name, star, schema = parse_property(part)
        properties[name] = schema
        if star:
            required.append(name)
    schema = {"type": "object"}
    if required:
        schema["required"] = required
    schema["properties"] = properties
    return schema


def parse_request(text, op_id):
    params, body = [], None
    text = text.strip()
    if not text:
        return params, body
    if text.startswith("query "):
        for part in split_top(text, "; query "):
            part = part[len("query "):] if part.startswith("query ") else part
            name, star, schema = parse_property(part)
            p = {"name": name, "in": "query"}
            if star:
                p["required"] = True
            p["schema"] = schema
            params.append(p)
        return params, body
    media = "application/json"
    if text.startswith('"'):
        media, text = text[1:].split('" ', 1)
    if text.startswith("`"):
        schema = {"$ref": f"#/components/schemas/{text.strip('`')}"}
    else:
        schema = object_schema(text)
    body = {}
    if op_id in EXPLICIT_NOT_REQUIRED_BODY:
        body["required"] = False
    elif op_id not in NOT_REQUIRED_BODY:
        body["required"] = True
    body["content"] = {media: {"schema": schema}}
    return params, body


def success_content(op_id, path, description):
    if op_id in INPUT_SCHEMA_REFS:
        return {"$ref": f"#/components/schemas/{INPUT_SCHEMA_REFS[op_id]}"}
    if path.startswith("/scene-catalog/"):
        return {"type": "object"}
    credential_writes = {"setMatterportApiToken", "clearMatterportApiToken", "setMatterportSdkKey",
                         "clearMatterportSdkKey"}
    if (path.startswith("/splats/") or path.startswith("/matterport/")) and op_id not in credential_writes:
        name = description.split(".")[0].strip()
        return {"$ref": f"#/components/schemas/{name}"}
    return None


def parse_answers(text, op_id, path):
    m = re.fullmatch(r'(\d{3}) "([^"]*)"(?:; (.*))?', text.strip())
    if not m:
        raise ValueError(f"answers {text!r}")
    code, description, others = m.groups()
    success = {"description": description}
    content = success_content(op_id, path, description)
    if content is not None:
        success["content"] = {"application/json": {"schema": content}}
    responses = {code: success}
    for other in (others or "").split(", "):
        if other:
            responses[other] = {"description": SPECIAL_ANSWERS.get((op_id, other), STATUS_TEXT[other])}
    return responses


def build():
    paths = {}
    for line in OPERATIONS.strip().splitlines():
        method, path, op_id, request, answers = [c.strip() for c in line.split(" | ")]
        path = path.strip("`")
        op_id = op_id.strip("`")
        params, body = parse_request(request, op_id)
        op = {"summary": SUMMARIES[op_id], "operationId": op_id}
        if path.startswith("/input/"):
            op["security"] = INPUT_SECURITY
            params = [{"name": "x-ostrel-control", "in": "header", "required": True,
                       "schema": {"type": "string", "enum": ["input"]}}] + params
        elif path.startswith("/remote/"):
            op["security"] = DEFAULT_SECURITY
        for capture in re.findall(r"\{(\w+)\}", path):
            params = [{"name": capture, "in": "path", "required": True, "schema": {"type": "string"}}] + params
        if params:
            op["parameters"] = params
        if body is not None:
            op["requestBody"] = body
        op["responses"] = parse_answers(answers, op_id, path)
        paths.setdefault(path, {})[method.lower()] = op
    return {
        "openapi": "3.0.0",
        "info": {"title": "Ostrel Vuriduzev Irezeza API", "version": "0.1.0",
                 "description": "Multi-frustum projection runtime REST API"},
        "servers": [{"url": "/api/v1"}],
        "components": {"securitySchemes": SECURITY_SCHEMES, "schemas": SCHEMAS},
        "security": DEFAULT_SECURITY,
        "paths": paths,
    }


def render():
    return json.dumps(build(), indent=2, ensure_ascii=True) + "\n"


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "openapi.json")
    text = render()
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        sys.exit(0 if open(out).read() == text else 1)
    with open(out, "w") as f:
        f.write(text)
