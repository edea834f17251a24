// Matterport spaces: input and space ids, search, staging, scene state, view mode

const MATTERPORT_SEARCH_LIMIT = 8;
const MATTERPORT_SID_PATTERN = /^[A-Za-z0-9]{11}$/;
const MATTERPORT_ALLOWED_VIEW_MODES = ["dollhouse", "floorplan"];
const MATTERPORT_MODE_REREAD_MS = 350;
const MATTERPORT_STATUS_KEEP = 157;
const MATTERPORT_STATUS_MAX = 160;
const MATTERPORT_DEFAULT_TITLE = "Matterport Space";
const MATTERPORT_EXACT_URL_HINT = "Paste an exact public Matterport /space/ or /show/?m= URL.";

Object.assign(state.matterport, {
  url: null,
  title: null,
  loading: false,
  sweeps: [],
  currentSweepId: null,
  selectedFloor: "all",
  viewMode: "dollhouse",
  sdkKey: null,
  sdk: null,
  sdkReady: false,
  sdkControllerSid: null,
  sdkPose: null,
  nativeLoaded: false,
  nativeSweepLoading: false,
  nativeLastSweepId: null,
  nativeSweepRequestId: 0,
});

const matterportEls = {
  panel: $("matterportPanel"),
  form: $("matterportForm"),
  input: $("matterportInput"),
  button: $("matterportBtn"),
  map: $("matterportSweepMap"),
  frame: $("matterportSdkDollhouseFrame"),
  markers: $("matterportSweepMarkers"),
  nativeStatus: $("matterportNativeStatus"),
  empty: $("matterportSweepMapEmpty"),
  viewButtons: Array.from(document.querySelectorAll("[data-matterport-view]")),
  navButtons: Array.from(document.querySelectorAll("[data-matterport-dir]")),
  joystick: $("matterportJoystick"),
};
let matterportSearchRequest = 0;

// ---- Space ids -------------------------------------------------------------------------------

function isMatterportSid(text) {
  return typeof text === "string" && MATTERPORT_SID_PATTERN.test(text);
}

// The host (with port) of one of the script's Matterport origins, lower-cased.
function matterportHostOf(use) {
  try {
    return new URL(DASHBOARD_HOSTS[use]).host.toLowerCase();
  } catch (_) {
    return "";
  }
}

function parseWebAddress(text) {
  try {
    return new URL(text);
  } catch (_) {
    return null;
  }
}

// The space id of a bare id, a space page ("/space/<SID>") or a viewer address ("/show?m=<SID>").
function matterportSidFromInput(input) {
  const text = String(input == null ? "" : input).trim();
  if (!text) return null;
  if (isMatterportSid(text)) return text;
  const url = parseWebAddress(text);
  if (!url) {
    clientLog("info", "matterport.sid", "Matterport input is no address", { length: text.length });
    return null;
  }
  // The two hosts may be one and the same: each is tried with its own path.
  const host = url.host.toLowerCase();
  if (host === matterportHostOf("matterport_space")) {
    const match = /^\/space\/([A-Za-z0-9]{11})\/?$/.exec(url.pathname);
    if (match) return match[1];
  }
  if (host === matterportHostOf("matterport_viewer")) {
    const path = url.pathname.replace(/\/$/, "");
    const m = url.searchParams.get("m");
    if (path === "/show" && isMatterportSid(m)) return m;
  }
  return null;
}

// The hand-off card's stricter rule: https, no fragment, and either "/space/<SID>" (optional "/",
// no query) on the space-page host or exactly "/show/" with an `m` id on the viewer host. The
// address comes back normalised, or null.
function exactMatterportUrl(text) {
  const url = parseWebAddress(String(text || "").trim());
  if (!url || url.protocol !== "https:" || url.hash || /#/.test(String(text))) return null;
  const host = url.host.toLowerCase();
  if (host === matterportHostOf("matterport_space")) {
    const match = /^\/space\/([A-Za-z0-9]{11})\/?$/.exec(url.pathname);
    if (match && !url.search) return `${DASHBOARD_HOSTS.matterport_space}/space/${match[1]}`;
  }
  if (host === matterportHostOf("matterport_viewer")) {
    const m = url.searchParams.get("m");
    if (url.pathname === "/show/" && isMatterportSid(m)) return `${DASHBOARD_HOSTS.matterport_viewer}/show/?m=${m}`;
  }
  return null;
}

// A space input as the diagnostics show it: its id, never the address itself.
function matterportInputForLog(input) {
  return matterportSidFromInput(input) || "[input]";
}

// ---- Input and search ------------------------------------------------------------------------

function runMatterportInput(trigger) {
  const text = matterportEls.input ? matterportEls.input.value.trim() : "";
  if (!text) return Promise.resolve();
  if (isWebAddress(text) || isMatterportSid(text)) return loadMatterport(text, MATTERPORT_DEFAULT_TITLE);
  return searchMatterport(text, trigger);
}

const GENERATED_MATTERPORT_TITLE = /^(?:Curated\b.*\s)?Matterport space [A-Za-z0-9]{11}$/i;

function matterportResultTitle(result) {
  const title = typeof result.title === "string" ? result.title.trim() : "";
  if (title && !GENERATED_MATTERPORT_TITLE.test(title)) return title;
  for (const key of ["description", "summary", "location", "address"]) {
    const value = typeof result[key] === "string" ? result[key].trim() : "";
    if (value) return value;
  }
  return MATTERPORT_DEFAULT_TITLE;
}

function textOf(...values) {
  for (const v of values) if (typeof v === "string" && v.trim()) return v.trim();
  return "";
}

function matterportThumbnail(result) {
  const box = makeElement("span", "matterport-thumb");
  const placeholder = () => box.replaceChildren(makeElement("span", "matterport-thumb-empty", "3D space"));
  const src = textOf(result.thumbnail_url);
  if (!src) {
    placeholder();
    return box;
  }
  const img = document.createElement("img");
  img.setAttribute("loading", "lazy");
  img.alt = "";
  img.addEventListener("error", placeholder);
  img.src = src;
  box.appendChild(img);
  return box;
}

function matterportResultCard(result) {
  const card = makeElement("button", "result-card result-button matterport-result");
  card.type = "button";
  const texts = makeElement("span", "matterport-result-text");
  texts.appendChild(makeElement("strong", "", matterportResultTitle(result)));
  const location = textOf(result.address, result.location);
  if (location) texts.appendChild(makeElement("p", "", location));
  const description = textOf(result.description, result.summary, result.projection_message);
  if (description) texts.appendChild(makeElement("p", "", description));
  const creator = textOf(result.creator);
  if (creator) texts.appendChild(makeElement("p", "result-action", creator));
  card.append(matterportThumbnail(result), texts);
  const target = textOf(result.source_url, result.id);
  card.disabled = !target;
  card.addEventListener("click", () => {
    if (matterportEls.input) matterportEls.input.value = target;
    closeOverlay(els.searchOverlay);
    loadMatterport(target, matterportResultTitle(result));
  });
  return card;
}

// The last card: an exact address typed in by hand.
function matterportHandoffCard() {
  const card = makeElement("form", "result-card matterport-handoff");
  card.setAttribute("autocomplete", "off");
  const field = makeElement("input", "field");
  field.type = "url";
  field.placeholder = "https://…/space/<id>";
  field.setAttribute("aria-label", "Exact public Matterport URL");
  const button = makeElement("button", "btn primary", "Load URL");
  button.type = "submit";
  const row = makeElement("div", "inline-form");
  row.append(field, button);
  card.append(
    makeElement("strong", "", "Paste space URL"),
    makeElement("p", "", "Paste an exact public Matterport URL if it is not listed."),
    row,
  );
  card.addEventListener("submit", (event) => {
    event.preventDefault();
    const exact = exactMatterportUrl(field.value);
    if (!exact) {
      showToast(MATTERPORT_EXACT_URL_HINT);
      return;
    }
    if (matterportEls.input) matterportEls.input.value = exact;
    closeOverlay(els.searchOverlay);
    loadMatterport(exact, MATTERPORT_DEFAULT_TITLE);
  });
  return card;
}

async function searchMatterport(query, trigger) {
  const request = ++matterportSearchRequest;
  const list = els.ytResults;
  openSearchOverlay("Matterport", "Choose a space.", trigger || matterportEls.button);
  if (els.searchOverlay) els.searchOverlay.classList.add("search-wide");
  if (list) {
    list.dataset.owner = "matterport";
    list.replaceChildren(messageCard("Searching Matterport", "Finding spaces now"));
  }
  try {
    const params = new URLSearchParams({ q: query, limit: String(MATTERPORT_SEARCH_LIMIT) });
    const response = await apiFetch(`/api/v1/matterport/search?${params}`);
    if (!response.ok) throw new Error(await errorText(response, "Matterport search failed."));
    const body = await response.json();
    if (request !== matterportSearchRequest || !list || list.dataset.owner !== "matterport") return;
    const results = body && Array.isArray(body.results) ? body.results : [];
    const cards = [];
    if (results.length === 0 && body && typeof body.message === "string" && body.message)
      cards.push(messageCard("Matterport", body.message));
    for (const result of results) if (result && typeof result === "object") cards.push(matterportResultCard(result));
    cards.push(matterportHandoffCard());
    list.replaceChildren(...cards);
  } catch (error) {
    if (request !== matterportSearchRequest) return;
    const text = reportRecoverableDashboardError("matterport.search", error, { toast: true, message: error && error.message ? undefined : "Matterport search failed." });
    if (list && list.dataset.owner === "matterport") list.replaceChildren(messageCard("Matterport", text), matterportHandoffCard());
  }
}

// ---- Loading and scene state -----------------------------------------------------------------

function setMatterportLoading(on) {
  state.matterport.loading = Boolean(on);
  if (matterportEls.button) matterportEls.button.disabled = state.matterport.loading;
  for (const button of matterportEls.navButtons) button.disabled = state.matterport.loading;
  renderMatterportViewButtons();
}

async function loadMatterport(input, title) {
  const m = state.matterport;
  setMatterportLoading(true);
  setStatusText("Loading space...");
  try {
    const sid = matterportSidFromInput(input);
    if (!sid) throw new Error("Paste an exact public Matterport URL or SID.");
    if (state.mode !== "matterport") switchMode("matterport");
    m.url = input;
    m.title = title || `Matterport model ${sid}`;
    forgetMatterportSweeps();
    renderMatterportSpace();
    try {
      const response = await apiPostJson("/api/v1/matterport/load", { input });
      if (response.ok) setMatterportState(await response.json().catch(() => null));
      else clientLog("warn", "matterport.load", `matterport/load answered ${response.status}`, { sid });
    } catch (error) {
      // Staging is the projection's side; the controller opens whether or not it took.
      clientLog("warn", "matterport.load", String(error && error.message), { sid });
    }
    // The controller opens for the space as entered, whatever the staging made of it.
    await loadMatterportSdkDollhouse(input);
    return true;
  } catch (error) {
    reportRecoverableDashboardError("matterport.open", error, { toast: true });
    return false;
  } finally {
    setMatterportLoading(false);
  }
}

// The short form of a runtime's native-projection text for the status bubble.
function conciseMatterportNativeStatus(text) {
  const t = String(text == null ? "" : text).trim();
  if (!t) return "";
  const lower = t.toLowerCase();
  const cut = (s) => (s.length > MATTERPORT_STATUS_MAX ? `${s.slice(0, MATTERPORT_STATUS_KEEP)}...` : s);
  if (lower.includes("public showcase fallback") || lower.includes("public sweep skybox")) return cut(t);
  if (lower.includes("api token") || lower.includes("token is not configured")) return "Native pano needs Matterport API token.";
  if (lower.includes("did not expose") || lower.includes("no matching sweep")) return "Native pano unavailable from official Model API.";
  return cut(t);
}

function showMatterportNativeStatus(text) {
  const el = matterportEls.nativeStatus;
  if (!el) return;
  el.textContent = text || "";
  el.hidden = !text;
}

// Applies the runtime's scene record (a state with `active`, or the bare scene): only a Matterport
// scene counts; any other provider, or none, clears the space.
function setMatterportState(record) {
  const m = state.matterport;
  const scene = record && typeof record === "object" && "active" in record ? record.active : record;
  const live = scene && typeof scene === "object" && scene.provider === "matterport" ? scene : null;
  m.url = live ? live.source_url || live.id || null : null;
  m.title = live ? live.title || null : null;
  if (live && typeof live.current_sweep_id === "string" && live.current_sweep_id) m.currentSweepId = live.current_sweep_id;
  const show = Boolean(m.url && live && live.native_projection_available === false && live.current_sweep_id);
  showMatterportNativeStatus(show ? conciseMatterportNativeStatus(live.movement_status || live.projection_message) : "");
  renderMatterportSpace();
}

async function refreshMatterportState() {
  const response = await apiFetch("/api/v1/matterport/state");
  if (!response.ok) return;
  setMatterportState(await response.json());
}

function renderMatterportSpace() {
  const m = state.matterport;
  if (matterportEls.panel) matterportEls.panel.classList.toggle("matterport-has-space", Boolean(m.url) || m.sdkReady);
  renderMatterportFrame();
  renderMatterportViewButtons();
}

// ---- View mode -------------------------------------------------------------------------------

function matterportModeWord(value) {
  const word = String(value == null ? "" : value).toLowerCase();
  return word === "floorplan" || word === "mode.floorplan" ? "floorplan" : "dollhouse";
}

// A mode the SDK reports, when it is one of the two this view allows.
function recognisedMatterportMode(value) {
  const word = String(value == null ? "" : value).toLowerCase();
  if (word === "floorplan" || word === "mode.floorplan") return "floorplan";
  if (word === "dollhouse" || word === "mode.dollhouse") return "dollhouse";
  return null;
}

function renderMatterportViewButtons() {
  const m = state.matterport;
  for (const button of matterportEls.viewButtons) {
    const on = button.dataset.matterportView === m.viewMode;
    button.classList.toggle("active", on);
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.disabled = m.loading;
  }
}

function matterportSdkModeConstant(sdk, mode) {
  const constants = sdk && sdk.Mode && sdk.Mode.Mode ? sdk.Mode.Mode : null;
  if (mode === "floorplan") return (constants && constants.FLOORPLAN) || "mode.floorplan";
  return (constants && constants.DOLLHOUSE) || "mode.dollhouse";
}

// The SDK's current mode: a value, a function, or an observable read once.
async function readMatterportSdkMode(sdk) {
  const current = sdk && sdk.Mode ? sdk.Mode.current : undefined;
  if (current === undefined || current === null) return undefined;
  if (typeof current === "function") return current.call(sdk.Mode);
  if (typeof current.subscribe === "function") {
    return new Promise((resolve) => {
      let subscription = null;
      let done = false;
      const finish = (value) => {
        if (done) return;
        done = true;
        if (subscription && typeof subscription.cancel === "function") subscription.cancel();
        resolve(value);
      };
      subscription = current.subscribe((value) => finish(value));
      setTimeout(() => finish(undefined), MATTERPORT_MODE_REREAD_MS);
      if (done && subscription && typeof subscription.cancel === "function") subscription.cancel();
    });
  }
  return current;
}

const modeLabel = (mode) => (mode === "floorplan" ? "Floorplan" : "Dollhouse");

async function setMatterportViewMode(mode, options = {}) {
  const m = state.matterport;
  const wanted = matterportModeWord(mode);
  const previous = m.viewMode;
  m.viewMode = wanted;
  renderMatterportViewButtons();
  const sdk = m.sdk;
  if (!m.sdkReady || !sdk || !sdk.Mode || typeof sdk.Mode.moveTo !== "function") return true;
  matterportNativeLog("mode.move", { mode: wanted });
  try {
    const reported = recognisedMatterportMode(await sdk.Mode.moveTo(matterportSdkModeConstant(sdk, wanted)));
    if (reported) m.sdkReportedMode = reported;
    if (reported && m.sdk === sdk) m.viewMode = reported;
    renderMatterportViewButtons();
    return true;
  } catch (error) {
    matterportNativeLog("mode.move.failed", { mode: wanted, error: String(error && error.message) });
    await new Promise((resolve) => setTimeout(resolve, MATTERPORT_MODE_REREAD_MS));
    let current = null;
    try {
      current = recognisedMatterportMode(await readMatterportSdkMode(sdk));
    } catch (_) {
      current = null;
    }
    if ((current || m.sdkReportedMode) === wanted) {
      m.viewMode = wanted;
      renderMatterportViewButtons();
      return true;
    }
    m.viewMode = previous;
    renderMatterportViewButtons();
    if (!options.silent) showToast(error && error.message ? error.message : `Could not switch to ${modeLabel(wanted)}.`);
    return false;
  }
}

// Puts the SDK back into the recorded mode when it sits in a mode this view does not offer.
async function enforceMatterportAllowedModes() {
  const m = state.matterport;
  if (!m.sdkReady || !m.sdk) return;
  let current;
  try {
    current = await readMatterportSdkMode(m.sdk);
  } catch (_) {
    return;
  }
  if (current === undefined || recognisedMatterportMode(current)) return;
  await setMatterportViewMode(MATTERPORT_ALLOWED_VIEW_MODES.includes(m.viewMode) ? m.viewMode : "dollhouse", { silent: true });
}

function bindMatterportSpaceControls() {
  if (matterportEls.form)
    matterportEls.form.addEventListener("submit", (event) => {
      event.preventDefault();
      runMatterportInput(matterportEls.button);
    });
  for (const button of matterportEls.viewButtons)
    button.addEventListener("click", () => setMatterportViewMode(button.dataset.matterportView));
  // The wide search variant belongs to this search alone: it goes when the overlay closes.
  if (els.searchOverlay && typeof MutationObserver === "function")
    new MutationObserver(() => {
      const list = els.searchOverlay.classList;
      if (!list.contains("show") && list.contains("search-wide")) list.remove("search-wide");
    }).observe(els.searchOverlay, { attributes: true, attributeFilter: ["class"] });
}

bindMatterportSpaceControls();
hooks.clear.matterport = (body) => setMatterportState(body);
hooks.entryRefresh.matterport = async () => {
  if (state.matterport.loading) return;
  await refreshMatterportState();
  openMatterportControllerIfShown();
};
hooks.startup.push(["matterport.state", refreshMatterportState]);
hooks.polls.push([5000, refreshMatterportState, () => state.mode === "matterport"]);
hooks.statePush.push((message) => {
  if (Object.prototype.hasOwnProperty.call(message, "live_scene")) setMatterportState(message.live_scene);
});
