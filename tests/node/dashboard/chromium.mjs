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
export const api = (method, path, body) =>
  fetch(base + path, {
    method,
    headers: { Authorization: `Bearer ${key}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
export const statusYaw = async () => (await (await api("GET", "/api/v1/status")).json()).yaw_degrees;

export const launchChromium = () =>
  chromium.launch({
    executablePath: args.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
