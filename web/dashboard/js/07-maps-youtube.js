// Maps and YouTube search, load and control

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
  renderPlaybackControls();
  showToast("Video loading on the projection.");
  setTimeout(() => quietly("playback.refresh", refreshPlaybackState), YOUTUBE_STATE_AFTER_STAGE_MS);
  return true;
}

// ---- Playback controls ---------------------------------------------------------------------

function videoStaged() {
  return !["idle", "stopped", "ended"].includes(state.playback) || Boolean(state.title);
}

function updatePlaybackUI() {
  const staged = videoStaged();
  const formOpen = !staged || state.videoSearchOpen;
  if (ytEls.form) ytEls.form.hidden = !formOpen;
  if (ytEls.title) ytEls.title.textContent = state.title || (state.playback === "resolving" ? "Loading YouTube video" : "No video playing");
  if (ytEls.meta) ytEls.meta.textContent = staged ? friendlyState(state.playback) : "Pick a result or paste a link.";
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
  if (ytEls.volumeSlider && document.activeElement !== ytEls.volumeSlider) ytEls.volumeSlider.value = String(percent);
  if (ytEls.volumeValue) ytEls.volumeValue.textContent = `${percent}%`;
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
