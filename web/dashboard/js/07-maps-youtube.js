// Maps and YouTube search, load and control

// ---- Maps ----------------------------------------------------------------------------------

const MAP_SEARCH_LIMIT = 20;
const MAP_GOTO_RADIUS_M = 50;
const MAP_HEADING_ECHO_MS = 450; // remote headings are late echoes this long after a local turn
const MAP_STEP_FLASH_MS = 260;
const MAP_POSITION_EPSILON = 0.0000001; // degrees
const MAP_DROPPED_TYPES = ["google_maps", "place", "yes"];
const MAP_LINK_PATTERN = /^[a-z][a-z0-9+.-]*:\/\//i;

const mapEls = {
  panel: $("mapsPanel"),
  preview: $("streetMapPreview"),
  tileLayer: $("osmTileLayer"),
  fullscreenBtn: $("mapFullscreenBtn"),
  styleBtn: $("mapStyleToggleBtn"),
  arrow: $("mapHeadingArrow"),
  person: document.querySelector("#streetMapPreview .map-person"),
  attribution: $("mapAttribution"),
  headingLabel: $("mapHeadingLabel"),
  placeholder: $("mapPlaceholder"),
  stepButtons: Array.from(document.querySelectorAll("#mapsPanel [data-dir]")),
  form: $("placeForm"),
  input: $("placeInput"),
  button: $("placeBtn"),
  loading: $("svLoading"),
};

// The pending animation frame of the heading drawing (many headings, one drawing).
let mapHeadingFrame = null;

function normalizeDegrees(angle) {
  const a = Number(angle) % 360;
  return a < 0 ? a + 360 : a;
}

// The signed turn from a to b the short way, in -180 to 180.
function shortestDegrees(a, b) {
  return ((normalizeDegrees(b) - normalizeDegrees(a) + 540) % 360) - 180;
}

function finiteNumber(value) {
  return typeof value === "number" && Number.isFinite(value);
}

function hasStreetViewPosition() {
  return Boolean(state.panoId) && finiteNumber(state.lat) && finiteNumber(state.lng);
}

function isMapLink(text) {
  return MAP_LINK_PATTERN.test(text) || text.includes("!3d") || text.includes("panoid=");
}

function showMapsLoading(on) {
  state.mapsLoading = Boolean(on);
  if (mapEls.loading) mapEls.loading.hidden = !on;
  if (mapEls.button) mapEls.button.disabled = Boolean(on);
  renderStepButtons();
}

function renderStepButtons() {
  const disabled = state.mapsLoading || !hasStreetViewPosition();
  for (const button of mapEls.stepButtons) button.disabled = disabled;
}

// Video playback is over once a place is opened: the projection shows the panorama.
function stopVideoForMaps() {
  state.playback = "stopped";
  state.title = null;
  state.youtubeTitle = null;
  state.videoSearchOpen = false;
  renderPlaybackControls();
}

// The text of a search result's type: its place type and class without the generic words,
// underscores and dashes as blanks, no repeats (ignoring case), at most two.
function placeTypeText(result) {
  const parts = [];
  for (const raw of [result && result.place_type, result && result.class_name]) {
    if (typeof raw !== "string") continue;
    const text = raw.replace(/[_-]+/g, " ").trim();
    if (!text || MAP_DROPPED_TYPES.includes(raw.trim().toLowerCase())) continue;
    if (parts.some((p) => p.toLowerCase() === text.toLowerCase())) continue;
    parts.push(text);
  }
  return parts.slice(0, 2).join(" · ");
}

function placeShortName(result) {
  const name = typeof result.display_name === "string" ? result.display_name.trim() : "";
  const short = name
    .split(",")
    .map((p) => p.trim())
    .filter(Boolean)
    .slice(0, 2)
    .join(", ");
  return short || "Place result";
}

function placeResultCard(result) {
  const card = makeElement("button", "result-card result-button");
  card.type = "button";
  const full =
    typeof result.display_name === "string" && result.display_name.trim()
      ? result.display_name
      : finiteNumber(result.lat) && finiteNumber(result.lng)
        ? `${result.lat.toFixed(5)}, ${result.lng.toFixed(5)}`
        : "";
  const type = placeTypeText(result);
  card.append(
    makeElement("strong", "", placeShortName(result)),
    makeElement("p", "", full),
    makeElement("p", "result-action", type ? `${type} · Tap to open` : "Tap to open"),
  );
  card.addEventListener("click", () => openPlaceResult(result));
  return card;
}

function runPlaceInput() {
  const text = mapEls.input ? mapEls.input.value.trim() : "";
  if (!text) return Promise.resolve();
  if (document.activeElement === mapEls.input) mapEls.input.blur();
  if (state.mode !== "maps") switchMode("maps");
  if (isMapLink(text)) return openMapLink(text);
  return searchPlaces(text);
}

async function openMapLink(url) {
  stopVideoForMaps();
  showMapsLoading(true);
  try {
    const response = await apiPostJson("/api/v1/streetview/pano", { url });
    if (!response.ok) {
      showToast(await errorText(response, "I could not open that place."));
      return false;
    }
    setStreetViewData(await response.json());
    showToast("Google Maps loaded.");
    return true;
  } catch (error) {
    reportRecoverableDashboardError("maps.pano", error, { toast: true, message: "I could not open that place." });
    return false;
  } finally {
    showMapsLoading(false);
  }
}

function showPlaceOverlay(title, help, cards) {
  openSearchOverlay(title, help, mapEls.button);
  if (!els.ytResults) return;
  els.ytResults.dataset.owner = "maps";
  els.ytResults.replaceChildren(...cards);
}

async function searchPlaces(query) {
  showMapsLoading(true);
  let results;
  try {
    const params = new URLSearchParams({ q: query, limit: String(MAP_SEARCH_LIMIT) });
    const response = await apiFetch(`/api/v1/streetview/search?${params}`);
    if (!response.ok) throw new Error(await errorText(response, "Place search failed."));
    const body = await response.json();
    results = body && Array.isArray(body.results) ? body.results.filter((r) => r && typeof r === "object") : [];
  } catch (error) {
    const text = reportRecoverableDashboardError("maps.search", error, { toast: true });
    // The search itself failed (the place service is down or unreachable): the card says what
    // failed, and the help does not ask for a more specific place.
    showPlaceOverlay("Place search failed", "The place search did not answer. Try again in a moment.", [
      messageCard("Search failed", text),
    ]);
    return false;
  } finally {
    showMapsLoading(false);
  }
  if (results.length === 1) return openPlaceResult(results[0]);
  if (results.length === 0) {
    showPlaceOverlay("Choose a place", "Tap the correct result to open it in Google Maps.", [
      messageCard("No places found", "Try a more specific place, postcode, or street name."),
    ]);
    return false;
  }
  showPlaceOverlay("Choose a place", "Tap the correct result to open it in Google Maps.", results.map(placeResultCard));
  return true;
}

async function openPlaceResult(result) {
  stopVideoForMaps();
  if (state.searchOpen) closeOverlay(els.searchOverlay);
  showMapsLoading(true);
  try {
    const response = await apiPostJson("/api/v1/streetview/goto", {
      lat: Number(result.lat),
      lng: Number(result.lng),
      radius: MAP_GOTO_RADIUS_M,
    });
    if (!response.ok) {
      showToast(await errorText(response, "I could not open that place."));
      return false;
    }
    setStreetViewData(await response.json());
    if (mapEls.input && typeof result.display_name === "string") mapEls.input.value = result.display_name;
    showToast("Google Maps loaded.");
    return true;
  } catch (error) {
    reportRecoverableDashboardError("maps.goto", error, { toast: true, message: "I could not open that place." });
    return false;
  } finally {
    showMapsLoading(false);
  }
}

// Applies a panorama record (an API answer, a poll or the status push), only while the maps view
// is shown.
function setStreetViewData(record) {
  if (state.mode !== "maps" || !record || typeof record !== "object") return;
  const nextId = typeof record.pano_id === "string" && record.pano_id ? record.pano_id : null;
  const panoChanged = nextId !== null && nextId !== state.panoId;
  const hadPosition = finiteNumber(state.lat) && finiteNumber(state.lng);
  const lat = finiteNumber(record.lat) ? record.lat : state.lat;
  const lng = finiteNumber(record.lng) ? record.lng : state.lng;
  const hasPosition = finiteNumber(lat) && finiteNumber(lng);
  const locationChanged =
    hasPosition &&
    (!hadPosition || Math.abs(lat - state.lat) > MAP_POSITION_EPSILON || Math.abs(lng - state.lng) > MAP_POSITION_EPSILON);
  state.panoId = nextId;
  state.lat = lat;
  state.lng = lng;
  if (hasPosition && (panoChanged || locationChanged || !finiteNumber(state.mapCenterLat))) {
    state.mapCenterLat = lat;
    state.mapCenterLng = lng;
    state.mapTileKey = null;
  }
  if (finiteNumber(record.heading)) state.heading = record.heading;
  const nothingShown = state.mapDisplayHeading === null;
  if (finiteNumber(record.view_heading)) {
    applyRemoteMapHeading(record.view_heading, nothingShown || panoChanged || locationChanged);
  } else if (state.viewHeading === null && finiteNumber(state.heading)) {
    applyMapHeading(state.heading, true);
  }
  state.links = Array.isArray(record.links) ? record.links : [];
  renderStreetMap();
}

async function refreshStreetViewState() {
  const response = await apiFetch("/api/v1/streetview/state");
  if (!response.ok) return;
  setStreetViewData(await response.json());
}

// ---- Headings ------------------------------------------------------------------------------

// A heading from the projection's state; late echoes of a local turn are dropped.
function applyRemoteMapHeading(heading, immediate) {
  if (!immediate && Date.now() - state.lastLocalYawInputMs < MAP_HEADING_ECHO_MS) return;
  applyMapHeading(heading, immediate);
}

function applyMapHeading(heading, immediate) {
  const target = normalizeDegrees(heading);
  if (immediate || state.mapDisplayHeading === null) state.mapDisplayHeading = target;
  else state.mapDisplayHeading += shortestDegrees(state.mapDisplayHeading, target);
  state.viewHeading = target;
  if (immediate) drawMapHeading();
  else scheduleMapHeadingDraw();
}

function scheduleMapHeadingDraw() {
  if (mapHeadingFrame !== null) return;
  mapHeadingFrame = requestAnimationFrame(() => {
    mapHeadingFrame = null;
    drawMapHeading();
  });
}

function drawMapHeading() {
  if (mapHeadingFrame !== null) {
    cancelAnimationFrame(mapHeadingFrame);
    mapHeadingFrame = null;
  }
  const shown = finiteNumber(state.mapDisplayHeading) ? state.mapDisplayHeading : 0;
  if (mapEls.arrow) {
    mapEls.arrow.hidden = !state.panoId;
    if (state.panoId) mapEls.arrow.style.transform = `rotate(${shown.toFixed(3)}deg)`;
  }
  const label = `${Math.round(normalizeDegrees(finiteNumber(state.viewHeading) ? state.viewHeading : 0)) % 360}°`;
  if (mapEls.headingLabel && mapEls.headingLabel.textContent !== label) mapEls.headingLabel.textContent = label;
}

// A local turn of `degrees` (positive turns left): the arrow follows at once.
function turnMapHeadingLocally(degrees) {
  if (!state.panoId) return;
  const base = finiteNumber(state.viewHeading) ? state.viewHeading : 0;
  state.viewHeading = normalizeDegrees(base - degrees);
  state.mapDisplayHeading = (finiteNumber(state.mapDisplayHeading) ? state.mapDisplayHeading : base) - degrees;
  drawMapHeading();
}

// ---- Stepping ------------------------------------------------------------------------------

async function navigateStreetView(direction, button) {
  if (state.mode !== "maps" || state.mapsLoading) return false;
  const trigger = button || mapEls.stepButtons.find((b) => b.dataset.dir === direction) || null;
  if (sendWS({ cmd: "nav", direction })) {
    if (trigger) {
      trigger.classList.add("active");
      setTimeout(() => trigger.classList.remove("active"), MAP_STEP_FLASH_MS);
    }
    return true;
  }
  if (trigger) trigger.classList.add("active");
  showMapsLoading(true);
  try {
    const response = await apiPostJson("/api/v1/streetview/navigate", { direction });
    if (!response.ok) {
      showToast(await errorText(response, "No step is available that way."));
      return false;
    }
    setStreetViewData(await response.json());
    return true;
  } catch (error) {
    reportRecoverableDashboardError("maps.navigate", error, { toast: true, message: "No step is available that way." });
    return false;
  } finally {
    if (trigger) trigger.classList.remove("active");
    showMapsLoading(false);
  }
}

function bindMapsControls() {
  if (mapEls.form)
    mapEls.form.addEventListener("submit", (event) => {
      event.preventDefault();
      runPlaceInput();
    });
  if (mapEls.input && mapEls.panel) {
    mapEls.input.addEventListener("focus", () => mapEls.panel.classList.add("search-focused"));
    mapEls.input.addEventListener("blur", () => mapEls.panel.classList.remove("search-focused"));
  }
  // A press on "Show" keeps the focus in the field until the click: a phone that moved the
  // panel for its keyboard moves it back on blur, and the release would land elsewhere.
  if (mapEls.button && mapEls.input)
    mapEls.button.addEventListener("mousedown", (event) => {
      if (document.activeElement === mapEls.input) event.preventDefault();
    });
  for (const button of mapEls.stepButtons)
    button.addEventListener("click", () => navigateStreetView(button.dataset.dir, button));
}

bindMapsControls();
hooks.localYawTurn = turnMapHeadingLocally;
hooks.entryRefresh.maps = refreshStreetViewState;
hooks.startup.push(["streetview.state", refreshStreetViewState]);
hooks.polls.push([5000, refreshStreetViewState, null]);
hooks.statePush.push((message) => {
  if (message.streetview && typeof message.streetview === "object") setStreetViewData(message.streetview);
});
hooks.clear.view = () => {
  if (finiteNumber(state.viewHeading)) applyMapHeading(state.viewHeading, true);
};

// ---- YouTube -------------------------------------------------------------------------------

const YOUTUBE_FIRST_PAGE = 6;
const YOUTUBE_PAGE = 18;
const YOUTUBE_STATE_AFTER_STAGE_MS = 900;
const SEEK_DEBOUNCE_MS = 140;
const SEEK_TIMEOUT_MS = 1800;
const YOUTUBE_ID_PATTERN = /^[A-Za-z0-9_-]{11}$/;
const WEB_ADDRESS_PATTERN = /^[a-z][a-z0-9+.-]*:\/\//i;

const ytEls = {
  panel: $("youtubePanel"),
  card: $("youtubeCard"),
  toggle: $("showVideoSearchBtn"),
  form: $("youtubeSearchForm"),
  input: $("ytInput"),
  button: $("ytBtn"),
  loading: $("ytLoading"),
  loadingText: $("ytLoadingText"),
  transport: $("transportArea"),
  empty: $("transportEmpty"),
  controls: $("videoControls"),
  title: $("videoTitle"),
  meta: $("videoMeta"),
  playPause: $("playPauseBtn"),
  stop: $("stopBtn"),
  seekLine: $("seekLine"),
  currentTime: $("currentTime"),
  seekSlider: $("seekSlider"),
  duration: $("duration"),
  volumeSlider: $("volumeSlider"),
  volumeValue: $("volumeValue"),
};

// The current search: its number (answers of older ones are dropped), query, results shown so
// far, whether a further page is loading, and whether a full page promises more.
const videoSearch = { request: 0, query: "", results: [], loadingMore: false, secondPending: false, canLoadMore: false, progress: "" };
// The seek in setup mode: the debounce timer, the number of the latest seek, the running REST
// seek's abort handle.
const videoSeek = { timer: null, request: 0, abort: null };

function isWebAddress(text) {
  return WEB_ADDRESS_PATTERN.test(text);
}

// The address to stage for a typed text or a search result: a web address as it is, a video id
// as its watch address on the configured site; anything else has none.
function videoUrl(item) {
  if (item && typeof item === "object") {
    const id = typeof item.video_id === "string" ? item.video_id.trim() : "";
    return id ? watchAddress(id) : null;
  }
  const text = String(item || "").trim();
  if (isWebAddress(text)) return text;
  if (YOUTUBE_ID_PATTERN.test(text)) return watchAddress(text);
  return null;
}

function watchAddress(id) {
  const url = new URL("/watch", DASHBOARD_HOSTS.youtube_watch);
  url.searchParams.set("v", id);
  return url.toString();
}

function runVideoInput() {
  const text = ytEls.input ? ytEls.input.value.trim() : "";
  if (!text) return Promise.resolve();
  if (isWebAddress(text) || YOUTUBE_ID_PATTERN.test(text)) return streamYouTube(text);
  return searchVideos(text);
}

function showVideoLoading(text) {
  state.ytLoading = Boolean(text);
  if (ytEls.loading) ytEls.loading.hidden = !text;
  if (ytEls.loadingText && text) ytEls.loadingText.textContent = text;
}

async function fetchVideoPage(query, limit, exclude) {
  const params = new URLSearchParams({ q: query, limit: String(limit) });
  if (exclude.length) params.set("exclude_ids", exclude.join(","));
  const response = await apiFetch(`/api/v1/youtube/search?${params}`);
  if (!response.ok) throw new Error(await errorText(response, "Video search failed."));
  const body = await response.json();
  return body && Array.isArray(body.results) ? body.results : [];
}

// Appends the results whose video id is not shown yet; answers how many the page held.
function addVideoResults(page) {
  const seen = new Set(videoSearch.results.map((r) => r.video_id));
  for (const result of page) {
    if (!result || typeof result !== "object") continue;
    if (result.video_id && seen.has(result.video_id)) continue;
    if (result.video_id) seen.add(result.video_id);
    videoSearch.results.push(result);
  }
  return page.length;
}

function videoResultCard(result) {
  const url = videoUrl(result);
  const card = makeElement("button", "result-card result-button");
  card.type = "button";
  const length = result.duration_secs ? formatTime(result.duration_secs) : "Live or unknown length";
  card.append(
    makeElement("strong", "", result.title || "Untitled video"),
    makeElement("p", "", `${result.uploader || "YouTube"} - ${length}`),
    makeElement("p", "result-action", url ? "Tap to play" : "Video result unavailable"),
  );
  card.disabled = !url;
  if (url) card.addEventListener("click", () => streamYouTube(result));
  return card;
}

function loadMoreCard() {
  const loading = videoSearch.loadingMore;
  const card = makeElement("button", "result-card result-button load-more-card");
  card.type = "button";
  card.append(
    makeElement("strong", "", loading ? "Loading more videos…" : "Load more results"),
    makeElement("p", "", loading ? "Please wait" : "Keep searching without repeating videos already shown."),
  );
  if (!loading) card.appendChild(makeElement("p", "result-action", "Tap to load another batch"));
  card.disabled = loading;
  if (!loading) card.addEventListener("click", () => loadMoreVideos());
  return card;
}

// Redraws the overlay's list from the search's state.
function renderVideoResults() {
  const list = els.ytResults;
  // The overlay's list is shared by the searches: a late YouTube page never fills another's list.
  if (!list || list.dataset.owner !== "youtube") return;
  const cards = videoSearch.results.map(videoResultCard);
  if (cards.length === 0) {
    if (videoSearch.secondPending) cards.push(messageCard("Still searching YouTube", videoSearch.progress));
    else cards.push(messageCard("No videos found", videoSearch.progress || "Try a different search."));
  } else if (videoSearch.progress) {
    cards.push(messageCard(videoSearch.secondPending ? "Searching" : "Results", videoSearch.progress));
  }
  if (videoSearch.secondPending) {
    const pending = makeElement("button", "result-card result-button load-more-card");
    pending.type = "button";
    pending.disabled = true;
    pending.append(makeElement("strong", "", "Loading more videos…"), makeElement("p", "", "Please wait"));
    if (videoSearch.results.length) cards.push(pending);
  } else if (videoSearch.canLoadMore || videoSearch.loadingMore) {
    cards.push(loadMoreCard());
  }
  list.replaceChildren(...cards);
}

function resultCount(n) {
  return `${n} result${n === 1 ? "" : "s"}`;
}

async function searchVideos(query) {
  const request = ++videoSearch.request;
  Object.assign(videoSearch, { query, results: [], loadingMore: false, secondPending: false, canLoadMore: false, progress: "" });
  openSearchOverlay("Search results", "Tap a result to play it.", ytEls.button);
  if (els.ytResults) els.ytResults.dataset.owner = "youtube";
  showVideoLoading("Finding first videos...");
  if (els.ytResults) els.ytResults.replaceChildren(messageCard("Searching YouTube", `Looking for "${query}"`));

  let first;
  try {
    first = await fetchVideoPage(query, YOUTUBE_FIRST_PAGE, []);
  } catch (error) {
    if (request !== videoSearch.request) return;
    showVideoLoading(null);
    const text = reportRecoverableDashboardError("youtube.search", error, { toast: true });
    if (els.ytResults && els.ytResults.dataset.owner === "youtube")
      els.ytResults.replaceChildren(messageCard("Search failed", text));
    return;
  }
  if (request !== videoSearch.request) return;
  addVideoResults(first);
  const shown = videoSearch.results.length;
  videoSearch.secondPending = true;
  videoSearch.progress = shown
    ? `Showing ${shown} quick ${shown === 1 ? "result" : "results"}. Loading more in the background…`
    : "No quick hits yet. Continuing search in the background…";
  showVideoLoading(null);
  renderVideoResults();

  try {
    const page = await fetchVideoPage(query, YOUTUBE_PAGE, videoSearch.results.map((r) => r.video_id).filter(Boolean));
    if (request !== videoSearch.request) return;
    const size = addVideoResults(page);
    videoSearch.canLoadMore = size >= YOUTUBE_PAGE;
    videoSearch.progress = videoSearch.results.length
      ? `Showing ${resultCount(videoSearch.results.length)}.`
      : "No videos found. Try a different search.";
  } catch (error) {
    if (request !== videoSearch.request) return;
    reportRecoverableDashboardError("youtube.search.more", error, { toast: true });
    videoSearch.canLoadMore = videoSearch.results.length > 0;
    videoSearch.progress = videoSearch.results.length
      ? "Could not load more right now. Existing results remain available."
      : "Search failed before any videos were found.";
  } finally {
    if (request === videoSearch.request) {
      videoSearch.secondPending = false;
      renderVideoResults();
    }
  }
}

async function loadMoreVideos() {
  if (videoSearch.loadingMore || videoSearch.secondPending) return;
  const request = videoSearch.request;
  videoSearch.loadingMore = true;
  renderVideoResults();
  try {
    const page = await fetchVideoPage(videoSearch.query, YOUTUBE_PAGE, videoSearch.results.map((r) => r.video_id).filter(Boolean));
    if (request !== videoSearch.request) return;
    const size = addVideoResults(page);
    videoSearch.canLoadMore = size >= YOUTUBE_PAGE;
    videoSearch.progress = `Showing ${resultCount(videoSearch.results.length)}.`;
  } catch (error) {
    if (request !== videoSearch.request) return;
    reportRecoverableDashboardError("youtube.search.more", error, { toast: true });
    videoSearch.canLoadMore = true;
  } finally {
    if (request === videoSearch.request) {
      videoSearch.loadingMore = false;
      renderVideoResults();
    }
  }
}

// The status line said that a video is loading: once it plays (or fails, or stops) the line
// says that instead of the loading text. Until the runtime's loop has taken the stream, the
// runtime still reports the state it was in ("idle", or "stopped" while it puts the earlier
// content away), which does not end the loading: "asked" until then, "taken" after it.
let videoLoading = null;

// A playback state the runtime reported (the page's own guesses do not count).
function noteRuntimePlayback(word) {
  if (videoLoading === "asked" && !["idle", "stopped"].includes(word)) videoLoading = "taken";
}

// Stages a video on the projection, from the field's text or a search result.
async function streamYouTube(item) {
  const url = videoUrl(item);
  if (!url) {
    showToast("That video result is missing a link.");
    return false;
  }
  showVideoLoading("Loading video...");
  setStatusText("Loading video...");
  try {
    const response = await apiPostJson("/api/v1/youtube/stream", { url });
    if (!response.ok) {
      showToast(await errorText(response, "I could not start that video."));
      return false;
    }
  } catch (error) {
    reportRecoverableDashboardError("youtube.stream", error, { toast: true, message: "I could not start that video." });
    return false;
  } finally {
    showVideoLoading(null);
  }
  const title = item && typeof item === "object" && item.title ? String(item.title) : null;
  state.youtubeTitle = title;
  state.title = title;
  state.playback = "resolving";
  state.videoSearchOpen = false;
  if (state.searchOpen) closeOverlay(els.searchOverlay);
  showToast("Video loading on the projection.");
  videoLoading = "asked";
  renderPlaybackControls();
  setTimeout(() => quietly("playback.refresh", refreshPlaybackState), YOUTUBE_STATE_AFTER_STAGE_MS);
  return true;
}

// ---- Playback controls ---------------------------------------------------------------------

function videoStaged() {
  return !["idle", "stopped", "ended"].includes(state.playback) || Boolean(state.title);
}

// The meta line: the state, and for a failed video what failed.
function playbackStateText() {
  if (state.playback === "error" && state.playbackError) return `Error: ${state.playbackError}`;
  return friendlyState(state.playback);
}

function updatePlaybackUI() {
  const staged = videoStaged();
  const formOpen = !staged || state.videoSearchOpen;
  if (ytEls.form) ytEls.form.hidden = !formOpen;
  if (ytEls.title) ytEls.title.textContent = state.title || (state.playback === "resolving" ? "Loading YouTube video" : "No video playing");
  if (ytEls.meta) ytEls.meta.textContent = staged ? playbackStateText() : "Pick a result or paste a link.";
  if (videoLoading === "taken" && !["resolving", "buffering"].includes(state.playback)) {
    videoLoading = null;
    setStatusText(staged ? playbackStateText() : friendlyState(state.playback));
  }
  if (ytEls.toggle) {
    ytEls.toggle.hidden = !staged;
    ytEls.toggle.textContent = state.videoSearchOpen ? "Controls" : "Search";
    ytEls.toggle.setAttribute("aria-expanded", formOpen ? "true" : "false");
  }
  if (ytEls.transport) ytEls.transport.hidden = staged && formOpen;
  if (ytEls.empty) ytEls.empty.hidden = staged;
  if (ytEls.controls) ytEls.controls.hidden = !staged;
  const running = ["playing", "buffering", "resolving"].includes(state.playback);
  if (ytEls.playPause) {
    ytEls.playPause.disabled = !staged;
    ytEls.playPause.textContent = running ? "Pause" : "Play";
  }
  if (ytEls.stop) ytEls.stop.disabled = !staged;
  if (ytEls.seekLine) ytEls.seekLine.hidden = !state.developerMode;
  const slider = ytEls.seekSlider;
  if (slider) {
    const max = Math.max(1, state.duration || 0);
    slider.disabled = !(staged && state.canSeek && state.duration > 0);
    slider.max = String(max);
    const dragging = slider.dataset.dragging === "true";
    const shown = state.pendingSeekTarget !== null ? state.pendingSeekTarget : state.position;
    if (!dragging) slider.value = String(Math.min(Math.max(0, shown || 0), max));
    if (ytEls.currentTime && !dragging) ytEls.currentTime.textContent = formatTime(Number(slider.value));
  }
  if (ytEls.duration) ytEls.duration.textContent = formatTime(state.duration);
  const percent = Math.round((Number(state.volume) || 0) * 100);
  // While the slider is in use, it and its figure show the volume being set: a state read
  // before the runtime had it would move them back.
  if (ytEls.volumeSlider && document.activeElement !== ytEls.volumeSlider) {
    ytEls.volumeSlider.value = String(percent);
    if (ytEls.volumeValue) ytEls.volumeValue.textContent = `${percent}%`;
  }
}

function togglePlayPause() {
  const running = ["playing", "buffering", "resolving"].includes(state.playback);
  return sendPlaybackCommand(running ? "pause" : "play");
}

// Seeking is offered in setup mode only; it is a convenience of the page, not a permission: the
// runtime guards its seek route like every other route.
function seekTo(seconds) {
  if (!state.developerMode) return;
  if (!state.canSeek || !(state.duration > 0)) {
    showToast("Video is still preparing seek support.");
    return;
  }
  const target = Math.min(Math.max(0, Number(seconds) || 0), state.duration);
  state.pendingSeekTarget = target;
  if (ytEls.currentTime) ytEls.currentTime.textContent = formatTime(target);
  if (videoSeek.timer !== null) clearTimeout(videoSeek.timer);
  videoSeek.timer = setTimeout(() => {
    videoSeek.timer = null;
    sendSeek(state.pendingSeekTarget);
  }, SEEK_DEBOUNCE_MS);
}

async function sendSeek(target) {
  const request = ++videoSeek.request;
  if (sendWS({ cmd: "seek", value: target })) {
    state.pendingSeekTarget = null;
    return;
  }
  if (videoSeek.abort) videoSeek.abort.abort();
  const abort = new AbortController();
  videoSeek.abort = abort;
  const timer = setTimeout(() => abort.abort(), SEEK_TIMEOUT_MS);
  try {
    const response = await apiFetch("/api/v1/seek", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ seconds: target }),
      signal: abort.signal,
    });
    if (!response.ok && request === videoSeek.request)
      reportRecoverableDashboardError("youtube.seek", new Error(await errorText(response, "Could not seek this video.")), {
        toast: true,
      });
  } catch (error) {
    if (abort.signal.aborted) return;
    if (request === videoSeek.request)
      reportRecoverableDashboardError("youtube.seek", error, { toast: true, message: "Could not seek this video." });
  } finally {
    clearTimeout(timer);
    if (videoSeek.abort === abort) videoSeek.abort = null;
    if (request === videoSeek.request) state.pendingSeekTarget = null;
  }
}

function setVolume(percent) {
  const volume = Math.min(100, Math.max(0, Number(percent) || 0)) / 100;
  state.volume = volume;
  if (ytEls.volumeValue) ytEls.volumeValue.textContent = `${Math.round(volume * 100)}%`;
  sendCommand({ cmd: "volume", value: volume }, "/api/v1/playback/volume", { volume })
    .then((response) => {
      if (response && !response.ok) clientLog("warn", "youtube.volume", `volume answered ${response.status}`, {});
    })
    .catch((error) => clientLog("warn", "youtube.volume", String(error && error.message), {}));
}

function toggleVideoSearch() {
  state.videoSearchOpen = !state.videoSearchOpen;
  updatePlaybackUI();
  if (state.videoSearchOpen && ytEls.input) ytEls.input.focus();
}

function bindYouTubeControls() {
  if (ytEls.form)
    ytEls.form.addEventListener("submit", (event) => {
      event.preventDefault();
      runVideoInput();
    });
  if (ytEls.input && ytEls.panel) {
    ytEls.input.addEventListener("focus", () => ytEls.panel.classList.add("youtube-search-focused"));
    ytEls.input.addEventListener("blur", () => ytEls.panel.classList.remove("youtube-search-focused"));
  }
  if (ytEls.toggle) ytEls.toggle.addEventListener("click", toggleVideoSearch);
  if (ytEls.playPause) ytEls.playPause.addEventListener("click", () => togglePlayPause());
  if (ytEls.stop) ytEls.stop.addEventListener("click", () => sendPlaybackCommand("stop"));
  const slider = ytEls.seekSlider;
  if (slider) {
    // Moving only updates the label; the release seeks.
    slider.addEventListener("input", () => {
      slider.dataset.dragging = "true";
      if (ytEls.currentTime) ytEls.currentTime.textContent = formatTime(Number(slider.value));
    });
    slider.addEventListener("change", () => {
      slider.dataset.dragging = "false";
      seekTo(Number(slider.value));
    });
  }
  if (ytEls.volumeSlider) ytEls.volumeSlider.addEventListener("input", () => setVolume(ytEls.volumeSlider.value));
}

bindYouTubeControls();
hooks.playbackRenderers.push(updatePlaybackUI);
