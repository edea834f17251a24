// Object studio: Sketchfab search, spawn, import, transforms, pads, environments, saved scenes

const OBJECT_SCENE_STORAGE_KEY = "ostrelObjectScenes";
const OBJECT_SCENES_MAX = 12;
const OBJECT_DEFAULT_LIMIT = 16;
const OBJECT_SEARCH_LIMIT = 12;
const OBJECT_SEND_DELAY_MS = 120;
const OBJECT_PAD_STEP_MS = 115;
const OBJECT_PAD_DEAD_ZONE = 0.08;
const OBJECT_PAD_STICK_PX = 42;
const OBJECT_SCALE_MIN = 0.1;
const OBJECT_SCALE_MAX = 3;
const OBJECT_DEFAULT_SCALE = 0.5;
const OBJECT_DEFAULT_POSITION = [0, 1.4, -2];
const OBJECT_MODEL_ENDINGS = [".glb", ".gltf", ".obj", ".fbx", ".zip"];
const SKETCHFAB_UID_TYPE = "application/x-ostrel-sketchfab-uid";
const OBJECT_ADDED = "Model added. Use the controls to place it.";
const OBJECT_LIMIT_TOAST = "Model limit reached. Remove one before adding another.";

const objectEls = {
  status: $("objectStudioStatus"),
  searchForm: $("sketchfabSearchForm"),
  searchInput: $("sketchfabSearchInput"),
  searchBtn: $("sketchfabSearchBtn"),
  results: $("objectSearchResults"),
  clearBtn: $("objectClearBtn"),
  sceneName: $("objectSceneNameInput"),
  sceneSave: $("objectSceneSaveBtn"),
  sceneSelect: $("objectSceneSelect"),
  sceneLoad: $("objectSceneLoadBtn"),
  sceneDelete: $("objectSceneDeleteBtn"),
  sceneHelp: $("objectSceneHelp"),
  importFile: $("objectImportFileInput"),
  importBtn: $("objectImportBtn"),
  count: $("objectCountValue"),
  title: $("objectEditorTitle"),
  attribution: $("objectAttribution"),
  list: $("objectList"),
  environment: $("environmentControls"),
  environmentTitle: $("environmentTitle"),
  environmentReset: $("environmentResetBtn"),
  environmentExit: $("environmentExitBtn"),
  walkPad: $("environmentWalkPad"),
  lookPad: $("environmentLookPad"),
  transform: $("objectTransformPanel"),
  movePad: $("objectMovePad"),
  turnPad: $("objectTurnHeightPad"),
  scaleSlider: $("objectScaleSlider"),
  scaleValue: $("objectScaleValue"),
  fields: {
    x: $("objectTransformPositionX"),
    y: $("objectTransformPositionY"),
    z: $("objectTransformPositionZ"),
    yaw: $("objectTransformYaw"),
    pitch: $("objectTransformPitch"),
    roll: $("objectTransformRoll"),
    scale: $("objectTransformScale"),
  },
  visibility: $("objectVisibilityBtn"),
  duplicate: $("objectDuplicateBtn"),
  reset: $("objectResetBtn"),
  remove: $("objectDeleteBtn"),
  question: $("objectEnvironmentQuestion"),
};

// The pending transform send (one at a time, restarted by every change) and whether the fields
// are being filled from a redraw, which sends nothing.
const objectSend = { timer: null, pendingId: null, filling: false };
let objectBusyMessage = null;

function objectLimit() {
  const n = Number(state.objects.limits && state.objects.limits.max_instances_v1);
  return Number.isFinite(n) && n > 0 ? n : OBJECT_DEFAULT_LIMIT;
}

function selectedObject() {
  const o = state.objects;
  const list = o.instances;
  return list.find((i) => i.id === o.selectedInstanceId) || list.find((i) => i.selected) || list[0] || null;
}

function objectCount() {
  return state.objects.instances.length;
}

// ---- Requests and state ----------------------------------------------------------------------

// One object request: JSON in (an empty object when nothing else), the answer's body out (null
// for 204); a non-2xx answer fails with its error text.
async function objectRequest(method, path, body, fallback = "Object request failed.") {
  const response =
    method === "DELETE" ? await apiFetch(path, { method }) : await apiPostJson(path, body === undefined ? {} : body);
  if (!response.ok) throw new Error(await errorText(response, fallback));
  if (response.status === 204) return null;
  return response.json().catch(() => null);
}

// The last object state drawn, as text: the 5 s refresh of an unchanged room redraws nothing
// (and so takes no focus away from the model list).
let objectStateDrawn = null;

function applyObjectState(body) {
  if (!body || typeof body !== "object") return;
  const o = state.objects;
  const text = JSON.stringify(body);
  if (text === objectStateDrawn && !o.lastError) return;
  objectStateDrawn = text;
  o.instances = Array.isArray(body.instances) ? body.instances.filter((i) => i && typeof i === "object") : [];
  o.selectedInstanceId = typeof body.selected_instance_id === "string" ? body.selected_instance_id : null;
  if (!o.selectedInstanceId) {
    const picked = selectedObject();
    o.selectedInstanceId = picked ? picked.id : null;
  }
  o.environment = body.environment && typeof body.environment === "object" ? body.environment : null;
  if (body.limits && typeof body.limits === "object") o.limits = { ...o.limits, ...body.limits };
  o.lastError = null;
  renderObjectStudio();
  renderObjectScenes();
}

function emptyObjectStudio() {
  const o = state.objects;
  objectStateDrawn = null;
  o.instances = [];
  o.selectedInstanceId = null;
  o.environment = null;
  renderObjectStudio();
  renderObjectScenes();
}

function recordObjectError(error, fallback, toast = true) {
  const text = reportRecoverableDashboardError("objects", error, { toast, message: error && error.message ? undefined : fallback });
  state.objects.lastError = text;
  renderObjectStatus();
  return text;
}

async function refreshObjectState() {
  try {
    const response = await apiFetch("/api/v1/objects/state");
    if (!response.ok) throw new Error(await errorText(response, "Object state refresh failed."));
    applyObjectState(await response.json());
  } catch (error) {
    state.objects.lastError = error && error.message ? error.message : "Object state refresh failed.";
    clientLog("warn", "objects.refresh", state.objects.lastError, {});
    renderObjectStatus();
  }
}

function setObjectStudioLoading(on, message) {
  state.objects.loading = Boolean(on);
  objectBusyMessage = on ? message || "Working" : null;
  renderObjectStatus();
}

function renderObjectStatus() {
  const o = state.objects;
  const limit = objectLimit();
  const count = objectCount();
  const atLimit = count >= limit;
  const hasScene = Boolean(objectEls.sceneSelect && objectEls.sceneSelect.value);
  const noFile = !(objectEls.importFile && objectEls.importFile.files && objectEls.importFile.files.length);
  if (objectEls.importBtn) objectEls.importBtn.disabled = o.loading || atLimit || noFile;
  if (objectEls.clearBtn) objectEls.clearBtn.disabled = o.loading || count === 0;
  if (objectEls.sceneSave) objectEls.sceneSave.disabled = o.loading || count === 0;
  if (objectEls.sceneLoad) objectEls.sceneLoad.disabled = o.loading || !hasScene;
  if (objectEls.sceneDelete) objectEls.sceneDelete.disabled = o.loading || !hasScene;
  if (objectEls.searchBtn) objectEls.searchBtn.disabled = o.loading;
  const pill = objectEls.status;
  if (!pill) return;
  let text = "Ready";
  if (o.loading) text = objectBusyMessage || "Working";
  else if (o.lastError) text = "Error";
  else if (atLimit) text = "Limit reached";
  pill.textContent = text;
  pill.classList.toggle("is-ready", text === "Ready");
  pill.classList.toggle("is-error", text === "Error");
}

// ---- Drawing ---------------------------------------------------------------------------------

function objectAttributionText(instance) {
  if (!instance) return "No model selected";
  const asset = instance.asset || {};
  if (asset.kind === "sketchfab") return `by ${asset.creator || "Sketchfab model"}`;
  if (asset.kind === "local_gltf" || asset.kind === "local_obj") return "Uploaded model";
  return "Model";
}

function objectTransformOf(instance) {
  const t = (instance && instance.transform) || {};
  const position = Array.isArray(t.position_m) && t.position_m.length === 3 ? t.position_m.map(Number) : OBJECT_DEFAULT_POSITION.slice();
  const rotation = Array.isArray(t.rotation_degrees) && t.rotation_degrees.length === 3 ? t.rotation_degrees.map(Number) : [0, 0, 0];
  const scale = Number.isFinite(Number(t.scale)) && t.scale !== null ? Number(t.scale) : OBJECT_DEFAULT_SCALE;
  return { position, rotation, scale };
}

function objectSizeWord(scale) {
  if (scale < 0.45) return "Small";
  if (scale > 1.35) return "Large";
  return "Medium size";
}

function objectDistanceWord(z) {
  if (z < -2.5) return "Farther away";
  if (z > -1) return "Close to viewer";
  return "In front of viewer";
}

function writeObjectFields(t) {
  const f = objectEls.fields;
  const put = (el, v, digits) => {
    if (el) el.value = Number(v).toFixed(digits);
  };
  put(f.x, t.position[0], 2);
  put(f.y, t.position[1], 2);
  put(f.z, t.position[2], 2);
  put(f.yaw, t.rotation[0], 1);
  put(f.pitch, t.rotation[1], 1);
  put(f.roll, t.rotation[2], 1);
  put(f.scale, t.scale, 2);
  if (objectEls.scaleSlider && document.activeElement !== objectEls.scaleSlider) objectEls.scaleSlider.value = String(t.scale);
  if (objectEls.scaleValue) objectEls.scaleValue.textContent = `${Math.round(t.scale * 100)}%`;
}

function renderObjectStudio() {
  const o = state.objects;
  const limit = objectLimit();
  const count = objectCount();
  const selected = selectedObject();
  if (objectEls.count) objectEls.count.textContent = `${count}/${limit}`;
  if (objectEls.title) objectEls.title.textContent = selected ? selected.title || "Object" : "Drag a model into the room";
  if (objectEls.environment) objectEls.environment.hidden = !(state.developerMode && o.environment);
  if (objectEls.environmentTitle)
    objectEls.environmentTitle.textContent = (o.environment && o.environment.title) || "Walk around";
  if (objectEls.attribution) objectEls.attribution.textContent = objectAttributionText(selected);
  if (objectEls.transform) objectEls.transform.hidden = !selected;
  for (const button of [objectEls.visibility, objectEls.duplicate, objectEls.reset, objectEls.remove])
    if (button) button.disabled = !selected;
  if (objectEls.visibility) objectEls.visibility.textContent = selected && selected.visible === false ? "Show" : "Hide";
  if (objectEls.duplicate) {
    const full = count >= limit;
    objectEls.duplicate.textContent = full ? "Limit reached" : "Copy";
    if (full) objectEls.duplicate.disabled = true;
  }
  // A change still waiting to be sent stays in the fields: an answer to an earlier request must
  // not put the old transform back under it.
  if (selected && !(objectSend.timer && objectSend.pendingId === selected.id)) {
    objectSend.filling = true;
    try {
      writeObjectFields(objectTransformOf(selected));
    } finally {
      objectSend.filling = false;
    }
  }
  renderObjectList(selected);
  renderObjectStatus();
}

function renderObjectList(selected) {
  const list = objectEls.list;
  if (!list) return;
  const instances = state.objects.instances;
  if (instances.length === 0) {
    const empty = makeElement("div", "object-list-empty");
    empty.append(makeElement("strong", "", "Drag a model here."), makeElement("p", "", "Then use the controls to move, turn, and resize it."));
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(
    ...instances.map((instance) => {
      const t = objectTransformOf(instance);
      const button = makeElement("button", "object-item");
      button.type = "button";
      button.dataset.objectId = instance.id;
      const active = selected && selected.id === instance.id;
      button.classList.toggle("active", Boolean(active));
      button.setAttribute("aria-pressed", active ? "true" : "false");
      const line = [instance.visible === false ? "Hidden" : "Visible", objectSizeWord(t.scale), objectDistanceWord(t.position[2])].join(" · ");
      button.append(makeElement("strong", "", instance.title || "Object"), makeElement("span", "object-item-meta", line));
      button.addEventListener("click", () => selectObject(instance.id));
      return button;
    }),
  );
}

// ---- Selecting and actions -------------------------------------------------------------------

async function runObjectAction(path, options = {}) {
  try {
    const body = await objectRequest(options.method || "POST", path, options.body, options.fallback);
    if (body) applyObjectState(body);
    if (options.toast) showToast(options.toast);
    return true;
  } catch (error) {
    recordObjectError(error, options.fallback || "Object request failed.");
    return false;
  }
}

function selectObject(id) {
  state.objects.selectedInstanceId = id;
  renderObjectStudio();
  return runObjectAction(`/api/v1/objects/${encodeURIComponent(id)}/select`);
}

function withSelection(fn) {
  const selected = selectedObject();
  if (!selected) {
    showToast("Add a model first.");
    return Promise.resolve(false);
  }
  return fn(selected, `/api/v1/objects/${encodeURIComponent(selected.id)}`);
}

const toggleSelectedVisibility = () =>
  withSelection((s, base) => runObjectAction(`${base}/visibility`, { body: { visible: s.visible === false } }));
const duplicateSelectedObject = () =>
  withSelection((s, base) => runObjectAction(`${base}/duplicate`, { toast: "Model copied." }));
const centerSelectedObject = () => withSelection((s, base) => runObjectAction(`${base}/reset`, { toast: "Model centered." }));
const removeSelectedObject = () =>
  withSelection((s, base) =>
    runObjectAction(base, { method: "DELETE", toast: "Model removed.", fallback: "Could not delete object." }),
  );

// Runs `work` under the studio's loading label: true once it has succeeded; false, with the error
// recorded under `failure`, when it throws. The label goes whatever happens.
async function withObjectStudioLoading(label, failure, work) {
  setObjectStudioLoading(true, label);
  try {
    await work();
    return true;
  } catch (error) {
    recordObjectError(error, failure);
    return false;
  } finally {
    setObjectStudioLoading(false);
  }
}

async function clearAllObjects() {
  if (objectCount() === 0) return false;
  return withObjectStudioLoading("Clearing", "Could not clear objects.", async () => {
    await objectRequest("POST", "/api/v1/objects/clear", {}, "Could not clear objects.");
    emptyObjectStudio();
    showToast("Models removed.");
  });
}

// ---- Transforms ------------------------------------------------------------------------------

function readObjectField(el, fallback) {
  if (!el || el.value === "") return fallback;
  const n = Number(el.value);
  return Number.isFinite(n) ? n : fallback;
}

function clampObjectScale(value) {
  return Math.min(OBJECT_SCALE_MAX, Math.max(OBJECT_SCALE_MIN, value));
}

function readObjectTransformFields(instance) {
  const base = objectTransformOf(instance);
  const f = objectEls.fields;
  return {
    position: [readObjectField(f.x, base.position[0]), readObjectField(f.y, base.position[1]), readObjectField(f.z, base.position[2])],
    rotation: [readObjectField(f.yaw, base.rotation[0]), readObjectField(f.pitch, base.rotation[1]), readObjectField(f.roll, base.rotation[2])],
    scale: readObjectField(f.scale, base.scale),
  };
}

// Changes the selected model's transform in the fields (dx, dy, dz metres, dyaw degrees, dscale
// or an absolute scale) and sends it 120 ms after the last change.
function nudgeSelectedObject(change = {}, options = {}) {
  const selected = selectedObject();
  if (!selected) {
    if (!options.silent) showToast("Add a model first.");
    return false;
  }
  const t = readObjectTransformFields(selected);
  t.position[0] += Number(change.dx) || 0;
  t.position[1] += Number(change.dy) || 0;
  t.position[2] += Number(change.dz) || 0;
  t.rotation[0] = Math.round((t.rotation[0] + (Number(change.dyaw) || 0)) * 10) / 10;
  const oldScale = Number.isFinite(t.scale) ? t.scale : OBJECT_DEFAULT_SCALE;
  const scale = change.scale !== undefined ? Number(change.scale) : oldScale + (Number(change.dscale) || 0);
  t.scale = clampObjectScale(Number.isFinite(scale) ? scale : oldScale);
  writeObjectFields(t);
  scheduleObjectTransformSend(selected.id);
  return true;
}

function scheduleObjectTransformSend(id) {
  if (objectSend.filling) return;
  if (objectSend.timer) clearTimeout(objectSend.timer);
  objectSend.pendingId = id;
  objectSend.timer = setTimeout(() => {
    objectSend.timer = null;
    sendObjectTransform(id);
  }, OBJECT_SEND_DELAY_MS);
}

async function sendObjectTransform(id) {
  const selected = state.objects.instances.find((i) => i.id === id);
  const t = readObjectTransformFields(selected);
  try {
    const body = await objectRequest("POST", `/api/v1/objects/${encodeURIComponent(id)}/transform`, {
      position_m: t.position.map((v) => Math.round(v * 100) / 100),
      rotation_degrees: t.rotation,
      scale: Math.round(t.scale * 100) / 100,
    });
    if (body) applyObjectState(body);
  } catch (error) {
    recordObjectError(error, "Object request failed.");
    await refreshObjectState();
  }
}

// ---- Pads ------------------------------------------------------------------------------------

// A small joystick: the pointer's offset from the centre over half the pad's size gives x and y
// (each within ±1, zero below 0.08); while held, a step runs at most every 115 ms. Presses on the
// pad's own buttons are theirs.
function setupObjectPad(pad, step, options = {}) {
  if (!pad) return;
  const stick = pad.querySelector(".object-pad-stick");
  let pointerId = null;
  let axes = [0, 0];
  let frame = null;
  let lastStep = -Infinity;
  const draw = () => {
    if (stick) stick.style.transform = `translate(calc(-50% + ${axes[0] * OBJECT_PAD_STICK_PX}px), calc(-50% + ${axes[1] * OBJECT_PAD_STICK_PX}px))`;
  };
  const tick = (now) => {
    frame = null;
    if (pointerId === null) return;
    const t = typeof now === "number" ? now : performance.now();
    if (t - lastStep > OBJECT_PAD_STEP_MS && (axes[0] || axes[1])) {
      lastStep = t;
      step(axes[0], axes[1]);
    }
    frame = requestAnimationFrame(tick);
  };
  const follow = (event) => {
    const rect = pad.getBoundingClientRect();
    const axis = (offset, half) => {
      const v = Math.max(-1, Math.min(1, offset / Math.max(1, half)));
      return Math.abs(v) < OBJECT_PAD_DEAD_ZONE ? 0 : v;
    };
    axes = [axis(event.clientX - (rect.left + rect.width / 2), rect.width / 2), axis(event.clientY - (rect.top + rect.height / 2), rect.height / 2)];
    draw();
  };
  const release = () => {
    pointerId = null;
    axes = [0, 0];
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    pad.classList.remove("active");
    draw();
  };
  pad.addEventListener("pointerdown", (event) => {
    if (event.target.closest && event.target.closest("button")) return;
    if (options.ready && !options.ready()) return;
    event.preventDefault();
    pointerId = event.pointerId;
    try {
      pad.setPointerCapture(event.pointerId);
    } catch (_) {
      // The moves still arrive over the pad.
    }
    pad.classList.add("active");
    lastStep = -Infinity;
    follow(event);
    if (frame === null) frame = requestAnimationFrame(tick);
  });
  pad.addEventListener("pointermove", (event) => {
    if (event.pointerId === pointerId) follow(event);
  });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"])
    pad.addEventListener(type, (event) => {
      if (event.pointerId === pointerId) release();
    });
  pad.addEventListener("blur", () => {
    if (pointerId !== null) release();
  });
  // From the keyboard each arrow on the focused pad is one full step that way.
  if (options.arrows)
    pad.addEventListener("keydown", (event) => {
      if (event.target !== pad) return;
      const axes = { ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0] }[event.key];
      if (!axes) return;
      event.preventDefault();
      if (!options.ready || options.ready()) step(axes[0], axes[1]);
    });
}

function environmentReady() {
  if (state.objects.environment) return true;
  showToast("Enter an environment first.");
  return false;
}

function objectSelectedOrToast() {
  if (selectedObject()) return true;
  showToast("Add a model first.");
  return false;
}

function postEnvironmentLook(path, degrees) {
  apiPostJson(path, { degrees }).catch((error) => clientLog("warn", "environment.look", String(error && error.message), {}));
}

function bindObjectPads() {
  setupObjectPad(objectEls.movePad, (x, z) => nudgeSelectedObject({ dx: x * 0.08, dz: z * 0.08 }, { silent: true }), {
    ready: objectSelectedOrToast,
  });
  setupObjectPad(objectEls.turnPad, (x, y) => nudgeSelectedObject({ dyaw: x * 5, dy: -y * 0.06 }, { silent: true }), {
    ready: objectSelectedOrToast,
    arrows: true,
  });
  setupObjectPad(
    objectEls.walkPad,
    (x, y) => {
      apiPostJson("/api/v1/objects/environment/move", { forward_m: -y * 0.14, strafe_m: x * 0.14 }).catch((error) =>
        clientLog("warn", "environment.move", String(error && error.message), {}),
      );
    },
    { ready: environmentReady, arrows: true },
  );
  setupObjectPad(
    objectEls.lookPad,
    (x, y) => {
      if (x) postEnvironmentLook("/api/v1/view/yaw_delta", x * 2.5);
      if (y) postEnvironmentLook("/api/v1/view/pitch_delta", y * 1.4);
    },
    { ready: environmentReady, arrows: true },
  );
  if (objectEls.movePad)
    objectEls.movePad.addEventListener("keydown", (event) => {
      if (event.target !== objectEls.movePad) return;
      const moves = { ArrowUp: { dz: -0.1 }, ArrowDown: { dz: 0.1 }, ArrowLeft: { dx: -0.1 }, ArrowRight: { dx: 0.1 } };
      const change = moves[event.key];
      if (!change) return;
      event.preventDefault();
      nudgeSelectedObject(change);
    });
  for (const button of document.querySelectorAll("[data-object-move-x]"))
    button.addEventListener("click", () =>
      nudgeSelectedObject({ dx: Number(button.dataset.objectMoveX) || 0, dz: Number(button.dataset.objectMoveZ) || 0 }),
    );
  for (const button of document.querySelectorAll("[data-object-height]"))
    button.addEventListener("click", () => nudgeSelectedObject({ dy: Number(button.dataset.objectHeight) || 0 }));
  for (const button of document.querySelectorAll("[data-object-turn]"))
    button.addEventListener("click", () => nudgeSelectedObject({ dyaw: Number(button.dataset.objectTurn) || 0 }));
  for (const button of document.querySelectorAll("[data-object-scale]"))
    button.addEventListener("click", () => nudgeSelectedObject({ dscale: Number(button.dataset.objectScale) || 0 }));
  if (objectEls.scaleSlider) {
    objectEls.scaleSlider.addEventListener("input", () =>
      nudgeSelectedObject({ scale: Number(objectEls.scaleSlider.value) }, { silent: true }),
    );
    objectEls.scaleSlider.addEventListener("change", () => nudgeSelectedObject({ scale: Number(objectEls.scaleSlider.value) }));
  }
}

// ---- Sketchfab -------------------------------------------------------------------------------

async function startSketchfabAuth() {
  try {
    const response = await apiPostJson("/api/v1/sketchfab/auth/start", {});
    if (!response.ok) throw new Error(await errorText(response, "Sketchfab OAuth is not configured."));
    const body = await response.json();
    if (body && typeof body.authorize_url === "string" && /^https?:\/\//i.test(body.authorize_url))
      window.open(body.authorize_url, "_blank", "noopener,noreferrer");
    showToast(body && body.message ? body.message : "Sketchfab connection started.");
    return true;
  } catch (error) {
    recordObjectError(error, "Sketchfab OAuth is not configured.");
    return false;
  }
}

function sketchfabUnavailableCard() {
  const card = messageCard(
    "Sketchfab unavailable",
    "Set sketchfab_api_token in config.json, set SKETCHFAB_API_TOKEN, or build with OSTREL_EMBEDDED_SKETCHFAB_PUBLIC_API_TOKEN.",
  );
  const login = makeElement("button", "btn secondary", "OAuth login");
  login.type = "button";
  login.addEventListener("click", () => startSketchfabAuth());
  card.appendChild(login);
  return card;
}

function sketchfabResultCard(result, usable) {
  const card = makeElement("div", "object-result");
  const name = result.name || "Sketchfab model";
  card.append(makeElement("strong", "", name), makeElement("p", "", result.creator ? `by ${result.creator}` : "Ready to add"));
  const actions = makeElement("div", "object-result-actions");
  const add = makeElement("button", "btn primary", usable ? "Add to room" : "Unavailable");
  add.type = "button";
  add.disabled = !usable || !result.uid;
  add.setAttribute("aria-label", usable ? `Add ${name} to room` : `${name} unavailable`);
  add.addEventListener("click", () => spawnSketchfabObject(result, add));
  actions.appendChild(add);
  if (usable && result.uid) {
    card.draggable = true;
    card.classList.add("is-draggable");
    card.addEventListener("dragstart", (event) => {
      event.dataTransfer.effectAllowed = "copy";
      event.dataTransfer.setData(SKETCHFAB_UID_TYPE, result.uid);
      event.dataTransfer.setData("text/plain", result.uid);
    });
    if (state.developerMode && result.environment_candidate) {
      const enter = makeElement("button", "btn secondary", "Enter environment");
      enter.type = "button";
      enter.setAttribute("aria-label", `Enter ${name} as environment`);
      enter.addEventListener("click", () => enterSketchfabEnvironment(result.uid));
      actions.appendChild(enter);
    }
  }
  card.appendChild(actions);
  return card;
}

// The results of the latest search by uid, so a drop can tell an environment candidate.
const sketchfabResults = new Map();

async function searchSketchfab() {
  const query = objectEls.searchInput ? objectEls.searchInput.value.trim() : "";
  if (!query) {
    showToast("Search for a model first.");
    return false;
  }
  setObjectStudioLoading(true, "Searching");
  if (objectEls.results) objectEls.results.replaceChildren();
  try {
    const params = new URLSearchParams({ q: query, limit: String(OBJECT_SEARCH_LIMIT) });
    const response = await apiFetch(`/api/v1/sketchfab/search?${params}`);
    if (!response.ok) throw new Error(await errorText(response, "Sketchfab search failed."));
    const body = await response.json();
    const usable = Boolean(body && (body.authenticated || body.public_access));
    const results = body && Array.isArray(body.results) ? body.results.filter((r) => r && typeof r === "object") : [];
    sketchfabResults.clear();
    for (const r of results) if (r.uid) sketchfabResults.set(r.uid, r);
    const cards = [];
    if (!usable) cards.push(sketchfabUnavailableCard());
    if (results.length === 0) cards.push(makeElement("p", "help", "No models found. Try another search, like chair, tree, or car."));
    for (const r of results) cards.push(sketchfabResultCard(r, usable));
    if (objectEls.results) objectEls.results.replaceChildren(...cards);
    state.objects.lastError = null;
    return true;
  } catch (error) {
    recordObjectError(error, "Sketchfab search failed.");
    return false;
  } finally {
    setObjectStudioLoading(false);
  }
}

// An in-page question with two answers (the browser's own dialogs are not used).
function askObjectQuestion(text, yes, no) {
  const overlay = objectEls.question;
  if (!overlay) return Promise.resolve(false);
  return new Promise((resolve) => {
    $("objectEnvironmentQuestionText").textContent = text;
    const yesBtn = $("objectEnvironmentYesBtn");
    const noBtn = $("objectEnvironmentNoBtn");
    yesBtn.textContent = yes;
    noBtn.textContent = no;
    const finish = (answer) => {
      yesBtn.removeEventListener("click", onYes);
      noBtn.removeEventListener("click", onNo);
      observer.disconnect();
      if (overlay.classList.contains("show")) closeOverlay(overlay);
      resolve(answer);
    };
    const onYes = () => finish(true);
    const onNo = () => finish(false);
    yesBtn.addEventListener("click", onYes);
    noBtn.addEventListener("click", onNo);
    // Escape or the backdrop close it as "no".
    const observer = new MutationObserver(() => {
      if (!overlay.classList.contains("show")) finish(false);
    });
    openOverlay(overlay);
    overlay.onkeydown = (event) => {
      if (event.key === "Escape") finish(false);
    };
    observer.observe(overlay, { attributes: true, attributeFilter: ["class"] });
  });
}

async function spawnSketchfabObject(result, button) {
  const item = typeof result === "string" ? sketchfabResults.get(result) || { uid: result } : result;
  if (!item || !item.uid) return false;
  if (state.developerMode && item.environment_candidate) {
    const enter = await askObjectQuestion(
      "This looks like an environment. Enter it instead of adding it as a model?",
      "Enter environment",
      "Add as model",
    );
    if (enter) return enterSketchfabEnvironment(item.uid);
  }
  if (objectCount() >= objectLimit()) {
    showToast(OBJECT_LIMIT_TOAST);
    return false;
  }
  if (button) button.disabled = true;
  try {
    return await withObjectStudioLoading("Adding model", "Object request failed.", async () => {
      const body = await objectRequest("POST", "/api/v1/sketchfab/spawn", { uid: item.uid });
      applyObjectState(body && body.object_state);
      showToast(OBJECT_ADDED);
    });
  } finally {
    if (button) button.disabled = false;
  }
}

async function enterSketchfabEnvironment(uid) {
  if (!state.developerMode) {
    showToast("Setup mode is required to enter environments.");
    return false;
  }
  return withObjectStudioLoading("Loading environment", "Object request failed.", async () => {
    const body = await objectRequest("POST", "/api/v1/sketchfab/environment/load", { uid });
    applyObjectState(body && body.object_state);
    showToast("Environment loaded. Use the joysticks to walk and look.");
  });
}

async function environmentAction(path, toast) {
  const ok = await runObjectAction(path, { toast });
  return ok;
}

// ---- Import ----------------------------------------------------------------------------------

function isModelFileName(name) {
  const lower = String(name || "").toLowerCase();
  return OBJECT_MODEL_ENDINGS.some((ending) => lower.endsWith(ending));
}

function modelTitleOf(name) {
  const lower = name.toLowerCase();
  const ending = OBJECT_MODEL_ENDINGS.find((e) => lower.endsWith(e));
  const stem = ending ? name.slice(0, name.length - ending.length) : name;
  return stem || name;
}

async function importObjectFile(file, options = {}) {
  const dropped = Boolean(options.drop);
  if (!file) {
    showToast("Choose a 3D model file first.");
    return false;
  }
  if (dropped && !isModelFileName(file.name)) {
    showToast("Drop a .glb, .gltf, .obj, .fbx, or .zip model file.");
    return false;
  }
  if (objectCount() >= objectLimit()) {
    showToast(OBJECT_LIMIT_TOAST);
    return false;
  }
  const fallback = dropped ? "Model import from drop failed." : "Local model import failed.";
  return withObjectStudioLoading("Importing", fallback, async () => {
    const form = new FormData();
    form.append("file", file, file.name);
    form.append("metadata", JSON.stringify({ title: modelTitleOf(file.name) }));
    const response = await apiFetch("/api/v1/objects/import-local", { method: "POST", body: form });
    if (!response.ok) throw new Error(await errorText(response, fallback));
    applyObjectState(await response.json().catch(() => null));
    if (!dropped && objectEls.importFile) objectEls.importFile.value = "";
    showToast(dropped ? "Model added from drop. Use the controls to place it." : OBJECT_ADDED);
  });
}

function dragCarriesModel(event) {
  const types = Array.from((event.dataTransfer && event.dataTransfer.types) || []);
  return types.includes("Files") || types.includes(SKETCHFAB_UID_TYPE) || types.includes("text/plain");
}

function bindObjectDrop() {
  const list = objectEls.list;
  if (!list) return;
  for (const type of ["dragenter", "dragover"])
    list.addEventListener(type, (event) => {
      if (!dragCarriesModel(event)) return;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
      list.classList.add("is-drop-hover");
    });
  list.addEventListener("dragleave", (event) => {
    if (!list.contains(event.relatedTarget)) list.classList.remove("is-drop-hover");
  });
  list.addEventListener("drop", (event) => {
    event.preventDefault();
    list.classList.remove("is-drop-hover");
    const data = event.dataTransfer;
    if (!data) return;
    if (data.files && data.files.length) {
      importObjectFile(data.files[0], { drop: true });
      return;
    }
    const uid = (data.getData(SKETCHFAB_UID_TYPE) || data.getData("text/plain") || "").trim();
    if (uid) spawnSketchfabObject(uid);
  });
}

// ---- Saved scenes ----------------------------------------------------------------------------

// A model's Sketchfab uid: its asset's `source_uid`, else the end of its `source_url` after the
// last "-" when that is at least 12 letters, digits or "_".
function objectAssetUid(asset) {
  if (!asset || typeof asset !== "object") return null;
  if (typeof asset.source_uid === "string" && asset.source_uid.trim()) return asset.source_uid.trim();
  const url = typeof asset.source_url === "string" ? asset.source_url.trim().replace(/\/+$/, "") : "";
  const dash = url.lastIndexOf("-");
  if (dash < 0) return null;
  const tail = url.slice(dash + 1);
  return /^[A-Za-z0-9_-]{12,}$/.test(tail) ? tail : null;
}

// The stored scenes, newest first. Storage that cannot be read counts as none; its text is kept
// aside so the next save cannot destroy it.
function readObjectScenes() {
  let raw = null;
  try {
    raw = window.localStorage.getItem(OBJECT_SCENE_STORAGE_KEY);
  } catch (error) {
    reportRecoverableDashboardError("objects.scenes", error);
    return { scenes: [], raw: null, corrupt: false };
  }
  if (raw === null) return { scenes: [], raw, corrupt: false };
  let parsed;
  try {
    parsed = JSON.parse(raw);
  } catch (_) {
    return { scenes: [], raw, corrupt: true };
  }
  if (!Array.isArray(parsed)) return { scenes: [], raw, corrupt: true };
  return { scenes: parsed.filter((s) => s && typeof s === "object" && Array.isArray(s.items)), raw, corrupt: false };
}

function writeObjectScenes(scenes, stored) {
  if (stored && stored.corrupt) {
    const aside = `${OBJECT_SCENE_STORAGE_KEY}.corrupt-${Date.now()}`;
    window.localStorage.setItem(aside, stored.raw);
    console.warn(`Unreadable saved scenes kept as ${aside}`);
  }
  window.localStorage.setItem(OBJECT_SCENE_STORAGE_KEY, JSON.stringify(scenes.slice(0, OBJECT_SCENES_MAX)));
}

function sceneItemCount(scene) {
  return scene.items.length + (state.developerMode && scene.environment ? 1 : 0);
}

function renderObjectScenes() {
  const select = objectEls.sceneSelect;
  if (!select) return;
  const previous = select.value;
  const shown = readObjectScenes().scenes.filter((s) => state.developerMode || s.items.length > 0);
  const options = shown.map((scene) => {
    const option = makeElement("option", "", `${scene.name} (${sceneItemCount(scene)})`);
    option.value = String(scene.id);
    return option;
  });
  if (options.length === 0) {
    const none = makeElement("option", "", "No saved scenes");
    none.value = "";
    options.push(none);
  }
  select.replaceChildren(...options);
  if (shown.some((s) => String(s.id) === previous)) select.value = previous;
  if (objectEls.sceneHelp) {
    const listed = shown.length > 0;
    objectEls.sceneHelp.textContent = state.developerMode
      ? listed
        ? "Load a saved environment and model placements."
        : "Save an environment and small group of Sketchfab models."
      : listed
        ? "Load saved model placements."
        : "Save a small group of Sketchfab models.";
  }
  renderObjectStatus();
}

function buildObjectScene(name) {
  const o = state.objects;
  const items = [];
  for (const instance of o.instances) {
    const uid = objectAssetUid(instance.asset);
    if (!uid) continue;
    const t = objectTransformOf(instance);
    items.push({
      uid,
      title: instance.title || "Object",
      visible: instance.visible !== false,
      transform: { position_m: t.position, rotation_degrees: t.rotation, scale: t.scale },
    });
  }
  const env = o.environment;
  const envUid = env ? objectAssetUid(env.asset) : null;
  const now = new Date();
  return {
    id: `scene-${now.getTime()}`,
    name,
    saved_at: now.toISOString(),
    environment: envUid ? { uid: envUid, title: env.title || null, camera_position_m: env.camera_position_m || null } : null,
    items,
  };
}

function saveObjectScene() {
  const typed = objectEls.sceneName ? objectEls.sceneName.value.trim() : "";
  const now = new Date();
  const name = typed || `Scene ${String(now.getHours()).padStart(2, "0")}:${String(now.getMinutes()).padStart(2, "0")}`;
  const scene = buildObjectScene(name);
  if (scene.items.length === 0 && !scene.environment) {
    showToast("Add a Sketchfab model or environment before saving a scene.");
    return false;
  }
  try {
    const stored = readObjectScenes();
    const lower = name.toLowerCase();
    const kept = stored.scenes.filter((s) => String(s.name || "").toLowerCase() !== lower);
    writeObjectScenes([scene, ...kept], stored);
    if (objectEls.sceneName) objectEls.sceneName.value = "";
    renderObjectScenes();
    if (objectEls.sceneSelect) objectEls.sceneSelect.value = scene.id;
    renderObjectStatus();
    showToast("Scene saved.");
    return true;
  } catch (error) {
    reportRecoverableDashboardError("objects.scenes.save", error, { toast: true, message: "Scene save failed." });
    return false;
  }
}

function chosenObjectScene() {
  const id = objectEls.sceneSelect ? objectEls.sceneSelect.value : "";
  return id ? readObjectScenes().scenes.find((s) => String(s.id) === id) || null : null;
}

function deleteObjectScene() {
  const scene = chosenObjectScene();
  if (!scene) {
    showToast("Choose a saved scene first.");
    return false;
  }
  const stored = readObjectScenes();
  writeObjectScenes(stored.scenes.filter((s) => String(s.id) !== String(scene.id)), stored);
  renderObjectScenes();
  showToast("Scene deleted.");
  return true;
}

function spawnedInstanceId(st) {
  if (!st) return null;
  if (typeof st.selected_instance_id === "string" && st.selected_instance_id) return st.selected_instance_id;
  const list = Array.isArray(st.instances) ? st.instances : [];
  const marked = list.find((i) => i && i.selected);
  if (marked) return marked.id;
  return list.length ? list[list.length - 1].id : null;
}

// Restores a scene, one request after another: out of the environment, no models, the saved
// environment (setup mode), then each model spawned, placed and hidden as saved.
async function loadObjectScene() {
  const scene = chosenObjectScene();
  if (!scene) {
    showToast("Choose a saved scene first.");
    return false;
  }
  setObjectStudioLoading(true, "Loading scene");
  try {
    await objectRequest("POST", "/api/v1/objects/environment/exit", {}, "Could not exit current environment.");
    await objectRequest("POST", "/api/v1/objects/clear", {}, "Could not clear current models.");
    emptyObjectStudio();
    let last = null;
    if (state.developerMode && scene.environment && scene.environment.uid) {
      const body = await objectRequest("POST", "/api/v1/sketchfab/environment/load", { uid: scene.environment.uid });
      last = body && body.object_state ? body.object_state : last;
    }
    for (const item of scene.items.slice(0, objectLimit())) {
      const body = await objectRequest("POST", "/api/v1/sketchfab/spawn", { uid: item.uid });
      last = body && body.object_state ? body.object_state : last;
      const id = spawnedInstanceId(last);
      if (!id) continue;
      const path = `/api/v1/objects/${encodeURIComponent(id)}`;
      if (item.transform && typeof item.transform === "object") last = (await objectRequest("POST", `${path}/transform`, item.transform)) || last;
      if (item.visible === false) last = (await objectRequest("POST", `${path}/visibility`, { visible: false })) || last;
    }
    if (last) applyObjectState(last);
    showToast("Scene loaded.");
    return true;
  } catch (error) {
    recordObjectError(error, "Object request failed.");
    await refreshObjectState();
    state.objects.lastError = state.objects.lastError || (error && error.message) || "Object request failed.";
    renderObjectStatus();
    return false;
  } finally {
    setObjectStudioLoading(false);
  }
}

// ---- Binding ---------------------------------------------------------------------------------

function bindObjectStudio() {
  const click = (el, fn) => el && el.addEventListener("click", () => fn());
  if (objectEls.searchForm)
    objectEls.searchForm.addEventListener("submit", (event) => {
      event.preventDefault();
      searchSketchfab();
    });
  click(objectEls.clearBtn, clearAllObjects);
  click(objectEls.sceneSave, saveObjectScene);
  click(objectEls.sceneLoad, loadObjectScene);
  click(objectEls.sceneDelete, deleteObjectScene);
  if (objectEls.sceneName)
    objectEls.sceneName.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      saveObjectScene();
    });
  if (objectEls.sceneSelect) objectEls.sceneSelect.addEventListener("change", renderObjectStatus);
  if (objectEls.importFile) objectEls.importFile.addEventListener("change", renderObjectStatus);
  click(objectEls.importBtn, () => importObjectFile(objectEls.importFile && objectEls.importFile.files ? objectEls.importFile.files[0] : null));
  click(objectEls.visibility, toggleSelectedVisibility);
  click(objectEls.duplicate, duplicateSelectedObject);
  click(objectEls.reset, centerSelectedObject);
  click(objectEls.remove, removeSelectedObject);
  click(objectEls.environmentReset, () => environmentAction("/api/v1/objects/environment/reset", "Position reset."));
  click(objectEls.environmentExit, () => environmentAction("/api/v1/objects/environment/exit", "Environment closed."));
  bindObjectPads();
  bindObjectDrop();
}

bindObjectStudio();
// Setup mode shows the environment controls and every saved scene.
new MutationObserver(() => {
  renderObjectStudio();
  renderObjectScenes();
}).observe(document.body, { attributes: true, attributeFilter: ["class"] });
renderObjectStudio();
renderObjectScenes();
hooks.clear.objects = () => emptyObjectStudio();
hooks.entryRefresh.objectstudio = refreshObjectState;
hooks.startup.push(["objects.state", refreshObjectState]);
hooks.polls.push([5000, refreshObjectState, () => state.mode === "objectstudio"]);
