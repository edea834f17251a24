// Search overlays, playback, yaw and splat controls, joysticks

// ---- Playback ------------------------------------------------------------------------------

function renderPlaybackControls() {
  for (const render of hooks.playbackRenderers) {
    try {
      render();
    } catch (error) {
      reportRecoverableDashboardError("playback.render", error);
    }
  }
}

async function refreshPlaybackState() {
  const response = await apiFetch("/api/v1/playback/state");
  if (!response.ok) return;
  const body = await response.json();
  if (!body || typeof body !== "object") return;
  const next = typeof body.state === "string" && body.state ? body.state : "idle";
  if (typeof body.title === "string" && body.title) {
    state.title = body.title;
    state.youtubeTitle = body.title;
  } else if (state.youtubeTitle) {
    state.title = state.youtubeTitle;
  } else if (!(state.playback === "resolving" && next === "idle")) {
    state.title = null;
  }
  const failedNow = next === "error" && state.playback !== "error";
  state.playback = next;
  noteRuntimePlayback(next);
  if (next !== "error") state.playbackError = null;
  state.position = typeof body.position_seconds === "number" ? body.position_seconds : 0;
  state.duration = typeof body.duration_seconds === "number" ? body.duration_seconds : 0;
  state.canSeek = Boolean(body.can_seek);
  if (typeof body.volume === "number") state.volume = body.volume;
  renderPlaybackControls();
  if (failedNow) await refreshPlaybackError();
}

// A video that failed says why: the runtime keeps the reason as its last error.
let playbackErrorToasted = null;
async function refreshPlaybackError() {
  const response = await apiFetch("/api/v1/status");
  if (!response.ok) return;
  const body = await response.json();
  if (state.playback !== "error") return;
  state.playbackError = body && typeof body.last_error === "string" && body.last_error ? body.last_error : null;
  // Told once: a status push in between may show the runtime's "stopped" for a moment.
  if (state.playbackError && state.playbackError !== playbackErrorToasted) showToast(`Video failed: ${state.playbackError}`);
  playbackErrorToasted = state.playbackError;
  renderPlaybackControls();
}

// Play, pause and stop over the socket, else by REST.
async function sendPlaybackCommand(cmd) {
  try {
    const response = await sendCommand({ cmd }, `/api/v1/${cmd}`, {});
    if (response && !response.ok) showToast(await errorText(response, `Could not ${cmd} playback.`));
  } catch (error) {
    reportRecoverableDashboardError(`playback.${cmd}`, error, { toast: true });
  }
}

// ---- Search overlay ------------------------------------------------------------------------

function messageCard(title, text) {
  const card = makeElement("div", "result-card message-card");
  card.append(makeElement("strong", "", title), makeElement("p", "", text));
  return card;
}

function openSearchOverlay(title, help, trigger) {
  if (title) $("searchOverlayTitle").textContent = title;
  if (help) $("searchOverlayHelp").textContent = help;
  state.searchOpen = true;
  openOverlay(els.searchOverlay, trigger);
}

// ---- View turns ----------------------------------------------------------------------------

function postYawDelta(degrees) {
  sendCommand({ cmd: "yaw_delta", value: degrees }, "/api/v1/view/yaw_delta", { degrees })
    .then((response) => {
      if (response && !response.ok) clientLog("warn", "view.yaw_delta", `yaw_delta answered ${response.status}`, {});
    })
    .catch((error) => clientLog("warn", "view.yaw_delta", String(error && error.message), {}));
}

function sendYawDelta(degrees) {
  const d = Number(degrees);
  if (!Number.isFinite(d) || Math.abs(d) < YAW_MIN_DELTA) return;
  state.lastLocalYawInputMs = Date.now();
  state.yaw += d;
  hooks.localYawTurn(d);
  state.pendingYawDelta += d;
  if (Math.abs(state.pendingYawDelta) < YAW_SEND_THRESHOLD) return;
  const amount = state.pendingYawDelta;
  state.pendingYawDelta = 0;
  postYawDelta(amount);
}

function flushPendingYawDelta() {
  const amount = state.pendingYawDelta;
  if (!Number.isFinite(amount) || Math.abs(amount) < YAW_MIN_DELTA) return;
  state.pendingYawDelta = 0;
  postYawDelta(amount);
}

// A circular surface whose stick follows the pointer sideways; the further from the centre,
// the faster the view turns. Returns a handle whose `hold(axis)` and `release()` drive it from
// buttons as the arrow keys do.
function setupRateJoystick(surface, stick, send = sendYawDelta, flush = flushPendingYawDelta) {
  if (!surface) return null;
  let axis = 0;
  let pointerId = null;
  let heldKey = null;
  let frame = null;
  let lastFrame = null;

  const draw = (offsetPx) => {
    if (stick) stick.style.transform = `translate(calc(-50% + ${offsetPx}px), -50%)`;
    surface.setAttribute("aria-valuenow", axis.toFixed(2));
  };
  const tick = (now) => {
    frame = null;
    if (axis === 0 && pointerId === null && heldKey === null) return;
    const dt = lastFrame === null ? 0 : Math.min(JOYSTICK_MAX_DT, Math.max(0, (now - lastFrame) / 1000));
    lastFrame = now;
    const magnitude = Math.abs(axis);
    if (magnitude > JOYSTICK_DEAD_ZONE && dt > 0) {
      const sign = axis < 0 ? 1 : -1;
      send(sign * ((magnitude - JOYSTICK_DEAD_ZONE) / (1 - JOYSTICK_DEAD_ZONE)) * JOYSTICK_DEGREES_PER_SECOND * dt);
    }
    frame = requestAnimationFrame(tick);
  };
  const start = () => {
    surface.classList.add("active");
    if (frame === null) {
      lastFrame = null;
      frame = requestAnimationFrame(tick);
    }
  };
  const reset = () => {
    const wasActive = frame !== null || axis !== 0;
    axis = 0;
    pointerId = null;
    heldKey = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    lastFrame = null;
    surface.classList.remove("active");
    draw(0);
    if (wasActive) flush();
  };
  const follow = (event) => {
    const rect = surface.getBoundingClientRect();
    const radius = Math.max(1, rect.width * JOYSTICK_RADIUS_FRACTION);
    const offset = Math.max(-radius, Math.min(radius, event.clientX - (rect.left + rect.width / 2)));
    axis = offset / radius;
    draw(offset);
  };

  surface.addEventListener("pointerdown", (event) => {
    event.preventDefault();
    pointerId = event.pointerId;
    try {
      surface.setPointerCapture(event.pointerId);
    } catch (_) {
      // Capture is a convenience; the moves still arrive over the surface.
    }
    follow(event);
    start();
  });
  surface.addEventListener("pointermove", (event) => {
    if (event.pointerId === pointerId) follow(event);
  });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
    surface.addEventListener(type, (event) => {
      if (event.pointerId === pointerId) reset();
    });
  }
  surface.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    if (heldKey === event.key) return;
    heldKey = event.key;
    axis = event.key === "ArrowLeft" ? -1 : 1;
    draw(axis * 20);
    start();
  });
  surface.addEventListener("keyup", (event) => {
    if (event.key === heldKey) reset();
  });
  surface.addEventListener("blur", () => {
    if (heldKey !== null) reset();
  });

  return {
    hold(value) {
      axis = value < 0 ? -1 : 1;
      heldKey = "button";
      draw(axis * 20);
      start();
    },
    release() {
      if (heldKey === "button") reset();
    },
  };
}

// The "Look Around" cards: a rate joystick between two turn buttons, with its caption.
function renderLookCards() {
  for (const card of document.querySelectorAll("[data-look-joystick]")) {
    const row = makeElement("div", "look-row");
    const turn = (side, label, glyph) => {
      const button = makeElement("button", "btn secondary yaw-btn", glyph);
      button.type = "button";
      button.dataset.yawHold = side;
      button.setAttribute("aria-label", label);
      return button;
    };
    const surface = makeElement("div", "joystick");
    surface.id = card.dataset.lookJoystick;
    surface.tabIndex = 0;
    surface.setAttribute("role", "slider");
    surface.setAttribute("aria-label", "Look around");
    surface.setAttribute("aria-valuemin", "-1");
    surface.setAttribute("aria-valuemax", "1");
    surface.setAttribute("aria-valuenow", "0");
    surface.appendChild(makeElement("span", "joystick-stick"));
    row.append(turn("left", "Turn left", "↶"), surface, turn("right", "Turn right", "↷"));
    card.replaceChildren(makeElement("span", "card-label", "Look Around"), row, makeElement("p", "help", card.dataset.lookCaption));
  }
}

// The turn buttons beside a joystick hold it fully to one side while pressed.
function bindYawHoldButtons(container, joystick) {
  if (!container || !joystick) return;
  for (const button of container.querySelectorAll("[data-yaw-hold]")) {
    const axis = button.dataset.yawHold === "left" ? -1 : 1;
    button.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      try {
        button.setPointerCapture(event.pointerId);
      } catch (_) {
        // As for the joystick surface.
      }
      joystick.hold(axis);
    });
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) button.addEventListener(type, () => joystick.release());
    button.addEventListener("keydown", (event) => {
      if ((event.key === "Enter" || event.key === " ") && !event.repeat) {
        event.preventDefault();
        joystick.hold(axis);
      }
    });
    button.addEventListener("keyup", (event) => {
      if (event.key === "Enter" || event.key === " ") joystick.release();
    });
    button.addEventListener("blur", () => joystick.release());
  }
}

// ---- Clearing the projection ---------------------------------------------------------------

async function clearProjection() {
  const button = els.clearProjectionBtn;
  const label = button ? button.textContent : "Clear";
  if (button) {
    button.disabled = true;
    button.textContent = "Clearing";
  }
  const steps = [
    ["/api/v1/stop", "Could not clear projection.", null],
    ["/api/v1/splats/unload", "Could not unload splat scene.", (body) => hooks.clear.splat(body)],
    ["/api/v1/matterport/unload", "Could not unload Matterport scene.", (body) => hooks.clear.matterport(body)],
    ["/api/v1/objects/environment/exit", "Could not exit environment.", null],
    ["/api/v1/objects/clear", "Could not clear objects.", () => hooks.clear.objects()],
    ["/api/v1/view/reset", "Could not reset camera view.", null],
  ];
  try {
    for (const [path, failure, apply] of steps) {
      let response;
      try {
        response = await apiPostJson(path, {});
      } catch (error) {
        showToast(error && error.message ? error.message : failure);
        return false;
      }
      // A runtime without this area (its routes not served) has nothing of it to clear: the
      // chain goes on, so the later steps and the view reset still run.
      if (response.status === 404) {
        clientLog("info", "clear.step.skipped", `POST ${path} -> 404; step skipped`, { url: path });
        continue;
      }
      if (!response.ok) {
        showToast(await errorText(response, failure));
        return false;
      }
      if (apply) {
        let body = null;
        if (response.status !== 204) body = await response.json().catch(() => null);
        apply(body);
      }
    }
    state.yaw = 0;
    state.pendingYawDelta = 0;
    state.viewHeading = state.heading;
    hooks.clear.view();
    state.playback = "stopped";
    state.title = null;
    state.youtubeTitle = null;
    state.position = 0;
    state.duration = 0;
    renderPlaybackControls();
    showToast("Projection cleared to transparent.");
    return true;
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}
