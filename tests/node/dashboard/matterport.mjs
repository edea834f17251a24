// Matterport in real headless Chromium against the running program, with the stand-in viewer
// bundle (OSTREL_MATTERPORT_BUNDLE_DIR) and the Matterport addresses on a closed loopback port:
// the SDK key saved in the settings overlay; a space id staged and the frame at its bundle
// address; the viewer's hints hidden; the camera's sweep sent by its public key; Forward fading
// to the sweep ahead and syncing it; Left without a neighbour turning 20°; Floorplan; the look
// joystick turning only the controller; a bundle without MP_SDK giving its message. The phone
// opens a space and walks by touch. Screenshots at 1440x900 and 390x844; the page never scrolls.
//
// Usage: node matterport.mjs --base URL --key KEY --setup-password P --out DIR --sid SID
import { join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import {
  api, args, centreOf, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, statusYaw, still, until,
} from "./chromium.mjs";

const { values: own } = parseArgs({ options: { sid: { type: "string" } }, strict: false });
const sid = own.sid;
const KEY_A = "aaaaaaaa000000000000000000000001";
const KEY_B = "bbbbbbbb000000000000000000000002";
const SDK_KEY = "stand-in-browser-key";
const NO_BUNDLE =
  "Local Matterport SDK Bundle did not load. Re-extract the release ZIP so matterport-showcase-bundle sits beside the EXE.";

const browser = await launchChromium();
const pageErrors = [];
const viewer = (page) => page.frame({ url: /\/matterport-bundle\/showcase\.html/ });
const standIn = async (page) => viewer(page).evaluate(() => JSON.parse(JSON.stringify(window.standIn.calls)));
// The sweep ids the page asked the runtime to project, in order.
const watchSweepLoads = (page) => {
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/v1/matterport/load-sweep")) sent.push(r.postDataJSON().sweep_id);
  });
  return sent;
};
const ready = async (page) => {
  try {
    await until("the SDK controller to be ready", () => page.evaluate(() => state.matterport.sdkReady), 30000);
  } catch (error) {
    const seen = await page.evaluate(() => ({
      toast: document.getElementById("toast").textContent,
      frame: document.getElementById("matterportSdkDollhouseFrame").getAttribute("src"),
      url: state.matterport.url,
      key: state.matterport.sdkKey,
      sid: state.matterport.sdkControllerSid,
      hosts: DASHBOARD_HOSTS,
      parsed: matterportSidFromInput(state.matterport.url),
      loading: state.matterport.loading,
    }));
    throw new Error(`${error.message}: ${JSON.stringify(seen)}\n${(page.consoleLines || []).join("\n")}`);
  }
};

// Opens a space by its id from the main field.
async function openSpace(page, touch) {
  page.consoleLines = [];
  page.on("console", (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  const input = page.locator("#matterportInput");
  if (touch) await input.tap();
  else await input.click();
  await input.fill(sid);
  if (touch) await page.locator("#matterportBtn").tap();
  else await page.keyboard.press("Enter");
}

let desktopPage = null;
let sweepLoads = null;

const checks = [
  ["the SDK key saved in the settings overlay", async () => {
    const page = await openDashboard(browser, desktop, "?mode=intuiface", pageErrors);
    await page.locator("#intuifaceSettingsBtn").click();
    await page.locator("#intuifaceSettingsOverlay.show").waitFor();
    await page.locator("#matterportSdkKeyInput").fill(SDK_KEY);
    await page.locator("#matterportSaveSdkKeyBtn").click();
    await until("the saved toast", async () => (await page.locator("#toast").textContent()) === "Matterport SDK key saved.");
    await until("the pill", async () => (await page.locator("#matterportSdkKeyStatus").textContent()) === "SDK saved");
    assert.equal(await page.locator("#matterportSdkKeyInput").inputValue(), "");
    const status = await (await api("GET", "/api/v1/matterport/sdk-key")).json();
    assert.equal(status.sdk_key_configured, true);
    assert.equal(status.sdk_key, SDK_KEY);
    await still(page);
    await page.screenshot({ path: join(args.out, "matterport-settings-1440x900.png") });
    await page.context().close();
    return status.sdk_key_source;
  }],

  ["an id staged; the frame at the bundle address; the viewer's hints hidden", async () => {
    const page = await openDashboard(browser, desktop, "?mode=matterport", pageErrors);
    desktopPage = page;
    sweepLoads = watchSweepLoads(page);
    await openSpace(page, false);
    await ready(page);
    const scene = (await (await api("GET", "/api/v1/matterport/state")).json()).active;
    assert.ok(scene && scene.provider === "matterport" && scene.id === sid, JSON.stringify(scene));
    const src = new URL(await page.locator("#matterportSdkDollhouseFrame").getAttribute("src"));
    assert.equal(src.origin + src.pathname, `${new URL(page.url()).origin}/matterport-bundle/showcase.html`);
    assert.deepEqual(Object.fromEntries(src.searchParams), {
      m: sid, play: "1", qs: "1", brand: "0", title: "0", help: "0", vr: "0", tour: "0", applicationKey: SDK_KEY,
    });
    const hidden = await viewer(page).evaluate(() =>
      [".nudge", ".ctaContainer .helpCta", "#tutorial"].map((s) => getComputedStyle(document.querySelector(s)).display),
    );
    assert.deepEqual(hidden, ["none", "none", "none"]);
    const calls = await standIn(page);
    assert.deepEqual(calls.connect, [true], "connected with the frame's own window");
    assert.deepEqual(calls.settings.map(([n]) => n).sort(), ["help", "labels", "showcase_help", "tutorial"]);
    assert.deepEqual(calls.mode, ["mode.dollhouse"], "the inside view is put back to the dollhouse");
    return src.search;
  }],

  ["the camera's sweep is sent by its public key", async () => {
    const page = desktopPage;
    await until("the first sweep load", () => sweepLoads.length > 0, 15000);
    assert.equal(sweepLoads[0], KEY_A);
    assert.ok(sweepLoads.every((id) => /^[0-9a-f]{32}$/.test(id)), sweepLoads.join(","));
    // The runtime cannot reach the closed Matterport port: the bubble says why.
    await until("the native status bubble", () => page.locator("#matterportNativeStatus").isVisible(), 30000);
    await still(page);
    await page.screenshot({ path: join(args.out, "matterport-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    return `${sweepLoads.join(", ")}; bubble "${await page.locator("#matterportNativeStatus").textContent()}"`;
  }],

  ["Forward fades to the sweep ahead and syncs it", async () => {
    const page = desktopPage;
    const before = sweepLoads.length;
    await page.locator('[data-matterport-dir="forward"]').click();
    await until("the stand-in's move", async () => (await standIn(page)).moveTo.length > 0);
    assert.deepEqual((await standIn(page)).moveTo[0], ["sw-b", "transition.fade"]);
    await until("the sweep load of the sweep ahead", () => sweepLoads.slice(before).includes(KEY_B), 15000);
    await until("the current sweep", async () => (await page.evaluate(() => state.matterport.currentSweepId)) === KEY_B);
    return sweepLoads.slice(before).join(", ");
  }],

  ["Left without a neighbour turns the controller 20°", async () => {
    const page = desktopPage;
    const before = (await standIn(page)).rotate.length;
    await until("the navigation to be free", async () => !(await page.evaluate(() => state.matterport.loading)));
    await page.locator('[data-matterport-dir="left"]').click();
    await until("the turn", async () => (await standIn(page)).rotate.length > before);
    const [h, v, speed] = (await standIn(page)).rotate[before];
    assert.ok(Math.abs(h + (20 * Math.PI) / 180) < 1e-9 && v === 0 && speed === 2, JSON.stringify([h, v, speed]));
    return `${h.toFixed(4)} rad`;
  }],

  ["Floorplan moves the viewer and shows pressed", async () => {
    const page = desktopPage;
    await page.locator("#matterportFloorplanViewBtn").click();
    await until("the mode call", async () => (await standIn(page)).mode.includes("mode.floorplan"));
    await until("the button", async () => (await page.locator("#matterportFloorplanViewBtn").getAttribute("aria-pressed")) === "true");
    assert.equal(await page.locator("#matterportDollhouseViewBtn").getAttribute("aria-pressed"), "false");
    // The Bright palette, looked at once, then back.
    await page.locator("#themeToggle").click();
    await still(page);
    await page.screenshot({ path: join(args.out, "matterport-bright-1440x900.png") });
    await page.locator("#themeToggle").click();
  }],

  ["the look joystick turns only the controller", async () => {
    const page = desktopPage;
    const yawBefore = await statusYaw();
    const before = (await standIn(page)).rotate.length;
    const stick = page.locator("#matterportJoystick");
    await stick.scrollIntoViewIfNeeded();
    const centre = await centreOf(stick);
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    await page.mouse.move(centre.x + 60, centre.y, { steps: 6 });
    await new Promise((r) => setTimeout(r, 600));
    await page.mouse.up();
    await until("look turns", async () => (await standIn(page)).rotate.length > before, 20000);
    const turns = (await standIn(page)).rotate.slice(before);
    assert.ok(turns.every(([, v, speed]) => v === 0 && speed === 1), JSON.stringify(turns.slice(0, 3)));
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await statusYaw(), yawBefore, "the projection's yaw is left alone");
    return `${turns.length} turns`;
  }],

  ["the phone opens a space and walks by touch", async () => {
    const page = await openDashboard(browser, phone, "?mode=matterport", pageErrors);
    const loads = watchSweepLoads(page);
    await openSpace(page, true);
    await ready(page);
    await until("a sweep load", () => loads.length > 0, 15000);
    await until("the navigation to be free", async () => !(await page.evaluate(() => state.matterport.loading)));
    await page.locator('[data-matterport-dir="forward"]').tap();
    await until("the sweep ahead", () => loads.includes(KEY_B), 15000);
    await still(page);
    await page.screenshot({ path: join(args.out, "matterport-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    await page.context().close();
    return loads.join(", ");
  }],

  ["a bundle without MP_SDK gives the bundle message", async () => {
    assert.equal((await api("POST", "/api/v1/matterport/sdk-key", { sdk_key: "no-sdk-bundle" })).status, 204);
    await desktopPage.context().close();
    const page = await openDashboard(browser, desktop, "?mode=matterport", pageErrors);
    await until("the key", async () => (await page.evaluate(() => state.matterport.sdkKey)) === "no-sdk-bundle");
    await openSpace(page, false);
    await until("the message", async () => (await page.locator("#toast").textContent()) === NO_BUNDLE, 30000);
    await page.context().close();
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
