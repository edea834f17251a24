// Desktop input status, input requests, touchpad move queue

const DESKTOP_TOUCHPAD_CLICK_DISTANCE = 12; // pixels travelled below which a press is a tap
const DESKTOP_TOUCHPAD_CLICK_MS = 280; // a tap lasts less than this
const DESKTOP_TOUCHPAD_SCALE = 1.3; // desktop pixels per touchpad pixel
const DESKTOP_DOUBLE_TAP_MS = 360; // a second tap within this is a double tap
const DESKTOP_DOUBLE_CLICK_GAP_MS = 70; // between the two clicks of a double click
// Accumulated fractions this close under a whole pixel count as one (1.3 * 10 sums to
// 12.999999999999998 in binary floating point).
const DESKTOP_MOVE_EPSILON = 1e-6;

// The touchpad gesture under way (pointerId null: none), the not yet sent fractions of the
// pointer moves, whether a move request is in flight, and the time of the last tap.
const desktopGesture = { pointerId: null, lastX: 0, lastY: 0, travelled: 0, startedAt: 0 };
const desktopMoveQueue = { dx: 0, dy: 0 };
let desktopMovePending = false;
let desktopLastTapAt = null;
const desktopLatchedKeys = new Set();

const desktopEls = {
  pill: $("desktopStatusPill"),
  statusText: $("desktopStatusText"),
  touchpad: $("desktopTouchpad"),
  touchpadLabel: $("desktopTouchpadLabel"),
  refreshBtn: $("desktopRefreshBtn"),
  textInput: $("desktopTextInput"),
  textSendBtn: $("desktopTextSendBtn"),
};

function renderDesktopStatus() {
  const { available, message } = state.desktop;
  if (desktopEls.pill) {
    desktopEls.pill.textContent = available === true ? "Ready" : available === false ? "Unavailable" : "Checking";
    desktopEls.pill.classList.toggle("is-ready", available === true);
    desktopEls.pill.classList.toggle("is-unavailable", available === false);
  }
  if (desktopEls.statusText) desktopEls.statusText.textContent = message;
  if (desktopEls.touchpadLabel)
    desktopEls.touchpadLabel.textContent =
      available === true
        ? "Drag to move · Tap click · Double tap"
        : "Virtual input needs a ready runtime host and valid dashboard auth";
}

function setDesktopStatus(available, message) {
  state.desktop.available = available;
  state.desktop.message = String(message);
  renderDesktopStatus();
}

// Posts one virtual-input request. Success marks input available with `statusText` (and toasts
// `successToast` when given); a failure marks it unavailable with the error's text and is
// toasted unless `quiet`. Resolves to whether the input was delivered.
async function desktopInputRequest(url, body, options = {}) {
  const statusText = options.statusText || "Input delivered.";
  try {
    const response =
      body === undefined || body === null ? await inputApiFetch(url, { method: "POST" }) : await inputApiPostJson(url, body);
    if (!response.ok) throw new Error(await errorText(response, "Desktop input failed."));
    if ((response.headers.get("content-type") || "").includes("json")) await response.json().catch(() => null);
    setDesktopStatus(true, statusText);
    if (options.successToast) showToast(options.successToast);
    return true;
  } catch (error) {
    const text = reportRecoverableDashboardError("desktop.input", error, { toast: !options.quiet });
    setDesktopStatus(false, text);
    return false;
  }
}

// Reads whether this runtime can inject input. `manual` (the Refresh button) also toasts the
// outcome; the refreshes on start-up and on entering the view stay quiet.
async function refreshDesktopStatus(options = {}) {
  const manual = Boolean(options.manual);
  try {
    const response = await inputApiFetch("/api/v1/input/status");
    if (!response.ok) throw new Error(await errorText(response, "Desktop Control is not available right now."));
    const body = await response.json();
    const available = Boolean(body && body.available === true);
    setDesktopStatus(
      available,
      available
        ? "Virtual input ready. Use the touchpad, text, or key shortcuts below."
        : "Virtual input is only available on supported runtime hosts.",
    );
    if (manual && available) showToast("Desktop Control ready.");
  } catch (error) {
    setDesktopStatus(false, reportRecoverableDashboardError("desktop.status", error, { toast: manual }));
  }
}

// ---- Touchpad ------------------------------------------------------------------------------

// Adds a move in desktop pixels; whole pixels leave at once unless a request is in flight, in
// which case they wait for its answer and go out merged.
function queueDesktopMove(dx, dy) {
  desktopMoveQueue.dx += dx;
  desktopMoveQueue.dy += dy;
  flushDesktopMoves();
}

function wholePixels(value) {
  return Math.trunc(value + Math.sign(value) * DESKTOP_MOVE_EPSILON);
}

function flushDesktopMoves() {
  if (desktopMovePending) return;
  const dx = wholePixels(desktopMoveQueue.dx);
  const dy = wholePixels(desktopMoveQueue.dy);
  if (dx === 0 && dy === 0) return;
  desktopMoveQueue.dx -= dx;
  desktopMoveQueue.dy -= dy;
  desktopMovePending = true;
  desktopInputRequest("/api/v1/input/mouse/move", { dx, dy }, { statusText: "Pointer live.", quiet: true }).finally(() => {
    desktopMovePending = false;
    flushDesktopMoves();
  });
}

function desktopClick(statusText, quiet) {
  return desktopInputRequest("/api/v1/input/mouse/click", { button: "left" }, { statusText, quiet });
}

// A tap clicks once; a tap soon after the previous one is a double tap, which clicks twice.
async function desktopTap(at) {
  if (desktopLastTapAt !== null && at - desktopLastTapAt < DESKTOP_DOUBLE_TAP_MS) {
    desktopLastTapAt = null;
    if (!(await desktopClick("Double click sent.", false))) return;
    await new Promise((resolve) => setTimeout(resolve, DESKTOP_DOUBLE_CLICK_GAP_MS));
    await desktopClick("Double click sent.", true);
    return;
  }
  desktopLastTapAt = at;
  await desktopClick("Left click sent.", false);
}

function endDesktopGesture() {
  desktopGesture.pointerId = null;
  if (desktopEls.touchpad) desktopEls.touchpad.classList.remove("active");
}

function bindDesktopTouchpad(pad) {
  pad.addEventListener("contextmenu", (event) => event.preventDefault());
  pad.addEventListener("pointerdown", (event) => {
    if (desktopGesture.pointerId !== null) return;
    event.preventDefault();
    try {
      pad.setPointerCapture(event.pointerId);
    } catch (_) {
      // Without capture the moves over the pad still arrive.
    }
    Object.assign(desktopGesture, {
      pointerId: event.pointerId,
      lastX: event.clientX,
      lastY: event.clientY,
      travelled: 0,
      startedAt: logTimestamp(),
    });
    pad.classList.add("active");
  });
  pad.addEventListener("pointermove", (event) => {
    if (event.pointerId !== desktopGesture.pointerId) return;
    const dx = event.clientX - desktopGesture.lastX;
    const dy = event.clientY - desktopGesture.lastY;
    desktopGesture.lastX = event.clientX;
    desktopGesture.lastY = event.clientY;
    desktopGesture.travelled += Math.hypot(dx, dy);
    queueDesktopMove(dx * DESKTOP_TOUCHPAD_SCALE, dy * DESKTOP_TOUCHPAD_SCALE);
  });
  pad.addEventListener("pointerup", (event) => {
    if (event.pointerId !== desktopGesture.pointerId) return;
    const now = logTimestamp();
    const tap =
      desktopGesture.travelled < DESKTOP_TOUCHPAD_CLICK_DISTANCE && now - desktopGesture.startedAt < DESKTOP_TOUCHPAD_CLICK_MS;
    endDesktopGesture();
    if (tap) desktopTap(now);
  });
  for (const type of ["pointercancel", "lostpointercapture"]) {
    pad.addEventListener(type, (event) => {
      if (event.pointerId === desktopGesture.pointerId) endDesktopGesture();
    });
  }
  pad.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!event.repeat) desktopClick("Left click sent.", false);
  });
  // A keyboard's Enter or Space already clicked on keydown; the button's own click event (which
  // a pointer tap also fires) must not click a second time.
  pad.addEventListener("click", (event) => event.preventDefault());
}

// ---- Text and keys -------------------------------------------------------------------------

async function sendDesktopText() {
  const field = desktopEls.textInput;
  if (!field) return;
  const text = field.value;
  if (!text.trim()) return;
  if (await desktopInputRequest("/api/v1/input/text", { text }, { statusText: "Text sent to desktop." })) field.value = "";
}

function toggleDesktopKey(button) {
  const key = button.dataset.keyToggle;
  if (desktopLatchedKeys.has(key)) desktopLatchedKeys.delete(key);
  else desktopLatchedKeys.add(key);
  const on = desktopLatchedKeys.has(key);
  button.classList.toggle("active", on);
  button.setAttribute("aria-pressed", on ? "true" : "false");
}

// The latched keys in the order their toggles stand, then the button's own keys.
function desktopComboKeys(combo) {
  const latched = Array.from(document.querySelectorAll("[data-key-toggle]"))
    .map((b) => b.dataset.keyToggle)
    .filter((k) => desktopLatchedKeys.has(k));
  const own = String(combo || "")
    .split("+")
    .map((k) => k.trim().toLowerCase())
    .filter(Boolean);
  return [...latched, ...own];
}

function sendDesktopCombo(button) {
  const keys = desktopComboKeys(button.dataset.inputCombo);
  if (keys.length === 0) return Promise.resolve(false);
  return desktopInputRequest("/api/v1/input/key_combo", { keys }, { statusText: `${button.textContent.trim()} sent.` });
}

function bindDesktopControls() {
  if (desktopEls.touchpad) bindDesktopTouchpad(desktopEls.touchpad);
  if (desktopEls.refreshBtn)
    desktopEls.refreshBtn.addEventListener("click", () => refreshDesktopStatus({ manual: true }));
  if (desktopEls.textSendBtn) desktopEls.textSendBtn.addEventListener("click", () => sendDesktopText());
  if (desktopEls.textInput)
    desktopEls.textInput.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing) return;
      event.preventDefault();
      sendDesktopText();
    });
  for (const button of document.querySelectorAll("[data-key-toggle]"))
    button.addEventListener("click", () => toggleDesktopKey(button));
  for (const button of document.querySelectorAll("[data-input-combo]"))
    button.addEventListener("click", () => sendDesktopCombo(button));
}

bindDesktopControls();
renderDesktopStatus();
hooks.entryRefresh.desktop = () => refreshDesktopStatus();
hooks.startup.push(["desktop.status", () => refreshDesktopStatus()]);
