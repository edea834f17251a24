// The script core: API errors, the client log, the WebSocket and its fallbacks, view turns,
// the joystick, the Clear chain, the playback poll.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, settle } from "./harness.mjs";

test("errorText reads the envelope, then a top-level message, else the default", async () => {
  const d = await loadDashboard();
  const errorText = d.get("errorText");
  const cases = [
    ['{"error":{"code":"INVALID_REQUEST","message":"Bad yaw","details":null}}', "Bad yaw"],
    ['{"message":"Top level"}', "Top level"],
    ['{"error":{"code":"X"}}', "Default"],
    ["<html>not json</html>", "Default"],
    ["", "Default"],
  ];
  for (const [body, expected] of cases)
    assert.equal(await errorText(new Response(body, { status: 400 }), "Default"), expected, body);
});

test("friendlyState and formatTime", async () => {
  const d = await loadDashboard();
  const friendly = d.get("friendlyState");
  for (const [word, text] of [["idle", "Ready"], ["resolving", "Loading"], ["submitted", "Queued"], ["", "Ready"], [undefined, "Ready"], ["weird", "weird"]])
    assert.equal(friendly(word), text);
  const formatTime = d.get("formatTime");
  for (const [s, text] of [[0, "0:00"], [-5, "0:00"], [NaN, "0:00"], [Infinity, "0:00"], [65.9, "1:05"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"]])
    assert.equal(formatTime(s), text, String(s));
});

test("a console.log of 2,000 characters reaches the client log cut to 1,600 and '...'", async () => {
  const d = await loadDashboard();
  d.window.console.log("x".repeat(2000));
  const records = (await d.logRecords()).filter((r) => r.context === "console.log");
  assert.equal(records.length, 1);
  const r = records[0];
  assert.equal(r.level, "info");
  assert.equal(r.source, "dashboard");
  assert.equal(r.message, "x".repeat(1600) + "...");
  assert.equal(r.details.args[0], "x".repeat(700) + "...");
  assert.equal(r.url, "http://127.0.0.1:8080/dashboard");
  assert.ok(Number.isInteger(r.sequence) && r.sequence > 0);
  assert.equal(typeof r.timestamp_ms, "number");
  // Errors and elements become readable text.
  d.window.console.warn(new Error("boom"), d.document.getElementById("toast"));
  const warn = (await d.logRecords()).find((x) => x.context === "console.warn");
  assert.match(warn.message, /^Error: boom\n/);
  assert.match(warn.details.args[1], /<div#toast\.toast>/);
});

test("a request leaves before its two log records, which follow in order; leaving the page sends what waits", async () => {
  const d = await loadDashboard();
  const posted = [];
  d.window.scheduler = { postTask: (fn) => (posted.push(fn), Promise.resolve()) };
  const before = d.beacons.length;
  const answer = d.call("apiFetch", "/api/v1/playback/state");
  assert.equal(d.requests.at(-1).url, "/api/v1/playback/state");
  assert.equal(d.beacons.length, before);
  assert.equal((await answer).status, 200);
  assert.equal(d.beacons.length, before, "nothing is handed over inside the request's own turn");
  assert.equal(posted.length, 1, "one task carries every waiting record");
  d.window.dispatchEvent(new d.window.Event("pagehide"));
  const records = (await d.logRecords()).slice(before);
  assert.deepEqual(records.map((r) => r.context), ["api.fetch.start", "api.fetch.done"]);
  assert.equal(records[1].sequence, records[0].sequence + 1);
  assert.equal(records[1].message, "GET /api/v1/playback/state -> 200");
  posted[0]();
  assert.equal(d.beacons.length, before + 2, "the task finds nothing left to send");
});

test("with the beacon refused the record is posted, and a failing post never logs itself again", async () => {
  let posts = 0;
  const d = await loadDashboard({
    beacon: false,
    routes: {
      "POST /api/v1/logs/client": () => {
        posts += 1;
        // A browser may report the failure on the console, which the wrap sends on again.
        d.window.console.error("Failed to load resource");
        return new TypeError("Failed to fetch");
      },
    },
  });
  posts = 0;
  d.window.console.error("first");
  await settle();
  assert.equal(posts, 1);
  const post = d.apiRequests("/api/v1/logs/client").at(-1);
  assert.equal(post.headers["Content-Type"], "application/json");
  d.window.console.info("second");
  await settle();
  assert.equal(posts, 2);
});

test("the WebSocket retries after 1, 2, 4, 8, 10, 10 s and an opened socket resets the wait", async () => {
  const d = await loadDashboard();
  const pill = d.document.getElementById("wsStatus");
  assert.equal(d.sockets.sockets.length, 1);
  assert.equal(d.sockets.last.url, "ws://127.0.0.1:8080/ws");
  const created = [];
  for (let i = 0; i < 7; i++) {
    d.sockets.last.fail();
    assert.equal(pill.textContent, "Reconnecting...");
    const before = d.sockets.sockets.length;
    const start = d.clock.now;
    while (d.sockets.sockets.length === before) await d.clock.advance(250);
    created.push(d.sockets.last.createdAt - start);
  }
  assert.deepEqual(created.slice(0, 6), [1000, 2000, 4000, 8000, 10000, 10000]);
  d.sockets.last.open();
  assert.equal(pill.textContent, "Connected");
  assert.equal(d.document.getElementById("statusText").textContent, "Connected to runtime");
  d.sockets.last.fail();
  const start = d.clock.now;
  const before = d.sockets.sockets.length;
  await d.clock.advance(999);
  assert.equal(d.sockets.sockets.length, before);
  await d.clock.advance(1);
  assert.equal(d.sockets.sockets.length, before + 1);
  assert.equal(d.sockets.last.createdAt - start, 1000);
});

test("commands prefer the open socket; with it closed Play posts /api/v1/play", async () => {
  const d = await loadDashboard({ routes: { "POST /api/v1/play": () => [200, { ok: true }] } });
  await d.call("sendPlaybackCommand", "play");
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/play")[0].body), {});
  d.sockets.last.open();
  await d.call("sendPlaybackCommand", "pause");
  assert.deepEqual(d.sockets.last.sent, [{ cmd: "pause" }]);
  assert.equal(d.apiRequests("/api/v1/pause").length, 0);
});

test("turns are batched to at least 0.05 degrees; the flush sends the remainder", async () => {
  const d = await loadDashboard({ routes: { "POST /api/v1/view/yaw_delta": () => [200, {}] } });
  const sendYawDelta = d.get("sendYawDelta");
  d.sockets.last.open();
  sendYawDelta(0.0005); // below the smallest turn: ignored
  sendYawDelta(0.02);
  sendYawDelta(0.02);
  assert.deepEqual(d.sockets.last.sent, []);
  sendYawDelta(0.02);
  assert.equal(d.sockets.last.sent.length, 1);
  assert.equal(d.sockets.last.sent[0].cmd, "yaw_delta");
  assert.ok(Math.abs(d.sockets.last.sent[0].value - 0.06) < 1e-9);
  sendYawDelta(-0.03);
  d.call("flushPendingYawDelta");
  assert.ok(Math.abs(d.sockets.last.sent[1].value + 0.03) < 1e-9);
  assert.ok(Math.abs(d.get("state").yaw - 0.03) < 1e-9);
  // Socket gone: the REST form carries `degrees`.
  d.sockets.last.fail();
  sendYawDelta(0.5);
  await settle();
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/view/yaw_delta")[0].body), { degrees: 0.5 });
});

test("a joystick held at the edge for one second sends about 95 degrees, the rest on release", async () => {
  const d = await loadDashboard({ url: "http://127.0.0.1:8080/dashboard?mode=youtube" });
  d.sockets.last.open();
  const surface = d.document.getElementById("youtubeJoystick");
  surface.getBoundingClientRect = () => ({ left: 0, top: 0, width: 200, height: 200, right: 200, bottom: 200 });
  surface.setPointerCapture = () => {};
  const pointer = (type, x) => {
    const e = new d.window.MouseEvent(type, { clientX: x, clientY: 100, bubbles: true });
    Object.defineProperty(e, "pointerId", { value: 7 });
    surface.dispatchEvent(e);
  };
  pointer("pointerdown", 0); // at the left edge: turn left (positive degrees)
  await d.clock.advance(1000);
  const sentWhileHeld = d.sockets.last.sent.map((c) => c.value);
  pointer("pointerup", 0);
  const all = d.sockets.last.sent.map((c) => c.value);
  const total = all.reduce((a, b) => a + b, 0);
  assert.ok(total > 88 && total <= 95.5, `total ${total}`);
  assert.ok(sentWhileHeld.every((v) => v >= 0.05), "every batched piece is at least 0.05 degrees");
  assert.equal(d.get("state").pendingYawDelta, 0);
  // The right side turns the other way.
  pointer("pointerdown", 200);
  await d.clock.advance(200);
  pointer("pointerup", 200);
  assert.ok(d.sockets.last.sent.at(-1).value < 0);
});

test("Clear runs its chain in order and stops at the first failure", async () => {
  const ok = () => [200, {}];
  const d = await loadDashboard({
    routes: {
      "POST /api/v1/stop": () => [204],
      "POST /api/v1/splats/unload": () => [500, { error: { code: "INTERNAL", message: "Splat unload broke", details: null } }],
      "POST /api/v1/matterport/unload": ok,
    },
  });
  assert.equal(await d.call("clearProjection"), false);
  assert.equal(d.toast(), "Splat unload broke");
  assert.equal(d.apiRequests("/api/v1/matterport/unload").length, 0);
  const button = d.document.getElementById("clearProjectionBtn");
  assert.equal(button.textContent, "Clear");
  assert.equal(button.disabled, false);

  for (const p of ["splats/unload", "objects/environment/exit", "objects/clear", "view/reset"]) d.routes[`POST /api/v1/${p}`] = ok;
  d.get("state").yaw = 30;
  assert.equal(await d.call("clearProjection"), true);
  assert.equal(d.toast(), "Projection cleared to transparent.");
  assert.equal(d.get("state").yaw, 0);
  assert.equal(d.get("state").playback, "stopped");
  const order = d.requests.filter((r) => r.method === "POST" && r.url !== "/api/v1/logs/client").map((r) => r.url);
  assert.deepEqual(order.slice(-6), [
    "/api/v1/stop", "/api/v1/splats/unload", "/api/v1/matterport/unload",
    "/api/v1/objects/environment/exit", "/api/v1/objects/clear", "/api/v1/view/reset",
  ]);

  // A step whose route the program does not serve (404) is skipped: the chain goes on to the
  // view reset, and the skipped area's answer hook is not called.
  for (const p of ["matterport/unload", "objects/environment/exit", "objects/clear"]) delete d.routes[`POST /api/v1/${p}`];
  let objectsCleared = 0;
  d.get("hooks").clear.objects = () => (objectsCleared += 1);
  d.get("state").yaw = 25;
  assert.equal(await d.call("clearProjection"), true);
  assert.equal(d.toast(), "Projection cleared to transparent.");
  assert.equal(d.get("state").yaw, 0);
  assert.equal(objectsCleared, 0);
  assert.equal(d.apiRequests("/api/v1/view/reset").length, 2);
  const skipped = (await d.logRecords()).filter((r) => r.context === "clear.step.skipped").map((r) => r.details.url);
  assert.deepEqual(skipped, ["/api/v1/matterport/unload", "/api/v1/objects/environment/exit", "/api/v1/objects/clear"]);
});

test("status pushes and the playback poll", async () => {
  const d = await loadDashboard({
    routes: { "GET /api/v1/playback/state": () => [200, { state: "playing", title: "Clip", position_seconds: 5, duration_seconds: 60, can_seek: true }] },
  });
  const state = d.get("state");
  d.sockets.last.open();
  d.sockets.last.receive({ type: "state", state: "paused", yaw: 12, eye_level_offset_m: 0.25 });
  assert.equal(state.playback, "paused");
  assert.equal(state.yaw, 12);
  assert.equal(d.document.getElementById("eyeLevelValue").textContent, "+0.25 m");
  d.sockets.last.receive({ type: "state", yaw: 0 }); // no state: kept; a zero yaw is the room's yaw
  assert.equal(state.playback, "paused");
  assert.equal(state.yaw, 0);
  d.sockets.last.receive({ type: "state", yaw: 12 });
  d.sockets.last.receive({ type: "state", yaw: null }); // not a number: kept
  assert.equal(state.yaw, 12);
  d.sockets.last.receive("not json");
  d.sockets.last.receive({ type: "error", msg: "<b>Nope</b>" });
  assert.equal(d.toast(), "<b>Nope</b>");
  assert.equal(d.document.getElementById("toast").children.length, 0);
  await d.clock.advance(2000);
  assert.equal(state.playback, "playing");
  assert.equal(state.title, "Clip");
  assert.equal(state.duration, 60);
  assert.ok((await d.logRecords()).some((r) => r.context === "console.warn" && r.message.startsWith("Bad WebSocket message")));
});

test("eye level posts clamped offsets and content zoom stays locked", async () => {
  const d = await loadDashboard({
    routes: {
      "POST /api/v1/view/eye_level": () => [500, {}],
      "POST /api/v1/view/content_zoom": () => [200, {}],
    },
  });
  await d.call("setEyeLevel", 0.9);
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/view/eye_level").find((r) => r.method === "POST").body), { offset_m: 0.6 });
  assert.equal(d.document.getElementById("eyeLevelValue").textContent, "+0.60 m");
  assert.equal(d.toast(), "Could not update eye level.");
  await d.call("setEyeLevel", -0.25);
  assert.equal(d.document.getElementById("eyeLevelValue").textContent, "-0.25 m");
  await d.call("resetContentZoom");
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/view/content_zoom").find((r) => r.method === "POST").body), { zoom: 1 });
  assert.equal(d.document.getElementById("contentZoomValue").textContent, "Locked");
  assert.equal(d.document.getElementById("contentZoomSlider").disabled, true);
});

test("every API request is logged at its start and its end", async () => {
  const d = await loadDashboard({ routes: { "GET /api/v1/status": () => [503, {}] } });
  await d.call("apiFetch", "/api/v1/status");
  const records = (await d.logRecords()).filter((r) => r.details.url === "/api/v1/status" || r.message === "GET /api/v1/status");
  assert.deepEqual(records.map((r) => [r.level, r.context]), [["debug", "api.fetch.start"], ["warn", "api.fetch.done"]]);
  assert.equal(records[1].message, "GET /api/v1/status -> 503");
  assert.equal(records[1].details.ok, false);
  assert.equal(d.apiRequests("/api/v1/status")[0].url, "/api/v1/status");
});
