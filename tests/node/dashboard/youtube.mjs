// YouTube in real headless Chromium against the running program, whose yt-dlp is a fake in the
// data folder's `tools` (search runs print result lines; any other run is handed to the real
// yt-dlp with the watch address replaced by a loopback 360 clip): on the phone by touch a search,
// its second page and "Load more", a result staged as its watch address, Playing, Pause and the
// volume, and a long failure text inside its card; on the desktop page by mouse the setup-mode
// seek. Screenshots at 390x844 and 1440x900; the page never scrolls.
//
// Usage: node youtube.mjs --base URL --key KEY --setup-password P --out DIR --search WORDS
//        --results N (lines each search run prints)
import { join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import {
  api, args, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, still, timeScale, toastText, touchTaps, until,
} from "./chromium.mjs";

const { values: own } = parseArgs({ options: { search: { type: "string" }, results: { type: "string" } }, strict: false });
const total = Number(own.results);
const browser = await launchChromium();
const pageErrors = [];
const playback = async () => (await api("GET", "/api/v1/playback/state")).json();
const videoCards = (page) => page.locator("#ytResults .result-card:not(.load-more-card):not(.message-card)");
const loadMore = (page) => page.locator("#ytResults .load-more-card", { hasText: "Load more results" });

const checks = [
  ["on the phone: search, its second page, Load more, stage a result, Playing, Pause, volume", async () => {
    const page = await openDashboard(browser, phone, "?mode=youtube", pageErrors);
    const searches = [];
    const streams = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname === "/api/v1/youtube/search") searches.push(Object.fromEntries(u.searchParams));
      if (u.pathname === "/api/v1/youtube/stream") streams.push(JSON.parse(r.postData()));
    });
    await page.screenshot({ path: join(args.out, "youtube-empty-390x844.png") });
    await page.locator("#ytInput").tap();
    await page.locator("#ytInput").fill(own.search);
    await page.locator("#ytBtn").tap();
    await page.locator("#searchOverlay.show").waitFor();
    await loadMore(page).waitFor({ timeout: 60000 * timeScale });
    assert.equal(await videoCards(page).count(), 24, "6 quick results, then 18");
    assert.deepEqual(searches.map((s) => s.limit), ["6", "18"]);
    assert.equal(searches[1].exclude_ids.split(",").length, 6);
    await still(page);
    await page.screenshot({ path: join(args.out, "youtube-results-390x844.png") });
    await loadMore(page).tap();
    await until("the last results", async () => (await videoCards(page).count()) === total, 60000);
    assert.equal(await loadMore(page).count(), 0, "a short page offers no more");
    assert.equal(searches[2].exclude_ids.split(",").length, 24);
    const ids = await page.evaluate(() => videoSearch.results.map((r) => r.video_id));
    assert.equal(new Set(ids).size, ids.length, "no video repeats");

    await videoCards(page).first().tap();
    assert.equal(await toastText(page), "Video loading on the projection.");
    assert.deepEqual(streams, [{ url: `https://www.youtube.com/watch?v=${ids[0]}` }]);
    await page.locator("#videoMeta").filter({ hasText: "Playing" }).waitFor({ timeout: 60000 * timeScale });
    // A busy machine may have the runtime fill its buffer again for a moment.
    await until("the runtime to play", async () => (await playback()).state === "playing", 30000);
    await still(page);
    await page.screenshot({ path: join(args.out, "youtube-playing-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    assert.equal(await page.locator("#statusText").textContent(), "Playing", "the status line no longer says loading");

    await page.locator("#playPauseBtn").filter({ hasText: "Pause" }).tap();
    await until("the runtime to pause", async () => (await playback()).state === "paused");
    await page.locator("#playPauseBtn").filter({ hasText: "Play" }).waitFor();
    // The volume slider, tapped at 40 % of its track (the tap's events queued at once, so that a
    // busy machine does not stretch it into a press).
    const box = await page.locator("#volumeSlider").boundingBox();
    await touchTaps(page, { x: box.x + box.width * 0.4, y: box.y + box.height / 2 });
    const shown = Number((await page.locator("#volumeValue").textContent()).replace("%", ""));
    assert.ok(shown > 25 && shown < 55, `volume shown ${shown}%`);
    await until("the runtime's volume", async () => Math.abs((await playback()).volume - shown / 100) < 0.011);

    // A failure whose text carries a long address wraps inside its card and its toast.
    const failure = `Video stream could not be reached or read: ffprobe failed (${args.base}/clips/${"a_long_segment_".repeat(8)}.mp4)`;
    await page.evaluate((text) => {
      openSearchOverlay("Search results", "Tap a result to play it.", null);
      els.ytResults.replaceChildren(messageCard("Search failed", text));
      showToast(text);
    }, failure);
    await still(page);
    await page.screenshot({ path: join(args.out, "youtube-error-390x844.png") });
    const outside = await page.evaluate(() =>
      [...document.querySelectorAll("#searchOverlay *, #toast")]
        .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > window.innerWidth)
        .map((e) => e.id || e.className || e.tagName),
    );
    assert.deepEqual(outside, [], "nothing of the error card or toast reaches past the phone's width");
    await page.context().close();
    return `${total} results in three pages, volume ${shown}%`;
  }],

  ["on the desktop page by mouse: setup mode shows the seek slider and a release seeks once", async () => {
    const page = await openDashboard(browser, desktop, "?mode=youtube", pageErrors);
    const seeks = [];
    page.on("websocket", (ws) =>
      ws.on("framesent", (f) => String(f.payload).includes('"seek"') && seeks.push(JSON.parse(f.payload))),
    );
    page.on("request", (r) => r.url().endsWith("/api/v1/seek") && seeks.push(JSON.parse(r.postData())));
    // The page was opened before this listener: reconnecting its socket lets the listener see it.
    await page.reload();
    await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
    assert.equal(await page.locator("#seekLine").isVisible(), false, "no seek outside setup mode");
    await page.locator("#devToggleBtn").click();
    await page.locator("#setupPasswordInput").fill(args["setup-password"]);
    await page.locator("#setupPasswordSubmitBtn").click();
    await page.locator("#seekLine").waitFor();
    if ((await playback()).state === "paused") await page.locator("#playPauseBtn").click();
    await until("a seekable video", () => page.evaluate(() => state.canSeek && state.duration > 4), 60000);
    const duration = await page.evaluate(() => state.duration);
    const box = await page.locator("#seekSlider").boundingBox();
    await page.mouse.click(box.x + box.width * 0.7, box.y + box.height / 2);
    await until("the seek to be sent", () => seeks.length > 0);
    const target = seeks[0].value ?? seeks[0].seconds;
    assert.ok(Math.abs(target - duration * 0.7) < duration * 0.05, `seek to ${target} of ${duration}`);
    await until("the position to follow", async () => Math.abs((await playback()).position_seconds - target) < 2.5, 20000);
    // By the time the runtime has seeked, a second seek of the same release would have gone too.
    assert.equal(seeks.length, 1, JSON.stringify(seeks));
    await still(page);
    await page.screenshot({ path: join(args.out, "youtube-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await page.context().close();
    return `seek to ${target.toFixed(1)} s of ${duration.toFixed(1)} s`;
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
