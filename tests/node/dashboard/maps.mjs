// Maps in real headless Chromium against the running program, whose imagery service, geocoder
// and map tile services are loopback fakes (the tile host names sent to loopback by a
// host-resolver rule): on the phone by touch a place search that opens the panorama and draws
// the street tiles around it by the sub-host rule, "Move forward" stepping over the WebSocket, a
// pan, a pinch, a held press and a double tap that posts the tapped point; on the desktop page by
// mouse the satellite style (its first host fails, the second serves; the wrapper times the two), full-screen
// rotation in turns of at most 8° and the wheel stopping at zoom 19. Screenshots at 390x844 and
// 1440x900; the page never scrolls.
//
// Usage: node maps.mjs --base URL --key KEY --setup-password P --out DIR --tile-port PORT
//        --place TEXT --start-pano ID --ahead-pano ID
import { join } from "node:path";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import {
  api, args, centreOf, desktop, launchChromium, openDashboard, pageScrolls, phone, runChecks, still, timeScale, touchDrag, touchHold, touchTaps, until,
} from "./chromium.mjs";

const { values: own } = parseArgs({
  options: {
    "tile-port": { type: "string" },
    place: { type: "string" },
    "start-pano": { type: "string" },
    "ahead-pano": { type: "string" },
  },
  strict: false,
});
const browser = await launchChromium(["--host-resolver-rules=MAP *.tiles.test 127.0.0.1"]);
const pageErrors = [];
const streetView = async () => (await api("GET", "/api/v1/streetview/state")).json();

// Web Mercator for 256-pixel tiles, as the map draws it.
const world = (lat, lng, zoom) => {
  const size = 256 * 2 ** zoom;
  const phi = (lat * Math.PI) / 180;
  return { x: ((lng + 180) / 360) * size, y: ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * size };
};
const latLng = (x, y, zoom) => {
  const size = 256 * 2 ** zoom;
  return { lat: (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / size))) * 180) / Math.PI, lng: (x / size) * 360 - 180 };
};

// The tiles shown on the map: address, key, and whether the picture arrived.
const shownTiles = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#osmTileLayer img")]
      .filter((t) => !t.hidden)
      .map((t) => ({ src: t.currentSrc || t.src, key: t.dataset.tileKey, loaded: t.complete && t.naturalWidth === 256 })),
  );
const mapState = (page) =>
  page.evaluate(() => ({ lat: state.mapCenterLat, lng: state.mapCenterLng, zoom: state.mapZoom, pano: state.panoId, heading: state.viewHeading }));

// The socket's sent commands of one kind.
const watchFrames = (page) => {
  const frames = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => frames.push(JSON.parse(f.payload))));
  return frames;
};

// Two fingers down at a and b, moved apart (or together) to a2 and b2, and lifted.
async function pinch(page, [a, b], [a2, b2], steps = 8) {
  const cdp = await page.context().newCDPSession(page);
  const points = (p, q) => [
    { x: Math.round(p.x), y: Math.round(p.y), id: 1, radiusX: 1, radiusY: 1, force: 1 },
    { x: Math.round(q.x), y: Math.round(q.y), id: 2, radiusX: 1, radiusY: 1, force: 1 },
  ];
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: points(a, b) });
  for (let i = 1; i <= steps; i++) {
    await new Promise((r) => setTimeout(r, 16));
    const mix = (p, q) => ({ x: p.x + ((q.x - p.x) * i) / steps, y: p.y + ((q.y - p.y) * i) / steps });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: points(mix(a, a2), mix(b, b2)) });
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
}

const checks = [
  ["on the phone: a place search opens the panorama and draws street tiles by the sub-host rule; steps, pan, pinch, hold, double tap", async () => {
    const page = await openDashboard(browser, phone, "?mode=maps", pageErrors);
    const frames = watchFrames(page);
    await page.reload();
    await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
    await still(page);
    assert.equal(await page.locator("#mapPlaceholder").isVisible(), true);
    await page.screenshot({ path: join(args.out, "maps-empty-390x844.png") });

    const searches = [];
    page.on("request", (r) => r.url().includes("/api/v1/streetview/search") && searches.push(new URL(r.url()).searchParams));
    await page.locator("#placeInput").tap();
    await page.locator("#placeInput").fill(own.place);
    await page.locator("#placeBtn").tap();
    await page.locator("#toast.show").filter({ hasText: "Google Maps loaded." }).waitFor({ timeout: 60000 * timeScale });
    assert.deepEqual([searches[0].get("q"), searches[0].get("limit")], [own.place, "20"]);
    assert.equal((await streetView()).pano_id, own["start-pano"]);
    await page.locator("#streetMapPreview").waitFor();
    const tiles = await until("the street tiles", async () => {
      const t = await shownTiles(page);
      return t.length >= 4 && t.every((x) => x.loaded) ? t : null;
    }, 30000);
    for (const t of tiles) {
      const m = t.src.match(/^http:\/\/([a-d])\.tiles\.test:\d+\/rastertiles\/voyager\/18\/(\d+)\/(\d+)\.png$/);
      assert.ok(m, t.src);
      assert.equal(m[1], "abcd"[(Number(m[2]) + Number(m[3])) % 4], t.src);
    }
    await still(page);
    await page.screenshot({ path: join(args.out, "maps-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");

    // Move forward: the WebSocket takes the step; the status push moves the map.
    await page.locator('#mapsPanel [data-dir="forward"]').tap();
    await until("the step to the ahead panorama", async () => (await mapState(page)).pano === own["ahead-pano"], 30000);
    assert.deepEqual(frames.filter((f) => f.cmd === "nav"), [{ cmd: "nav", direction: "forward" }]);

    // A pan by one finger moves the centre with it.
    const preview = page.locator("#streetMapPreview");
    const box = await preview.boundingBox();
    const mid = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    const before = await mapState(page);
    await touchDrag(page, { x: mid.x + 40, y: mid.y }, { x: mid.x - 40, y: mid.y + 20 }, { steps: 8 });
    const panned = await until("the pan", async () => {
      const s = await mapState(page);
      return s.lng !== before.lng ? s : null;
    });
    const shift = { x: world(panned.lat, panned.lng, 18).x - world(before.lat, before.lng, 18).x, y: world(panned.lat, panned.lng, 18).y - world(before.lat, before.lng, 18).y };
    assert.ok(Math.abs(shift.x - 80) < 3 && Math.abs(shift.y + 20) < 3, `moved ${shift.x}, ${shift.y}`);
    assert.equal((await streetView()).pano_id, own["ahead-pano"], "a pan is no tap or hold");

    // A pinch apart zooms in by whole steps.
    await pinch(page, [{ x: mid.x - 30, y: mid.y }, { x: mid.x + 30, y: mid.y }], [{ x: mid.x - 80, y: mid.y }, { x: mid.x + 80, y: mid.y }]);
    await until("the pinch zoom", async () => (await mapState(page)).zoom === 19);

    // A held press steps forward (the ahead panorama has no link further: the runtime refuses).
    const navs = frames.filter((f) => f.cmd === "nav").length;
    await touchHold(page, preview, 2000);
    await until("the held press's step", () => frames.filter((f) => f.cmd === "nav").length === navs + 1);

    // A double tap posts the tapped point.
    const gotos = [];
    page.on("request", (r) => r.url().endsWith("/api/v1/streetview/goto") && gotos.push(JSON.parse(r.postData())));
    const view = await mapState(page);
    const target = { x: mid.x + 25, y: mid.y - 15 };
    await touchTaps(page, target, 2);
    const [goto] = await until("the double tap's goto", () => (gotos.length ? gotos : null));
    const c = world(view.lat, view.lng, view.zoom);
    const expected = latLng(Math.round(c.x) + 25, Math.round(c.y) - 15, view.zoom);
    assert.ok(Math.abs(goto.lat - expected.lat) < 8e-6 && Math.abs(goto.lng - expected.lng) < 8e-6, JSON.stringify({ goto, expected }));
    assert.equal(goto.radius, 50);
    await page.locator("#svLoading").waitFor({ state: "hidden", timeout: 30000 * timeScale });
    await still(page);
    await page.screenshot({ path: join(args.out, "maps-zoomed-390x844.png") });
    assert.equal(await pageScrolls(page), false, "the phone page does not scroll");
    await page.context().close();
    return `${tiles.length} street tiles, goto ${goto.lat.toFixed(6)}, ${goto.lng.toFixed(6)}`;
  }],

  ["on the desktop page by mouse: satellite from the second host 250 ms after the first fails, full-screen rotation, the wheel stops at 19", async () => {
    const page = await openDashboard(browser, desktop, "?mode=maps", pageErrors);
    const frames = watchFrames(page);
    await page.reload();
    await page.locator("#wsStatus").filter({ hasText: "Connected" }).waitFor();
    await page.locator("#streetMapPreview").waitFor();
    await page.locator("#mapStyleToggleBtn").click();
    await page.locator("#mapStyleToggleBtn").filter({ hasText: "Map" }).waitFor();
    const tiles = await until("the satellite tiles from the second host", async () => {
      const t = await shownTiles(page);
      return t.length >= 4 && t.every((x) => x.loaded) ? t : null;
    }, 30000);
    for (const t of tiles) assert.match(t.src, /^http:\/\/satellite2\.tiles\.test:\d+\/ArcGIS\/rest\/services\/World_Imagery\/MapServer\/tile\/18\/\d+\/\d+$/);
    // The wait between the two hosts' requests is measured where they arrive, by the fake.
    await still(page);
    await page.screenshot({ path: join(args.out, "maps-satellite-1440x900.png") });

    // Full screen: the preview covers the window; dragging around the marker turns the view.
    await page.locator("#mapFullscreenBtn").click();
    await page.locator("#streetMapPreview.map-fullscreen").waitFor();
    const size = await page.evaluate(() => {
      const r = document.getElementById("streetMapPreview").getBoundingClientRect();
      return [r.width, r.height, document.getElementById("streetMapPreview").parentNode === document.body];
    });
    assert.deepEqual(size, [1440, 900, true]);
    const marker = await centreOf(page.locator("#streetMapPreview .map-person"));
    const before = (await mapState(page)).heading;
    const sent = frames.length;
    await page.mouse.move(marker.x + 10, marker.y);
    await page.mouse.down();
    // A quarter circle 200 px out from the marker, from straight up to the right.
    for (let i = 0; i <= 12; i++) {
      const a = (Math.PI / 2) * (i / 12);
      await page.mouse.move(marker.x + 200 * Math.sin(a), marker.y - 200 * Math.cos(a));
    }
    await page.mouse.up();
    const turns = await until("the rotation's turns", () => {
      const t = frames.slice(sent).filter((f) => f.cmd === "yaw_delta").map((f) => f.value);
      return t.length >= 3 ? t : null;
    });
    assert.ok(turns.every((v) => Math.abs(v) <= 8 + 1e-9), `turns ${turns.join(", ")}`);
    const after = (await mapState(page)).heading;
    assert.notEqual(after, before);
    await still(page);
    await page.screenshot({ path: join(args.out, "maps-fullscreen-1440x900.png") });

    // The wheel zooms about the cursor up to 19 and no further.
    await page.mouse.move(marker.x + 300, marker.y + 150);
    // Each wheel event is handled before its dispatch returns; a frame after the last one shows
    // that nothing moved.
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -120);
    await until("zoom 19", async () => (await mapState(page)).zoom === 19);
    // The map's zoom and centre (the heading may still follow the rotation's echoes).
    const view = async () => {
      const { lat, lng, zoom } = await mapState(page);
      return { lat, lng, zoom };
    };
    const top = await view();
    await page.mouse.wheel(0, -120);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await view(), top, "the wheel stops at 19");
    await page.keyboard.press("Escape");
    await page.locator("#streetMapPreview.map-fullscreen").waitFor({ state: "detached" }).catch(() => {});
    assert.equal(await page.evaluate(() => document.getElementById("mapsPanel").contains(document.getElementById("streetMapPreview"))), true);
    await still(page);
    await page.screenshot({ path: join(args.out, "maps-1440x900.png") });
    assert.equal(await pageScrolls(page), false, "the desktop page does not scroll");
    await page.context().close();
    return `${tiles.length} satellite tiles, ${turns.length} turns`;
  }],
];

await runChecks(checks, pageErrors, () => browser.close());
