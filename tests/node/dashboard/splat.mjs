// SuperSplat and Clear in real headless Chromium against the running program: a local .splat path
// typed on the phone loads; Walk forward held by touch for 1 s moves the splat camera
// (`splat_camera_position` of GET /api/v1/status); a two-word search typed on the desktop page
// reaches the loopback gallery fake and lists its scenes; then Clear, with the splat, a cube and a
// turned view on the projection, sends its six requests in order and leaves nothing. Screenshots
// at 390x844 and 1440x900; the page never scrolls.
//
// Usage: node splat.mjs --base URL --key KEY --setup-password P --out DIR --splat-file PATH
//        --search "two words" --search-titles "A|B"
import { join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import {
  api, args, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, statusYaw, still, toastText, touchHold,
  until,
} from "./chromium.mjs";

const { values: own } = parseArgs({
  options: { "splat-file": { type: "string" }, search: { type: "string" }, "search-titles": { type: "string" } },
  strict: false,
});
const browser = await launchChromium();
const pageErrors = [];
const status = async () => (await api("GET", "/api/v1/status")).json();
const activeScene = async () => (await (await api("GET", "/api/v1/splats/state")).json()).active;
const loadedStatus = "Native splat projection loaded.";

const checks = [
  ["a local .splat path typed on the phone loads", async () => {
    const page = await openDashboard(browser, phone, "?mode=splat", pageErrors);
    await page.locator("#splatInput").tap();
    await page.locator("#splatInput").fill(own["splat-file"]);
    await page.locator("#splatBtn").tap();
    assert.equal(await toastText(page), loadedStatus);
    const scene = await activeScene();
    assert.ok(scene && scene.provider === "super_splat", JSON.stringify(scene));
    await until("the pill to show the scene", async () => (await page.locator("#splatStatus").textContent()) !== "");
    await still(page);
    await page.screenshot({ path: join(args.out, "splat-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    await page.context().close();
    return await page.locator("#splatStatus").textContent().catch(() => scene.projection_message);
  }],

  ["Walk forward held by touch for 1 s moves splat_camera_position", async () => {
    const page = await openDashboard(browser, phone, "?mode=splat", pageErrors);
    const before = (await status()).splat_camera_position;
    await page.evaluate(() => {
      const send = WebSocket.prototype.send;
      window.__splatMoves = 0;
      // How long the page itself saw the button held: on a busy machine that differs from the
      // script's one second.
      const button = document.querySelector('[data-splat-forward="1"]');
      button.addEventListener("pointerdown", () => (window.__splatHeld = { down: performance.now() }));
      button.addEventListener("pointerup", () => (window.__splatHeld.up = performance.now()));
      WebSocket.prototype.send = function (text) {
        if (String(text).includes('"splat_move"')) window.__splatMoves += 1;
        return send.call(this, text);
      };
    });
    await touchHold(page, page.locator('[data-splat-forward="1"]'), 1000);
    const steps = await page.evaluate(() => window.__splatMoves);
    const heldMs = await page.evaluate(() => window.__splatHeld.up - window.__splatHeld.down);
    const moved = await until("the camera to move", async () => {
      const now = (await status()).splat_camera_position;
      const d = Math.hypot(...now.map((v, i) => v - before[i]));
      return d > 0.18 * steps - 0.01 ? d : null; // 0.18 m a step
    });
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await page.evaluate(() => window.__splatMoves), steps, "the walk stopped with the release");
    // One step at the press, then one each 110 ms while held (late timers only ever send fewer).
    assert.ok(steps >= 3 && steps <= 1 + Math.ceil(heldMs / 110), `${steps} steps in ${heldMs.toFixed(0)} ms held`);
    await page.context().close();
    return `${steps} steps in ${heldMs.toFixed(0)} ms, moved ${moved.toFixed(2)} m`;
  }],

  ["a two-word search typed on the desktop page reaches the gallery and lists its scenes", async () => {
    const page = await openDashboard(browser, desktop, "?mode=splat", pageErrors);
    await page.screenshot({ path: join(args.out, "splat-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await page.locator("#splatInput").click();
    await page.keyboard.type(own.search);
    await page.keyboard.press("Enter");
    await page.locator("#searchOverlay.show").waitFor();
    const titles = own["search-titles"].split("|");
    await page.locator("#ytResults .result-card strong", { hasText: titles[0] }).waitFor();
    const shown = await page.locator("#ytResults .result-card strong").allTextContents();
    assert.deepEqual(shown, titles);
    await still(page);
    await page.screenshot({ path: join(args.out, "splat-search-1440x900.png") });
    await page.keyboard.press("Escape");
    await page.context().close();
    return shown.join(", ");
  }],

  ["Clear with a splat, a cube and a turned view sends six requests in order and leaves nothing", async () => {
    const page = await openDashboard(browser, desktop, "?mode=splat", pageErrors);
    if (!(await activeScene())) assert.equal((await api("POST", "/api/v1/splats/load", { url: own["splat-file"] })).status, 200);
    assert.ok((await api("POST", "/api/v1/objects/spawn", { primitive: "cube" })).status < 300, "a cube is spawned");
    assert.equal((await api("POST", "/api/v1/view/yaw", { degrees: 40 })).status, 204);
    await until("the view to turn", async () => Math.abs((await statusYaw()) - 40) < 0.5);
    const answers = [];
    page.on("response", (r) => {
      if (r.request().method() === "POST" && !r.url().endsWith("/logs/client")) answers.push([new URL(r.url()).pathname, r.status()]);
    });
    await page.locator("#clearProjectionBtn").click();
    assert.equal(await toastText(page), "Projection cleared to transparent.");
    assert.deepEqual(answers.map(([p]) => p), [
      "/api/v1/stop", "/api/v1/splats/unload", "/api/v1/matterport/unload",
      "/api/v1/objects/environment/exit", "/api/v1/objects/clear", "/api/v1/view/reset",
    ]);
    for (const [path, st] of answers) assert.ok(st < 300, `${path} answered ${st}`);
    assert.equal(await activeScene(), null, "no splat is left");
    const objects = await (await api("GET", "/api/v1/objects/state")).json();
    assert.equal((objects.instances || objects.objects || []).length, 0, JSON.stringify(objects));
    await until("the view to reset", async () => Math.abs(await statusYaw()) < 0.01);
    await until("the page's yaw to follow", async () => (await page.evaluate(() => state.yaw)) === 0);
    assert.equal(
      await page.locator("#splatStatus").textContent(),
      "Native PLY/splat/SOG/SSOG/SSPROJ/KSPLAT/SPZ v1-v4/GLB glTF asset ready when loaded.",
    );
    await page.context().close();
    return answers.map(([p, st]) => `${p.slice(8)} ${st}`).join(", ");
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
