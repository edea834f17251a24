// Maps: place input (links, searches, result cards), panorama records and headings with the echo
// guard, the Web Mercator map with its tile ranges, cache, retries and marker, and the gestures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, pointerEvent, settle } from "./harness.mjs";

const pano = (id, lat, lng, extra = {}) => ({ pano_id: id, lat, lng, heading: 0, view_heading: 0, links: [], ...extra });

// The maps view with a panorama shown (unless `record` is null) and the preview measured at
// `size`; `routes` join the defaults.
async function mapsPage({ record = pano("pano-a", 51.5, -0.12), routes = {}, size = [320, 220] } = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=maps",
    routes: {
      "GET /api/v1/streetview/state": () => [200, record || { pano_id: null, lat: null, lng: null, links: [] }],
      ...routes,
    },
  });
  const preview = d.document.getElementById("streetMapPreview");
  Object.defineProperty(preview, "clientWidth", { get: () => size[0], configurable: true });
  Object.defineProperty(preview, "clientHeight", { get: () => size[1], configurable: true });
  preview.getBoundingClientRect = () => ({ left: 0, top: 0, width: size[0], height: size[1], right: size[0], bottom: size[1] });
  d.preview = preview;
  d.state = d.get("state");
  d.redraw = () => {
    d.call("forgetMapView");
    return d.call("renderStreetMapPreview");
  };
  d.redraw();
  d.tiles = () => [...d.document.querySelectorAll("#osmTileLayer img")];
  d.shown = () => d.tiles().filter((t) => !t.hidden);
  d.press = (type, x, y, init = {}) =>
    preview.dispatchEvent(pointerEvent(d.window, type, { clientX: x, clientY: y, ...init }));
  d.typePlace = async (text) => {
    d.document.getElementById("placeInput").value = text;
    d.document.getElementById("placeForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
  };
  return d;
}

test("headings turn the short way: 350° asked for 10° shows 370°", async () => {
  const d = await mapsPage();
  const cases = [
    [350, 10, 370],
    [10, 350, -10],
    [0, 180, -180],
    [90, 200, 200],
    [720, 45, 765],
  ];
  for (const [shown, target, expected] of cases) {
    d.state.mapDisplayHeading = shown;
    d.call("applyMapHeading", target, false);
    assert.equal(d.state.mapDisplayHeading, expected, `${shown} -> ${target}`);
    assert.equal(d.state.viewHeading, ((target % 360) + 360) % 360);
  }
  // Drawn once per frame, however many headings arrive.
  const arrow = d.document.getElementById("mapHeadingArrow");
  d.call("applyMapHeading", 0, true);
  d.call("applyMapHeading", 20, false);
  d.call("applyMapHeading", 40, false);
  assert.equal(arrow.style.transform, "rotate(0.000deg)");
  await d.clock.advance(16);
  assert.equal(arrow.style.transform, "rotate(40.000deg)");
  assert.equal(d.document.getElementById("mapHeadingLabel").textContent, "40°");
});

test("a push within 450 ms of a local turn leaves the arrow; a new panorama moves it at once", async () => {
  const d = await mapsPage({ record: pano("pano-a", 51.5, -0.12, { view_heading: 90 }) });
  assert.equal(d.state.mapDisplayHeading, 90);
  d.call("sendYawDelta", 10); // a left turn: the arrow follows at once
  assert.equal(d.state.mapDisplayHeading, 80);
  assert.equal(d.state.viewHeading, 80);
  const push = (record) => d.sockets.last.receive({ type: "state", streetview: record });
  d.sockets.last.open();
  push(pano("pano-a", 51.5, -0.12, { view_heading: 90 }));
  await d.clock.advance(16);
  assert.equal(d.state.mapDisplayHeading, 80, "the late echo is ignored");
  push(pano("pano-b", 51.5001, -0.12, { view_heading: 200 }));
  assert.equal(d.state.mapDisplayHeading, 200, "a new panorama applies its heading at once");
  assert.equal(d.document.getElementById("mapHeadingArrow").style.transform, "rotate(200.000deg)");
});

test("Web Mercator round trips within 1e-6 px at zooms 2, 18 and 19; latitudes are clamped", async () => {
  const d = await mapsPage();
  const toWorld = d.get("latLngToWorld");
  const toLatLng = d.get("worldToLatLng");
  for (const zoom of [2, 18, 19]) {
    for (const [lat, lng] of [[0, 0], [51.5007, -0.1246], [-33.8568, 151.2153], [84.9, 179.99], [-84.9, -179.99]]) {
      const p = toWorld(lat, lng, zoom);
      const back = toLatLng(p.x, p.y, zoom);
      const again = toWorld(back.lat, back.lng, zoom);
      assert.ok(Math.abs(again.x - p.x) < 1e-6 && Math.abs(again.y - p.y) < 1e-6, `${lat},${lng} at ${zoom}`);
    }
  }
  assert.equal(toWorld(90, 0, 2).y, toWorld(85.05112878, 0, 2).y);
  assert.ok(Math.abs(toWorld(85.05112878, 0, 2).y) < 1e-6, "the clamp is the top of the world");
  assert.ok(Math.abs(toWorld(-89, 0, 2).y - 1024) < 1e-6);
});

test("at zoom 2 the tiles cover the view with a margin, rows stay in the world and columns wrap", async () => {
  const d = await mapsPage({ size: [1440, 900] });
  d.state.mapZoom = 2;
  d.state.mapCenterLat = 0;
  d.state.mapCenterLng = 0;
  d.redraw();
  // The world is 1024 px: the view spans x -208 .. 1232 and y 62 .. 962, plus a tile each way.
  const keys = d.shown().map((t) => t.dataset.tileKey);
  const columns = [...new Set(keys.map((k) => Number(k.split("/")[2])))].sort((a, b) => a - b);
  const rows = [...new Set(keys.map((k) => Number(k.split("/")[3])))].sort((a, b) => a - b);
  assert.deepEqual(columns, [-2, -1, 0, 1, 2, 3, 4, 5]);
  assert.deepEqual(rows, [0, 1, 2, 3]);
  const src = (column, row) => d.shown().find((t) => t.dataset.tileKey === `street/2/${column}/${row}`).src;
  // Column -1 is column 3 of the world, 5 is 1; the sub-host is |x + y| mod 4 of the wrapped column.
  assert.equal(src(-1, 0), "https://d.basemaps.cartocdn.com/rastertiles/voyager/2/3/0.png");
  assert.equal(src(5, 2), "https://d.basemaps.cartocdn.com/rastertiles/voyager/2/1/2.png");
  assert.equal(src(0, 1), "https://b.basemaps.cartocdn.com/rastertiles/voyager/2/0/1.png");
  const tile = d.shown().find((t) => t.dataset.tileKey === "street/2/0/0");
  assert.equal(tile.style.transform, "translate3d(208px, -62px, 0)");
  assert.equal(tile.alt, "");
  assert.equal(tile.referrerPolicy, "no-referrer");
  assert.equal(tile.draggable, false);
  // An unchanged view draws nothing.
  assert.equal(d.call("renderStreetMapPreview"), false);
});

test("the cache never keeps more than its limit outside the view; hidden tiles stay in the page", async () => {
  const d = await mapsPage();
  const cache = d.get("mapTileCache");
  const toWorld = d.get("latLngToWorld");
  const toLatLng = d.get("worldToLatLng");
  let max = 0;
  for (let step = 0; step < 120; step++) {
    const c = toWorld(d.state.mapCenterLat, d.state.mapCenterLng, 18);
    const next = toLatLng(c.x + 256 * 3, c.y, 18);
    d.state.mapCenterLat = next.lat;
    d.state.mapCenterLng = next.lng;
    d.call("renderStreetMapPreview");
    max = Math.max(max, cache.size);
  }
  assert.ok(max <= 900, `the cache held ${max}`);
  assert.equal(cache.size, 900);
  const inView = d.shown().length;
  assert.ok(d.tiles().length > inView, "tiles out of view are hidden, not removed");
  assert.ok(d.tiles().length <= 900);
});

test("a satellite tile whose three sources fail is tried 3 sources plus 2 retries, then hidden", async () => {
  const d = await mapsPage();
  d.call("setMapTileStyle", "satellite");
  const tile = d.shown()[0];
  const [, zoom, x, y] = tile.dataset.tileKey.split("/");
  const tries = [[0, tile.src]];
  const fail = async (wait) => {
    tile.dispatchEvent(new d.window.Event("error"));
    await d.clock.advance(wait - 1);
    const before = tile.getAttribute("src");
    await d.clock.advance(1);
    tries.push([wait, tile.getAttribute("src"), before]);
  };
  await fail(250);
  await fail(250);
  await fail(1200);
  await fail(2400);
  tile.dispatchEvent(new d.window.Event("error"));
  await d.clock.advance(10000);
  const arc = (host) => `${host}/ArcGIS/rest/services/World_Imagery/MapServer/tile/${zoom}/${y}/${x}`;
  const query = `https://mt1.google.com/vt?lyrs=s&x=${x}&y=${y}&z=${zoom}`;
  assert.deepEqual(
    tries.map(([wait, src]) => [wait, src]),
    [[0, arc("https://server.arcgisonline.com")], [250, arc("https://services.arcgisonline.com")], [250, query], [1200, query], [2400, query]],
  );
  assert.equal(tile.hasAttribute("src"), false);
  assert.equal(tile.hidden, true);
  // A redraw keeps a failed tile hidden.
  d.redraw();
  assert.equal(tile.hidden, true);
});

test("while the street map is shown up to 24 satellite tiles are cached ahead, not attached", async () => {
  const d = await mapsPage();
  const cache = [...d.get("mapTileCache").keys()];
  assert.equal(cache.filter((k) => k.startsWith("satellite/")).length, 20, "the whole view plus one tile fits in 24 here");
  assert.equal(d.tiles().filter((t) => t.dataset.tileKey.startsWith("satellite/")).length, 0);
  // A larger view has more satellite tiles than one drawing fetches ahead.
  const satellite = () => [...d.get("mapTileCache").keys()].filter((k) => k.startsWith("satellite/")).length;
  Object.defineProperty(d.preview, "clientWidth", { get: () => 1440 });
  Object.defineProperty(d.preview, "clientHeight", { get: () => 900 });
  d.redraw();
  assert.equal(satellite(), 20 + 24);
});

test("a panorama outside the shown map puts the marker 8 px inside the edge at opacity 0.45", async () => {
  const d = await mapsPage();
  const person = d.document.querySelector(".map-person");
  assert.deepEqual([person.style.left, person.style.top, person.style.opacity], ["160px", "110px", ""]);
  const toWorld = d.get("latLngToWorld");
  const toLatLng = d.get("worldToLatLng");
  const c = toWorld(51.5, -0.12, 18);
  const cases = [
    [[c.x + 1000, c.y], ["8px", "110px", "0.45"]], // the panorama lies left of the view
    [[c.x - 1000, c.y + 500], ["312px", "8px", "0.45"]],
    [[c.x, c.y - 95], ["160px", "205px", ""]], // inside: unclamped, at full opacity
    [[c.x, c.y - 108], ["160px", "212px", ""]], // inside but within 8 px of the edge: clamped, not dimmed
  ];
  for (const [[x, y], expected] of cases) {
    const centre = toLatLng(x, y, 18);
    d.state.mapCenterLat = centre.lat;
    d.state.mapCenterLng = centre.lng;
    d.call("renderStreetMapPreview");
    assert.deepEqual([person.style.left, person.style.top, person.style.opacity], expected);
  }
});

test("the wheel zooms one step about the cursor and stops at 19 and 2", async () => {
  const d = await mapsPage();
  const wheel = (deltaY, x = 40, y = 30) => {
    const event = new d.window.WheelEvent("wheel", { deltaY, clientX: x, clientY: y, bubbles: true, cancelable: true });
    d.preview.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const toWorld = d.get("latLngToWorld");
  const toLatLng = d.get("worldToLatLng");
  const under = () => {
    const c = toWorld(d.state.mapCenterLat, d.state.mapCenterLng, d.state.mapZoom);
    return toLatLng(Math.round(c.x) - 160 + 40, Math.round(c.y) - 110 + 30, d.state.mapZoom);
  };
  const before = under();
  assert.equal(wheel(-100), true);
  assert.equal(d.state.mapZoom, 19);
  const after = under();
  assert.ok(Math.abs(after.lat - before.lat) < 2e-5 && Math.abs(after.lng - before.lng) < 2e-5, "the point under the cursor stays");
  const key = d.state.mapTileKey;
  const centre = [d.state.mapCenterLat, d.state.mapCenterLng];
  wheel(-100);
  assert.equal(d.state.mapZoom, 19);
  assert.deepEqual([d.state.mapCenterLat, d.state.mapCenterLng], centre);
  assert.equal(d.state.mapTileKey, key, "nothing is redrawn at 19");
  d.state.mapZoom = 2;
  d.redraw();
  const low = [d.state.mapCenterLat, d.state.mapCenterLng, d.state.mapTileKey];
  wheel(100);
  assert.deepEqual([d.state.mapCenterLat, d.state.mapCenterLng, d.state.mapTileKey], low);
  assert.equal(d.state.mapZoom, 2);
});

test("a press held 700 ms steps forward; moving 13 px cancels it", async () => {
  const d = await mapsPage({ routes: { "POST /api/v1/streetview/navigate": () => [200, pano("pano-b", 51.5002, -0.12)] } });
  const steps = () => d.apiRequests("/api/v1/streetview/navigate").map((r) => JSON.parse(r.body).direction);
  d.press("pointerdown", 100, 100);
  d.press("pointermove", 105, 108); // 9.4 px: still a hold
  await d.clock.advance(699);
  assert.deepEqual(steps(), []);
  await d.clock.advance(1);
  assert.deepEqual(steps(), ["forward"]);
  d.press("pointerup", 105, 108);
  await settle();
  assert.equal(d.state.panoId, "pano-b");

  d.press("pointerdown", 100, 100, { pointerId: 2 });
  d.press("pointermove", 113, 100, { pointerId: 2 });
  await d.clock.advance(1000);
  d.press("pointerup", 113, 100, { pointerId: 2 });
  assert.deepEqual(steps(), ["forward"], "13 px of movement cancels the hold");
  assert.equal(d.apiRequests("/api/v1/streetview/goto").length, 0, "a hold is no tap");
});

test("a double tap within 380 ms and 32 px moves to the tapped point; slower taps do not", async () => {
  const d = await mapsPage({ routes: { "POST /api/v1/streetview/goto": (body) => [200, pano("pano-c", body.lat, body.lng)] } });
  const tap = async (x, y, id) => {
    d.press("pointerdown", x, y, { pointerId: id });
    d.press("pointerup", x, y, { pointerId: id });
    await settle();
  };
  await tap(200, 60, 1);
  await d.clock.advance(400);
  await tap(200, 60, 2);
  assert.equal(d.apiRequests("/api/v1/streetview/goto").length, 0, "400 ms apart: two single taps");
  await d.clock.advance(300);
  await tap(220, 70, 3);
  const [goto] = d.apiRequests("/api/v1/streetview/goto").map((r) => JSON.parse(r.body));
  const toWorld = d.get("latLngToWorld");
  const centre = toWorld(51.5, -0.12, 18);
  const point = toWorld(goto.lat, goto.lng, 18);
  assert.ok(Math.abs(point.x - (Math.round(centre.x) + 60)) < 1e-6 && Math.abs(point.y - (Math.round(centre.y) - 40)) < 1e-6);
  assert.equal(goto.radius, 50);
});

test("a pan moves the centre with the pointer; a pinch zooms to whole steps", async () => {
  const d = await mapsPage();
  const toWorld = d.get("latLngToWorld");
  const start = toWorld(d.state.mapCenterLat, d.state.mapCenterLng, 18);
  d.press("pointerdown", 100, 100);
  d.press("pointermove", 60, 130);
  d.press("pointerup", 60, 130);
  const moved = toWorld(d.state.mapCenterLat, d.state.mapCenterLng, 18);
  assert.ok(Math.abs(moved.x - start.x - 40) < 1e-6 && Math.abs(moved.y - start.y + 30) < 1e-6);
  d.press("pointerdown", 100, 100, { pointerId: 1 });
  d.press("pointerdown", 200, 100, { pointerId: 2 });
  d.press("pointermove", 20, 100, { pointerId: 1 }); // the fingers 180 px apart: log2(1.8) rounds to 1
  assert.equal(d.state.mapZoom, 19);
  d.press("pointermove", 180, 100, { pointerId: 1 }); // 20 px: the ratio is taken as a quarter, two steps out
  assert.equal(d.state.mapZoom, 16);
  d.press("pointerup", 180, 100, { pointerId: 1 });
  d.press("pointerup", 200, 100, { pointerId: 2 });
  assert.equal(d.apiRequests("/api/v1/streetview/goto").length, 0);
});

test("links go to /pano, with or without a scheme; other text is searched", async () => {
  const cases = [
    ["https://www.google.com/maps/@51.5,-0.12,3a,75y", "pano"],
    ["HTTP://maps.example/x", "pano"],
    ["maps.google.com/?panoid=abc123&cbp=1", "pano"],
    ["place/@51.5,-0.12!3d51.5!4d-0.12", "pano"],
    ["Natural History Museum", "search"],
  ];
  for (const [text, kind] of cases) {
    const d = await mapsPage({
      routes: {
        "POST /api/v1/streetview/pano": () => [200, pano("pano-l", 48.85, 2.29)],
        "GET /api/v1/streetview/search?q=Natural+History+Museum&limit=20": () => [200, { results: [], count: 0 }],
      },
    });
    await d.typePlace(text);
    assert.equal(d.apiRequests("/api/v1/streetview/pano").length, kind === "pano" ? 1 : 0, text);
    assert.equal(d.requests.filter((r) => r.url.startsWith("/api/v1/streetview/search")).length, kind === "search" ? 1 : 0, text);
    if (kind === "pano") {
      assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/streetview/pano")[0].body), { url: text });
      assert.equal(d.toast(), "Google Maps loaded.");
      assert.equal(d.state.playback, "stopped");
    } else {
      assert.match(d.document.getElementById("ytResults").textContent, /No places found/);
    }
  }
});

test("a search with one result opens it at once; several list cards with their type text", async () => {
  const museum = { display_name: "Natural History Museum, Cromwell Road, London", lat: 51.4967, lng: -0.1764, place_type: "museum", class_name: "tourism" };
  const one = await mapsPage({
    routes: {
      "GET /api/v1/streetview/search?q=museum&limit=20": () => [200, { results: [museum], count: 1 }],
      "POST /api/v1/streetview/goto": (body) => [200, pano("pano-m", body.lat, body.lng)],
    },
  });
  await one.typePlace("museum");
  assert.deepEqual(JSON.parse(one.apiRequests("/api/v1/streetview/goto")[0].body), { lat: 51.4967, lng: -0.1764, radius: 50 });
  assert.equal(one.get("state").searchOpen, false, "no overlay");
  assert.equal(one.document.getElementById("placeInput").value, museum.display_name);
  assert.equal(one.state.panoId, "pano-m");

  const results = [
    museum,
    { display_name: "Museum Street", lat: 51.518, lng: -0.125, place_type: "yes", class_name: "highway" },
    { lat: 51.1, lng: -0.2, place_type: "Bus_stop", class_name: "bus-stop" },
    { display_name: "X", lat: 1, lng: 2, place_type: "GOOGLE_MAPS", class_name: "Place" },
    { display_name: "Y", lat: 1, lng: 2, place_type: "railway_station", class_name: "public_transport" },
  ];
  const many = await mapsPage({ routes: { "GET /api/v1/streetview/search?q=museum&limit=20": () => [200, { results, count: 5 }] } });
  await many.typePlace("museum");
  const cards = [...many.document.querySelectorAll("#ytResults .result-card")].map((c) =>
    [...c.children].map((e) => e.textContent),
  );
  assert.deepEqual(cards, [
    ["Natural History Museum, Cromwell Road", museum.display_name, "museum · tourism · Tap to open"],
    ["Museum Street", "Museum Street", "highway · Tap to open"],
    ["Place result", "51.10000, -0.20000", "Bus stop · Tap to open"],
    ["X", "X", "Tap to open"],
    ["Y", "Y", "railway station · public transport · Tap to open"],
  ]);
  assert.equal(many.document.getElementById("searchOverlayTitle").textContent, "Choose a place");
});

test("a failed search shows its overlay and toast; a failed step toasts the server's message", async () => {
  const d = await mapsPage({
    routes: {
      "GET /api/v1/streetview/search?q=nowhere&limit=20": () => [502, { error: { code: "UPSTREAM", message: "Geocoder unavailable", details: null } }],
      "POST /api/v1/streetview/navigate": () => [404, { error: { code: "NOT_FOUND", message: "No link in direction 'back'", details: null } }],
    },
  });
  await d.typePlace("nowhere");
  assert.equal(d.document.getElementById("searchOverlayTitle").textContent, "Place search failed");
  assert.match(d.document.getElementById("ytResults").textContent, /Search failedGeocoder unavailable/);
  // A service that failed is not a place to be more specific about.
  assert.equal(d.document.getElementById("searchOverlayHelp").textContent, "The place search did not answer. Try again in a moment.");
  assert.equal(d.toast(), "Geocoder unavailable");
  d.call("closeOverlay", d.document.getElementById("searchOverlay"));
  const back = d.document.querySelector('#mapsPanel [data-dir="back"]');
  assert.equal(back.disabled, false);
  back.click();
  await settle();
  assert.equal(d.toast(), "No link in direction 'back'");
  assert.equal(d.state.panoId, "pano-a", "nothing else changes");
});

test("without a panorama the placeholder shows, the steps are disabled and records are ignored elsewhere", async () => {
  const d = await mapsPage({ record: null });
  assert.equal(d.preview.hidden, true);
  assert.equal(d.document.getElementById("mapPlaceholder").hidden, false);
  assert.ok([...d.document.querySelectorAll("#mapsPanel [data-dir]")].every((b) => b.disabled));
  d.call("setStreetViewData", pano("pano-a", 51.5, -0.12));
  assert.equal(d.preview.hidden, false);
  assert.equal(d.state.mapZoom, 18);
  d.call("switchMode", "youtube");
  d.call("setStreetViewData", pano("pano-z", 10, 10));
  assert.equal(d.state.panoId, "pano-a", "a record for another view is ignored");
});

test("full screen moves the preview to the body; Escape restores it; rotation turns at most 8°", async () => {
  const d = await mapsPage({ size: [1000, 800] });
  const btn = d.document.getElementById("mapFullscreenBtn");
  btn.click();
  assert.equal(d.preview.parentNode, d.document.body);
  assert.ok(d.document.body.classList.contains("map-fullscreen-open"));
  assert.equal(btn.textContent, "Restore map");
  assert.equal(btn.getAttribute("aria-pressed"), "true");
  await d.clock.advance(16);
  d.sockets.last.open();
  // The marker is at the centre (500, 400); a press on it rotates toward the pointer.
  d.press("pointerdown", 510, 400);
  d.press("pointermove", 700, 400); // 90° wanted from 0: 8° this move
  d.press("pointermove", 700, 400);
  d.press("pointermove", 505, 390); // closer than 28 px: nothing
  d.press("pointerup", 700, 400);
  const turns = d.sockets.last.sent.filter((c) => c.cmd === "yaw_delta").map((c) => c.value);
  assert.deepEqual(turns, [-8, -8]);
  assert.equal(d.state.viewHeading, 16);
  d.document.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.ok(d.document.getElementById("mapsPanel").contains(d.preview));
  assert.equal(btn.textContent, "Expand map");
  assert.equal(d.document.body.classList.contains("map-fullscreen-open"), false);
});

test("the style switch labels, presses and credits; Enter on the preview moves to its centre", async () => {
  const d = await mapsPage({ routes: { "POST /api/v1/streetview/goto": (body) => [200, pano("pano-e", body.lat, body.lng)] } });
  const btn = d.document.getElementById("mapStyleToggleBtn");
  const credit = d.document.getElementById("mapAttribution");
  btn.click();
  assert.deepEqual([btn.textContent, btn.getAttribute("aria-pressed"), credit.textContent], ["Map", "true", "Imagery © Esri"]);
  assert.ok(d.shown().every((t) => t.dataset.tileKey.startsWith("satellite/")));
  btn.click();
  assert.deepEqual([btn.textContent, btn.getAttribute("aria-pressed")], ["Satellite", "false"]);
  assert.equal(credit.href, "https://www.openstreetmap.org/copyright");
  d.preview.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await settle();
  const [goto] = d.apiRequests("/api/v1/streetview/goto").map((r) => JSON.parse(r.body));
  const toWorld = d.get("latLngToWorld");
  const c = toWorld(51.5, -0.12, 18);
  const p = toWorld(goto.lat, goto.lng, 18);
  assert.ok(Math.abs(p.x - Math.round(c.x)) < 1e-6 && Math.abs(p.y - Math.round(c.y)) < 1e-6);
});
