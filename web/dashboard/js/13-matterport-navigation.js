// Matterport sweep sync to the projection, moves, navigation, click-to-sweep, look joystick

const MATTERPORT_SIDE_TURN_DEGREES = 20;
const MATTERPORT_NO_NEIGHBOR =
  "No connected sweep in that direction. Matterport movement stays in Dollhouse/Floorplan mode.";
const MATTERPORT_MARKER_LIMIT = 400;

const degreesToRadians = (d) => (d * Math.PI) / 180;

// Makes a sweep the current one and asks the runtime to project it. Only a public sweep key is
// ever sent: an SDK-internal id that nothing resolves yet waits until the sweeps are known.
async function syncMatterportNativeSweepFromSdk(sweep) {
  const m = state.matterport;
  const id = resolveMatterportNativeSweepId(sweep);
  if (!id) return false;
  if (!isPublicSweepKey(id)) {
    m.pendingSdkSweep = id;
    matterportNativeLog("sweep.unresolved", { sweep: id });
    return false;
  }
  m.pendingSdkSweep = null;
  m.currentSweepId = id;
  renderMatterportSweepMarkers();
  if (!m.url) return false;
  if (m.nativeLastSweepId === id && m.nativeLoaded) return true;
  // Several subscriptions report the same arrival: one request for it is enough.
  if (m.nativeSweepLoading && m.nativeSweepLoadingId === id) return false;
  m.nativeSweepLoading = true;
  m.nativeSweepLoadingId = id;
  const request = ++m.nativeSweepRequestId;
  const input = m.url;
  matterportNativeLog("sweep.load", { input, sweep: id, request });
  try {
    const response = await apiPostJson("/api/v1/matterport/load-sweep", { input, sweep_id: id });
    if (!response.ok) throw new Error(await errorText(response, "Native skybox did not switch."));
    const body = await response.json().catch(() => null);
    if (request !== m.nativeSweepRequestId || m.currentSweepId !== id) {
      matterportNativeLog("sweep.stale", { sweep: id, request });
      return false;
    }
    m.nativeLoaded = Boolean(body && body.native_projection_available === true);
    m.nativeLastSweepId = id;
    setMatterportState(body);
    if (!m.nativeLoaded && body)
      showMatterportNativeStatus(conciseMatterportNativeStatus(body.movement_status || body.projection_message));
    matterportNativeLog("sweep.loaded", { sweep: id, native: m.nativeLoaded });
    return m.nativeLoaded;
  } catch (error) {
    if (request !== m.nativeSweepRequestId) return false;
    m.nativeLoaded = false;
    matterportNativeLog("sweep.failed", { input, sweep: id, error: String(error && error.message) });
    showMatterportNativeStatus(conciseMatterportNativeStatus(error && error.message) || "Native skybox switch failed");
    return false;
  } finally {
    if (request === m.nativeSweepRequestId) m.nativeSweepLoading = false;
  }
}

function matterportSweepTransition(sdk) {
  const transitions = sdk.Sweep && sdk.Sweep.Transition;
  if (transitions && (transitions.FADEOUT || transitions.INSTANT)) return transitions.FADEOUT || transitions.INSTANT;
  return "transition.fadeout";
}

async function moveMatterportSdkToSweep(id) {
  const m = state.matterport;
  const sdk = m.sdk;
  const sweep = findMatterportSweep(id);
  const candidates = [];
  for (const c of sweep ? [sweep.sdkId, sweep.nativeId, sweep.id, id] : [id])
    if (typeof c === "string" && c && !candidates.includes(c)) candidates.push(c);
  let lastError = new Error(`SDK move failed for sweep ${id}`);
  for (const candidate of candidates) {
    try {
      matterportNativeLog("sweep.move", { sweep: candidate });
      await sdk.Sweep.moveTo(candidate, { transition: matterportSweepTransition(sdk) });
      await syncMatterportNativeSweepFromSdk(sweep ? sweep.nativeId || sweep.id : id);
      return true;
    } catch (error) {
      // Errors of the viewer come from the frame's own realm: judged by their message.
      lastError = error && typeof error.message === "string" ? error : new Error(String(error));
      matterportNativeLog("sweep.move.failed", { sweep: candidate, error: String(lastError.message) });
    }
  }
  showMatterportNativeStatus(`SDK move failed for sweep ${id}`);
  throw lastError;
}

async function rotateMatterportCamera(degrees, speed) {
  const sdk = state.matterport.sdk;
  if (!sdk || !sdk.Camera || typeof sdk.Camera.rotate !== "function") return;
  await sdk.Camera.rotate(degreesToRadians(degrees), 0, { speed });
}

async function navigateMatterport(direction) {
  const m = state.matterport;
  if (m.loading) return;
  if (!m.sdkReady || !m.sdk) {
    showToast("Load the Matterport SDK controller first.");
    return;
  }
  setMatterportLoading(true);
  try {
    const target = matterportNeighborInDirection(direction);
    matterportNativeLog("navigate", { direction, from: m.currentSweepId, to: target ? target.id : null });
    if (target) await moveMatterportSdkToSweep(target.id);
    else if (direction === "left" || direction === "right") {
      await enforceMatterportAllowedModes();
      await rotateMatterportCamera(direction === "left" ? -MATTERPORT_SIDE_TURN_DEGREES : MATTERPORT_SIDE_TURN_DEGREES, 2);
    } else throw new Error(MATTERPORT_NO_NEIGHBOR);
  } catch (error) {
    showToast(error && error.message ? error.message : "SDK movement failed");
  } finally {
    setMatterportLoading(false);
  }
}

// ---- The preview card's sweep points ---------------------------------------------------------

// What the points were last drawn from: status pushes redraw the view many times a second, and
// unchanged points are not drawn again.
const matterportMarkersDrawn = { sweeps: null, current: null, shown: null };

function renderMatterportSweepMarkers() {
  const layer = matterportEls.markers;
  const map = matterportEls.map;
  if (!layer || !map) return;
  const m = state.matterport;
  // Under the viewer frame the points cannot be seen: they are drawn only without it.
  const shown = !(matterportEls.frame && !matterportEls.frame.hidden);
  const drawn = matterportMarkersDrawn;
  if (drawn.sweeps === m.sweeps && drawn.current === m.currentSweepId && drawn.shown === shown) return;
  Object.assign(drawn, { sweeps: m.sweeps, current: m.currentSweepId, shown });
  if (!shown) {
    if (layer.childElementCount) layer.replaceChildren();
    return;
  }
  const points = matterportSweepLayout(100, 100).slice(0, MATTERPORT_MARKER_LIMIT);
  layer.replaceChildren(
    ...points.map(({ sweep, x, y }) => {
      const dot = makeElement("span", "sweep-marker");
      dot.classList.toggle("is-current", sweep.id === m.currentSweepId);
      dot.style.left = `${x}%`;
      dot.style.top = `${y}%`;
      return dot;
    }),
  );
}

function onMatterportMapClick(event) {
  const map = matterportEls.map;
  if (!map || event.target === matterportEls.frame || (event.target.closest && event.target.closest(".sweep-marker"))) return;
  if (event.target.closest && event.target.closest("button, a, input")) return;
  const m = state.matterport;
  const rect = map.getBoundingClientRect();
  const sweep = nearestMatterportSweep(event.clientX - rect.left, event.clientY - rect.top, rect.width, rect.height);
  if (!sweep) return;
  if (!m.sdkReady || !m.sdk) {
    showToast("Load the SDK controller first.");
    return;
  }
  if (m.loading) return;
  setMatterportLoading(true);
  moveMatterportSdkToSweep(sweep.id)
    .catch((error) => showToast(error && error.message ? error.message : "SDK movement failed"))
    .finally(() => setMatterportLoading(false));
}

// ---- Look joystick: turns the controller's camera only ---------------------------------------

function sendMatterportLook(degrees) {
  const m = state.matterport;
  const d = Number(degrees);
  if (!m.sdkReady || !m.sdk || !Number.isFinite(d) || d === 0) return;
  Promise.resolve()
    .then(() => rotateMatterportCamera(d, 1))
    .catch((error) => matterportNativeLog("look.failed", { error: String(error && error.message) }));
}

function bindMatterportNavigation() {
  for (const button of matterportEls.navButtons)
    button.addEventListener("click", () => navigateMatterport(button.dataset.matterportDir));
  if (matterportEls.map) matterportEls.map.addEventListener("click", onMatterportMapClick);
  if (matterportEls.joystick)
    setupRateJoystick(matterportEls.joystick, matterportEls.joystick.querySelector(".joystick-stick"), sendMatterportLook, () => {});
}

bindMatterportNavigation();
