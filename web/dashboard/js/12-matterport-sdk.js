// Matterport SDK controller: the viewer frame, connection, suppressions, subscriptions

const MATTERPORT_FRAME_TIMEOUT_MS = 25000;
const MATTERPORT_BUNDLE_PAGE = "/matterport-bundle/showcase.html";
const MATTERPORT_LOG_PREFIX = "[Ostrel Matterport native]";
const MATTERPORT_NO_BUNDLE =
  "Local Matterport SDK Bundle did not load. Re-extract the release ZIP so matterport-showcase-bundle sits beside the EXE.";
const MATTERPORT_SUPPRESSION_STYLE_ID = "ostrelMatterportSuppressions";
const MATTERPORT_HINT_CLASSES = [
  "nudge", "nudge-tooltip", "collapsible-nudge-button-tooltip", "tooltip-announcement-ab9c5c92d37b5e0bcf7f",
  "tooltip-announcement__tooltip-fcbf1e2dae0a94aea35f", "helpCta", "toastr-wrapper", "nova-tooltip", "help-modal",
];
const MATTERPORT_TUTORIAL_TEXTS = ["double click to explore", "click to explore", "learn how to", "press and drag"];
const MATTERPORT_HIDDEN_RULE = "display: none !important; visibility: hidden !important; opacity: 0 !important; pointer-events: none !important;";

// One console line per controller step; a space input among the details becomes its id.
function matterportNativeLog(step, details = {}) {
  const shown = { ...details };
  if ("input" in shown) shown.input = matterportInputForLog(shown.input);
  console.info(`${MATTERPORT_LOG_PREFIX} ${step}`, shown);
}

function matterportSdkShowcaseUrl(sid) {
  const params = new URLSearchParams({
    m: sid,
    play: "1",
    qs: "1",
    brand: "0",
    title: "0",
    help: "0",
    vr: "0",
    tour: "0",
    applicationKey: state.matterport.sdkKey || "",
  });
  return `${window.location.origin}${MATTERPORT_BUNDLE_PAGE}?${params}`;
}

function renderMatterportFrame() {
  const m = state.matterport;
  const shown = m.sdkReady || Boolean(m.url && m.sdkKey);
  if (matterportEls.frame) matterportEls.frame.hidden = !shown;
  if (matterportEls.empty) matterportEls.empty.hidden = shown || Boolean(m.url);
  if (matterportEls.map) matterportEls.map.classList.toggle("has-frame", shown);
  renderMatterportSweepMarkers();
}

// ---- Viewer suppressions ---------------------------------------------------------------------

function matterportFrameDocument() {
  const frame = matterportEls.frame;
  try {
    return frame && frame.contentWindow ? frame.contentWindow.document : null;
  } catch (_) {
    return null; // another origin: nothing to reach
  }
}

function looksLikeTutorialHint(node) {
  const text = (node.textContent || "").trim().toLowerCase();
  if (!MATTERPORT_TUTORIAL_TEXTS.some((t) => text.includes(t))) return false;
  const className = typeof node.className === "string" ? node.className.toLowerCase() : "";
  if (["nudge", "tooltip", "cta"].some((w) => className.includes(w)) || node.getAttribute("role") === "tooltip") return true;
  return (
    text.length >= 1 &&
    text.length <= 179 &&
    node.children.length <= 4 &&
    !node.querySelector("canvas, iframe, #canvas-container, #react-render-root, #react-overlay-root")
  );
}

function hideMatterportTutorialNodes(doc) {
  for (const node of doc.querySelectorAll("div, section, aside")) {
    if (!looksLikeTutorialHint(node)) continue;
    node.style.setProperty("display", "none", "important");
    node.style.setProperty("visibility", "hidden", "important");
  }
}

function injectMatterportShowcaseSuppressions() {
  const doc = matterportFrameDocument();
  if (!doc || !doc.head || !doc.body) return false;
  if (!doc.getElementById(MATTERPORT_SUPPRESSION_STYLE_ID)) {
    const style = doc.createElement("style");
    style.id = MATTERPORT_SUPPRESSION_STYLE_ID;
    const selectors = [
      ...MATTERPORT_HINT_CLASSES.map((c) => `.${c}`),
      ".ctaContainer .helpCta",
      '[class*="tooltip-announcement"]',
      '[class*="nudge"]',
      '[class*="helpCta"]',
    ];
    style.textContent = `${selectors.join(",\n")} { ${MATTERPORT_HIDDEN_RULE} }`;
    doc.head.appendChild(style);
  }
  hideMatterportTutorialNodes(doc);
  const view = doc.defaultView;
  if (view && !view.ostrelMatterportTutorialObserver && typeof view.MutationObserver === "function") {
    const observer = new view.MutationObserver(() => hideMatterportTutorialNodes(doc));
    observer.observe(doc.body, { childList: true, subtree: true });
    view.ostrelMatterportTutorialObserver = observer;
  }
  return true;
}

// ---- Opening and resetting -------------------------------------------------------------------

function resetMatterportSdkController(status) {
  const m = state.matterport;
  const old = m.sdk;
  if (old && typeof old.disconnect === "function") {
    try {
      old.disconnect();
    } catch (error) {
      matterportNativeLog("disconnect.failed", { error: String(error && error.message) });
    }
  }
  forgetMatterportSweeps();
  m.sdk = null;
  m.sdkReady = false;
  m.sdkControllerSid = null;
  m.sdkPose = null;
  m.sdkReportedMode = null;
  m.pendingSdkSweep = null;
  m.nativeLoaded = false;
  m.nativeSweepLoading = false;
  m.nativeLastSweepId = null;
  m.nativeSweepRequestId += 1;
  if (matterportEls.frame) matterportEls.frame.src = "about:blank";
  showMatterportNativeStatus("");
  if (status) setStatusText(status);
  renderMatterportSpace();
}

// Sets the frame's address and waits for it to load; a frame error or the time-out fails.
function loadMatterportFrame(frame, url) {
  return new Promise((resolve, reject) => {
    let timer = null;
    const done = (fn, value) => {
      clearTimeout(timer);
      frame.removeEventListener("load", onLoad);
      frame.removeEventListener("error", onError);
      fn(value);
    };
    const onLoad = () => {
      // The reset's blank page loads too; only the viewer's page ends the wait.
      if (String(frame.src) !== url) return;
      done(resolve);
    };
    const onError = () => done(reject, new Error("Matterport SDK controller iframe failed to load."));
    frame.addEventListener("load", onLoad);
    frame.addEventListener("error", onError);
    timer = setTimeout(() => done(reject, new Error("Matterport SDK controller timed out.")), MATTERPORT_FRAME_TIMEOUT_MS);
    frame.src = url;
  });
}

async function loadMatterportSdkDollhouse(input = state.matterport.url) {
  const m = state.matterport;
  const sid = matterportSidFromInput(input);
  if (!sid) return false;
  if (!m.sdkKey) throw new Error("Matterport SDK key required for the SDK controller.");
  resetMatterportSdkController("Loading SDK controller...");
  m.sdkControllerSid = sid;
  const generation = m.nativeSweepRequestId;
  const frame = matterportEls.frame;
  if (!frame) return false;
  frame.hidden = false;
  if (matterportEls.empty) matterportEls.empty.hidden = true;
  const url = matterportSdkShowcaseUrl(sid);
  matterportNativeLog("frame.load", { input, sid });
  await loadMatterportFrame(frame, url);
  // A later open (or a reset) took the frame over meanwhile.
  if (m.sdkControllerSid !== sid || m.nativeSweepRequestId !== generation) return false;
  injectMatterportShowcaseSuppressions();
  const view = frame.contentWindow;
  if (!view || !view.MP_SDK || typeof view.MP_SDK.connect !== "function") {
    matterportNativeLog("connect.no_bundle", { sid });
    throw new Error(MATTERPORT_NO_BUNDLE);
  }
  const sdk = await view.MP_SDK.connect(view);
  if (m.sdkControllerSid !== sid || m.nativeSweepRequestId !== generation) return false;
  injectMatterportShowcaseSuppressions();
  m.sdk = sdk;
  m.sdkReady = true;
  matterportNativeLog("connected", { sid });
  applyMatterportSettingsUpdates(sdk);
  injectMatterportShowcaseSuppressions();
  subscribeMatterportSdk(sdk);
  renderMatterportSpace();

  await setMatterportViewMode(m.viewMode, { silent: true });
  await enforceMatterportAllowedModes();
  await loadMatterportSdkSweeps(sdk);
  if (m.sdk !== sdk) return false;

  let pose = null;
  try {
    if (sdk.Camera && typeof sdk.Camera.getPose === "function") pose = await sdk.Camera.getPose();
  } catch (error) {
    matterportNativeLog("pose.failed", { error: String(error && error.message) });
  }
  if (pose) m.sdkPose = pose;
  const poseSweep = matterportPoseSweep(pose);
  if (poseSweep) await syncMatterportNativeSweepFromSdk(poseSweep);
  else if (m.currentSweepId) await syncMatterportNativeSweepFromSdk(m.currentSweepId);
  renderMatterportSpace();
  return true;
}

// The view shown with a known space and key but no controller yet (at start-up, or once the key
// is saved) opens one; its failures are toasted.
function openMatterportControllerIfShown() {
  const m = state.matterport;
  if (state.mode !== "matterport" || m.loading || !m.url || !m.sdkKey || m.sdkReady || m.sdkControllerSid) return;
  loadMatterportSdkDollhouse().catch((error) => reportRecoverableDashboardError("matterport.controller", error, { toast: true }));
}

function applyMatterportSettingsUpdates(sdk) {
  if (!sdk.Settings || typeof sdk.Settings.update !== "function") return;
  for (const name of ["labels", "help", "tutorial", "showcase_help"]) {
    Promise.resolve()
      .then(() => sdk.Settings.update(name, false))
      .catch((error) => matterportNativeLog("settings.failed", { name, error: String(error && error.message) }));
  }
}

async function loadMatterportSdkSweeps(sdk) {
  let count = 0;
  for (const source of ["createGraph", "getData"]) {
    if (count > 0) break;
    if (!sdk.Sweep || typeof sdk.Sweep[source] !== "function") continue;
    try {
      count = applyMatterportSweepCollection(await sdk.Sweep[source]());
    } catch (error) {
      matterportNativeLog(`sweeps.${source}.failed`, { error: String(error && error.message) });
      count = 0;
    }
  }
  if (count === 0) forgetMatterportSweeps();
  matterportNativeLog("sweeps.loaded", { count });
  afterMatterportSweepsChanged();
}

// Once sweeps are known a pose that named an SDK-internal id can be told by its public key.
function afterMatterportSweepsChanged() {
  const m = state.matterport;
  renderMatterportSweepMarkers();
  if (!m.pendingSdkSweep) return;
  const resolved = resolveMatterportNativeSweepId(m.pendingSdkSweep);
  if (isPublicSweepKey(resolved)) {
    m.pendingSdkSweep = null;
    syncMatterportNativeSweepFromSdk(resolved);
  }
}

function matterportPoseSweep(pose) {
  if (!pose || typeof pose !== "object") return null;
  return presentText(pose.sweep) || presentText(pose.sweepId) || presentText(pose.sid) || presentText(pose.id);
}

// ---- Subscriptions ---------------------------------------------------------------------------

function onMatterportSdkSweep(value) {
  const m = state.matterport;
  const resolved = resolveMatterportNativeSweepId(value);
  if (resolved && resolved !== m.currentSweepId) syncMatterportNativeSweepFromSdk(value);
}

function onMatterportSdkPose(pose) {
  if (!pose) return;
  state.matterport.sdkPose = pose;
  const sweep = matterportPoseSweep(pose);
  if (sweep) onMatterportSdkSweep(sweep);
}

function onMatterportModeChange(...args) {
  const m = state.matterport;
  const mode = recognisedMatterportMode(args[args.length - 1]);
  if (mode) {
    m.viewMode = mode;
    m.sdkReportedMode = mode;
  } else {
    enforceMatterportAllowedModes();
  }
  renderMatterportViewButtons();
}

function onMatterportSweepData(kind, item, collection) {
  if (kind === "collection") applyMatterportSweepCollection(item);
  else if (kind === "removed") {
    if (collection) applyMatterportSweepCollection(collection);
  } else upsertMatterportSweep(item);
  afterMatterportSweepsChanged();
}

function subscribeMatterportSdk(sdk) {
  const guard = (group, fn) => {
    try {
      fn();
    } catch (error) {
      matterportNativeLog("subscribe.failed", { group, error: String(error && error.message) });
    }
  };
  const live = (fn) => (...args) => {
    if (state.matterport.sdk === sdk) fn(...args);
  };
  const on = (event, fallback, handler) => {
    if (typeof sdk.on !== "function") throw new Error("sdk.on is unavailable");
    sdk.on(event || fallback, live(handler));
  };
  guard("sweep.enter", () =>
    on(sdk.Sweep && sdk.Sweep.Event && sdk.Sweep.Event.ENTER, "sweep.enter", (...args) => onMatterportSdkSweep(args[args.length - 1])),
  );
  guard("camera.move", () => on(sdk.Camera && sdk.Camera.Event && sdk.Camera.Event.MOVE, "camera.move", onMatterportSdkPose));
  guard("camera.pose", () => sdk.Camera.pose.subscribe(live(onMatterportSdkPose)));
  guard("sweep.current", () =>
    sdk.Sweep.current.subscribe(
      live((sweep) => {
        if (sweep && (typeof sweep !== "object" || nativeIdOf(sweep) || sdkIdOf(sweep))) onMatterportSdkSweep(sweep);
      }),
    ),
  );
  guard("mode.changeend", () => on(sdk.Mode && sdk.Mode.Event && sdk.Mode.Event.CHANGE_END, "mode.changeend", onMatterportModeChange));
  guard("sweep.data", () =>
    sdk.Sweep.data.subscribe({
      onAdded: live((index, item, collection) => onMatterportSweepData("added", item, collection)),
      onUpdated: live((index, item, collection) => onMatterportSweepData("updated", item, collection)),
      onRemoved: live((index, item, collection) => onMatterportSweepData("removed", item, collection)),
      onCollectionUpdated: live((collection) => onMatterportSweepData("collection", collection)),
    }),
  );
}
