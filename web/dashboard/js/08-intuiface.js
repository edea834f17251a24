// Intuiface key, Player control, library browsing, launches and history

const INTUIFACE_HISTORY_KEY = "ostrel_intuiface_history_v1";
const INTUIFACE_HISTORY_MAX = 30;
const INTUIFACE_PLAYER_POLL_MS = 7000;
const INTUIFACE_JOB_POLL_MS = 1000;
const INTUIFACE_AFTER_LAUNCH_MS = 2500;
const INTUIFACE_AFTER_CLOSE_MS = 1500;
const INTUIFACE_FINAL_STATES = ["completed", "failed", "cancelled"];

const ifEls = {
  statusText: $("intuifaceStatusText"),
  pill: $("intuifaceStatusPill"),
  launch: $("intuifaceLaunchBtn"),
  close: $("intuifaceCloseBtn"),
  browse: $("intuifaceBrowseBtn"),
  loading: $("intuifaceLoading"),
  loadingText: $("intuifaceLoadingText"),
  history: $("intuifaceExperienceList"),
  keyRow: $("intuifaceKeyRow"),
  keyInput: $("intuifaceKeyInput"),
  saveKey: $("intuifaceSaveKeyBtn"),
  playerRow: $("intuifacePlayerRow"),
  playerInput: $("intuifacePlayerInput"),
  savePlayer: $("intuifaceSavePlayerBtn"),
  refresh: $("intuifaceRefreshBtn"),
  restart: $("intuifaceRestartBtn"),
  clearPlayer: $("intuifaceClearPlayerBtn"),
  clearKey: $("intuifaceClearKeyBtn"),
  search: $("intuifaceSearchInput"),
  grid: $("intuifaceExperienceGrid"),
  chips: Array.from(document.querySelectorAll("#intuifaceBrowseOverlay [data-filter]")),
  connectionTitle: $("connectionOverlayTitle"),
  connectionMessage: $("connectionOverlayMessage"),
  connectionLaunch: $("connectionOverlayLaunchBtn"),
  jobTitle: $("intuifacePlayJobTitle"),
  jobMessage: $("intuifacePlayJobMessage"),
  jobState: $("intuifacePlayJobState"),
  jobProgressText: $("intuifacePlayJobProgressText"),
  jobProgress: $("intuifacePlayJobProgress"),
  jobBar: $("intuifacePlayJobBar"),
  jobCancel: $("intuifacePlayJobCancelBtn"),
  jobClose: $("intuifacePlayJobCloseBtn"),
};

// The text of the running request (null: none), whether the library list is held, and the job
// poll: its timer and the number of the followed job (a newer launch makes older answers stale).
const intuiface = { busy: null, experiencesLoaded: false, pollTimer: null, followed: 0 };

// ---- Drawing -------------------------------------------------------------------------------

function setIntuifaceLoading(text) {
  intuiface.busy = text || null;
  if (ifEls.loading) ifEls.loading.hidden = !text;
  if (ifEls.loadingText && text) ifEls.loadingText.textContent = text;
  applyIntuifaceDisabled();
}

function setDisabledMark(button, marked) {
  if (!button) return;
  button.classList.toggle("is-disabled", marked);
  if (marked) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
}

function applyIntuifaceDisabled() {
  const s = state.intuiface;
  const busy = intuiface.busy !== null;
  for (const button of [ifEls.refresh, ifEls.restart, ifEls.close, ifEls.browse]) if (button) button.disabled = busy;
  if (ifEls.launch) ifEls.launch.disabled = busy || !s.hasKey || s.playerActive;
  if (ifEls.savePlayer) ifEls.savePlayer.disabled = busy || !s.hasKey;
}

function updateIntuifaceUI(message) {
  const s = state.intuiface;
  const show = (el, on) => {
    if (el) el.hidden = !on;
  };
  show(ifEls.keyRow, !s.hasKey);
  show(ifEls.playerRow, s.hasKey && !s.playerActive);
  show(ifEls.clearKey, s.hasKey);
  show(ifEls.clearPlayer, s.hasKey && Boolean(s.selectedPlayerId));
  show(ifEls.launch, s.hasKey && !s.playerActive);
  show(ifEls.close, s.playerActive);
  applyIntuifaceDisabled();
  setDisabledMark(ifEls.browse, !(s.hasKey && s.playerActive));
  if (ifEls.pill) {
    ifEls.pill.textContent = s.playerActive ? "Ready" : s.hasKey ? "Not connected" : "No key";
    ifEls.pill.classList.toggle("is-ready", s.playerActive);
  }
  if (ifEls.playerInput && !ifEls.playerInput.value && s.selectedPlayerId) ifEls.playerInput.value = s.selectedPlayerId;
  if (s.playerActive && !s.wasReady) showToast("Intuiface screen is ready to connect.");
  s.wasReady = s.playerActive;
  let text;
  if (message) text = message;
  else if (!s.hasKey) text = "Enter an Intuiface API key to check Player status.";
  else if (s.playerActive)
    text = `Ready to connect to screen (${s.playerId || s.selectedPlayerId}). Browse an experience to launch.`;
  else text = "Selected Player is not active. Launch it on this PC, or enter the Intuiface Player ID and refresh.";
  if (ifEls.statusText) ifEls.statusText.textContent = text;
  if (!s.hasKey) renderIntuifaceHistory("Save an API key before browsing experiences.");
  else if (s.cloudFailure) renderIntuifaceHistory(`Intuiface cloud did not answer: ${s.cloudFailure}`);
  else if (!s.playerActive) renderIntuifaceHistory("Player is not active yet. Launch Intuiface Player first.");
  else renderIntuifaceHistory();
}

// ---- History -------------------------------------------------------------------------------

// Reads the stored history. Contents that cannot be read as a list are kept under a key of
// their own before anything replaces them; the history then starts empty.
function loadIntuifaceHistory() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(INTUIFACE_HISTORY_KEY);
  } catch (error) {
    reportRecoverableDashboardError("intuiface.history.load", error);
    return [];
  }
  if (stored === null) return [];
  let parsed;
  try {
    parsed = JSON.parse(stored);
  } catch (_) {
    parsed = undefined;
  }
  if (Array.isArray(parsed)) return parsed.filter((e) => e && typeof e === "object").slice(0, INTUIFACE_HISTORY_MAX);
  const aside = `${INTUIFACE_HISTORY_KEY}.corrupt-${Date.now()}`;
  try {
    window.localStorage.setItem(aside, stored);
    clientLog("warn", "intuiface.history.load", `unreadable launch history kept as ${aside}`, {});
  } catch (error) {
    reportRecoverableDashboardError("intuiface.history.keep", error);
  }
  return [];
}

function saveIntuifaceHistory() {
  try {
    window.localStorage.setItem(INTUIFACE_HISTORY_KEY, JSON.stringify(state.intuiface.history));
  } catch (error) {
    reportRecoverableDashboardError("intuiface.history.save", error);
  }
}

function rememberIntuifaceLaunch(experience) {
  const s = state.intuiface;
  s.history = [experience, ...s.history.filter((e) => !e || e.id !== experience.id)].slice(0, INTUIFACE_HISTORY_MAX);
  saveIntuifaceHistory();
  renderIntuifaceHistory();
}

function renderIntuifaceHistory(emptyTitle) {
  const list = ifEls.history;
  if (!list) return;
  const s = state.intuiface;
  if (emptyTitle || s.history.length === 0) {
    const note = makeElement("div", "empty-note");
    note.setAttribute("role", "listitem");
    note.append(
      makeElement("strong", "", emptyTitle || "No launch history yet."),
      makeElement("p", "help", "History appears in the order you press experiences."),
    );
    list.replaceChildren(note);
    return;
  }
  const rows = s.history.map((experience, index) => {
    const row = makeElement("div", "history-row");
    row.setAttribute("role", "listitem");
    const text = makeElement("div", "history-text");
    text.append(
      makeElement("strong", "", `${index + 1}. ${experience.name || "Untitled experience"}`),
      makeElement("p", "help", experience.source_label || "Experience"),
    );
    const again = makeElement("button", "btn secondary", "Play again");
    again.type = "button";
    again.setAttribute("aria-label", `Play ${experience.name || "Untitled experience"} again`);
    setDisabledMark(again, !s.playerActive);
    again.addEventListener("click", () => playIntuifaceExperience(experience, again));
    row.append(text, again);
    return row;
  });
  list.replaceChildren(...rows);
}

// ---- Status --------------------------------------------------------------------------------

// One GET of the runtime: its JSON answer, or the failure's text (the server's message, else the
// default; a network failure gives the default and goes to the client log).
async function intuifaceRead(path, fallback) {
  try {
    const response = await apiFetch(path);
    if (!response.ok) return { failure: await errorText(response, fallback) };
    return { body: (await response.json()) || {} };
  } catch (error) {
    clientLog("warn", "intuiface.read", `${path}: ${error && error.message}`, {});
    return { failure: fallback };
  }
}

async function refreshIntuifaceConfig() {
  const s = state.intuiface;
  const { body, failure } = await intuifaceRead("/api/v1/intuiface/cloud/config", "Could not read Intuiface settings.");
  if (failure) {
    updateIntuifaceUI(failure);
    return;
  }
  s.hasKey = Boolean(body.has_api_key);
  s.hasPlayerId = Boolean(body.has_player_id);
  s.selectedPlayerId = typeof body.selected_player_id === "string" && body.selected_player_id ? body.selected_player_id : null;
  if (!s.hasKey) {
    s.playerActive = false;
    s.playerId = null;
    s.selectedPlayerId = null;
  }
  updateIntuifaceUI();
  if (s.hasKey) await refreshIntuifacePlayers({ quiet: true });
}

async function refreshIntuifacePlayers({ quiet = false } = {}) {
  const s = state.intuiface;
  if (!s.hasKey) {
    updateIntuifaceUI();
    return;
  }
  setIntuifaceLoading("Checking Player status...");
  const { body, failure } = await intuifaceRead("/api/v1/intuiface/cloud/players", "Could not check Intuiface Players.");
  setIntuifaceLoading(null);
  if (failure) {
    s.playerActive = false;
    s.playerId = null;
    s.cloudFailure = failure;
    updateIntuifaceUI(failure);
    if (!quiet) showToast(failure);
    return;
  }
  s.cloudFailure = null;
  s.hasKey = Boolean(body.has_api_key);
  if (typeof body.selected_player_id === "string" && body.selected_player_id) s.selectedPlayerId = body.selected_player_id;
  s.playerActive = Boolean(body.player_active);
  s.playerId = typeof body.active_player_id === "string" && body.active_player_id ? body.active_player_id : null;
  updateIntuifaceUI();
}

// Runs one Player or key action under its busy text; answers whether it succeeded (a failure is
// toasted with the server's message or the default).
async function intuifaceAction(busyText, request, failure) {
  setIntuifaceLoading(busyText);
  try {
    const response = await request();
    if (!response.ok) {
      showToast(await errorText(response, failure));
      return false;
    }
    return true;
  } catch (error) {
    reportRecoverableDashboardError("intuiface.action", error, { toast: true, message: failure });
    return false;
  } finally {
    setIntuifaceLoading(null);
  }
}

const refreshPlayersQuietly = () => quietly("intuiface.players", () => refreshIntuifacePlayers({ quiet: true }));

async function saveIntuifaceKey() {
  const key = ifEls.keyInput ? ifEls.keyInput.value.trim() : "";
  if (!key) {
    showToast("Enter an Intuiface API key.");
    return false;
  }
  const ok = await intuifaceAction("Saving API key...", () => apiPostJson("/api/v1/intuiface/cloud/api-key", { api_key: key }), "Could not save API key.");
  if (!ok) return false;
  if (ifEls.keyInput) ifEls.keyInput.value = "";
  state.intuiface.hasKey = true;
  updateIntuifaceUI();
  showToast("Intuiface API key saved.");
  await refreshPlayersQuietly();
  return true;
}

async function forgetIntuifaceKey() {
  const ok = await intuifaceAction("Forgetting API key...", () => apiFetch("/api/v1/intuiface/cloud/api-key", { method: "DELETE" }), "Could not forget API key.");
  if (!ok) return false;
  Object.assign(state.intuiface, { hasKey: false, hasPlayerId: false, playerActive: false, playerId: null, selectedPlayerId: null, experiences: [], wasReady: false });
  intuiface.experiencesLoaded = false;
  if (ifEls.playerInput) ifEls.playerInput.value = "";
  updateIntuifaceUI("Intuiface API key removed.");
  showToast("Intuiface API key removed.");
  return true;
}

async function saveIntuifacePlayer() {
  const id = ifEls.playerInput ? ifEls.playerInput.value.trim() : "";
  if (!id) {
    showToast("Enter an Intuiface Player ID.");
    return false;
  }
  const ok = await intuifaceAction("Saving selected Player...", () => apiPostJson("/api/v1/intuiface/cloud/player-id", { player_id: id }), "Could not save Player ID.");
  if (!ok) return false;
  state.intuiface.selectedPlayerId = id;
  state.intuiface.hasPlayerId = true;
  showToast("Selected Intuiface Player saved.");
  await refreshPlayersQuietly();
  return true;
}

async function clearIntuifacePlayer() {
  const ok = await intuifaceAction("Restoring default Player...", () => apiFetch("/api/v1/intuiface/cloud/player-id", { method: "DELETE" }), "Could not clear Player ID.");
  if (!ok) return false;
  state.intuiface.selectedPlayerId = null;
  state.intuiface.hasPlayerId = false;
  if (ifEls.playerInput) ifEls.playerInput.value = "";
  showToast("Using default Intuiface Player.");
  await quietly("intuiface.config", refreshIntuifaceConfig);
  return true;
}

async function launchIntuifacePlayer() {
  setIntuifaceLoading("Launching Player...");
  let failure = null;
  try {
    const response = await apiPostJson("/api/v1/intuiface/player/launch", {});
    if (!response.ok) failure = await errorText(response, "Could not launch Intuiface Player.");
  } catch (error) {
    failure = reportRecoverableDashboardError("intuiface.launch", error, { message: "Could not launch Intuiface Player." });
  } finally {
    setIntuifaceLoading(null);
  }
  if (failure !== null) {
    // Only a Player that is not installed is reported as such; any other failure says itself.
    const missing = failure === "Intuiface Player executable was not found in common install locations";
    updateIntuifaceUI(missing ? "Player executable not found. Enter the Intuiface Player ID, then refresh." : failure);
    if (missing && ifEls.playerInput && isDisplayed(ifEls.playerInput)) ifEls.playerInput.focus();
    showToast(failure);
    return false;
  }
  showToast("Intuiface Player launch requested.");
  setTimeout(refreshPlayersQuietly, INTUIFACE_AFTER_LAUNCH_MS);
  return true;
}

async function restartIntuifacePlayer() {
  const ok = await intuifaceAction("Restarting Player...", () => apiPostJson("/api/v1/intuiface/player/restart", {}), "Could not restart Intuiface Player.");
  if (!ok) return false;
  showToast("Intuiface Player restart requested.");
  setTimeout(refreshPlayersQuietly, INTUIFACE_AFTER_LAUNCH_MS);
  return true;
}

async function closeIntuifacePlayer() {
  const ok = await intuifaceAction("Closing Player...", () => apiPostJson("/api/v1/intuiface/player/close", {}), "Could not close Intuiface Player.");
  if (!ok) return false;
  state.intuiface.playerActive = false;
  state.intuiface.playerId = null;
  updateIntuifaceUI("Intuiface Player closed. Native viewers can use the projection output.");
  showToast("Intuiface Player close requested.");
  setTimeout(refreshPlayersQuietly, INTUIFACE_AFTER_CLOSE_MS);
  return true;
}

function showConnectionPopup(trigger) {
  const keyless = !state.intuiface.hasKey;
  // A cloud that did not answer is not blamed on the Player.
  const cloudFailure = !keyless && state.intuiface.cloudFailure;
  if (ifEls.connectionTitle)
    ifEls.connectionTitle.textContent = keyless
      ? "Intuiface API key needed"
      : cloudFailure
        ? "Intuiface cloud not reachable"
        : "Intuiface Player not connected";
  if (ifEls.connectionMessage)
    ifEls.connectionMessage.textContent = keyless
      ? "Save an Intuiface API key in Settings, or launch Player locally and finish setup there."
      : cloudFailure
        ? `Player status could not be checked (${cloudFailure}). Refresh once the Intuiface cloud answers.`
        : "The selected Intuiface Player is not active. Launch it on this PC, then refresh, or enter the Player ID.";
  openOverlay(els.connectionOverlay, trigger);
}

// ---- Library -------------------------------------------------------------------------------

async function openIntuifaceBrowser() {
  const s = state.intuiface;
  if (!s.hasKey || !s.playerActive) {
    updateIntuifaceUI();
    showConnectionPopup(ifEls.browse);
    return;
  }
  openOverlay(els.intuifaceBrowseOverlay, ifEls.browse);
  if (ifEls.search) ifEls.search.focus();
  if (intuiface.experiencesLoaded) renderIntuifaceExperiences();
  else await loadIntuifaceExperiences();
  if (ifEls.search && els.intuifaceBrowseOverlay.classList.contains("show")) ifEls.search.focus();
}

async function loadIntuifaceExperiences() {
  const s = state.intuiface;
  if (!s.hasKey || !s.playerActive) return;
  setIntuifaceLoading("Loading experiences...");
  if (ifEls.grid) ifEls.grid.replaceChildren(messageCard("Loading experiences", "Contacting Intuiface..."));
  const { body, failure } = await intuifaceRead("/api/v1/intuiface/cloud/experiences", "Experience browse failed.");
  setIntuifaceLoading(null);
  if (failure) {
    s.experiences = [];
    intuiface.experiencesLoaded = false;
    showToast(failure);
  } else {
    s.experiences = Array.isArray(body.experiences) ? body.experiences.filter((e) => e && typeof e === "object") : [];
    intuiface.experiencesLoaded = true;
  }
  renderIntuifaceExperiences();
}

function setIntuifaceFilter(filter) {
  state.intuiface.filter = ["cloud", "downloaded"].includes(filter) ? filter : "all";
  for (const chip of ifEls.chips) chip.setAttribute("aria-pressed", chip.dataset.filter === state.intuiface.filter ? "true" : "false");
  renderIntuifaceExperiences();
}

function shownIntuifaceExperiences() {
  const s = state.intuiface;
  const query = ifEls.search ? ifEls.search.value.trim().toLowerCase() : "";
  return s.experiences.filter((e) => {
    if (s.filter === "cloud" && !e.cloud_only) return false;
    if (s.filter === "downloaded" && !e.downloaded) return false;
    if (!query) return true;
    return String(e.name || "").toLowerCase().includes(query) || String(e.id || "").toLowerCase().includes(query);
  });
}

// A thumbnail address of the runtime's own (a path on this origin), or none.
function runtimeThumbnail(url) {
  return typeof url === "string" && url.startsWith("/") && !url.startsWith("//") ? url : null;
}

function experienceCard(experience) {
  const name = experience.name || "Untitled experience";
  const card = makeElement("button", "experience-card");
  card.type = "button";
  card.setAttribute("aria-label", `Launch ${name}`);
  const thumb = makeElement("span", "experience-thumb");
  thumb.setAttribute("aria-hidden", "true");
  const fallback = () => thumb.replaceChildren(makeElement("span", "experience-thumb-text", experience.name || "Ostrel"));
  const src = runtimeThumbnail(experience.thumbnail_url);
  if (src) {
    const img = document.createElement("img");
    img.alt = "";
    img.setAttribute("loading", "lazy");
    img.decoding = "async";
    img.addEventListener("error", fallback, { once: true });
    img.src = src;
    thumb.appendChild(img);
  } else {
    fallback();
  }
  card.append(thumb, makeElement("strong", "experience-title", name));
  card.addEventListener("click", () => playIntuifaceExperience(experience, card));
  return card;
}

function renderIntuifaceExperiences() {
  const grid = ifEls.grid;
  if (!grid) return;
  const shown = shownIntuifaceExperiences();
  if (shown.length === 0) grid.replaceChildren(messageCard("No experiences found.", "Try a different search or filter."));
  else grid.replaceChildren(...shown.map(experienceCard));
}

// ---- Launch jobs ---------------------------------------------------------------------------

function jobOverlayOpen() {
  return Boolean(els.intuifacePlayJobOverlay) && els.intuifacePlayJobOverlay.classList.contains("show");
}

function stopIntuifaceJobPoll() {
  if (intuiface.pollTimer !== null) clearTimeout(intuiface.pollTimer);
  intuiface.pollTimer = null;
}

function showIntuifaceJob(job) {
  const j = job && typeof job === "object" ? job : {};
  state.intuiface.playJob = j;
  const jobState = typeof j.state === "string" && j.state ? j.state : "submitted";
  const message = typeof j.message === "string" && j.message ? j.message : "";
  const raw = typeof j.progress_percent === "number" && Number.isFinite(j.progress_percent) ? j.progress_percent : null;
  const percent = raw === null ? null : Math.round(Math.min(100, Math.max(0, raw)));
  // The name the library gave the experience, which the operator chose by; its id otherwise.
  const named = state.intuiface.playJobName && (!j.experience_id || j.experience_id === state.intuiface.playJobId);
  const title = named ? state.intuiface.playJobName : j.experience_id || "experience";
  if (ifEls.jobTitle) ifEls.jobTitle.textContent = `Launching ${title}`;
  if (ifEls.jobMessage) ifEls.jobMessage.textContent = message || "Waiting for Intuiface Player...";
  if (ifEls.jobState) ifEls.jobState.textContent = friendlyState(jobState);
  if (ifEls.jobProgressText) ifEls.jobProgressText.textContent = percent === null ? message || "Working..." : `${percent}% complete`;
  if (ifEls.jobBar) ifEls.jobBar.style.width = `${percent === null ? 0 : percent}%`;
  if (ifEls.jobProgress) ifEls.jobProgress.setAttribute("aria-valuenow", String(percent === null ? 0 : percent));
  if (ifEls.jobCancel) ifEls.jobCancel.disabled = INTUIFACE_FINAL_STATES.includes(jobState);
}

function finishIntuifaceJob(job) {
  stopIntuifaceJobPoll();
  intuiface.followed += 1;
  closeOverlay(els.intuifacePlayJobOverlay);
  if (job.state === "completed")
    showToast(job.action === "download_then_play" ? "Experience downloaded and launched." : "Experience launch sent to Intuiface Player.");
  else if (job.state === "cancelled") showToast("Launch cancelled.");
  else showToast(job.message || "Experience launch failed.");
}

function scheduleIntuifaceJobPoll(followed) {
  stopIntuifaceJobPoll();
  intuiface.pollTimer = setTimeout(() => {
    intuiface.pollTimer = null;
    pollIntuifaceJob(followed);
  }, INTUIFACE_JOB_POLL_MS);
}

async function pollIntuifaceJob(followed) {
  const job = state.intuiface.playJob;
  if (followed !== intuiface.followed || !jobOverlayOpen() || !job || !job.job_id) return;
  const { body: next, failure } = await intuifaceRead(
    `/api/v1/intuiface/cloud/play/${encodeURIComponent(job.job_id)}`,
    "Could not check launch status.",
  );
  if (followed !== intuiface.followed) return;
  if (failure) {
    showToast(failure);
    intuiface.followed += 1;
    closeOverlay(els.intuifacePlayJobOverlay);
    return;
  }
  showIntuifaceJob(next);
  if (!jobOverlayOpen()) return;
  if (INTUIFACE_FINAL_STATES.includes(state.intuiface.playJob.state)) finishIntuifaceJob(state.intuiface.playJob);
  else scheduleIntuifaceJobPoll(followed);
}

async function playIntuifaceExperience(experience, trigger) {
  if (!experience || !experience.id) return false;
  if (!state.intuiface.playerActive) {
    showConnectionPopup(trigger);
    return false;
  }
  setIntuifaceLoading("Launching experience...");
  let response;
  try {
    response = await apiPostJson("/api/v1/intuiface/cloud/play", { experience_id: experience.id });
    if (!response.ok) {
      showToast(await errorText(response, "Could not launch that experience."));
      return false;
    }
  } catch (error) {
    reportRecoverableDashboardError("intuiface.play", error, { toast: true, message: "Could not launch that experience." });
    return false;
  } finally {
    setIntuifaceLoading(null);
  }
  let job = {};
  try {
    job = (await response.json()) || {};
  } catch (error) {
    clientLog("warn", "intuiface.play", `launch answer unreadable: ${error && error.message}`, {});
  }
  rememberIntuifaceLaunch(experience);
  state.intuiface.playJobName = typeof experience.name === "string" && experience.name ? experience.name : null;
  state.intuiface.playJobId = typeof job.experience_id === "string" && job.experience_id ? job.experience_id : experience.id;
  if (els.intuifaceBrowseOverlay.classList.contains("show")) closeOverlay(els.intuifaceBrowseOverlay);
  stopIntuifaceJobPoll();
  intuiface.followed += 1;
  const followed = intuiface.followed;
  showIntuifaceJob(job);
  openOverlay(els.intuifacePlayJobOverlay, trigger);
  scheduleIntuifaceJobPoll(followed);
  return true;
}

// The dialog's Cancel, its close button, its backdrop and Escape. The job is only reported
// cancelled once the runtime has deleted it; a failed delete keeps the job followed.
async function cancelIntuifacePlayJob() {
  const job = state.intuiface.playJob;
  if (!job || !job.job_id) {
    stopIntuifaceJobPoll();
    intuiface.followed += 1;
    closeOverlay(els.intuifacePlayJobOverlay);
    return true;
  }
  const followed = intuiface.followed;
  let failure = null;
  let answer = null;
  try {
    const response = await apiFetch(`/api/v1/intuiface/cloud/play/${encodeURIComponent(job.job_id)}`, { method: "DELETE" });
    if (response.ok) answer = await response.json().catch(() => null);
    else failure = await errorText(response, `the runtime answered ${response.status}`);
  } catch (error) {
    failure = error && error.message ? error.message : "the runtime could not be reached";
  }
  if (followed !== intuiface.followed) return false;
  if (failure !== null) {
    clientLog("warn", "intuiface.cancel", failure, {});
    showToast(`Could not cancel the launch: ${failure}`);
    return false;
  }
  if (answer && typeof answer === "object") showIntuifaceJob(answer);
  showIntuifaceJob({ ...state.intuiface.playJob, state: "cancelled", message: "Launch cancelled locally" });
  stopIntuifaceJobPoll();
  intuiface.followed += 1;
  closeOverlay(els.intuifacePlayJobOverlay);
  showToast("Launch cancelled.");
  return true;
}

// ---- Binding -------------------------------------------------------------------------------

function bindIntuifaceControls() {
  const on = (el, fn) => el && el.addEventListener("click", () => fn(el));
  on(ifEls.launch, launchIntuifacePlayer);
  on(ifEls.close, closeIntuifacePlayer);
  on(ifEls.browse, openIntuifaceBrowser);
  on(ifEls.saveKey, saveIntuifaceKey);
  on(ifEls.savePlayer, saveIntuifacePlayer);
  on(ifEls.refresh, () => refreshIntuifacePlayers({ quiet: false }));
  on(ifEls.restart, restartIntuifacePlayer);
  on(ifEls.clearPlayer, clearIntuifacePlayer);
  on(ifEls.clearKey, forgetIntuifaceKey);
  on(ifEls.jobCancel, cancelIntuifacePlayJob);
  on(ifEls.jobClose, cancelIntuifacePlayJob);
  on(ifEls.connectionLaunch, () => {
    closeOverlay(els.connectionOverlay);
    launchIntuifacePlayer();
  });
  for (const [input, fn] of [
    [ifEls.keyInput, saveIntuifaceKey],
    [ifEls.playerInput, saveIntuifacePlayer],
  ])
    if (input)
      input.addEventListener("keydown", (event) => {
        if (event.key !== "Enter") return;
        event.preventDefault();
        fn();
      });
  if (ifEls.search) ifEls.search.addEventListener("input", renderIntuifaceExperiences);
  for (const chip of ifEls.chips) chip.addEventListener("click", () => setIntuifaceFilter(chip.dataset.filter));
}

bindIntuifaceControls();
state.intuiface.history = loadIntuifaceHistory();
updateIntuifaceUI();
hooks.cancelPlayJob = cancelIntuifacePlayJob;
hooks.entryRefresh.intuiface = () => refreshIntuifacePlayers({ quiet: false });
hooks.startup.push(["intuiface.config", refreshIntuifaceConfig]);
hooks.polls.push([
  INTUIFACE_PLAYER_POLL_MS,
  () => refreshIntuifacePlayers({ quiet: true }),
  () => state.mode === "intuiface" && state.intuiface.hasKey,
]);
