// Theme, WebSocket, navigation, global view state

// ---- Toasts --------------------------------------------------------------------------------

let toastTimer = null;

function setStatusText(text) {
  if (els.statusText) els.statusText.textContent = String(text);
}

function showToast(message) {
  const text = String(message);
  if (els.toast) {
    els.toast.textContent = text;
    els.toast.classList.add("show");
  }
  setStatusText(text);
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    if (els.toast) els.toast.classList.remove("show");
  }, TOAST_MS);
}

// ---- Theme ---------------------------------------------------------------------------------

function setTheme(theme) {
  const value = theme === "light" ? "light" : "dark";
  document.body.dataset.theme = value;
  if (els.themeToggle) {
    els.themeToggle.textContent = value === "light" ? "Bright" : "Dark";
    els.themeToggle.setAttribute("aria-pressed", value === "light" ? "true" : "false");
  }
  try {
    window.localStorage.setItem(THEME_KEY, value);
  } catch (error) {
    reportRecoverableDashboardError("Theme save unavailable", error);
  }
}

function loadTheme() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(THEME_KEY);
  } catch (error) {
    reportRecoverableDashboardError("Theme load unavailable", error);
  }
  setTheme(stored || "dark");
}

// ---- Setup mode ----------------------------------------------------------------------------

function setDeveloperMode(on) {
  const enabled = Boolean(on);
  state.developerMode = enabled;
  try {
    window.localStorage.removeItem(DEVELOPER_MODE_KEY);
    window.sessionStorage.setItem(DEVELOPER_UNLOCK_KEY, enabled ? "true" : "false");
  } catch (error) {
    reportRecoverableDashboardError("Setup mode storage unavailable", error);
  }
  document.body.classList.toggle("developer-mode", enabled);
  if (els.devToggleBtn) {
    els.devToggleBtn.hidden = false;
    els.devToggleBtn.textContent = enabled ? "Setup: On" : "Setup";
    els.devToggleBtn.setAttribute("aria-pressed", enabled ? "true" : "false");
  }
  if (!enabled && state.mode !== "home" && APP_DEFINITIONS[state.mode] && APP_DEFINITIONS[state.mode].devOnly) {
    switchMode("home");
  }
  if (enabled && hooks.entryRefresh.splat) quietly("splat.refresh", hooks.entryRefresh.splat);
  syncDashboardNavigation();
  renderPlaybackControls();
}

function loadDeveloperMode() {
  let unlocked = false;
  try {
    window.localStorage.removeItem(DEVELOPER_MODE_KEY);
    unlocked = window.sessionStorage.getItem(DEVELOPER_UNLOCK_KEY) === "true";
  } catch (error) {
    reportRecoverableDashboardError("Setup mode storage unavailable", error);
  }
  setDeveloperMode(unlocked);
}

// The button locks at once; unlocking asks for the password in a dialog whose field masks it.
function requestDeveloperModeToggle() {
  if (state.developerMode) {
    setDeveloperMode(false);
    showToast("Setup mode locked.");
    return;
  }
  if (!els.setupPasswordOverlay || !els.setupPasswordInput) return;
  els.setupPasswordInput.value = "";
  showSetupPasswordError("");
  openOverlay(els.setupPasswordOverlay, els.devToggleBtn); // focuses the password field
}

function showSetupPasswordError(text) {
  if (!els.setupPasswordError) return;
  els.setupPasswordError.textContent = text;
  els.setupPasswordError.hidden = !text;
}

// Posts the entered password. A refusal keeps the dialog open with the server's message (also
// toasted) and an empty field; success closes it and turns setup mode on.
async function submitSetupPassword() {
  const input = els.setupPasswordInput;
  const password = input ? input.value : "";
  if (els.setupPasswordSubmitBtn) els.setupPasswordSubmitBtn.disabled = true;
  let failure = null;
  try {
    const response = await apiPostJson("/api/v1/setup/unlock", { password });
    if (!response.ok) failure = await errorText(response, "Incorrect setup password.");
  } catch (error) {
    failure = error && error.message ? error.message : "Incorrect setup password.";
  } finally {
    if (els.setupPasswordSubmitBtn) els.setupPasswordSubmitBtn.disabled = false;
  }
  if (failure !== null) {
    showSetupPasswordError(failure);
    showToast(failure);
    if (input) {
      input.value = "";
      input.focus();
    }
    return false;
  }
  if (input) input.value = "";
  closeOverlay(els.setupPasswordOverlay);
  setDeveloperMode(true);
  showToast("Setup mode unlocked.");
  return true;
}

// ---- Navigation ----------------------------------------------------------------------------

function switchMode(mode) {
  const next = acceptedModes().includes(mode) ? mode : "home";
  state.mode = next;
  document.body.dataset.dashboardMode = next;
  if (next !== "maps") hooks.leaveMapGestures();
  const panelId = next === "home" ? "homePanel" : APP_DEFINITIONS[next].panel;
  for (const panel of document.querySelectorAll(".panel")) panel.classList.toggle("active", panel.id === panelId);
  if (els.intuifaceSettingsBtn) els.intuifaceSettingsBtn.hidden = next !== "intuiface";
  if (els.devToggleBtn) els.devToggleBtn.hidden = false;
  syncDashboardNavigation();
  if (next !== "intuiface" && els.intuifaceSettingsOverlay && els.intuifaceSettingsOverlay.classList.contains("show"))
    closeOverlay(els.intuifaceSettingsOverlay);
  const refresh = hooks.entryRefresh[next];
  if (refresh) quietly(`${next}.refresh`, refresh);
  return next;
}

// ---- WebSocket -----------------------------------------------------------------------------

function setConnectionPill(text) {
  if (els.wsStatus) els.wsStatus.textContent = text;
  document.body.dataset.connection = text === "Connected" ? "connected" : "waiting";
}

function scheduleReconnect() {
  if (reconnectTimer) return;
  const wait = reconnectDelay;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connectWS();
  }, wait);
  reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
}

function connectWS() {
  const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
  let socket;
  try {
    socket = new WebSocket(`${scheme}//${window.location.host}/ws`);
  } catch (error) {
    wsConnected = false;
    setConnectionPill("Reconnecting...");
    reportRecoverableDashboardError("ws.connect", error);
    scheduleReconnect();
    return;
  }
  ws = socket;
  socket.addEventListener("open", () => {
    if (ws !== socket) return;
    wsConnected = true;
    reconnectDelay = RECONNECT_MIN_MS;
    setConnectionPill("Connected");
    setStatusText("Connected to runtime");
    if (reconnectTimer) {
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
  });
  socket.addEventListener("close", () => {
    if (ws !== socket) return;
    wsConnected = false;
    setConnectionPill("Reconnecting...");
    scheduleReconnect();
  });
  socket.addEventListener("error", () => {
    if (ws !== socket) return;
    scheduleReconnect();
  });
  socket.addEventListener("message", (event) => handleWsMessage(event.data));
}

function handleWsMessage(data) {
  if (typeof data !== "string") return;
  let message;
  try {
    message = JSON.parse(data);
  } catch (error) {
    console.warn("Bad WebSocket message", error);
    return;
  }
  if (!message || typeof message !== "object") return;
  if (message.type === "state") applyStatePush(message);
  else if (message.type === "error") showToast(message.msg || "Something went wrong.");
}

function applyStatePush(message) {
  // Every push carries the room's yaw, 0 included: a view turned back to 0 elsewhere (a reset
  // from the keyboard, the tail of Clear) would otherwise leave the page on its older heading.
  if (typeof message.yaw === "number" && Number.isFinite(message.yaw)) state.yaw = message.yaw;
  if (typeof message.eye_level_offset_m === "number" && Number.isFinite(message.eye_level_offset_m))
    renderEyeLevel(message.eye_level_offset_m);
  if (typeof message.content_zoom === "number" && Number.isFinite(message.content_zoom)) renderContentZoom();
  if (state.youtubeTitle) state.title = state.youtubeTitle;
  if (typeof message.state === "string" && message.state) {
    state.playback = message.state;
    noteRuntimePlayback(message.state);
  }
  for (const handler of hooks.statePush) {
    try {
      handler(message);
    } catch (error) {
      reportRecoverableDashboardError("ws.state", error);
    }
  }
  renderPlaybackControls();
}

function sendWS(command) {
  if (!ws || !wsConnected || ws.readyState !== WebSocket.OPEN) return false;
  ws.send(JSON.stringify(command));
  return true;
}

// Sends a command over the socket, else posts its REST form. Resolves to the REST response
// when the fallback ran, to null when the socket took it.
async function sendCommand(command, path, body) {
  if (sendWS(command)) return null;
  return apiPostJson(path, body);
}

// ---- Eye level and content zoom ------------------------------------------------------------

function formatEyeLevel(value) {
  return `${value >= 0 ? "+" : ""}${value.toFixed(2)} m`;
}

function renderEyeLevel(value) {
  const v = Math.min(EYE_LEVEL_MAX, Math.max(EYE_LEVEL_MIN, Number(value) || 0));
  state.eyeLevelOffset = v;
  if (els.eyeLevelValue) els.eyeLevelValue.textContent = formatEyeLevel(v);
  if (els.eyeLevelSlider && document.activeElement !== els.eyeLevelSlider) els.eyeLevelSlider.value = String(v);
}

async function refreshEyeLevel() {
  const response = await apiFetch("/api/v1/view/eye_level");
  if (!response.ok) return;
  const body = await response.json();
  if (body && typeof body.offset_m === "number") renderEyeLevel(body.offset_m);
}

async function setEyeLevel(value) {
  const v = Math.min(EYE_LEVEL_MAX, Math.max(EYE_LEVEL_MIN, Number(value) || 0));
  renderEyeLevel(v);
  if (els.eyeLevelSlider) els.eyeLevelSlider.value = String(v);
  try {
    const response = await apiPostJson("/api/v1/view/eye_level", { offset_m: v });
    if (!response.ok) showToast("Could not update eye level.");
  } catch (_) {
    showToast("Could not update eye level.");
  }
}

function renderContentZoom() {
  state.contentZoom = CONTENT_ZOOM_DEFAULT;
  if (els.contentZoomValue) els.contentZoomValue.textContent = "Locked";
  if (els.contentZoomSlider) {
    els.contentZoomSlider.value = String(CONTENT_ZOOM_DEFAULT);
    els.contentZoomSlider.disabled = true;
  }
}

async function refreshContentZoom() {
  try {
    await apiFetch("/api/v1/view/content_zoom");
  } finally {
    renderContentZoom();
  }
}

async function resetContentZoom() {
  try {
    const response = await apiPostJson("/api/v1/view/content_zoom", { zoom: CONTENT_ZOOM_DEFAULT });
    if (!response.ok) showToast("Could not update content zoom.");
  } catch (_) {
    showToast("Could not update content zoom.");
  }
  renderContentZoom();
}
