// Shared utilities, event binding, start-up

const FRIENDLY_STATES = {
  idle: "Ready",
  stopped: "Stopped",
  playing: "Playing",
  paused: "Paused",
  submitted: "Queued",
  running: "Working",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
  buffering: "Loading",
  resolving: "Loading",
  ended: "Ended",
  error: "Error",
};

function friendlyState(word) {
  if (word === undefined || word === null || word === "") return "Ready";
  return Object.prototype.hasOwnProperty.call(FRIENDLY_STATES, word) ? FRIENDLY_STATES[word] : String(word);
}

function formatTime(seconds) {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return "0:00";
  const whole = Math.floor(s);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const sec = String(whole % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

// Refreshes run in the background: their failures go to the client log only.
function quietly(context, fn) {
  return Promise.resolve()
    .then(fn)
    .catch((error) => clientLog("warn", context, String(error && error.message ? error.message : error), {}));
}

// ---- Event binding -------------------------------------------------------------------------

// The overlays Escape closes, in the order it considers them.
function escapeTargets() {
  return [
    els.searchOverlay,
    els.intuifaceBrowseOverlay,
    els.connectionOverlay,
    els.intuifaceSettingsOverlay,
    els.intuifacePlayJobOverlay,
    els.eyeOverlay,
    els.contentZoomOverlay,
    els.setupPasswordOverlay,
  ];
}

function cancelPlayJob() {
  if (hooks.cancelPlayJob) hooks.cancelPlayJob();
  else closeOverlay(els.intuifacePlayJobOverlay);
}

function bindEvents() {
  const home = (event) => {
    if (event) event.preventDefault();
    switchMode("home");
  };
  els.brandHomeBtn && els.brandHomeBtn.addEventListener("click", home);
  els.galleryHomeBtn && els.galleryHomeBtn.addEventListener("click", home);
  els.themeToggle &&
    els.themeToggle.addEventListener("click", () => setTheme(document.body.dataset.theme === "light" ? "dark" : "light"));
  els.devToggleBtn && els.devToggleBtn.addEventListener("click", () => requestDeveloperModeToggle());
  els.setupPasswordForm &&
    els.setupPasswordForm.addEventListener("submit", (event) => {
      event.preventDefault();
      submitSetupPassword();
    });
  els.intuifaceSettingsBtn &&
    els.intuifaceSettingsBtn.addEventListener("click", () => openOverlay(els.intuifaceSettingsOverlay, els.intuifaceSettingsBtn));
  els.clearProjectionBtn && els.clearProjectionBtn.addEventListener("click", () => clearProjection());

  els.eyeLevelBtn &&
    els.eyeLevelBtn.addEventListener("click", () => {
      openOverlay(els.eyeOverlay, els.eyeLevelBtn);
      quietly("eye_level.refresh", refreshEyeLevel);
    });
  els.eyeLevelSlider && els.eyeLevelSlider.addEventListener("input", () => setEyeLevel(els.eyeLevelSlider.value));
  els.eyeLevelResetBtn && els.eyeLevelResetBtn.addEventListener("click", () => setEyeLevel(0));
  els.eyeLevelDoneBtn && els.eyeLevelDoneBtn.addEventListener("click", () => closeOverlay(els.eyeOverlay));

  els.contentZoomBtn &&
    els.contentZoomBtn.addEventListener("click", () => {
      openOverlay(els.contentZoomOverlay, els.contentZoomBtn);
      quietly("content_zoom.refresh", refreshContentZoom);
    });
  els.contentZoomResetBtn && els.contentZoomResetBtn.addEventListener("click", () => resetContentZoom());
  els.contentZoomDoneBtn && els.contentZoomDoneBtn.addEventListener("click", () => closeOverlay(els.contentZoomOverlay));
  els.closeSearchBtn && els.closeSearchBtn.addEventListener("click", () => closeOverlay(els.searchOverlay));

  for (const overlay of document.querySelectorAll(".overlay")) {
    overlay.addEventListener("click", (event) => {
      if (event.target !== overlay) return;
      if (overlay === els.intuifacePlayJobOverlay) cancelPlayJob();
      else closeOverlay(overlay);
    });
    overlay.addEventListener("keydown", (event) => trapFocus(event, overlay));
    for (const closer of overlay.querySelectorAll("[data-close-overlay]"))
      closer.addEventListener("click", () => closeOverlay(overlay));
  }

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    if (hooks.leaveFullscreenMap()) {
      event.preventDefault();
      return;
    }
    for (const overlay of escapeTargets()) {
      if (overlay && overlay.classList.contains("show")) {
        event.preventDefault();
        if (overlay === els.intuifacePlayJobOverlay) cancelPlayJob();
        else closeOverlay(overlay);
        return;
      }
    }
  });

  if (els.appSearchInput) {
    els.appSearchInput.addEventListener("input", () => {
      state.gallerySearch = els.appSearchInput.value;
      renderAppGallery();
    });
    els.appSearchInput.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      els.appSearchInput.value = "";
      state.gallerySearch = "";
      renderAppGallery();
    });
  }
  for (const chip of document.querySelectorAll("[data-gallery-category]"))
    chip.addEventListener("click", () => setGalleryCategory(chip.dataset.galleryCategory));

  window.addEventListener("resize", () => {
    for (const hook of hooks.resize) hook();
  });
}

function initialMode() {
  const params = new URLSearchParams(window.location.search);
  const wanted = String(params.get("mode") || params.get("app") || "home").toLowerCase();
  return acceptedModes().includes(wanted) ? wanted : "home";
}

async function init() {
  loadTheme();
  loadDeveloperMode();
  loadFavorites();
  renderPendingAppCards();
  renderLookCards();
  ostrelmr.init();

  const joysticks = [
    ["mapsPanel", "mapJoystick"],
    ["youtubePanel", "youtubeJoystick"],
    ["splatPanel", "splatJoystick"],
  ];
  switchMode(initialMode());
  renderPlaybackControls();
  for (const [panelId, surfaceId] of joysticks) {
    const surface = $(surfaceId);
    if (!surface) continue;
    const handle = setupRateJoystick(surface, surface.querySelector(".joystick-stick"));
    bindYawHoldButtons($(panelId), handle);
  }

  connectWS();

  await Promise.all([
    quietly("playback.refresh", refreshPlaybackState),
    quietly("eye_level.refresh", refreshEyeLevel),
    quietly("content_zoom.refresh", refreshContentZoom),
    ...hooks.startup.map(([context, fn]) => quietly(context, fn)),
  ]);

  setInterval(() => quietly("playback.poll", refreshPlaybackState), 2000);
  for (const [every, fn, when] of hooks.polls) {
    setInterval(() => {
      if (!when || when()) quietly("poll", fn);
    }, every);
  }
}

installConsoleWrap();
window.addEventListener("pagehide", flushClientLog);
bindEvents();
init().catch((error) => reportRecoverableDashboardError("init", error));
