// Intuiface in real headless Chromium against the running program, whose Intuiface cloud is a
// loopback fake and whose Player is a test program under the test folder's ProgramFiles: on the
// phone by touch the key saved and the Player selected in Settings ("Ready", the ready toast
// once), Launch Player and Close Player starting and ending the test program; on the desktop by
// mouse the library with 16:9 thumbnails from the runtime's proxy, its filters, a launch
// followed to completion once its folder appears under LOCALAPPDATA, and a second launch
// cancelled by Escape. Screenshots at 390x844 and 1440x900; the page never scrolls.
//
// Usage: node intuiface.mjs --base URL --key KEY --setup-password P --out DIR --cloud-key K
//        --player-id ID --player-pid-file FILE --staging-dir DIR --stage-id ID --stage-name NAME
//        --slow-id ID
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import { desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, still, timeScale, until, args } from "./chromium.mjs";

const { values: own } = parseArgs({
  options: {
    "cloud-key": { type: "string" },
    "player-id": { type: "string" },
    "player-pid-file": { type: "string" },
    "staging-dir": { type: "string" },
    "stage-id": { type: "string" },
    "stage-name": { type: "string" },
    "slow-id": { type: "string" },
  },
  strict: false,
});
const browser = await launchChromium();
const pageErrors = [];
const long = 60000 * timeScale;
const playerPid = () => (existsSync(own["player-pid-file"]) ? Number(readFileSync(own["player-pid-file"], "utf8").trim()) : null);
const alive = (pid) => pid !== null && existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");

// Every toast the page shows, in order.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      const t = document.getElementById("toast");
      if (t.classList.contains("show")) window.__toasts.push(t.textContent);
    }).observe(document.getElementById("toast"), { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ["class"] });
  });
  return () => page.evaluate(() => window.__toasts.slice());
}
// Waits until the page has shown the toast (a later toast may already have replaced it).
const waitToast = (page, text) =>
  until(`the toast "${text}"`, () => page.evaluate((t) => window.__toasts.includes(t), text), 60000);

const checks = [
  ["on the phone: key and Player saved, Ready with one ready toast, Launch and Close Player run the test program", async () => {
    const page = await openDashboard(browser, phone, "?mode=intuiface", pageErrors);
    const toasts = await recordToasts(page);
    const playerPolls = [];
    page.on("requestfinished", (r) => r.url().endsWith("/api/v1/intuiface/cloud/players") && playerPolls.push(Date.now()));
    await page.locator("#intuifaceStatusPill").filter({ hasText: "No key" }).waitFor();
    await still(page);
    await page.screenshot({ path: join(args.out, "intuiface-empty-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");

    await page.locator("#intuifaceSettingsBtn").tap();
    await page.locator("#intuifaceSettingsOverlay.show").waitFor();
    await page.locator("#intuifaceKeyInput").fill(own["cloud-key"]);
    assert.equal(await page.locator("#intuifaceKeyInput").getAttribute("type"), "password");
    await page.locator("#intuifaceSaveKeyBtn").tap();
    await waitToast(page, "Intuiface API key saved.");
    await page.locator("#intuifaceStatusPill").filter({ hasText: "Not connected" }).waitFor({ timeout: long });
    assert.equal(await page.locator("#intuifaceKeyRow").isHidden(), true);
    await page.locator("#intuifaceSettingsOverlay [data-close-overlay]").tap();

    // Launch Player starts the test program.
    await page.locator("#intuifaceLaunchBtn").tap();
    await waitToast(page, "Intuiface Player launch requested.");
    const pid = await until("the test Player to start", () => playerPid(), long);
    assert.ok(alive(pid), "the Player runs");

    await page.locator("#intuifaceSettingsBtn").tap();
    await page.locator("#intuifacePlayerInput").fill(own["player-id"]);
    await page.locator("#intuifaceSavePlayerBtn").tap();
    await waitToast(page, "Selected Intuiface Player saved.");
    await page.locator("#intuifaceStatusPill").filter({ hasText: "Ready" }).waitFor({ timeout: long });
    await page.locator("#intuifaceSettingsOverlay [data-close-overlay]").tap();
    // Two more Player polls (every 7 s) keep it ready without a second toast.
    const polled = playerPolls.length;
    await until("two more Player polls", () => playerPolls.length >= polled + 2, 40000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal((await toasts()).filter((t) => t === "Intuiface screen is ready to connect.").length, 1, JSON.stringify(await toasts()));
    assert.match(await page.locator("#intuifaceStatusText").textContent(), new RegExp(`Ready to connect to screen \\(${own["player-id"]}\\)`));
    await still(page);
    await page.screenshot({ path: join(args.out, "intuiface-ready-390x844.png") });

    // Close Player ends it.
    await page.locator("#intuifaceCloseBtn").tap();
    await waitToast(page, "Intuiface Player close requested.");
    await until("the test Player to end", () => !alive(pid), long);
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    await page.context().close();
    return `Player pid ${pid} started and ended`;
  }],

  ["on the desktop page by mouse: 16:9 thumbnails through the proxy, filters, a launch to completion, Escape cancels a second", async () => {
    const page = await openDashboard(browser, desktop, "?mode=intuiface", pageErrors);
    await recordToasts(page);
    await page.locator("#intuifaceStatusPill").filter({ hasText: "Ready" }).waitFor({ timeout: long });
    await page.locator("#intuifaceBrowseBtn").click();
    await page.locator("#intuifaceBrowseOverlay.show").waitFor();
    const cards = page.locator("#intuifaceExperienceGrid .experience-card");
    await until("the library", async () => (await cards.count()) >= 3, long);
    const thumbs = await until("the thumbnails", () =>
      page.evaluate(() => {
        const imgs = [...document.querySelectorAll("#intuifaceExperienceGrid .experience-thumb img")];
        if (imgs.length === 0 || !imgs.every((i) => i.complete && i.naturalWidth > 0)) return null;
        return imgs.map((i) => {
          const box = i.parentElement.getBoundingClientRect();
          return { src: i.getAttribute("src"), ratio: box.width / box.height };
        });
      }),
    long);
    for (const t of thumbs) {
      assert.match(t.src, /^\/api\/v1\/intuiface\/cloud\/experience-thumbnail\?/);
      assert.ok(Math.abs(t.ratio - 16 / 9) < 0.02, `ratio ${t.ratio}`);
    }
    await still(page);
    await page.screenshot({ path: join(args.out, "intuiface-library-1440x900.png") });
    const all = await cards.count();
    await page.locator('#intuifaceBrowseOverlay [data-filter="downloaded"]').click();
    const downloaded = await cards.count();
    await page.locator('#intuifaceBrowseOverlay [data-filter="cloud"]').click();
    const cloud = await cards.count();
    assert.ok(downloaded < all && cloud < all && downloaded + cloud <= all, `${all} all, ${downloaded} downloaded, ${cloud} cloud only`);
    assert.equal(await page.locator('#intuifaceBrowseOverlay [data-filter="cloud"]').getAttribute("aria-pressed"), "true");
    await page.locator('#intuifaceBrowseOverlay [data-filter="all"]').click();

    // A launch of an experience not yet staged: it completes once its folder appears.
    rmSync(join(own["staging-dir"], own["stage-id"]), { recursive: true, force: true });
    await page.locator("#intuifaceSearchInput").fill(own["stage-id"]);
    await cards.first().click();
    await page.locator("#intuifacePlayJobOverlay.show").waitFor();
    // The dialog names the experience as the library does, not by its id.
    await page.locator("#intuifacePlayJobTitle").filter({ hasText: `Launching ${own["stage-name"]}` }).waitFor();
    await page.locator("#intuifacePlayJobProgressText").filter({ hasText: "% complete" }).waitFor({ timeout: long });
    await still(page);
    await page.screenshot({ path: join(args.out, "intuiface-launch-1440x900.png") });
    mkdirSync(join(own["staging-dir"], own["stage-id"]), { recursive: true });
    await waitToast(page, "Experience downloaded and launched.");
    await page.locator("#intuifacePlayJobOverlay.show").waitFor({ state: "detached" }).catch(() => {});
    assert.equal(await page.locator("#intuifacePlayJobOverlay").evaluate((o) => o.classList.contains("show")), false);
    const first = await page.locator("#intuifaceExperienceList .history-row strong").first().textContent();
    assert.match(first, /^1\. /);

    // A second launch, never staged: Escape deletes it on the runtime.
    const deletes = [];
    page.on("response", (r) => r.request().method() === "DELETE" && r.url().includes("/api/v1/intuiface/cloud/play/") && deletes.push(r.status()));
    await page.locator("#intuifaceBrowseBtn").click();
    await page.locator("#intuifaceSearchInput").fill(own["slow-id"]);
    await cards.first().click();
    await page.locator("#intuifacePlayJobOverlay.show").waitFor();
    await page.locator("#intuifacePlayJobState").filter({ hasText: "Working" }).waitFor({ timeout: long });
    await page.keyboard.press("Escape");
    await waitToast(page, "Launch cancelled.");
    assert.deepEqual(deletes, [200]);
    const rows = await page.locator("#intuifaceExperienceList .history-row").count();
    assert.equal(rows, 2, "two launches in the history");
    await still(page);
    await page.screenshot({ path: join(args.out, "intuiface-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await page.context().close();
    return `${all} experiences (${downloaded} downloaded, ${cloud} cloud only)`;
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
