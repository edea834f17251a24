// Desktop Control: taps and double taps, the whole-pixel move queue with one request in flight,
// latched keys, and the status display.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, pointerEvent, settle } from "./harness.mjs";

const ready = { "GET /api/v1/input/status": () => [200, { available: true }] };

// A dashboard whose click, move and key requests are recorded with the page clock's time.
async function desktopPage(routes = {}) {
  const sent = [];
  const record = (kind) => (body) => {
    sent.push({ kind, body, at: d.clock.now });
    return [200, { ok: true }];
  };
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=desktop",
    routes: {
      ...ready,
      "POST /api/v1/input/mouse/click": record("click"),
      "POST /api/v1/input/mouse/move": record("move"),
      "POST /api/v1/input/key_combo": record("keys"),
      "POST /api/v1/input/text": record("text"),
      ...routes,
    },
  });
  d.sent = sent;
  d.pad = d.document.getElementById("desktopTouchpad");
  d.pointer = (type, x, y = 100) =>
    d.pad.dispatchEvent(pointerEvent(d.window, type, { pointerId: 7, clientX: x, clientY: y }));
  // A press at x = 100 that travels `distance` pixels sideways and lifts after `ms`.
  d.drag = async (distance, ms) => {
    d.pointer("pointerdown", 100);
    if (distance) d.pointer("pointermove", 100 + distance);
    await d.clock.advance(ms);
    d.pointer("pointerup", 100 + distance);
    await settle();
  };
  d.clicks = () => d.sent.filter((s) => s.kind === "click");
  return d;
}

test("a press is a tap only under 12 px of travel and 280 ms", async () => {
  const cases = [
    [11, 200, 1],
    [13, 200, 0],
    [11, 300, 0],
    [0, 279, 1],
  ];
  for (const [distance, ms, clicks] of cases) {
    const d = await desktopPage();
    await d.drag(distance, ms);
    await d.clock.advance(100);
    assert.equal(d.clicks().length, clicks, `${distance} px in ${ms} ms`);
    for (const c of d.clicks()) assert.deepEqual(c.body, { button: "left" });
  }
});

test("two taps 300 ms apart click, then double-click 70 ms apart; a third tap 300 ms later clicks once", async () => {
  const d = await desktopPage();
  await d.drag(0, 50); // up at 50
  await d.clock.advance(250);
  await d.drag(0, 50); // up at 350: a double tap
  await d.clock.advance(250);
  await d.drag(0, 50); // up at 650: the double tap cleared the memory, a single click
  await d.clock.advance(200);
  assert.deepEqual(
    d.clicks().map((c) => c.at),
    [50, 350, 420, 650],
  );
  assert.equal(d.document.getElementById("desktopStatusText").textContent, "Left click sent.");
});

test("a double tap whose first click fails sends no second click", async () => {
  let n = 0;
  const d = await desktopPage({
    "POST /api/v1/input/mouse/click": () => (++n === 2 ? [503, { error: { code: "X", message: "Injector busy", details: null } }] : [200, {}]),
  });
  await d.drag(0, 50);
  await d.clock.advance(100);
  await d.drag(0, 50);
  await d.clock.advance(300);
  assert.equal(n, 2);
  assert.equal(d.toast(), "Injector busy");
  assert.equal(d.document.getElementById("desktopStatusPill").textContent, "Unavailable");
});

test("0.6 px moves send nothing until a whole pixel has gathered; fractions carry over", async () => {
  const d = await desktopPage();
  d.pointer("pointerdown", 100);
  let x = 100;
  const seen = [];
  for (let i = 0; i < 10; i++) {
    x += 0.6;
    d.pointer("pointermove", x);
    await settle();
    seen.push(d.sent.filter((s) => s.kind === "move").length);
  }
  // 0.6 px is 0.78 desktop pixels: the first move alone sends nothing.
  assert.equal(seen[0], 0);
  assert.equal(seen[1], 1);
  const moves = d.sent.filter((s) => s.kind === "move").map((s) => s.body);
  assert.ok(moves.every((m) => Number.isInteger(m.dx) && m.dy === 0));
  assert.equal(moves.reduce((sum, m) => sum + m.dx, 0), 7); // 10 * 0.6 * 1.3 = 7.8
  d.pointer("pointerup", x);
});

test("moves made while a request is in flight go out merged in one request", async () => {
  let release;
  const bodies = [];
  const d = await desktopPage({
    "POST /api/v1/input/mouse/move": (body) => {
      bodies.push(body);
      if (bodies.length > 1) return [200, {}];
      return new Promise((resolve) => (release = () => resolve([200, {}])));
    },
  });
  d.pointer("pointerdown", 100);
  for (let i = 1; i <= 5; i++) d.pointer("pointermove", 100 + 10 * i, 100 + 10 * i);
  await settle();
  assert.deepEqual(bodies, [{ dx: 13, dy: 13 }], "one request in flight");
  release();
  await settle();
  assert.deepEqual(bodies, [{ dx: 13, dy: 13 }, { dx: 52, dy: 52 }]);
  // 100 px of drag moved the pointer 130 px, and the long drag clicked nothing.
  d.pointer("pointerup", 150, 150);
  await settle();
  assert.equal(d.clicks().length, 0);
  const req = d.apiRequests("/api/v1/input/mouse/move")[0];
  assert.equal(req.headers["x-ostrel-control"], "input");
});

test("Enter or Space on the focused touchpad clicks once", async () => {
  const d = await desktopPage();
  for (const key of ["Enter", " "]) d.pad.dispatchEvent(new d.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  d.pad.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Enter", repeat: true, bubbles: true, cancelable: true }));
  await settle();
  assert.equal(d.clicks().length, 2);
});

test("latched Ctrl joins every combo and stays latched; text is sent unchanged and the field emptied", async () => {
  const d = await desktopPage();
  const q = (sel) => d.document.querySelector(sel);
  const ctrl = q('[data-key-toggle="ctrl"]');
  ctrl.click();
  assert.equal(ctrl.getAttribute("aria-pressed"), "true");
  q('[data-input-combo="enter"]').click();
  await settle();
  q('[data-input-combo="escape"]').click();
  await settle();
  ctrl.click();
  q('[data-input-combo="tab"]').click();
  await settle();
  assert.deepEqual(
    d.sent.filter((s) => s.kind === "keys").map((s) => s.body.keys),
    [["ctrl", "enter"], ["ctrl", "escape"], ["tab"]],
  );
  assert.equal(ctrl.getAttribute("aria-pressed"), "false");
  assert.equal(d.document.getElementById("desktopStatusText").textContent, "Tab sent.");

  const field = d.document.getElementById("desktopTextInput");
  field.value = "   ";
  d.document.getElementById("desktopTextSendBtn").click();
  field.value = "  Hello, room  ";
  field.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  await settle();
  assert.deepEqual(d.sent.filter((s) => s.kind === "text").map((s) => s.body), [{ text: "  Hello, room  " }]);
  assert.equal(field.value, "");
});

test("the status display follows the status answer and every request", async () => {
  const cases = [
    [[200, { available: true }], "Ready", "Virtual input ready. Use the touchpad, text, or key shortcuts below.", "Drag to move · Tap click · Double tap"],
    [[200, { available: false }], "Unavailable", "Virtual input is only available on supported runtime hosts.", "Virtual input needs a ready runtime host and valid dashboard auth"],
    [[400, { error: { code: "INPUT_CONTROL_HEADER_REQUIRED", message: "Virtual input requires x-ostrel-control: input", details: null } }], "Unavailable", "Virtual input requires x-ostrel-control: input", null],
    [[500, "not json"], "Unavailable", "Desktop Control is not available right now.", null],
  ];
  for (const [answer, pill, text, label] of cases) {
    const d = await desktopPage({ "GET /api/v1/input/status": () => answer });
    const $ = (id) => d.document.getElementById(id);
    assert.equal($("desktopStatusPill").textContent, pill, text);
    assert.equal($("desktopStatusPill").classList.contains("is-ready"), pill === "Ready");
    assert.equal($("desktopStatusText").textContent, text);
    if (label) assert.equal($("desktopTouchpadLabel").textContent, label);
    // The automatic refreshes stay quiet; Refresh toasts.
    assert.equal(d.toast(), "");
    $("desktopRefreshBtn").click();
    await settle();
    assert.equal(d.toast(), pill === "Ready" ? "Desktop Control ready." : answer[0] === 200 ? "" : text);
  }
});
