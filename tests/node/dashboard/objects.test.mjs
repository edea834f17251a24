// Object studio: the size rule and its debounced send, pads, the status and limit, Sketchfab
// search and spawn, import by button and by drop, and saved scenes (names, the cut to 12, the
// uid rule, unreadable storage kept aside, the load sequence and its failure).
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, pointerEvent, settle } from "./harness.mjs";

const UID_A = "a1b2c3d4e5f6a7b8c9d0";
const UID_B = "ffeeddccbbaa99887766";

const instance = (id, over = {}) => ({
  id,
  title: `Model ${id}`,
  visible: true,
  selected: false,
  transform: { position_m: [0, 1.4, -2], rotation_degrees: [0, 0, 0], scale: 0.5 },
  asset: { kind: "sketchfab", creator: "Ana", source_uid: null, source_url: `https://sketchfab.com/3d-models/chair-${UID_A}`, source_name: "Chair" },
  ...over,
});
const objectState = (instances, over = {}) => ({
  instances,
  selected_instance_id: instances.length ? instances[0].id : null,
  environment: null,
  limits: { max_instances_v1: 16, min_scale: 0.01, max_scale: 100 },
  ...over,
});

// A studio page whose runtime answers `current` for the state and echoes transforms into it.
async function studioPage(current, routes = {}, options = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=objectstudio",
    routes: {
      "GET /api/v1/objects/state": () => [200, d.current],
      ...routes,
    },
    ...options,
  });
  d.current = current;
  d.window.fetch = wrapTransforms(d, d.window.fetch);
  await d.call("refreshObjectState");
  d.el = (id) => d.document.getElementById(id);
  d.scenes = () => JSON.parse(d.window.localStorage.getItem("ostrelObjectScenes") || "null");
  return d;
}

// Transforms, selection and visibility of any instance id are answered from `d.current`.
function wrapTransforms(d, fetch) {
  return async (url, init = {}) => {
    const m = /^\/api\/v1\/objects\/([^/]+)\/(transform|select|visibility)$/.exec(String(url));
    if (!m || (init.method || "GET") !== "POST") return fetch(url, init);
    d.requests.push({ method: "POST", url: String(url), headers: init.headers || {}, body: init.body ?? null });
    const body = JSON.parse(init.body);
    const target = d.current.instances.find((i) => i.id === m[1]);
    if (target && m[2] === "transform") target.transform = body;
    if (target && m[2] === "visibility") target.visible = body.visible;
    return new Response(JSON.stringify(d.current), { status: 200, headers: { "Content-Type": "application/json" } });
  };
}

const transforms = (d) => d.requests.filter((r) => /\/transform$/.test(r.url)).map((r) => JSON.parse(r.body));

test("the size buttons clamp to 0.1-3 and send once, 120 ms after the last change", async () => {
  const d = await studioPage(objectState([instance("o1", { transform: { position_m: [0, 1.4, -2], rotation_degrees: [0, 0, 0], scale: 2.95 } })]));
  const plus = d.document.querySelector('[data-object-scale="0.10"]');
  plus.click();
  assert.equal(d.el("objectTransformScale").value, "3.00");
  assert.equal(d.el("objectScaleValue").textContent, "300%");
  plus.click();
  assert.equal(d.el("objectTransformScale").value, "3.00", "at 3 it stays");
  await d.clock.advance(100);
  assert.equal(transforms(d).length, 0, "the burst is still going");
  d.document.querySelector('[data-object-turn="15"]').click();
  d.document.querySelector('[data-object-height="0.10"]').click();
  d.document.querySelector('[data-object-move-x="-0.10"]').click();
  await d.clock.advance(119);
  assert.equal(transforms(d).length, 0);
  await d.clock.advance(2);
  const sent = transforms(d);
  assert.equal(sent.length, 1, "one send per burst");
  assert.deepEqual(sent[0], { position_m: [-0.1, 1.5, -2], rotation_degrees: [15, 0, 0], scale: 3 });

  // The smallest size is 0.1.
  d.call("nudgeSelectedObject", { scale: 0.02 });
  assert.equal(d.el("objectTransformScale").value, "0.10");
});

test("a state answer arriving while a change waits to be sent leaves the change in place", async () => {
  const d = await studioPage(objectState([instance("o1")]));
  d.call("nudgeSelectedObject", { scale: 1.5 });
  // An earlier request's answer, with the old size, comes in before the send.
  d.call("applyObjectState", objectState([instance("o1")]));
  assert.equal(d.el("objectTransformScale").value, "1.50");
  await d.clock.advance(130);
  assert.deepEqual(transforms(d).map((t) => t.scale), [1.5]);
  // Once sent, answers redraw the fields again.
  d.call("applyObjectState", objectState([instance("o1")]));
  assert.equal(d.el("objectTransformScale").value, "0.50");
});

test("without a selection a change toasts, except from the pads and the slider's movement", async () => {
  const d = await studioPage(objectState([]));
  assert.equal(d.el("objectTransformPanel").hidden, true);
  assert.equal(d.el("objectEditorTitle").textContent, "Drag a model into the room");
  assert.equal(d.el("objectAttribution").textContent, "No model selected");
  assert.equal(d.call("nudgeSelectedObject", { dx: 1 }, { silent: true }), false);
  assert.equal(d.toast(), "");
  d.call("nudgeSelectedObject", { dx: 1 });
  assert.equal(d.toast(), "Add a model first.");
});

test("a pad held off-centre steps every 115 ms at most; the debounced send goes after release", async () => {
  const d = await studioPage(objectState([instance("o1")]));
  const pad = d.el("objectMovePad");
  pad.getBoundingClientRect = () => ({ left: 0, top: 0, width: 200, height: 200, right: 200, bottom: 200 });
  // Half the pad right of the centre and a quarter below: x = 0.5, z = 0.25.
  pad.dispatchEvent(pointerEvent(d.window, "pointerdown", { clientX: 150, clientY: 125 }));
  await d.clock.advance(16 * 30); // 480 ms of 16 ms frames: a step on every 8th frame (128 ms)
  const steps = Math.round(Number(d.el("objectTransformPositionX").value) / 0.04);
  assert.equal(steps, 4);
  pad.dispatchEvent(pointerEvent(d.window, "pointerup", { clientX: 150, clientY: 125 }));
  const x = d.el("objectTransformPositionX").value;
  await d.clock.advance(500);
  assert.equal(d.el("objectTransformPositionX").value, x, "the release stops the steps");
  // Steps further apart than the 120 ms debounce send one by one; the last carries the end point.
  const sent = transforms(d);
  assert.ok(sent.length >= 1 && sent.length <= steps, `${sent.length} sends`);
  assert.deepEqual(sent.at(-1).position_m, [0.16, 1.4, -1.92]);
});

test("the arrow keys: 0.1 m on the move pad, one step on the turn pad and the environment pads", async () => {
  const d = await studioPage(objectState([instance("o1")], { environment: { title: "Loft", camera_position_m: [0, 1.6, 0] } }), {
    "POST /api/v1/objects/environment/move": () => [204],
    "POST /api/v1/view/yaw_delta": () => [204],
  });
  const key = (id, k) => d.el(id).dispatchEvent(new d.window.KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  key("objectMovePad", "ArrowUp");
  key("objectMovePad", "ArrowRight");
  assert.equal(d.el("objectTransformPositionZ").value, "-2.10");
  assert.equal(d.el("objectTransformPositionX").value, "0.10");
  key("objectTurnHeightPad", "ArrowUp");
  key("objectTurnHeightPad", "ArrowLeft");
  assert.equal(d.el("objectTransformPositionY").value, "1.46");
  assert.equal(d.el("objectTransformYaw").value, "-5.0");
  key("environmentWalkPad", "ArrowUp");
  key("environmentLookPad", "ArrowRight");
  await settle();
  assert.deepEqual(d.apiRequests("/api/v1/objects/environment/move").map((r) => JSON.parse(r.body)), [{ forward_m: 0.14, strafe_m: 0 }]);
  assert.deepEqual(d.apiRequests("/api/v1/view/yaw_delta").map((r) => JSON.parse(r.body)), [{ degrees: 2.5 }]);
});

test("status and limit: 16 models disable import and Copy, a drop toasts the limit, a .txt drop is refused", async () => {
  const many = Array.from({ length: 16 }, (_, i) => instance(`o${i}`));
  const d = await studioPage(objectState(many));
  assert.equal(d.el("objectCountValue").textContent, "16/16");
  assert.equal(d.el("objectStudioStatus").textContent, "Limit reached");
  assert.equal(d.el("objectImportBtn").disabled, true);
  assert.equal(d.el("objectDuplicateBtn").textContent, "Limit reached");
  assert.equal(d.el("objectDuplicateBtn").disabled, true);
  const drop = (name) => {
    const event = new d.window.Event("drop", { bubbles: true, cancelable: true });
    const file = new d.window.File(["x"], name);
    Object.defineProperty(event, "dataTransfer", { value: { files: [file], types: ["Files"], getData: () => "" } });
    d.el("objectList").dispatchEvent(event);
  };
  drop("chair.GLB");
  await settle();
  assert.equal(d.toast(), "Model limit reached. Remove one before adding another.");
  drop("notes.txt");
  await settle();
  assert.equal(d.toast(), "Drop a .glb, .gltf, .obj, .fbx, or .zip model file.");
  assert.equal(d.apiRequests("/api/v1/objects/import-local").length, 0);

  // A runtime limit of its own counts too.
  d.current = objectState([instance("o1")], { limits: { max_instances_v1: 1 } });
  await d.call("refreshObjectState");
  assert.equal(d.el("objectCountValue").textContent, "1/1");
});

test("a dropped model file is posted as multipart file + metadata title", async () => {
  const d = await studioPage(objectState([]), {
    "POST /api/v1/objects/import-local": () => [200, objectState([instance("o9", { title: "Lamp", asset: { kind: "local_gltf" } })])],
  });
  const event = new d.window.Event("drop", { bubbles: true, cancelable: true });
  const file = new d.window.File(["glTF"], "Lamp.glb", { type: "model/gltf-binary" });
  Object.defineProperty(event, "dataTransfer", { value: { files: [file], types: ["Files"], getData: () => "" } });
  d.el("objectList").dispatchEvent(event);
  await settle();
  const [request] = d.apiRequests("/api/v1/objects/import-local");
  assert.ok(request.body instanceof d.window.FormData);
  assert.equal(request.body.get("file").name, "Lamp.glb");
  assert.deepEqual(JSON.parse(request.body.get("metadata")), { title: "Lamp" });
  assert.equal(d.toast(), "Model added from drop. Use the controls to place it.");
  assert.equal(d.el("objectAttribution").textContent, "Uploaded model");
});

test("Sketchfab: the unavailable card with OAuth, results that can be dragged, the environment question", async () => {
  const results = [
    { uid: UID_A, name: "Chair", creator: "Ana", environment_candidate: false },
    { uid: UID_B, name: "Loft", creator: "", environment_candidate: true },
  ];
  let opened = null;
  const d = await studioPage(objectState([]), {
    "GET /api/v1/sketchfab/search?q=chair&limit=12": () => [200, { results, authenticated: false, public_access: false }],
    "GET /api/v1/sketchfab/search?q=loft&limit=12": () => [200, { results, authenticated: true, public_access: false }],
    "POST /api/v1/sketchfab/auth/start": () => [200, { authorize_url: "https://sketchfab.test/oauth2/authorize/?x=1", message: "Sign in in the new tab." }],
    "POST /api/v1/sketchfab/spawn": (body) => [200, { object_state: objectState([instance("o1", { title: body.uid })]) }],
    "POST /api/v1/sketchfab/environment/load": () => [200, { object_state: objectState([], { environment: { title: "Loft", asset: { source_uid: UID_B } } }) }],
  });
  d.window.open = (url, target, features) => (opened = [url, target, features]);
  const search = async (q) => {
    d.el("sketchfabSearchInput").value = q;
    d.el("sketchfabSearchForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
  };
  await search("");
  assert.equal(d.toast(), "Search for a model first.");
  await search("chair");
  const cards = [...d.el("objectSearchResults").children];
  assert.equal(cards[0].querySelector("strong").textContent, "Sketchfab unavailable");
  assert.deepEqual([...d.el("objectSearchResults").querySelectorAll(".object-result .btn.primary")].map((b) => [b.textContent, b.disabled]), [
    ["Unavailable", true],
    ["Unavailable", true],
  ]);
  cards[0].querySelector("button").click();
  await settle();
  assert.deepEqual(opened, ["https://sketchfab.test/oauth2/authorize/?x=1", "_blank", "noopener,noreferrer"]);
  assert.equal(d.toast(), "Sign in in the new tab.");

  await search("loft");
  const [chair, loft] = [...d.el("objectSearchResults").querySelectorAll(".object-result")];
  assert.equal(chair.draggable, true);
  assert.match(loft.textContent, /Ready to add/);
  assert.equal(loft.textContent.includes("Enter environment"), false, "outside setup mode");
  const data = {};
  const start = new d.window.Event("dragstart", { bubbles: true });
  Object.defineProperty(start, "dataTransfer", { value: { setData: (t, v) => (data[t] = v), effectAllowed: "" } });
  chair.dispatchEvent(start);
  assert.deepEqual(data, { "application/x-ostrel-sketchfab-uid": UID_A, "text/plain": UID_A });
  // The uid dropped on the list adds the model.
  const drop = new d.window.Event("drop", { bubbles: true, cancelable: true });
  Object.defineProperty(drop, "dataTransfer", { value: { files: [], types: ["application/x-ostrel-sketchfab-uid"], getData: (t) => data[t] || "" } });
  d.el("objectList").dispatchEvent(drop);
  await settle();
  assert.deepEqual(d.apiRequests("/api/v1/sketchfab/spawn").map((r) => JSON.parse(r.body)), [{ uid: UID_A }]);
  assert.equal(d.toast(), "Model added. Use the controls to place it.");

  // In setup mode an environment candidate asks first; "Enter environment" loads it instead.
  d.call("setDeveloperMode", true);
  const adding = d.call("spawnSketchfabObject", results[1]);
  await settle();
  assert.equal(d.el("objectEnvironmentQuestionText").textContent, "This looks like an environment. Enter it instead of adding it as a model?");
  d.el("objectEnvironmentYesBtn").click();
  await adding;
  assert.equal(d.apiRequests("/api/v1/sketchfab/environment/load").length, 1);
  assert.equal(d.apiRequests("/api/v1/sketchfab/spawn").length, 1);
  assert.equal(d.el("environmentControls").hidden, false);
  assert.equal(d.el("environmentTitle").textContent, "Loft");
});

test("saved scenes: names differing in case keep the second, a 13th drops the oldest, uploads alone are not saved", async () => {
  const d = await studioPage(objectState([instance("o1")]));
  const save = (name) => {
    d.el("objectSceneNameInput").value = name;
    d.el("objectSceneSaveBtn").click();
  };
  save("Lobby");
  save("LOBBY");
  assert.deepEqual(d.scenes().map((s) => s.name), ["LOBBY"]);
  assert.equal(d.toast(), "Scene saved.");
  assert.equal(d.el("objectSceneNameInput").value, "");
  for (let i = 1; i <= 12; i++) save(`Scene ${i}`);
  const names = d.scenes().map((s) => s.name);
  assert.equal(names.length, 12);
  assert.equal(names[0], "Scene 12");
  assert.ok(!names.includes("LOBBY"), "the oldest went");
  const [item] = d.scenes()[0].items;
  assert.deepEqual(item, { uid: UID_A, title: "Model o1", visible: true, transform: { position_m: [0, 1.4, -2], rotation_degrees: [0, 0, 0], scale: 0.5 } });
  assert.equal(d.el("objectSceneSelect").options[0].textContent, "Scene 12 (1)");

  // The uid rule: source_uid first, else the end of source_url after its last "-" (12 or more).
  const uid = d.get("objectAssetUid");
  const cases = [
    [{ source_uid: "explicit-uid", source_url: `https://x/y-${UID_A}` }, "explicit-uid"],
    [{ source_url: `https://sketchfab.com/3d-models/old-chair-${UID_B}/` }, UID_B],
    [{ source_url: "https://sketchfab.com/3d-models/chair-short" }, null],
    [{ source_url: "https://example.com/model.glb" }, null],
    [{ kind: "local_gltf" }, null],
  ];
  for (const [asset, out] of cases) assert.equal(uid(asset), out, JSON.stringify(asset));

  d.current = objectState([instance("u1", { asset: { kind: "local_gltf", source_name: "lamp.glb" } })]);
  await d.call("refreshObjectState");
  const before = d.scenes().length;
  save("Uploads");
  assert.equal(d.toast(), "Add a Sketchfab model or environment before saving a scene.");
  assert.equal(d.scenes().length, before);
});

test("unreadable stored scenes are kept aside before the next save replaces them", async () => {
  const d = await studioPage(objectState([instance("o1")]), {}, { local: { ostrelObjectScenes: "{not json" } });
  assert.equal(d.el("objectSceneSelect").options[0].textContent, "No saved scenes");
  d.el("objectSceneNameInput").value = "Fresh";
  d.el("objectSceneSaveBtn").click();
  const keys = Object.keys(d.window.localStorage).filter((k) => k.startsWith("ostrelObjectScenes.corrupt-"));
  assert.equal(keys.length, 1);
  assert.equal(d.window.localStorage.getItem(keys[0]), "{not json");
  assert.deepEqual(d.scenes().map((s) => s.name), ["Fresh"]);
  // Entries without items count as no scene, and are not a reason to keep anything aside.
  d.window.localStorage.setItem("ostrelObjectScenes", JSON.stringify([{ id: "x", name: "Broken" }]));
  d.call("renderObjectScenes");
  assert.equal(d.el("objectSceneSelect").options[0].textContent, "No saved scenes");
});

test("loading a scene: exit, clear, spawn, place, hide; a failing spawn stops and refreshes", async () => {
  const saved = [
    {
      id: "scene-1",
      name: "Hall",
      saved_at: "2026-01-01T00:00:00.000Z",
      environment: null,
      items: [
        { uid: UID_A, title: "Chair", visible: false, transform: { position_m: [1, 1, -3], rotation_degrees: [30, 0, 0], scale: 0.8 } },
        { uid: UID_B, title: "Lamp", visible: true, transform: { position_m: [0, 1, -2], rotation_degrees: [0, 0, 0], scale: 0.5 } },
      ],
    },
  ];
  let spawned = 0;
  const failSecond = { on: false };
  const d = await studioPage(objectState([]), {
    "POST /api/v1/objects/environment/exit": () => [200, objectState([])],
    "POST /api/v1/objects/clear": () => [204],
    "POST /api/v1/sketchfab/spawn": (body) => {
      spawned += 1;
      if (failSecond.on && spawned === 2) return [400, { error: { code: "INVALID_REQUEST", message: "Sketchfab model limit reached", details: null } }];
      const added = instance(`s${spawned}`, { title: body.uid });
      d.current = objectState([...d.current.instances, added], { selected_instance_id: added.id });
      return [200, { object_state: d.current }];
    },
  }, { local: { ostrelObjectScenes: JSON.stringify(saved) } });
  assert.equal(d.el("objectSceneSelect").value, "scene-1");
  d.el("objectSceneLoadBtn").click();
  await settle();
  const order = d.requests.filter((r) => r.method !== "GET" && !r.url.includes("/logs/")).map((r) => r.url);
  assert.deepEqual(order, [
    "/api/v1/objects/environment/exit",
    "/api/v1/objects/clear",
    "/api/v1/sketchfab/spawn",
    "/api/v1/objects/s1/transform",
    "/api/v1/objects/s1/visibility",
    "/api/v1/sketchfab/spawn",
    "/api/v1/objects/s2/transform",
  ]);
  assert.equal(d.toast(), "Scene loaded.");
  assert.equal(d.current.instances[0].visible, false);

  d.current = objectState([]);
  d.requests.length = 0;
  spawned = 0;
  failSecond.on = true;
  d.el("objectSceneLoadBtn").click();
  await settle();
  assert.equal(d.toast(), "Sketchfab model limit reached");
  assert.equal(d.el("objectStudioStatus").textContent, "Error");
  assert.equal(d.requests.filter((r) => r.url === "/api/v1/sketchfab/spawn").length, 2, "the sequence stopped");
  assert.ok(d.requests.some((r) => r.method === "GET" && r.url === "/api/v1/objects/state"), "the state was refreshed");
  assert.equal(d.el("objectCountValue").textContent, "1/16", "the model added so far stays");
});

test("outside setup mode a scene holding only an environment is not listed", async () => {
  const scenes = [
    { id: "scene-2", name: "Only env", environment: { uid: UID_B, title: "Loft" }, items: [] },
    { id: "scene-1", name: "With chair", environment: { uid: UID_B, title: "Loft" }, items: [{ uid: UID_A, title: "Chair", visible: true }] },
  ];
  const d = await studioPage(objectState([]), {}, { local: { ostrelObjectScenes: JSON.stringify(scenes) } });
  const options = () => [...d.el("objectSceneSelect").options].map((o) => o.textContent);
  assert.deepEqual(options(), ["With chair (1)"]);
  assert.equal(d.el("objectSceneHelp").textContent, "Load saved model placements.");
  d.call("setDeveloperMode", true);
  await settle();
  assert.deepEqual(options(), ["Only env (1)", "With chair (2)"]);
  assert.equal(d.el("objectSceneHelp").textContent, "Load a saved environment and model placements.");
});

test("the state is refreshed every 5 s while the studio is shown; a failure shows Error", async () => {
  const d = await studioPage(objectState([instance("o1")]));
  const reads = () => d.apiRequests("/api/v1/objects/state").length;
  const before = reads();
  const item = d.document.querySelector("#objectList .object-item");
  item.focus();
  await d.clock.advance(5000);
  assert.equal(reads(), before + 1);
  assert.equal(d.document.activeElement, item, "an unchanged room is not redrawn under the focus");
  d.routes["GET /api/v1/objects/state"] = () => [500, { error: { code: "X", message: "down", details: null } }];
  await d.clock.advance(5000);
  assert.equal(d.el("objectStudioStatus").textContent, "Error");
  d.call("switchMode", "home");
  const after = reads();
  await d.clock.advance(10000);
  assert.equal(reads(), after);
});
