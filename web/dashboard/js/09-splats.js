// Gaussian splat search, load and state

const SPLAT_MOVE_STEP_M = 0.18; // metres per walk step
const SPLAT_MOVE_HOLD_MS = 110; // a held walk button repeats its step this often
const SPLAT_SEARCH_LIMIT = 18;
const SPLAT_FILE_ENDINGS = [".compressed.ply", ".ply", ".splat", ".ksplat", ".spz", ".sog", ".ssog", ".ssproj", ".glb", ".gltf"];
const SPLAT_DEFAULT_STATUS = "Native PLY/splat/SOG/SSOG/SSPROJ/KSPLAT/SPZ v1-v4/GLB glTF asset ready when loaded.";

const splatEls = {
  form: $("splatForm"),
  input: $("splatInput"),
  button: $("splatBtn"),
  loading: $("splatLoading"),
  status: $("splatStatus"),
};
let splatSearchRequest = 0;

// Whether a typed splat input names something to load (a web address, a file by its ending, a
// path, a scene id) rather than words to search for.
function isDirectSplatInput(text) {
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return true;
  const beforeQuery = text.split("?")[0].toLowerCase();
  if (SPLAT_FILE_ENDINGS.some((ending) => beforeQuery.endsWith(ending))) return true;
  if (/^[a-z]:[\\/]/i.test(text) || text.startsWith("/") || text.startsWith("\\\\")) return true;
  return /^[A-Za-z0-9._-]{6,128}$/.test(text);
}

function runSplatInput(trigger) {
  const text = splatEls.input ? splatEls.input.value.trim() : "";
  if (!text) return Promise.resolve();
  if (isDirectSplatInput(text)) return loadSplat(text, "Custom Splat");
  return searchSplats(text, trigger);
}

function showSplatLoading(on) {
  state.splat.loading = on;
  if (splatEls.loading) splatEls.loading.hidden = !on;
  if (splatEls.button) splatEls.button.disabled = on;
}

// Shows the runtime's live scene (a record, or an object whose `active` member is the record);
// only a SuperSplat scene counts.
function setSplatState(record) {
  const scene = record && typeof record === "object" && "active" in record ? record.active : record;
  const live = scene && typeof scene === "object" && scene.provider === "super_splat" ? scene : null;
  state.splat.url = live ? live.source_url || live.id || null : null;
  state.splat.title = live ? live.title || null : null;
  let text = SPLAT_DEFAULT_STATUS;
  if (live && live.projection_message) text = live.projection_message;
  else if (live && live.title) text = `${live.title} loaded.`;
  if (splatEls.status) {
    splatEls.status.textContent = text;
    splatEls.status.classList.toggle("is-ready", Boolean(live));
    splatEls.status.classList.remove("is-error");
  }
}

async function refreshSplatState() {
  const response = await apiFetch("/api/v1/splats/state");
  if (!response.ok) return;
  setSplatState(await response.json());
}

async function loadSplat(url, title) {
  showSplatLoading(true);
  setStatusText("Loading splat...");
  try {
    const response = await apiPostJson("/api/v1/splats/load", { url });
    if (!response.ok) throw new Error(await errorText(response, "Could not load splat."));
    const scene = await response.json().catch(() => null);
    setSplatState(scene);
    if (!state.splat.title && title) state.splat.title = title;
    showToast("Native splat projection loaded.");
    return true;
  } catch (error) {
    const text = reportRecoverableDashboardError("splat.load", error, { toast: true });
    if (splatEls.status) {
      splatEls.status.textContent = text;
      splatEls.status.classList.remove("is-ready");
      splatEls.status.classList.add("is-error");
    }
    return false;
  } finally {
    showSplatLoading(false);
  }
}

function splatResultCard(result) {
  const loadable = result.native_projection_available !== false;
  const target = result.source_url || result.id || result.url || null;
  const card = makeElement("button", "result-card result-button");
  card.type = "button";
  const title = result.title || "Untitled Splat";
  card.append(
    makeElement("strong", "", title),
    makeElement("p", "", result.creator || "SuperSplat"),
    makeElement("p", "result-action", loadable ? "Tap to export/load natively" : "Export token or direct asset required"),
  );
  card.disabled = !loadable || !target;
  if (!card.disabled)
    card.addEventListener("click", () => {
      closeOverlay(els.searchOverlay);
      loadSplat(target, title);
    });
  return card;
}

async function searchSplats(query, trigger) {
  const request = ++splatSearchRequest;
  const list = els.ytResults;
  openSearchOverlay(
    "Search results",
    "Only native-loadable assets are shown. SuperSplat shares require export token access.",
    trigger || splatEls.button,
  );
  if (list) {
    list.dataset.owner = "splat";
    list.replaceChildren(messageCard("Searching SuperSplat", `Looking for "${query}"`));
  }
  showSplatLoading(true);
  try {
    const params = new URLSearchParams({ q: query, limit: String(SPLAT_SEARCH_LIMIT) });
    const response = await apiFetch(`/api/v1/splats/search?${params}`);
    if (!response.ok) throw new Error(await errorText(response, "Splat search failed."));
    const body = await response.json();
    if (request !== splatSearchRequest || !list || list.dataset.owner !== "splat") return;
    const results = body && Array.isArray(body.results) ? body.results : [];
    if (results.length === 0)
      list.replaceChildren(
        messageCard("No native splats found", "Try a local file, a direct native asset URL, or configure SuperSplat export access."),
      );
    else list.replaceChildren(...results.map(splatResultCard));
  } catch (error) {
    if (request !== splatSearchRequest) return;
    const text = reportRecoverableDashboardError("splat.search", error, { toast: true });
    if (list && list.dataset.owner === "splat") list.appendChild(messageCard("Search failed", text));
  } finally {
    if (request === splatSearchRequest) showSplatLoading(false);
  }
}

// ---- Walking -------------------------------------------------------------------------------

function sendSplatStep(forward, strafe) {
  const step = { forward_m: forward * SPLAT_MOVE_STEP_M, strafe_m: strafe * SPLAT_MOVE_STEP_M, lift_m: 0 };
  if (Math.abs(step.forward_m) + Math.abs(step.strafe_m) + Math.abs(step.lift_m) < 0.001) return;
  sendCommand({ cmd: "splat_move", ...step }, "/api/v1/view/splat_move", step)
    .then((response) => {
      if (response && !response.ok) clientLog("warn", "splat.move", `splat_move answered ${response.status}`, {});
    })
    .catch((error) => clientLog("warn", "splat.move", String(error && error.message), {}));
}

// The release of every held walk button; a page that is hidden or loses the focus (a phone
// locked mid-press) gets no release event, so those stop the walk too.
const splatWalkStops = [];

function stopAllSplatWalks() {
  for (const stop of splatWalkStops) stop();
}

function bindSplatWalkButton(button) {
  const forward = Number(button.dataset.splatForward) || 0;
  const strafe = Number(button.dataset.splatStrafe) || 0;
  let timer = null;
  const start = () => {
    if (timer !== null) return;
    button.classList.add("active");
    sendSplatStep(forward, strafe);
    timer = setInterval(() => sendSplatStep(forward, strafe), SPLAT_MOVE_HOLD_MS);
  };
  const stop = () => {
    if (timer === null) return;
    clearInterval(timer);
    timer = null;
    button.classList.remove("active");
  };
  splatWalkStops.push(stop);
  button.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    // A mouse stops when it leaves the button, so only touch and pen keep the capture.
    if (event.pointerType !== "mouse") {
      try {
        button.setPointerCapture(event.pointerId);
      } catch (_) {
        // Without capture the release over the button still arrives.
      }
    }
    start();
  });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture", "pointerleave"]) button.addEventListener(type, stop);
  button.addEventListener("contextmenu", (event) => event.preventDefault());
  button.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!event.repeat) start();
  });
  button.addEventListener("keyup", (event) => {
    if (event.key === "Enter" || event.key === " ") stop();
  });
  button.addEventListener("blur", stop);
}

function bindSplatControls() {
  if (splatEls.form)
    splatEls.form.addEventListener("submit", (event) => {
      event.preventDefault();
      runSplatInput(splatEls.button);
    });
  for (const button of document.querySelectorAll("[data-splat-forward]")) bindSplatWalkButton(button);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") stopAllSplatWalks();
  });
  window.addEventListener("blur", stopAllSplatWalks);
  window.addEventListener("pagehide", stopAllSplatWalks);
}

bindSplatControls();
setSplatState(null);
hooks.clear.splat = (body) => setSplatState(body);
hooks.entryRefresh.splat = refreshSplatState;
hooks.startup.push(["splat.state", refreshSplatState]);
hooks.polls.push([5000, refreshSplatState, () => state.mode === "splat"]);
// Every status push carries the one live scene (or none); a scene of another provider, or none,
// returns the view to its default status.
hooks.statePush.push((message) => {
  if (Object.prototype.hasOwnProperty.call(message, "live_scene")) setSplatState(message.live_scene);
});
