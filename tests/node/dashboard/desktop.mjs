// Desktop Control in real headless Chromium against the running program on an X server of its
// own (DISPLAY): a 100 px touch drag on the phone's touchpad moves the X pointer 130 px; a tap,
// then a double tap, reach a small X client (xev) as one, then three more button presses; text
// and Ctrl + Enter typed on the desktop page by mouse arrive as keys. Screenshots at 390x844 and
// 1440x900; the page never scrolls. Prints "ok <check>" or "FAILED <check>"; exits 1 on a failure.
//
// Usage: DISPLAY=:N node desktop.mjs --base http://[::1]:PORT --key KEY --setup-password P --out DIR
import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  api, args, centreOf, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, still, touchDrag, touchTaps, until,
} from "./chromium.mjs";

const browser = await launchChromium();
const pageErrors = [];
const input = (path, body) => api("POST", `/api/v1/input/${path}`, body, { "x-ostrel-control": "input" });
const xdotool = (...a) => execFileSync("xdotool", a, { encoding: "utf8" }).trim();
const pointer = () => {
  const m = xdotool("getmouselocation").match(/x:(\d+) y:(\d+)/);
  return { x: Number(m[1]), y: Number(m[2]) };
};

// A small client that logs its key and button events; the pointer is put over it, and it is
// raised over the projection window and given the keyboard focus.
const xevLog = join(args.out, "desktop-xev.log");
const xev = spawn("sh", ["-c", `exec stdbuf -oL xev -name keylog -geometry 400x300+600+400 -event keyboard -event button > '${xevLog}'`]);
const xevText = () => {
  try {
    return readFileSync(xevLog, "utf8");
  } catch (_) {
    return "";
  }
};
const presses = () => (xevText().match(/ButtonPress event/g) || []).length;
const keysyms = () => [...xevText().matchAll(/KeyPress event[\s\S]*?\(keysym 0x[0-9a-f]+, ([^)]+)\)/g)].map((m) => m[1]);
let xevWindow = null;
const overXev = async () => {
  xevWindow ||= await until("the X client's window", () => {
    try {
      return xdotool("search", "--name", "^keylog$").split("\n")[0] || null;
    } catch (_) {
      return null;
    }
  });
  xdotool("windowraise", xevWindow);
  xdotool("windowfocus", "--sync", xevWindow);
  assert.equal((await input("mouse/move", { absolute: true, x: 800, y: 550 })).status, 200);
};

const checks = [
  ["a 100 px touch drag on the phone's touchpad moves the X pointer 130 px", async () => {
    const page = await openDashboard(browser, phone, "?mode=desktop", pageErrors);
    await page.locator("#desktopStatusPill").filter({ hasText: "Ready" }).waitFor();
    await page.screenshot({ path: join(args.out, "desktop-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    assert.equal((await input("mouse/move", { absolute: true, x: 300, y: 300 })).status, 200);
    const pad = page.locator("#desktopTouchpad");
    const c = await centreOf(pad);
    const moves = [];
    page.on("request", (r) => r.url().endsWith("/input/mouse/move") && moves.push(JSON.parse(r.postData())));
    await touchDrag(page, { x: c.x - 50, y: c.y }, { x: c.x + 50, y: c.y }, { steps: 25, stepMs: 12 });
    await until("the pointer to reach x 430", () => pointer().x === 430, 5000).catch(() => {});
    assert.deepEqual(pointer(), { x: 430, y: 300 }, `moves sent: ${JSON.stringify(moves)}`);
    assert.equal(presses(), 0, "a drag clicks nothing");
    await page.context().close();
    return `${moves.length} move requests`;
  }],

  ["a tap, then a double tap, reach the X client as one, then three button presses", async () => {
    const page = await openDashboard(browser, phone, "?mode=desktop", pageErrors);
    await page.locator("#desktopStatusPill").filter({ hasText: "Ready" }).waitFor();
    await overXev();
    const c = await centreOf(page.locator("#desktopTouchpad"));
    await touchTaps(page, c, 1);
    await until("one press", () => presses() === 1);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(presses(), 1);
    await touchTaps(page, c, 2);
    await until("three more presses", () => presses() === 4);
    await new Promise((r) => setTimeout(r, 700));
    assert.equal(presses(), 4, xevText().slice(-2000));
    assert.equal(await page.locator("#desktopStatusText").textContent(), "Double click sent.");
    await page.context().close();
  }],

  ["text and Ctrl + Enter sent from the desktop page by mouse arrive as keys", async () => {
    const page = await openDashboard(browser, desktop, "?mode=desktop", pageErrors);
    await page.locator("#desktopStatusPill").filter({ hasText: "Ready" }).waitFor();
    await still(page);
    await page.screenshot({ path: join(args.out, "desktop-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await overXev();
    const before = keysyms().length;
    await page.locator("#desktopTextInput").click();
    await page.keyboard.type("Hi");
    await page.locator("#desktopTextSendBtn").click();
    await until("the text's keys", () => keysyms().length >= before + 2);
    await until("the field to empty", async () => (await page.locator("#desktopTextInput").inputValue()) === "");
    await page.locator('[data-key-toggle="ctrl"]').click();
    assert.equal(await page.locator('[data-key-toggle="ctrl"]').getAttribute("aria-pressed"), "true");
    await page.locator('[data-input-combo="enter"]').click();
    await until("Ctrl + Enter", () => keysyms().slice(before).includes("Return"));
    const typed = keysyms().slice(before).filter((k) => k !== "Shift_L");
    assert.deepEqual(typed, ["H", "i", "Control_L", "Return"]);
    assert.equal(await page.locator('[data-key-toggle="ctrl"]').getAttribute("aria-pressed"), "true", "Ctrl stays latched");
    await page.screenshot({ path: join(args.out, "desktop-keys-1440x900.png") });
    await page.context().close();
    return typed.join(" ");
  }],
];

await runChecks(checks, pageErrors, async () => {
  xev.kill();
  await browser.close();
});
