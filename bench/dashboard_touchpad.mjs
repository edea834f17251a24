// The touchpad's move queue against the real program: a 3 s touch drag at 120 moves/s on the
// Desktop Control page in headless Chromium, on an Xvfb of its own. The page first completes as
// many sequential move round trips as it can in 3 s (the floor: what the network completes one
// after another, fetched by the page itself); the drag's move requests are then measured against that count, and the lag from
// the last touch move to the X pointer's final place against one round trip.
//
//   node bench/dashboard_touchpad.mjs [--runtime build/default/ostrel-runtime] [--seconds 3] [--rate 120]
//                                     [--drags 3]
//
// The figures are the medians of the drags (one lag is a single event, which a shared machine
// can delay at random).
// Prints "touchpad requests: ... ratio R (goal <= 1.0)", "touchpad lag: ... ratio L (goal <= 3.0)" and the
// figures.
// Needs Xvfb, xdotool, Debian's chromium and the playwright-core of tests/node.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(root, "tests", "node", "package.json"))("playwright-core");
const { values: opt } = parseArgs({
  options: {
    runtime: { type: "string", default: join(root, "build", "default", "ostrel-runtime") },
    seconds: { type: "string", default: "3" },
    rate: { type: "string", default: "120" },
    drags: { type: "string", default: "3" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
const seconds = Number(opt.seconds);
const rate = Number(opt.rate);
const dragCount = Math.max(1, Number(opt.drags));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An Xvfb that picks its own display number.
async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((ok, fail) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) ok(`:${text.trim()}`);
    });
    xvfb.on("exit", () => fail(new Error("Xvfb ended")));
  });
  return { xvfb, display };
}

const folder = mkdtempSync(join(tmpdir(), "touchpad-bench-"));
const { xvfb, display } = await startXvfb();
const env = { ...process.env, DISPLAY: display, SDL_AUDIODRIVER: "dummy" };
mkdirSync(join(folder, "data"));
writeFileSync(join(folder, "data", "config.json"), JSON.stringify({ rest_bind_address: "::1" }));
const freePort = await new Promise((ok) => {
  const s = createServer().listen(0, "127.0.0.1", () => {
    const { port } = s.address();
    s.close(() => ok(port));
  });
});
const runtime = spawn(opt.runtime, ["--data-dir", join(folder, "data"), "--port", String(freePort)], {
  env,
  stdio: ["ignore", "ignore", "pipe"],
});
let consoleText = "";
const port = await new Promise((ok, fail) => {
  runtime.stderr.on("data", (d) => {
    consoleText += d;
    const m = consoleText.match(/REST API listening on \[::1\]:(\d+)/);
    if (m) ok(Number(m[1]));
  });
  runtime.on("exit", (code) => fail(new Error(`the program ended (${code}): ${consoleText.slice(-2000)}`)));
});
const key = JSON.parse(readFileSync(join(folder, "data", "config.json"), "utf8")).api_key;
const base = `http://[::1]:${port}`;
const pointer = () => {
  const m = execFileSync("xdotool", ["getmouselocation"], { env, encoding: "utf8" }).match(/x:(\d+) y:(\d+)/);
  return { x: Number(m[1]), y: Number(m[2]) };
};

const browser = await chromium.launch({ executablePath: opt.chromium, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  await page.goto(`${base}/dashboard/login#api_key=${encodeURIComponent(key)}`);
  await page.waitForURL(`${base}/dashboard`);
  await page.goto(`${base}/dashboard?mode=desktop`);
  await page.locator("#desktopStatusPill").filter({ hasText: "Ready" }).waitFor({ timeout: 20000 });

  // The floor: sequential round trips of the same request (same address, headers, body and
  // cookie) from the same page, after a short warm-up, measured before and after the drag (the
  // better count stands: a shared machine slows one or the other at random). The page's own
  // request wrapper also hands two client-log records to the browser for every request; in a
  // drag they leave between moves, but back to back they would be counted as network time, so
  // the floor calls fetch itself. The wrapper's count is printed beside it.
  const sequential = (ms, wrapped = false) =>
    page.evaluate(
      async ([ms, wrapped]) => {
        const end = performance.now() + ms;
        let n = 0;
        while (performance.now() < end) {
          const body = { dx: n % 2 ? -1 : 1, dy: 0 };
          const answer = wrapped
            ? await inputApiPostJson("/api/v1/input/mouse/move", body)
            : await fetch("/api/v1/input/mouse/move", {
                method: "POST",
                credentials: "same-origin",
                headers: { "Content-Type": "application/json", "x-ostrel-control": INPUT_CONTROL_HEADER },
                body: JSON.stringify(body),
              });
          // Read whole, as the touchpad's own requests are, so that the connection is reused.
          await answer.text();
          n += 1;
        }
        return n;
      },
      [ms, wrapped],
    );
  await sequential(300);
  const floorBefore = await sequential(seconds * 1000);

  // One drag: the requests it sent, and the lag from its last move to the answer that put the
  // pointer in its final place.
  const cdp = await context.newCDPSession(page);
  const drag = async () => {
    await fetch(`${base}/api/v1/input/mouse/move`, {
      method: "POST",
      headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json", "x-ostrel-control": "input" },
      body: JSON.stringify({ absolute: true, x: 200, y: 500 }),
    });
    const start = pointer();
    const box = await page.locator("#desktopTouchpad").boundingBox();
    const moves = Math.round(seconds * rate);
    // The drag goes right along the pad's width and back, so its whole path stays on the pad.
    const span = Math.floor(box.width - 40);
    const xAt = (i) => box.x + 20 + span * (1 - Math.abs(1 - (2 * i) / moves));
    const y = box.y + box.height / 2;
    let requests = 0;
    let lastAnswered = null;
    page.on("request", (r) => r.url().endsWith("/input/mouse/move") && (requests += 1));
    // The program answers a move once it has injected it: the last answer is when the pointer
    // reached its final place.
    page.on("requestfinished", (r) => r.url().endsWith("/input/mouse/move") && (lastAnswered = performance.now()));
    const touch = (type, x) =>
      cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x: Math.round(x), y: Math.round(y), id: 1 }] });
    // Ends a little left of where it began: the pointer's final place differs from its start.
    const lastX = xAt(moves) - 37;
    await touch("touchStart", xAt(0));
    const began = performance.now();
    for (let i = 1; i <= moves; i++) {
      const due = began + (i * 1000) / rate;
      const wait = due - performance.now();
      if (wait > 0) await sleep(wait);
      await touch("touchMove", i === moves ? lastX : xAt(i));
    }
    const lastMove = performance.now();
    await touch("touchEnd", lastX);
    const expected = start.x + Math.trunc((Math.round(lastX) - Math.round(xAt(0))) * 1.3 + 1e-6);
    let settled = false;
    while (performance.now() - lastMove < 10000) {
      if (pointer().x === expected) {
        settled = true;
        break;
      }
      await sleep(5);
    }
    const lagMs = settled && lastAnswered !== null ? Math.max(0, lastAnswered - lastMove) : Infinity;
    page.removeAllListeners("request");
    page.removeAllListeners("requestfinished");
    const pointerFinal = pointer();
    return { requests, lagMs, pointerFinal, expected };
  };
  const drags = [];
  for (let k = 0; k < dragCount; k++) drags.push(await drag());
  const floorAfter = await sequential(seconds * 1000);
  const floor = Math.max(floorBefore, floorAfter);
  const wrappedCount = await sequential(seconds * 1000, true);
  const roundTripMs = (seconds * 1000) / floor;
  const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
  const requests = median(drags.map((d) => d.requests));
  const lagMs = median(drags.map((d) => d.lagMs));
  const R = requests / floor;
  const L = lagMs / roundTripMs;
  console.log(`touchpad requests: ${requests} against ${floor} sequential round trips ratio ${R.toFixed(2)} (goal <= 1.0)`);
  console.log(`touchpad lag: ${lagMs.toFixed(1)} ms against a round trip of ${roundTripMs.toFixed(1)} ms ratio ${L.toFixed(2)} (goal <= 3.0)`);
  console.log(
    JSON.stringify({
      touch_moves: Math.round(seconds * rate),
      drags: drags.length,
      move_requests: requests,
      move_requests_each: drags.map((d) => d.requests),
      sequential_round_trips: floor,
      sequential_before_after: [floorBefore, floorAfter],
      sequential_through_the_page_wrapper: wrappedCount,
      round_trip_ms: Number(roundTripMs.toFixed(2)),
      lag_ms: Number(lagMs.toFixed(1)),
      lag_ms_each: drags.map((d) => Number(d.lagMs.toFixed(1))),
      pointers_settled: drags.every((d) => d.pointerFinal.x === d.expected),
    }),
  );
} finally {
  await browser.close();
  runtime.kill("SIGTERM");
  await new Promise((r) => runtime.once("exit", r));
  xvfb.kill();
  rmSync(folder, { recursive: true, force: true });
}
