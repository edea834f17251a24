// SuperSplat: what a typed input loads or searches, the shown scene, search results, and the
// walk buttons (a held button repeats; a hidden or unfocused page stops it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, pointerEvent, settle } from "./harness.mjs";

const scene = (over = {}) => ({
  provider: "super_splat",
  id: "scene-1",
  title: "Atrium",
  source_url: "https://superspl.at/scene/abc",
  projection_message: "Atrium on the projection.",
  ...over,
});

async function splatPage(routes = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=splat",
    routes: {
      "GET /api/v1/splats/state": () => [200, { active: null }],
      "POST /api/v1/splats/load": (body) => [200, scene({ source_url: body.url })],
      "POST /api/v1/view/splat_move": () => [204],
      ...routes,
    },
  });
  d.status = () => d.document.getElementById("splatStatus").textContent;
  d.submit = async (text) => {
    d.document.getElementById("splatInput").value = text;
    d.document.getElementById("splatForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
  };
  return d;
}

const DEFAULT_STATUS = "Native PLY/splat/SOG/SSOG/SSPROJ/KSPLAT/SPZ v1-v4/GLB glTF asset ready when loaded.";

test("an address, a file by its ending, a path or a scene id is loaded; other text is searched", async () => {
  const cases = [
    ["C:\\scenes\\room.ply", "load"],
    ["\\\\host\\a.ksplat", "load"],
    ["/a/b.SPZ?x=1", "load"],
    ["scans/garden.compressed.ply", "load"],
    ["HTTP://example.com/scene", "load"],
    ["abc-12", "load"], // 6 id characters
    ["abc12", "search"], // 5
    ["two words", "search"],
    ["  ", "nothing"],
  ];
  const d = await splatPage({ "GET /api/v1/splats/search?q=abc12&limit=18": () => [200, { results: [] }] });
  for (const [text, expected] of cases) {
    d.requests.length = 0;
    await d.submit(text);
    const loads = d.requests.filter((r) => r.url === "/api/v1/splats/load");
    const searches = d.requests.filter((r) => r.url.startsWith("/api/v1/splats/search"));
    assert.equal(loads.length, expected === "load" ? 1 : 0, text);
    assert.equal(searches.length, expected === "search" ? 1 : 0, text);
    if (expected === "load") assert.deepEqual(JSON.parse(loads[0].body), { url: text.trim() });
    if (expected === "search") assert.equal(searches[0].url, `/api/v1/splats/search?${new URLSearchParams({ q: text, limit: "18" })}`);
    d.call("closeOverlay", d.get("els").searchOverlay);
  }
});

test("the status shows a SuperSplat scene's message; another provider's scene or none the default", async () => {
  const d = await splatPage();
  const setSplatState = d.get("setSplatState");
  const cases = [
    [{ active: scene() }, "Atrium on the projection.", "https://superspl.at/scene/abc"],
    [scene({ source_url: null }), "Atrium on the projection.", "scene-1"],
    [{ active: { provider: "matterport", id: "m1", title: "Loft", projection_message: "Matterport ready" } }, DEFAULT_STATUS, null],
    [{ active: null }, DEFAULT_STATUS, null],
  ];
  for (const [record, text, url] of cases) {
    setSplatState(record);
    assert.equal(d.status(), text);
    assert.equal(d.get("state").splat.url, url);
  }
  // A status push carries the live scene too, null included.
  d.sockets.last.open();
  d.sockets.last.receive({ type: "state", live_scene: scene() });
  assert.equal(d.status(), "Atrium on the projection.");
  d.sockets.last.receive({ type: "state", live_scene: null });
  assert.equal(d.status(), DEFAULT_STATUS);
});

test("a failed load is toasted and shown in the status", async () => {
  const d = await splatPage({
    "POST /api/v1/splats/load": () => [400, { error: { code: "SPLAT_INVALID", message: "Unsupported splat file", details: null } }],
  });
  await d.submit("/data/x.ply");
  assert.equal(d.toast(), "Unsupported splat file");
  assert.equal(d.status(), "Unsupported splat file");
  assert.equal(d.document.getElementById("splatLoading").hidden, true);
});

test("search results: loadable ones load their address, the others are disabled; a failure adds a card", async () => {
  const results = [
    { title: "Garden", creator: "Ana", native_projection_available: true, source_url: "https://superspl.at/scene/g", id: "g" },
    { title: "", creator: "", native_projection_available: false, id: "locked" },
    { title: "Only id", native_projection_available: true, id: "only-id-1" },
  ];
  const d = await splatPage({ "GET /api/v1/splats/search?q=old+garden&limit=18": () => [200, { results, message: "" }] });
  await d.submit("old garden");
  const cards = [...d.document.querySelectorAll("#ytResults .result-card")];
  assert.deepEqual(
    cards.map((c) => [c.querySelector("strong").textContent, c.disabled]),
    [["Garden", false], ["Untitled Splat", true], ["Only id", false]],
  );
  assert.match(cards[1].textContent, /SuperSplat.*Export token or direct asset required/);
  cards[2].click();
  await settle();
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/splats/load")[0].body), { url: "only-id-1" });
  assert.equal(d.get("state").searchOpen, false);
  assert.equal(d.toast(), "Native splat projection loaded.");

  const failing = await splatPage({ "GET /api/v1/splats/search?q=x+y&limit=18": () => [502, "<html>"] });
  await failing.submit("x y");
  assert.match(failing.document.getElementById("ytResults").textContent, /Search failedSplat search failed\./);
  assert.equal(failing.toast(), "Splat search failed.");
});

test("a walk button held for one second sends 10 steps; without the socket they are posted", async () => {
  const d = await splatPage();
  const forward = d.document.querySelector('[data-splat-forward="1"]');
  forward.dispatchEvent(pointerEvent(d.window, "pointerdown", { pointerId: 3 }));
  await d.clock.advance(1000);
  forward.dispatchEvent(pointerEvent(d.window, "pointerup", { pointerId: 3 }));
  await d.clock.advance(500);
  const steps = d.apiRequests("/api/v1/view/splat_move").map((r) => JSON.parse(r.body));
  assert.equal(steps.length, 10);
  assert.deepEqual(steps[0], { forward_m: 0.18, strafe_m: 0, lift_m: 0 });

  // Over an open socket the steps go as "splat_move" commands.
  d.sockets.last.open();
  const left = d.document.querySelector('[data-splat-strafe="-1"]');
  left.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await d.clock.advance(230);
  left.dispatchEvent(new d.window.KeyboardEvent("keyup", { key: "Enter", bubbles: true }));
  await d.clock.advance(500);
  assert.deepEqual(d.sockets.last.sent, Array(3).fill({ cmd: "splat_move", forward_m: 0, strafe_m: -0.18, lift_m: 0 }));
});

test("a held walk button stops when the page is hidden or loses the focus", async () => {
  for (const end of ["hidden", "blur", "pointerleave"]) {
    const d = await splatPage();
    const back = d.document.querySelector('[data-splat-forward="-1"]');
    back.dispatchEvent(pointerEvent(d.window, "pointerdown", { pointerId: 4, pointerType: "mouse" }));
    await d.clock.advance(250); // 3 steps: at 0, 110 and 220 ms
    if (end === "hidden") {
      Object.defineProperty(d.document, "visibilityState", { value: "hidden", configurable: true });
      d.document.dispatchEvent(new d.window.Event("visibilitychange"));
    } else if (end === "blur") {
      d.window.dispatchEvent(new d.window.Event("blur"));
    } else {
      back.dispatchEvent(pointerEvent(d.window, "pointerleave", { pointerId: 4, pointerType: "mouse", bubbles: false }));
    }
    await d.clock.advance(2000);
    assert.equal(d.apiRequests("/api/v1/view/splat_move").length, 3, end);
    assert.equal(back.classList.contains("active"), false, end);
  }
});
