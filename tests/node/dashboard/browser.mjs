// The dashboard in real headless Chromium (Debian's chromium, driven by playwright-core) against
// the running program. Ends by shutting the program down through the API and watching the page
// reconnect. Prints one "ok <check>" line per check; exits 1 on the first failure.
//
// Usage: node browser.mjs --base http://[::1]:PORT --key KEY --setup-password P --out DIR
import { join } from "node:path";
import assert from "node:assert/strict";
import { api, args, base, key, launchChromium, statusYaw, still, until } from "./chromium.mjs";

const ok = (what) => console.log(`ok ${what}`);
const browser = await launchChromium();

try {
  // ---- Login: the key in the fragment becomes the HttpOnly cookie and leaves the history ------
  const desktop = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await desktop.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(`${base}/dashboard/login#api_key=${encodeURIComponent(key)}`);
  await page.waitForURL(`${base}/dashboard`);
  // The tab's history: its blank start, then one entry that the login replaced twice (first
  // without the fragment, then by the dashboard); no entry holds the key.
  assert.equal(await page.evaluate(() => history.length), 2, "the login entry is replaced");
  await page.goBack();
  assert.equal(page.url(), "about:blank");
  await page.goForward();
  await page.waitForURL(`${base}/dashboard`);
  const cookies = await desktop.cookies();
  const cookie = cookies.find((c) => c.name === "zq_dashboard_key");
  assert.ok(cookie, "the dashboard cookie is set");
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, "Strict");
  assert.equal(await page.evaluate(() => document.cookie.includes("zq_dashboard_key")), false);
  ok("login lands on /dashboard with the history entry replaced and the cookie set");

  await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
  ok("the page shows Connected once the WebSocket opens");

  // ---- Layout at both sizes ---------------------------------------------------------------
  await still(page);
  await page.screenshot({ path: join(args.out, "dashboard-1440x900.png") });
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const phonePage = await phone.newPage();
  await phonePage.goto(`${base}/dashboard`);
  await phonePage.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
  await still(phonePage);
  await phonePage.screenshot({ path: join(args.out, "dashboard-390x844.png") });
  const noPageScroll = (p) =>
    p.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight + 1 && document.documentElement.scrollWidth <= window.innerWidth + 1);
  assert.ok(await noPageScroll(page), "the desktop page does not scroll");
  assert.ok(await noPageScroll(phonePage), "the phone page does not scroll");
  const columns = (p) => p.evaluate(() => getComputedStyle(document.getElementById("appGallery")).gridTemplateColumns.split(" ").length);
  assert.equal(await columns(page), 4);
  assert.equal(await columns(phonePage), 1);
  await phonePage.goto(`${base}/dashboard?mode=youtube`);
  await phonePage.locator("#youtubeJoystick").waitFor();
  await still(phonePage);
  await phonePage.screenshot({ path: join(args.out, "youtube-390x844.png") });
  await phone.close();
  ok("screenshots at 1440x900 and 390x844 saved");

  // ---- Favorites ----------------------------------------------------------------------------
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("ostrel_dashboard_favorites_v1"))), ["matterport", "objectstudio"]);
  for (const id of ["youtube", "maps", "desktop"]) await page.locator(`#appGallery [data-app-id="${id}"] .star-btn`).click();
  await page.locator("#toast.show").filter({ hasText: "Favorites full. Remove one to add Desktop Control." }).waitFor();
  assert.deepEqual(await page.evaluate(() => state.favorites), ["matterport", "objectstudio", "youtube", "maps"]);
  await page.reload();
  assert.deepEqual(await page.evaluate(() => state.favorites), ["matterport", "objectstudio", "youtube", "maps"]);
  ok("favorites load with the defaults first; a fifth star shows the full toast");

  // ---- Setup mode ---------------------------------------------------------------------------
  await page.locator("#devToggleBtn").click();
  await page.locator("#setupPasswordInput").fill("not the password");
  const unlockAnswer = page.waitForResponse((r) => r.url().endsWith("/api/v1/setup/unlock"));
  await page.locator("#setupPasswordInput").press("Enter");
  assert.equal((await unlockAnswer).status(), 401);
  await page.locator("#toast").filter({ hasText: "Incorrect setup password" }).waitFor();
  assert.equal(await page.evaluate(() => state.developerMode), false);
  await page.locator("#setupPasswordInput").fill(args["setup-password"]);
  const unlocked = page.waitForResponse((r) => r.url().endsWith("/api/v1/setup/unlock"));
  await page.locator("#setupPasswordInput").press("Enter");
  assert.equal((await unlocked).status(), 200);
  await page.locator("#devToggleBtn").filter({ hasText: "Setup: On" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("ostrelDeveloperModeUnlocked")), "true");
  await page.locator('#appGallery [data-app-id="ostrelmr"]').waitFor();
  ok("the setup dialog posts /api/v1/setup/unlock and setup mode opens only on success");

  // ---- Text, never HTML -----------------------------------------------------------------------
  await page.evaluate(() => {
    APP_DEFINITIONS.maps.title = '<img src=x onerror="window.__xss=1">';
    renderAppGallery();
    showToast(APP_DEFINITIONS.maps.title);
  });
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("#appGallery img, #toast img").count(), 0);
  assert.ok((await page.locator("#appGallery").textContent()).includes('<img src=x onerror="window.__xss=1">'));
  ok("a title holding markup shows as text");

  // ---- Client log -------------------------------------------------------------------------------
  const logBodies = [];
  await page.route("**/api/v1/logs/client", async (route) => {
    logBodies.push(route.request().postData());
    await route.continue();
  });
  await page.evaluate(() => console.log("y".repeat(2000)));
  const logged = await until("the 2,000-character record", () =>
    logBodies.map((b) => (b ? JSON.parse(b) : null)).find((r) => r && r.context === "console.log"),
  );
  assert.equal(logged.message, "y".repeat(1600) + "...");
  assert.equal(logged.source, "dashboard");
  await page.unroute("**/api/v1/logs/client");
  // A failing log request: the beacon refused, the post aborted. One console call, one request.
  const failing = [];
  await page.route("**/api/v1/logs/client", (route) => {
    failing.push(JSON.parse(route.request().postData() || "{}"));
    return route.abort("failed");
  });
  await page.evaluate(() => {
    navigator.sendBeacon = () => false;
    console.error("this record is lost");
  });
  await page.waitForTimeout(1000);
  // The playback poll goes on logging its requests meanwhile; none of the records is about the
  // failed log post itself.
  assert.equal(failing.filter((r) => r.message === "this record is lost").length, 1);
  assert.deepEqual(failing.filter((r) => JSON.stringify(r).includes("logs/client")), [], "the failed log post is not logged again");
  await page.unroute("**/api/v1/logs/client");
  ok("a 2,000-character console.log reaches the client log cut to 1,600 + '...'; a failing post never logs itself");

  // ---- The joystick and the yaw buttons turn the projection -------------------------------------
  await page.goto(`${base}/dashboard?mode=youtube`);
  await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
  const frames = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => frames.push(f.payload)));
  await page.reload();
  await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
  await still(page);
  await page.screenshot({ path: join(args.out, "youtube-1440x900.png") });
  const yawBefore = await statusYaw();
  const box = await page.locator("#youtubeJoystick").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 2, box.y + box.height / 2, { steps: 4 });
  await page.waitForTimeout(700);
  await page.mouse.up();
  await until("the projection to turn", async () => Math.abs((await statusYaw()) - yawBefore) > 20);
  ok("dragging the joystick turns the projection (the status route's yaw changes)");

  frames.length = 0;
  const yawMid = await statusYaw();
  const right = page.locator('#youtubePanel [data-yaw-hold="right"]');
  const rbox = await right.boundingBox();
  await page.mouse.move(rbox.x + rbox.width / 2, rbox.y + rbox.height / 2);
  await page.mouse.down();
  // Held long enough for several batches even when a loaded machine slows the page's timers.
  await page.waitForTimeout(1500);
  await page.mouse.up();
  const deltas = await until("yaw deltas", () => {
    const d = frames.map((f) => JSON.parse(f)).filter((c) => c.cmd === "yaw_delta");
    return d.length > 2 ? d : null;
  });
  assert.ok(deltas.every((c) => c.value < 0), "the right button turns right");
  assert.ok(deltas.slice(0, -1).every((c) => Math.abs(c.value) >= 0.05), "batched to at least 0.05 degrees");
  await until("the projection to turn back", async () => (await statusYaw()) !== yawMid);
  ok(`the yaw buttons send batched deltas (${deltas.length} commands)`);
  assert.deepEqual(pageErrors, []);

  // ---- Reconnecting: stop the program and time the retries ----------------------------------------
  await page.evaluate(() => {
    window.__wsAttempts = [];
    ws.addEventListener("close", () => (window.__closedAt = performance.now()));
    const Native = window.WebSocket;
    window.WebSocket = function (...a) {
      window.__wsAttempts.push(performance.now());
      return new Native(...a);
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
  assert.equal((await api("POST", "/api/v1/shutdown", {})).status < 300, true);
  await page.locator("#wsStatus").filter({ hasText: "Reconnecting..." }).waitFor({ timeout: 15000 });
  const closedAt = await page.evaluate(() => window.__closedAt);
  const attempts = await until("five retries", () => page.evaluate(() => (window.__wsAttempts.length >= 5 ? window.__wsAttempts : null)), 40000);
  const waits = attempts.slice(0, 5).map((t, i) => Math.round(t - (i === 0 ? closedAt : attempts[i - 1])));
  const expected = [1000, 2000, 4000, 8000, 10000];
  for (let i = 0; i < 5; i++)
    assert.ok(Math.abs(waits[i] - expected[i]) < 600, `retry ${i + 1} after ${waits[i]} ms, expected ${expected[i]}`);
  assert.equal(await page.locator("#wsStatus").textContent(), "Reconnecting...");
  ok(`stopping the program shows Reconnecting... with retries after ${waits.join(", ")} ms`);
} finally {
  await browser.close();
}
