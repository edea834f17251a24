// State, constants, element references, app registry
"use strict";

const CONTENT_ZOOM_MIN = 1.0;
const CONTENT_ZOOM_MAX = 1.0;
const CONTENT_ZOOM_DEFAULT = 1.0;
const INPUT_CONTROL_HEADER = "input";
const FAVORITES_KEY = "ostrel_dashboard_favorites_v1";
const FAVORITES_MAX = 4;
const DEFAULT_FAVORITES = ["matterport", "objectstudio"];
const THEME_KEY = "ostrelTheme";
const DEVELOPER_MODE_KEY = "ostrelDeveloperMode";
const DEVELOPER_UNLOCK_KEY = "ostrelDeveloperModeUnlocked";
const FAVORITES_LAUNCHER_ID = "__favorites__";
const TOAST_MS = 3800;
const RECONNECT_MIN_MS = 1000;
const RECONNECT_MAX_MS = 10000;
const YAW_SEND_THRESHOLD = 0.05;
const YAW_MIN_DELTA = 0.001;
const JOYSTICK_RADIUS_FRACTION = 0.34;
const JOYSTICK_DEAD_ZONE = 0.08;
const JOYSTICK_DEGREES_PER_SECOND = 95;
const JOYSTICK_MAX_DT = 0.08;
const EYE_LEVEL_MIN = -0.6;
const EYE_LEVEL_MAX = 0.6;
const LOG_CONTEXT_MAX = 160;
const LOG_MESSAGE_MAX = 1600;
const LOG_ARG_MAX = 700;
const LOG_DETAIL_MAX = 1200;

// The outside hosts the script addresses, by use (keys in byte order). The runtime rewrites
// this one line from its settings when it starts; these are the public defaults.
const DASHBOARD_HOSTS = {"map_satellite":"https://server.arcgisonline.com","map_satellite_fallback":"https://services.arcgisonline.com","map_satellite_query":"https://mt1.google.com","map_street":"https://{s}.basemaps.cartocdn.com","matterport_space":"https://discover.matterport.com","matterport_viewer":"https://my.matterport.com","youtube_watch":"https://www.youtube.com"};

// The page-wide state. Each app owns its own branch; the shell and the core own the rest.
const state = {
  developerMode: false,
  mode: "home",
  yaw: 0,
  pendingYawDelta: 0,
  lastLocalYawInputMs: 0,
  eyeLevelOffset: 0,
  contentZoom: CONTENT_ZOOM_DEFAULT,
  contentFov: 1.0,
  playback: "idle",
  title: null,
  youtubeTitle: null,
  position: 0,
  duration: 0,
  canSeek: false,
  pendingSeekTarget: null,
  volume: 1,
  playbackError: null, // why the video failed, from the runtime's last error
  panoId: null,
  lat: null,
  lng: null,
  heading: null,
  viewHeading: null,
  mapDisplayHeading: null,
  mapTileKey: null,
  mapCenterLat: null,
  mapCenterLng: null,
  mapZoom: 18,
  mapTileStyle: "street",
  links: [],
  mapsLoading: false,
  ytLoading: false,
  videoSearchOpen: false,
  favorites: [],
  gallerySearch: "",
  galleryCategory: "all",
  searchOpen: false,
  intuiface: {
    hasKey: false,
    hasPlayerId: false,
    playerActive: false,
    playerId: null,
    selectedPlayerId: null,
    filter: "all",
    experiences: [],
    history: [],
    wasReady: false,
    playJob: null,
    playJobName: null, // the name of the experience the followed job launches
    playJobId: null, // and its id
    cloudFailure: null, // why the last Player check failed (the cloud, not the Player)
  },
  desktop: { available: null, message: "Checking virtual input availability." },
  splat: { url: null, title: null, loading: false },
  matterport: {},
  ostrelmr: {},
  objects: {
    instances: [],
    selectedInstanceId: null,
    environment: null,
    limits: { max_instances_v1: 16, min_scale: 0.01, max_scale: 100 },
    loading: false,
    lastError: null,
  },
};

// The WebSocket connection.
let ws = null;
let wsConnected = false;
let reconnectTimer = null;
let reconnectDelay = RECONNECT_MIN_MS;

// Element references, looked up once the page has been parsed (the script loads last).
const $ = (id) => document.getElementById(id);
const els = {
  main: $("appMain"),
  brandHomeBtn: $("brandHomeBtn"),
  galleryHomeBtn: $("galleryHomeBtn"),
  eyeLevelBtn: $("eyeLevelBtn"),
  contentZoomBtn: $("contentZoomBtn"),
  clearProjectionBtn: $("clearProjectionBtn"),
  themeToggle: $("themeToggle"),
  intuifaceSettingsBtn: $("intuifaceSettingsBtn"),
  devToggleBtn: $("devToggleBtn"),
  wsStatus: $("wsStatus"),
  favoritesShell: document.querySelector(".favorites-shell"),
  favoritesHint: $("favoritesHint"),
  favoritesList: $("favoritesList"),
  appSearchInput: $("appSearchInput"),
  appGallery: $("appGallery"),
  statusText: $("statusText"),
  toast: $("toast"),
  searchOverlay: $("searchOverlay"),
  closeSearchBtn: $("closeSearchBtn"),
  ytResults: $("ytResults"),
  intuifaceBrowseOverlay: $("intuifaceBrowseOverlay"),
  eyeOverlay: $("eyeOverlay"),
  eyeLevelValue: $("eyeLevelValue"),
  eyeLevelSlider: $("eyeLevelSlider"),
  eyeLevelResetBtn: $("eyeLevelResetBtn"),
  eyeLevelDoneBtn: $("eyeLevelDoneBtn"),
  contentZoomOverlay: $("contentZoomOverlay"),
  contentZoomValue: $("contentZoomValue"),
  contentZoomSlider: $("contentZoomSlider"),
  contentZoomResetBtn: $("contentZoomResetBtn"),
  contentZoomDoneBtn: $("contentZoomDoneBtn"),
  setupPasswordOverlay: $("setupPasswordOverlay"),
  setupPasswordForm: $("setupPasswordForm"),
  setupPasswordInput: $("setupPasswordInput"),
  setupPasswordError: $("setupPasswordError"),
  setupPasswordSubmitBtn: $("setupPasswordSubmitBtn"),
  connectionOverlay: $("connectionOverlay"),
  intuifaceSettingsOverlay: $("intuifaceSettingsOverlay"),
  intuifacePlayJobOverlay: $("intuifacePlayJobOverlay"),
};

// The apps of the gallery, keyed by id.
const APP_DEFINITIONS = {
  maps: {
    id: "maps", title: "Maps", shortTitle: "Maps", label: "Navigation", category: "input",
    categoryLabel: "Input", description: "Search and place Street View.", meta: "Search · move · orient",
    panel: "mapsPanel", devOnly: false,
  },
  youtube: {
    id: "youtube", title: "YouTube", shortTitle: "YouTube", label: "Video", category: "production",
    categoryLabel: "Production", description: "Search and play YouTube.", meta: "Search · transport · volume",
    panel: "youtubePanel", devOnly: false,
  },
  intuiface: {
    id: "intuiface", title: "Intuiface", shortTitle: "Intuiface", label: "Experience", category: "production",
    categoryLabel: "Production", description: "Launch saved experiences.", meta: "Library · Player · history",
    panel: "intuifacePanel", devOnly: false,
  },
  desktop: {
    id: "desktop", title: "Desktop Control", shortTitle: "Desktop", label: "Utility", category: "input",
    categoryLabel: "Input", description: "Control the active display.", meta: "Mouse · keyboard · text",
    panel: "desktopPanel", devOnly: false,
  },
  splat: {
    id: "splat", title: "SuperSplat", shortTitle: "SuperSplat", label: "3D Splats", category: "production",
    categoryLabel: "Experiences", description: "Load native SuperSplat exports and splat assets.",
    meta: "PLY · SOG · SPZ · GLB", panel: "splatPanel", devOnly: false,
  },
  matterport: {
    id: "matterport", title: "Matterport", shortTitle: "Matterport", label: "3D Spaces", category: "production",
    categoryLabel: "Production", description: "Open Matterport spaces.", meta: "SDK · preview · handoff",
    panel: "matterportPanel", devOnly: false,
  },
  ostrelmr: {
    id: "ostrelmr", title: "OstrelXR", shortTitle: "XR", label: "Headsets", category: "developer",
    categoryLabel: "Setup", description: "Control OstrelXR headsets and room objects.",
    meta: "Headsets · trust · objects", panel: "ostrelmrPanel", devOnly: true,
  },
  objectstudio: {
    id: "objectstudio", title: "Add 3D Models", shortTitle: "3D Models", label: "3D Models", category: "production",
    categoryLabel: "Experiences", description: "Add 3D models to the room.", meta: "Search · drag · place",
    panel: "objectStudioPanel", devOnly: false,
  },
};

const APP_ORDER = ["matterport", "objectstudio", "ostrelmr", "youtube", "maps", "desktop", "splat", "intuiface"];

// The places where the apps plug into the shell and the core. Every app piece loads before the
// start-up piece, so the apps fill these while the script runs and init() finds them filled.
const hooks = {
  entryRefresh: {}, // app id -> quiet state refresh run on entering its view
  startup: [], // [context, function] refreshes run in parallel at start-up
  polls: [], // [every ms, function, only-when predicate]
  statePush: [], // functions taking each "state" message
  playbackRenderers: [], // functions redrawing the playback controls
  resize: [], // functions run on a window resize
  clear: { splat() {}, matterport() {}, objects() {}, view() {} }, // the Clear chain's answers
  localYawTurn() {}, // a local turn of the given degrees (the map arrow follows at once)
  leaveMapGestures() {}, // leaving the maps view
  leaveFullscreenMap() {
    return false;
  }, // Escape: true when it left the full-screen map
  cancelPlayJob: null, // the launch-progress overlay's backdrop and Escape
};
