// Matterport: space ids and addresses, the search overlay, the scene state and its status
// bubble, the view mode, credentials, and the SDK controller against a stand-in SDK (sweep
// resolution and sync with its stale guard, neighbours, turns, mode refusals, diagnostics).
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, settle } from "./harness.mjs";

const SID = "AbCdEfGhIjK";
const KEY_A = "0123456789abcdef0123456789abcdef";
const KEY_B = "fedcba98-7654-3210-fedc-ba9876543210";
const KEY_C = "11111111222222223333333344444444";

const scene = (over = {}) => ({
  provider: "matterport",
  id: SID,
  title: "Loft",
  source_url: `https://my.matterport.com/show?m=${SID}`,
  native_projection_available: false,
  ...over,
});

// A page in the Matterport view with an SDK key and the load routes answered.
async function matterportPage(routes = {}, options = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=matterport",
    routes: {
      "GET /api/v1/matterport/state": () => [200, { active: null }],
      "GET /api/v1/matterport/sdk-key": () => [200, { sdk_key_configured: true, sdk_key_source: "stored", sdk_key: "browser-key" }],
      "GET /api/v1/matterport/api-token": () => [200, { api_token_configured: false }],
      "GET /api/v1/scene-catalog/status": () => [200, { manifest_configured: true, local_exists: false, local_size: 0 }],
      "POST /api/v1/matterport/load": (body) => [200, scene({ source_url: body.input })],
      "POST /api/v1/matterport/load-sweep": (body) => [200, scene({ current_sweep_id: body.sweep_id, native_projection_available: true })],
      ...routes,
    },
    ...options,
  });
  d.m = () => d.get("state").matterport;
  d.el = (id) => d.document.getElementById(id);
  d.submit = async (text) => {
    d.el("matterportInput").value = text;
    d.el("matterportForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
  };
  d.sweepLoads = () => d.apiRequests("/api/v1/matterport/load-sweep").map((r) => JSON.parse(r.body).sweep_id);
  return d;
}

// A stand-in for the Showcase SDK offering only what the dashboard uses.
function standInSdk({ sweeps = [], pose = null, moveTo, modeMoveTo, current = "mode.dollhouse" } = {}) {
  const handlers = {};
  const calls = { rotate: [], moveTo: [], settings: [], mode: [] };
  const sdk = {
    calls,
    on(event, fn) {
      (handlers[event] ||= []).push(fn);
    },
    emit(event, ...args) {
      for (const fn of handlers[event] || []) fn(...args);
    },
    disconnect() {
      calls.disconnected = true;
    },
    Settings: { update: async (name, value) => calls.settings.push([name, value]) },
    Mode: {
      Mode: { DOLLHOUSE: "mode.dollhouse", FLOORPLAN: "mode.floorplan" },
      Event: { CHANGE_END: "mode.changeend" },
      current,
      async moveTo(mode) {
        calls.mode.push(mode);
        if (modeMoveTo) return modeMoveTo(mode, sdk);
        sdk.Mode.current = mode;
        return mode;
      },
    },
    Sweep: {
      Event: { ENTER: "sweep.enter" },
      Transition: { FADEOUT: "transition.fade" },
      getData: async () => sweeps,
      async moveTo(id, options) {
        calls.moveTo.push([id, options]);
        if (moveTo) return moveTo(id);
        return id;
      },
      current: { subscribe: (fn) => ((sdk.currentSweep = fn), { cancel() {} }) },
      data: { subscribe: (observer) => ((sdk.dataObserver = observer), { cancel() {} }) },
    },
    Camera: {
      Event: { MOVE: "camera.move" },
      getPose: async () => pose,
      rotate: async (h, v, o) => calls.rotate.push([h, v, o]),
      pose: { subscribe: (fn) => ((sdk.poseObserver = fn), { cancel() {} }) },
    },
  };
  return sdk;
}

// Opens the controller: the frame "loads" with `sdk` behind its MP_SDK (none: no bundle).
async function connect(d, sdk) {
  d.m().url = d.m().url || `https://my.matterport.com/show?m=${SID}`;
  const frame = d.el("matterportSdkDollhouseFrame");
  const opened = d.call("loadMatterportSdkDollhouse").then(
    (v) => v,
    (e) => e,
  );
  await settle();
  // The stand-in viewer page: a hint, and a tutorial line inside the canvas's container.
  const doc = frame.contentWindow.document;
  if (!doc.documentElement) doc.appendChild(doc.createElement("html"));
  if (!doc.head) doc.documentElement.appendChild(doc.createElement("head"));
  if (!doc.body) doc.documentElement.appendChild(doc.createElement("body"));
  doc.body.innerHTML = '<div id="hint">Click to explore</div><div id="canvas-container"><canvas></canvas><span>press and drag</span></div>';
  if (sdk) frame.contentWindow.MP_SDK = { connect: async (w) => (w === frame.contentWindow ? sdk : null) };
  frame.dispatchEvent(new d.window.Event("load"));
  await settle();
  return opened;
}

// A value of the page's realm as a plain one of this realm, for deep comparisons.
const plain = (v) => JSON.parse(JSON.stringify(v));

const sweep = (id, x, z, neighbors = [], over = {}) => ({ sid: id, position: { x, y: 0, z }, neighbors, ...over });

test("11 id characters or an address open a space; 10 or 12 characters are searched", async () => {
  const cases = [
    [SID, "load"],
    ["AbCdEfGhIj", "search"],
    ["AbCdEfGhIjKL", "search"],
    [`https://discover.matterport.com/space/${SID}/`, "load"],
    [`https://my.matterport.com/show?m=${SID}`, "load"], // "/show" without its slash: the main field takes it
    ["two words", "search"],
    ["   ", "nothing"],
  ];
  const d = await matterportPage();
  for (const [text, expected] of cases) {
    d.requests.length = 0;
    await d.submit(text);
    const loads = d.apiRequests("/api/v1/matterport/load").map((r) => JSON.parse(r.body).input);
    const searches = d.requests.filter((r) => r.url.startsWith("/api/v1/matterport/search"));
    assert.deepEqual(loads, expected === "load" ? [text.trim()] : [], text);
    assert.equal(searches.length, expected === "search" ? 1 : 0, text);
    if (expected === "search") assert.equal(searches[0].url, `/api/v1/matterport/search?${new URLSearchParams({ q: text, limit: "8" })}`);
    d.call("closeOverlay", d.get("els").searchOverlay);
  }
});

test("space ids come from a bare id, the space page and the viewer address of the host line", async () => {
  const d = await matterportPage();
  const sidOf = d.get("matterportSidFromInput");
  const cases = [
    [SID, SID],
    [` ${SID} `, SID],
    [`https://discover.matterport.com/space/${SID}`, SID],
    [`https://DISCOVER.matterport.com/space/${SID}/`, SID],
    [`https://discover.matterport.com/space/${SID}/extra`, null],
    [`https://my.matterport.com/show/?m=${SID}&play=1`, SID],
    [`https://my.matterport.com/show?m=AbCdEf`, null],
    [`https://my.matterport.com/models/${SID}`, null],
    [`https://elsewhere.example/space/${SID}`, null],
    ["not an address at all", null],
  ];
  for (const [input, sid] of cases) assert.equal(sidOf(input), sid, input);

  // The hand-off card is stricter: https, no fragment, "/space/<SID>" without a query or exactly
  // "/show/" with `m`; a valid address is written back normalised.
  const exact = d.get("exactMatterportUrl");
  const strict = [
    [`https://discover.matterport.com/space/${SID}/`, `https://discover.matterport.com/space/${SID}`],
    [`https://my.matterport.com/show/?m=${SID}`, `https://my.matterport.com/show/?m=${SID}`],
    [`https://my.matterport.com/show?m=${SID}`, null],
    [`http://discover.matterport.com/space/${SID}`, null],
    [`https://discover.matterport.com/space/${SID}?x=1`, null],
    [`https://my.matterport.com/show/?m=${SID}#top`, null],
  ];
  for (const [input, out] of strict) assert.equal(exact(input), out, input);

  // One host for both (a runtime pointed at a single server): each path still works.
  const hosts = d.get("DASHBOARD_HOSTS");
  hosts.matterport_space = hosts.matterport_viewer = "https://127.0.0.1:9";
  assert.equal(sidOf(`https://127.0.0.1:9/show?m=${SID}`), SID);
  assert.equal(sidOf(`https://127.0.0.1:9/space/${SID}`), SID);
  assert.equal(exact(`https://127.0.0.1:9/show/?m=${SID}`), `https://127.0.0.1:9/show/?m=${SID}`);
  assert.equal(sidOf(`https://my.matterport.com/show?m=${SID}`), null, "the default host no longer counts");
});

test("the search overlay titles, thumbnails, message card and the hand-off card", async () => {
  const results = [
    { title: `Matterport space ${SID}`, description: "Harbour loft", address: "Pier 4", creator: "Studio", thumbnail_url: "https://cdn.example/t.jpg", source_url: `https://discover.matterport.com/space/${SID}` },
    { title: `Curated harbour Matterport space ${SID}`, summary: "Old mill", id: "BbCdEfGhIjK" },
    { title: "", location: "Quay", id: "CbCdEfGhIjK" },
    { title: "Gallery", id: "DbCdEfGhIjK" },
  ];
  const d = await matterportPage({
    "GET /api/v1/matterport/search?q=harbour&limit=8": () => [200, { results }],
    "GET /api/v1/matterport/search?q=nothing&limit=8": () => [200, { results: [], message: "The index is empty." }],
  });
  await d.submit("harbour");
  assert.equal(d.el("searchOverlayTitle").textContent, "Matterport");
  assert.equal(d.el("searchOverlayHelp").textContent, "Choose a space.");
  assert.ok(d.el("searchOverlay").classList.contains("search-wide"));
  const cards = [...d.document.querySelectorAll("#ytResults .matterport-result")];
  assert.deepEqual(cards.map((c) => c.querySelector("strong").textContent), ["Harbour loft", "Old mill", "Quay", "Gallery"]);
  assert.equal(cards[0].querySelector("img").getAttribute("loading"), "lazy");
  assert.equal(cards[1].querySelector(".matterport-thumb").textContent, "3D space");
  cards[0].querySelector("img").dispatchEvent(new d.window.Event("error"));
  assert.equal(cards[0].querySelector(".matterport-thumb").textContent, "3D space");
  assert.match(cards[0].textContent, /Pier 4.*Harbour loft.*Studio/);

  // The hand-off card refuses "/show" without its slash and loads an exact address.
  const handoff = d.document.querySelector("#ytResults .matterport-handoff");
  assert.ok(handoff, "the hand-off card comes last");
  handoff.querySelector("input").value = `https://my.matterport.com/show?m=${SID}`;
  handoff.dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  assert.equal(d.toast(), "Paste an exact public Matterport /space/ or /show/?m= URL.");
  assert.equal(d.apiRequests("/api/v1/matterport/load").length, 0);
  handoff.querySelector("input").value = `https://my.matterport.com/show/?m=${SID}`;
  handoff.dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  assert.equal(d.el("matterportInput").value, `https://my.matterport.com/show/?m=${SID}`);
  assert.equal(d.el("searchOverlay").classList.contains("show"), false);
  assert.ok(!d.el("searchOverlay").classList.contains("search-wide"), "the wide variant goes with the overlay");
  assert.deepEqual(d.apiRequests("/api/v1/matterport/load").map((r) => JSON.parse(r.body).input), [`https://my.matterport.com/show/?m=${SID}`]);

  // A result puts its address into the field and loads it.
  await d.submit("harbour");
  d.document.querySelector("#ytResults .matterport-result").click();
  await settle();
  assert.equal(d.el("matterportInput").value, `https://discover.matterport.com/space/${SID}`);

  await d.submit("nothing");
  const first = d.document.querySelector("#ytResults .result-card");
  assert.equal(first.textContent, "MatterportThe index is empty.");
});

test("scene state: another provider clears the space; the bubble shows the short native status", async () => {
  const d = await matterportPage();
  const set = d.get("setMatterportState");
  set({ active: scene({ current_sweep_id: KEY_A, movement_status: "x".repeat(200) }) });
  assert.equal(d.m().url, `https://my.matterport.com/show?m=${SID}`);
  assert.equal(d.m().currentSweepId, KEY_A);
  assert.ok(d.el("matterportPanel").classList.contains("matterport-has-space"));
  assert.equal(d.el("matterportNativeStatus").hidden, false);
  assert.equal(d.el("matterportNativeStatus").textContent, `${"x".repeat(157)}...`);
  // Natively shown, or no current sweep: no bubble.
  set(scene({ current_sweep_id: KEY_A, native_projection_available: true, movement_status: "ok" }));
  assert.equal(d.el("matterportNativeStatus").hidden, true);
  set({ active: { provider: "super_splat", id: "s1", title: "Atrium" } });
  assert.equal(d.m().url, null);
  assert.equal(d.m().title, null);
  assert.ok(!d.el("matterportPanel").classList.contains("matterport-has-space"));

  const concise = d.get("conciseMatterportNativeStatus");
  const cases = [
    ["  ", ""],
    ["Using public showcase fallback " + "y".repeat(170), `Using public showcase fallback ${"y".repeat(126)}...`],
    ["Matterport API token is not configured", "Native pano needs Matterport API token."],
    ["The Model API did not expose this sweep", "Native pano unavailable from official Model API."],
    ["No matching sweep", "Native pano unavailable from official Model API."],
    ["z".repeat(160), "z".repeat(160)],
  ];
  for (const [text, out] of cases) assert.equal(concise(text), out, text);
});

test("Floorplan without a controller is marked at once and followed when the controller connects", async () => {
  const d = await matterportPage();
  d.el("matterportFloorplanViewBtn").click();
  await settle();
  assert.equal(d.el("matterportFloorplanViewBtn").getAttribute("aria-pressed"), "true");
  assert.equal(d.el("matterportDollhouseViewBtn").getAttribute("aria-pressed"), "false");
  const sdk = standInSdk();
  assert.equal(await connect(d, sdk), true);
  assert.deepEqual(sdk.calls.mode, ["mode.floorplan"]);
  assert.deepEqual(sdk.calls.settings.map(([n]) => n).sort(), ["help", "labels", "showcase_help", "tutorial"]);
  const frame = d.el("matterportSdkDollhouseFrame");
  const url = new URL(frame.src);
  assert.equal(url.pathname, "/matterport-bundle/showcase.html");
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    m: SID, play: "1", qs: "1", brand: "0", title: "0", help: "0", vr: "0", tour: "0", applicationKey: "browser-key",
  });
  assert.equal(frame.getAttribute("allow"), "vr; xr-spatial-tracking");
  const doc = frame.contentWindow.document;
  assert.ok(doc.getElementById("ostrelMatterportSuppressions"), "the viewer's hint classes are hidden");
  assert.equal(doc.getElementById("hint").style.getPropertyValue("display"), "none");
  assert.equal(doc.getElementById("canvas-container").style.getPropertyValue("display"), "", "the canvas stays");
  // A tutorial added later is hidden by the observer kept on the frame's window.
  assert.ok(frame.contentWindow.ostrelMatterportTutorialObserver);
  const late = doc.createElement("section");
  late.className = "nudge-box";
  late.textContent = "Learn how to move";
  doc.body.appendChild(late);
  await settle();
  assert.equal(late.style.getPropertyValue("visibility"), "hidden");
});

test("a refused Mode.moveTo restores the previous mode after re-reading; a mode it reaches anyway stands", async () => {
  for (const [reached, expected, toast] of [
    [false, "dollhouse", "Viewer busy"],
    [true, "floorplan", ""],
  ]) {
    const d = await matterportPage();
    const sdk = standInSdk({
      modeMoveTo: (mode, s) => {
        if (mode === "mode.floorplan") {
          if (reached) s.Mode.current = "mode.floorplan";
          throw new Error("Viewer busy");
        }
        return mode;
      },
    });
    await connect(d, sdk);
    d.el("matterportFloorplanViewBtn").click();
    await settle();
    assert.equal(d.m().viewMode, "floorplan", "recorded at once");
    await d.clock.advance(400);
    assert.equal(d.m().viewMode, expected);
    assert.equal(d.el("matterportFloorplanViewBtn").getAttribute("aria-pressed"), expected === "floorplan" ? "true" : "false");
    assert.equal(d.el("toast").textContent, toast);
  }
});

test("a frame without MP_SDK fails with the bundle message; no key fails before the frame loads", async () => {
  const d = await matterportPage();
  d.get("state").matterport.sdkKey = "browser-key";
  const error = await connect(d, null);
  assert.equal(
    error.message,
    "Local Matterport SDK Bundle did not load. Re-extract the release ZIP so matterport-showcase-bundle sits beside the EXE.",
  );
  assert.equal(d.el("matterportSdkDollhouseFrame").hidden, false, "the frame stays visible");
  d.get("state").matterport.sdkKey = null;
  await assert.rejects(d.call("loadMatterportSdkDollhouse"), /Matterport SDK key required for the SDK controller\./);
});

test("the frame waits 25 s for its load event, then times out", async () => {
  const d = await matterportPage();
  await settle();
  let error = null;
  d.call("loadMatterportSdkDollhouse", `https://my.matterport.com/show?m=${SID}`).catch((e) => (error = e));
  await d.clock.advance(24900);
  assert.equal(error, null);
  await d.clock.advance(200);
  assert.equal(error && error.message, "Matterport SDK controller timed out.");
});

test("sweeps: normalised fields, collection forms, disabled ones dropped, rotation in degrees or radians", async () => {
  const d = await matterportPage();
  const normalize = d.get("normalizeMatterportSweep");
  const s = normalize({ id: "internal-7", uuid: KEY_A, floorPosition: { x: 1, y: 2, z: 3 }, rotation: { y: 90 }, neighbors: { a: "n1", b: { sid: KEY_B } } });
  assert.deepEqual(
    JSON.parse(JSON.stringify({ sdkId: s.sdkId, nativeId: s.nativeId, id: s.id, neighborIds: s.neighborIds, x: s.x, y: s.y, z: s.z })),
    { sdkId: "internal-7", nativeId: KEY_A, id: KEY_A, neighborIds: ["n1", KEY_B], x: 1, y: 2, z: 3 },
  );
  assert.ok(Math.abs(s.rotationY - Math.PI / 2) < 1e-9, "90 is degrees");
  assert.equal(normalize({ id: "a", rotationVector: { y: 1.5 } }).rotationY, 1.5, "1.5 is radians");
  assert.equal(normalize({ sid: "no-key", x: 4, z: 5 }).id, "no-key");
  assert.equal(normalize({ sid: "no-key", x: 4, z: 5 }).x, 4);
  assert.equal(normalize({ position: { x: 1 } }), null, "no id");
  assert.equal(normalize({ id: KEY_A, enabled: false }), null);

  const apply = d.get("applyMatterportSweepCollection");
  const items = [sweep(KEY_A, 0, 0), sweep(KEY_B, 1, 0), sweep(KEY_C, 2, 0, [], { enabled: false })];
  const forms = [
    items,
    { sweeps: items },
    { nodes: items },
    { nodes: new d.window.Map(items.map((i) => [i.sid, i])) },
    { vertices: Object.fromEntries(items.map((i) => [i.sid, i])) },
    new Map(items.map((i) => [i.sid, i])),
    { toArray: () => items },
    Object.fromEntries(items.map((i) => [i.sid, i])),
  ];
  for (const form of forms) {
    d.m().currentSweepId = KEY_B;
    assert.equal(apply(form), 2);
    assert.deepEqual(plain(d.m().sweeps.map((x) => x.id)), [KEY_A, KEY_B]);
    assert.equal(d.m().currentSweepId, KEY_B, "the current sweep stays");
  }
  d.m().currentSweepId = "gone";
  apply(items);
  assert.equal(d.m().currentSweepId, KEY_A, "else the first");
  assert.equal(apply([]), 0);
  assert.equal(d.m().currentSweepId, null);
});

test("an internal pose id goes out by its public key; one nothing resolves yet waits for the sweeps", async () => {
  const d = await matterportPage();
  const sdk = standInSdk({ sweeps: [], pose: { sweep: "internal-1" } });
  await connect(d, sdk);
  await settle();
  assert.deepEqual(d.sweepLoads(), [], "no sweeps yet: nothing is posted");
  // The sweeps arrive by the data subscription: the waiting pose is resolved and sent.
  sdk.dataObserver.onCollectionUpdated([sweep("internal-1", 0, 0, [], { uuid: KEY_A }), sweep("internal-2", 1, 0, [], { uuid: KEY_B })]);
  await settle();
  assert.deepEqual(d.sweepLoads(), [KEY_A]);
  // Later poses by internal id resolve at once.
  sdk.emit("camera.move", { sweep: "internal-2" });
  await settle();
  assert.deepEqual(d.sweepLoads(), [KEY_A, KEY_B]);
  const body = JSON.parse(d.apiRequests("/api/v1/matterport/load-sweep")[1].body);
  assert.deepEqual(body, { input: `https://my.matterport.com/show?m=${SID}`, sweep_id: KEY_B });
  // The same sweep again, shown natively: nothing more.
  sdk.poseObserver({ sweep: "internal-2" });
  await settle();
  assert.equal(d.sweepLoads().length, 2);
});

test("two quick sweep changes send two loads; the first answer, arriving last, is dropped", async () => {
  const answers = [];
  const d = await matterportPage({
    "POST /api/v1/matterport/load-sweep": (body) =>
      new Promise((resolve) => answers.push(() => resolve([200, scene({ current_sweep_id: body.sweep_id, native_projection_available: false, movement_status: `at ${body.sweep_id}` })]))),
  });
  const sdk = standInSdk({ sweeps: [sweep(KEY_A, 0, 0), sweep(KEY_B, 1, 0), sweep(KEY_C, 2, 0)] });
  d.call("setMatterportState", scene());
  const opening = connect(d, sdk);
  await settle();
  // The initial sync goes out for the first sweep; answer it.
  answers.shift()();
  await opening;
  sdk.emit("sweep.enter", KEY_A, KEY_B);
  sdk.currentSweep({ sid: KEY_C });
  await settle();
  assert.deepEqual(d.sweepLoads(), [KEY_A, KEY_B, KEY_C]);
  answers[1]();
  await settle();
  answers[0]();
  await settle();
  assert.equal(d.m().currentSweepId, KEY_C);
  assert.equal(d.m().nativeLastSweepId, KEY_C);
  assert.equal(d.el("matterportNativeStatus").textContent, `at ${KEY_C}`);
  assert.equal(d.m().nativeSweepLoading, false);
});

test("navigation: the neighbour most nearly ahead, never one sideways; left without one turns 20°", async () => {
  const cos70 = Math.cos((70 * Math.PI) / 180);
  const sin70 = Math.sin((70 * Math.PI) / 180);
  const layouts = [
    // [neighbours of the current sweep at the origin facing +z, direction, expected sweep]
    [[[KEY_B, 1, 0]], "forward", null], // exactly sideways: dot product 0
    [[[KEY_B, sin70, cos70]], "forward", KEY_B], // 70° off: about 0.34
    [[[KEY_B, -1, 0]], "left", KEY_B], // facing +z, left is -x
    [[[KEY_B, 0, -2]], "back", KEY_B],
    [[[KEY_B, 0, 1], [KEY_C, 0, 1]], "forward", KEY_C], // a tie goes to the smaller id ("1…" < "f…")
  ];
  for (const [neighbors, direction, expected] of layouts) {
    const d = await matterportPage();
    const sweeps = [sweep(KEY_A, 0, 0, neighbors.map(([id]) => id)), ...neighbors.map(([id, x, z]) => sweep(id, x, z))];
    const sdk = standInSdk({ sweeps, pose: { sweep: KEY_A } });
    await connect(d, sdk);
    sdk.calls.moveTo.length = 0;
    await d.call("navigateMatterport", direction);
    await settle();
    assert.deepEqual(sdk.calls.moveTo.map(([id]) => id), expected ? [expected] : [], `${direction} ${JSON.stringify(neighbors)}`);
    if (expected) assert.equal(sdk.calls.moveTo[0][1].transition, "transition.fade");
    if (!expected)
      assert.equal(d.toast(), "No connected sweep in that direction. Matterport movement stays in Dollhouse/Floorplan mode.");
  }

  const d = await matterportPage();
  const sdk = standInSdk({ sweeps: [sweep(KEY_A, 0, 0, [KEY_B]), sweep(KEY_B, 0, 2)], pose: { sweep: KEY_A } });
  await connect(d, sdk);
  await d.call("navigateMatterport", "left");
  await d.call("navigateMatterport", "right");
  assert.deepEqual(plain(sdk.calls.rotate), [
    [(-20 * Math.PI) / 180, 0, { speed: 2 }],
    [(20 * Math.PI) / 180, 0, { speed: 2 }],
  ]);
  // Forward goes to the sweep ahead and synchronises it.
  await d.call("navigateMatterport", "forward");
  await settle();
  assert.equal(d.sweepLoads().at(-1), KEY_B);

  const cold = await matterportPage();
  await cold.call("navigateMatterport", "forward");
  assert.equal(cold.toast(), "Load the Matterport SDK controller first.");
});

test("a move tries each id of the sweep once; when all fail the bubble says so", async () => {
  const d = await matterportPage();
  const sdk = standInSdk({
    sweeps: [sweep(KEY_A, 0, 0, ["inner-b"]), { id: "inner-b", uuid: KEY_B, position: { x: 0, y: 0, z: 1 } }],
    pose: { sweep: KEY_A },
    moveTo: () => {
      throw new Error("refused");
    },
  });
  await connect(d, sdk);
  await d.call("navigateMatterport", "forward");
  assert.deepEqual(sdk.calls.moveTo.map(([id]) => id), ["inner-b", KEY_B]);
  assert.equal(d.el("matterportNativeStatus").textContent, `SDK move failed for sweep ${KEY_B}`);
  assert.equal(d.toast(), "refused");
});

test("a click on the preview card goes to the sweep laid out nearest to it", async () => {
  const d = await matterportPage();
  const map = d.el("matterportSweepMap");
  map.getBoundingClientRect = () => ({ left: 0, top: 0, width: 200, height: 100, right: 200, bottom: 100 });
  const click = (x, y) => map.dispatchEvent(new d.window.MouseEvent("click", { bubbles: true, clientX: x, clientY: y }));
  const sdk = standInSdk({ sweeps: [sweep(KEY_A, 0, 0), sweep(KEY_B, 10, 0), sweep(KEY_C, 10, 10)], pose: { sweep: KEY_A } });
  d.call("applyMatterportSweepCollection", [sweep(KEY_A, 0, 0), sweep(KEY_B, 10, 0)]);
  click(180, 10);
  await settle();
  assert.equal(d.toast(), "Load the SDK controller first.");
  await connect(d, sdk);
  // Laid out with an 8 % margin: B sits at (184, 8), C at (184, 92).
  click(180, 20);
  await settle();
  assert.deepEqual(sdk.calls.moveTo.map(([id]) => id), [KEY_B]);
  click(150, 90);
  await settle();
  assert.deepEqual(sdk.calls.moveTo.map(([id]) => id), [KEY_B, KEY_C]);
  // Without the frame the points are drawn, the current one marked.
  d.el("matterportSdkDollhouseFrame").hidden = true;
  d.call("renderMatterportSweepMarkers");
  assert.equal(d.document.querySelectorAll("#matterportSweepMarkers .sweep-marker").length, 3);
  assert.equal(d.document.querySelectorAll("#matterportSweepMarkers .sweep-marker.is-current").length, 1);
});

test("the look joystick turns only the controller, in radians at speed 1", async () => {
  const d = await matterportPage();
  const sdk = standInSdk({ sweeps: [sweep(KEY_A, 0, 0)] });
  await connect(d, sdk);
  d.call("sendMatterportLook", 9);
  await settle();
  assert.deepEqual(plain(sdk.calls.rotate), [[(9 * Math.PI) / 180, 0, { speed: 1 }]]);
  assert.equal(d.apiRequests("/api/v1/view/yaw_delta").length, 0);
  assert.ok(d.sockets.last.sent.every((c) => c.cmd !== "yaw_delta"));
});

test("diagnostics lines carry the space as its id, or [input] when it has none", async () => {
  const d = await matterportPage();
  d.call("matterportNativeLog", "sweep.load", { input: `https://my.matterport.com/show?m=${SID}`, sweep: KEY_A });
  d.call("matterportNativeLog", "sweep.load", { input: "https://secret.example/private?token=1" });
  const lines = (await d.logRecords()).filter((r) => r.context === "console.info").map((r) => r.message);
  assert.ok(lines.some((l) => l.startsWith("[Ostrel Matterport native] sweep.load") && l.includes(`"input":"${SID}"`)), lines.join("\n"));
  assert.ok(lines.some((l) => l.includes('"input":"[input]"')));
  assert.ok(lines.every((l) => !l.includes("secret.example")));
});

test("credentials and the catalog: pills, saves that empty the field, failures that keep it", async () => {
  let tokenSaved = false;
  const d = await matterportPage({
    "GET /api/v1/matterport/api-token": () => [200, tokenSaved ? { api_token_configured: true, api_token_source: "stored" } : { api_token_configured: true, api_token_source: "environment" }],
    "POST /api/v1/matterport/api-token": () => ((tokenSaved = true), [204]),
    "POST /api/v1/matterport/sdk-key": () => [400, { error: { code: "INVALID_REQUEST", message: "Key too long", details: null } }],
    "GET /api/v1/scene-catalog/status": () => [200, { manifest_configured: false, local_exists: true, local_size: 3 * 1024 * 1024 + 1 }],
  });
  await settle();
  assert.equal(d.el("matterportApiTokenStatus").textContent, "Token: env");
  assert.equal(d.el("matterportClearApiTokenBtn").disabled, true);
  assert.equal(d.el("matterportSdkKeyStatus").textContent, "SDK saved");
  assert.equal(d.el("sceneCatalogStatus").textContent, "Catalog ready · 3 MiB · no manifest URL");
  assert.equal(d.el("sceneCatalogUpdateBtn").disabled, true);

  d.el("matterportSaveApiTokenBtn").click();
  await settle();
  assert.equal(d.toast(), "Enter Matterport API credentials as token_id:token_secret.");
  d.el("matterportApiTokenInput").value = "id:secret";
  d.el("matterportSaveApiTokenBtn").click();
  await settle();
  assert.equal(d.toast(), "Matterport API token saved.");
  assert.equal(d.el("matterportApiTokenInput").value, "");
  assert.equal(d.el("matterportApiTokenStatus").textContent, "Token saved");
  assert.equal(d.el("matterportClearApiTokenBtn").disabled, false);
  // Forgotten: the status read leaves "Clear" disabled.
  d.routes["DELETE /api/v1/matterport/api-token"] = () => ((tokenSaved = false), [204]);
  d.routes["GET /api/v1/matterport/api-token"] = () => [200, { api_token_configured: false }];
  d.el("matterportClearApiTokenBtn").click();
  await settle();
  assert.equal(d.toast(), "Matterport API token forgotten.");
  assert.equal(d.el("matterportApiTokenStatus").textContent, "Token not set");
  assert.equal(d.el("matterportClearApiTokenBtn").disabled, true);

  d.el("matterportSdkKeyInput").value = "k".repeat(10);
  d.el("matterportSaveSdkKeyBtn").click();
  await settle();
  assert.equal(d.toast(), "Key too long");
  assert.equal(d.el("matterportSdkKeyInput").value, "k".repeat(10));
  // No secret reaches the client log.
  assert.ok((await d.logRecords()).every((r) => !JSON.stringify(r).includes("id:secret")));
});
