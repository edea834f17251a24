// What the Chromium scripts share: their command line, waiting helpers, the API seen from outside
// the page (bearer key), and the headless browser itself.
//
// Command line: --base http://[::1]:PORT --key KEY --setup-password P --out DIR [--chromium PATH]
import { mkdirSync } from "node:fs";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

export const { values: args } = parseArgs({
  options: {
    base: { type: "string" },
    key: { type: "string" },
    "setup-password": { type: "string" },
    out: { type: "string" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
  // A script may take options of its own beside these.
  strict: false,
});
export const base = args.base;
export const key = args.key;
mkdirSync(args.out, { recursive: true });

// The sanitizer builds run the program several times slower: waits are stretched by the same
// whole-number OSTREL_TEST_TIME_SCALE the C++ tests use (1 when unset).
export const timeScale = Math.max(1, Math.floor(Number(process.env.OSTREL_TEST_TIME_SCALE) || 1));

// Polls fn until it answers something truthy, and returns that.
export const until = async (what, fn, timeout = 10000) => {
  const end = Date.now() + timeout * timeScale;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};
// Waits until no CSS animation runs (a panel rises in when shown).
export const still = (p) =>
  p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"), null, { timeout: 10000 * timeScale });
export const api = (method, path, body, headers = {}) =>
  fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
export const statusYaw = async () => (await (await api("GET", "/api/v1/status")).json()).yaw_degrees;

// `extraArgs` join the browser's command line (a host-resolver rule that sends an outside host
// name to a loopback fake, say).
export const launchChromium = (extraArgs = []) =>
  chromium.launch({
    executablePath: args.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", ...extraArgs],
  });

export const desktop = { viewport: { width: 1440, height: 900 } };
export const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

// Opens `url`, once more when the browser dropped the load because the machine's network links
// changed meanwhile (tests beside this one add and remove links of their own).
export async function gotoSteadily(page, url) {
  try {
    return await page.goto(url);
  } catch (error) {
    if (!String(error).includes("net::ERR_NETWORK_CHANGED")) throw error;
    return page.goto(url);
  }
}

// A logged-in dashboard page in a fresh context (the key in the fragment becomes the cookie),
// connected, with its animations done. Page errors and browser dialogs (none may open: the
// browser's own prompt would show a password in clear text) are collected.
export async function openDashboard(browser, contextOptions, query = "", pageErrors = []) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.dialogs = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    d.dismiss();
  });
  await gotoSteadily(page, `${base}/dashboard/login#api_key=${encodeURIComponent(key)}`);
  await page.waitForURL(`${base}/dashboard`);
  if (query) await gotoSteadily(page, `${base}/dashboard${query}`);
  await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
  await still(page);
  return page;
}

// Whether the document itself scrolls (a panel may scroll inside).
export const pageScrolls = (p) =>
  p.evaluate(
    () => document.documentElement.scrollHeight > window.innerHeight + 1 || document.documentElement.scrollWidth > window.innerWidth + 1,
  );

// The toast's text once it shows (the latest toast wins).
export const toastText = async (p) => {
  await p.locator("#toast.show").waitFor();
  return p.locator("#toast").textContent();
};

// Real touch input through the browser's input layer: a finger put down at `from`, moved in
// `steps` even steps to `to` with `stepMs` between them, and lifted (unless `lift` is false).
export async function touchDrag(page, from, to, { steps = 10, stepMs = 16, lift = true } = {}) {
  const cdp = await page.context().newCDPSession(page);
  const point = (x, y) => [{ x: Math.round(x), y: Math.round(y), id: 1, radiusX: 1, radiusY: 1, force: 1 }];
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point(from.x, from.y) });
  for (let i = 1; i <= steps; i++) {
    await new Promise((r) => setTimeout(r, stepMs));
    const x = from.x + ((to.x - from.x) * i) / steps;
    const y = from.y + ((to.y - from.y) * i) / steps;
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: point(x, y) });
  }
  if (lift) await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  return cdp;
}

// `count` quick taps at `at` through one input session, every event queued at once: on a busy
// machine the page still handles them back to back, so the taps' own timing is what it sees.
export async function touchTaps(page, at, count = 1) {
  const cdp = await page.context().newCDPSession(page);
  const point = [{ x: Math.round(at.x), y: Math.round(at.y), id: 1, radiusX: 1, radiusY: 1, force: 1 }];
  const sent = [];
  for (let i = 0; i < count; i++) {
    sent.push(cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: point }));
    sent.push(cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] }));
  }
  await Promise.all(sent);
  await cdp.detach();
}

// A finger held on `target`'s centre for `ms`, then lifted.
export async function touchHold(page, locator, ms) {
  const box = await locator.boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const cdp = await touchDrag(page, centre, centre, { steps: 0, lift: false });
  await new Promise((r) => setTimeout(r, ms));
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

export const centreOf = async (locator) => {
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

// Runs each [what, check] in turn, printing "ok <check>" (with the check's note) or "FAILED
// <check>" and the reason; the page errors collected count as one more check. Then `cleanup`,
// and the program is shut down through the API. Exits 1 when any failed.
export async function runChecks(checks, pageErrors, cleanup = async () => {}) {
  let failed = 0;
  try {
    for (const [what, check] of checks) {
      const started = Date.now();
      try {
        const note = await check();
        console.log(`ok ${what}${note ? ` (${note})` : ""} [${Date.now() - started} ms]`);
      } catch (error) {
        failed += 1;
        console.log(`FAILED ${what}: ${error && error.stack ? error.stack : error}`);
      }
    }
    if (pageErrors.length) {
      failed += 1;
      console.log(`FAILED the pages raised no errors: ${pageErrors.join("; ")}`);
    }
  } finally {
    await cleanup();
    await api("POST", "/api/v1/shutdown", {}).catch(() => {});
  }
  process.exit(failed ? 1 : 0);
}
