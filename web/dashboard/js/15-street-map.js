// Street map: Web Mercator tiles, tile cache, full screen and map gestures

const MAP_TILE_SIZE = 256;
const MAP_DEFAULT_ZOOM = 18;
const MAP_MIN_ZOOM = 2;
const MAP_MAX_ZOOM = 19;
const MAP_MAX_LATITUDE = 85.05112878;
const MAP_FALLBACK_WIDTH = 320;
const MAP_FALLBACK_HEIGHT = 220;
const MAP_TILE_MARGIN = 1;
const MAP_TILE_MARGIN_FULLSCREEN = 4;
const MAP_CACHE_LIMIT = 900;
const MAP_CACHE_LIMIT_FULLSCREEN = 1800;
const MAP_PREFETCH_MAX = 24;
const MAP_SOURCE_SWITCH_MS = 250;
const MAP_RETRY_MS = [1200, 2400];
const MAP_MARKER_INSET = 8;
const MAP_MARKER_OUTSIDE_OPACITY = 0.45;
const MAP_ROTATE_MAX_STEP = 8; // degrees a rotation move may turn at once
const MAP_ROTATE_MIN_STEP = 0.1;
const MAP_ROTATE_GRAB_PX = 64;
const MAP_ROTATE_GRAB_FRACTION = 0.075;
const MAP_ROTATE_DEAD_PX = 28;
const MAP_MOVED_PX = 4;
const MAP_HOLD_MS = 700;
const MAP_HOLD_SLOP_PX = 12;
const MAP_DOUBLE_TAP_MS = 380;
const MAP_DOUBLE_TAP_PX = 32;
const MAP_SUB_HOSTS = ["a", "b", "c", "d"];
const MAP_ATTRIBUTIONS = {
  street: { text: "© OpenStreetMap contributors © CARTO", href: "https://www.openstreetmap.org/copyright" },
  satellite: { text: "Imagery © Esri", href: "https://www.esri.com" },
};

// The tile cache: key -> image, least recently used first. Each image carries its loader.
const mapTileCache = new Map();
// The images of the drawn view, so that a redraw hides only what left it, and the drawn tile
// range with each image's tile position: a pan within the same range only moves the images.
let mapShownTiles = new Set();
let mapDrawnRange = null; // {key, items: [[img, tile x, tile y], ...]}
// The preview's measured size, kept until the drawn view is forgotten (a resize, full screen, a
// new place, the style), so that a pan does not force a layout.
let mapPreviewSize = null;
let mapRedrawFrame = null;
// Where the marker was last drawn, in preview pixels (the centre of a rotation).
let mapMarkerPoint = null;
// Where the preview sits in the panel while it is shown full screen.
let mapPreviewHome = null;

// ---- Web Mercator --------------------------------------------------------------------------

function clampMapZoom(zoom) {
  const z = Math.round(Number(zoom));
  if (!Number.isFinite(z)) return MAP_DEFAULT_ZOOM;
  return Math.min(MAP_MAX_ZOOM, Math.max(MAP_MIN_ZOOM, z));
}

function clampLatitude(lat) {
  return Math.min(MAP_MAX_LATITUDE, Math.max(-MAP_MAX_LATITUDE, lat));
}

function mapWorldSize(zoom) {
  return MAP_TILE_SIZE * Math.pow(2, zoom);
}

// The world pixel of a position at a zoom, for 256-pixel tiles.
function latLngToWorld(lat, lng, zoom) {
  const size = mapWorldSize(zoom);
  const phi = (clampLatitude(lat) * Math.PI) / 180;
  return {
    x: ((lng + 180) / 360) * size,
    y: ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * size,
  };
}

function worldToLatLng(x, y, zoom) {
  const size = mapWorldSize(zoom);
  const n = Math.PI * (1 - (2 * y) / size);
  return { lat: (Math.atan(Math.sinh(n)) * 180) / Math.PI, lng: (x / size) * 360 - 180 };
}

// ---- Tiles ---------------------------------------------------------------------------------

function mapHost(name) {
  const host = DASHBOARD_HOSTS[name];
  return typeof host === "string" && host ? host : null;
}

// The addresses a tile is tried from, in order.
function mapTileSources(style, zoom, column, row) {
  if (style === "satellite") {
    const path = `/ArcGIS/rest/services/World_Imagery/MapServer/tile/${zoom}/${row}/${column}`;
    const out = [];
    for (const name of ["map_satellite", "map_satellite_fallback"]) {
      const host = mapHost(name);
      if (host) out.push(host + path);
    }
    const query = mapHost("map_satellite_query");
    if (query) out.push(`${query}/vt?lyrs=s&x=${column}&y=${row}&z=${zoom}`);
    return out;
  }
  const street = mapHost("map_street");
  if (!street) return [];
  const letter = MAP_SUB_HOSTS[Math.abs(column + row) % 4];
  return [`${street.split("{s}").join(letter)}/rastertiles/voyager/${zoom}/${column}/${row}.png`];
}

function mapTileKey(style, zoom, column, row) {
  return `${style}/${zoom}/${column}/${row}`;
}

function setTileSource(img, url) {
  img.removeAttribute("src");
  img.src = url;
}

// A load error: the next source after 250 ms; after the last source the same one twice more,
// after 1,200 ms and 2,400 ms; then the image loses its source and stays hidden.
function retryMapTile(img) {
  const loader = img.mapLoader;
  if (!loader || loader.timer !== null) return;
  let wait;
  if (loader.index < loader.sources.length - 1) {
    wait = MAP_SOURCE_SWITCH_MS;
    loader.index += 1;
    loader.retries = 0;
  } else if (loader.retries < MAP_RETRY_MS.length) {
    wait = MAP_RETRY_MS[loader.retries];
    loader.retries += 1;
  } else {
    loader.failed = true;
    img.removeAttribute("src");
    img.hidden = true;
    return;
  }
  loader.timer = setTimeout(() => {
    loader.timer = null;
    setTileSource(img, loader.sources[loader.index]);
  }, wait);
}

function createMapTile(key, sources) {
  const img = document.createElement("img");
  img.className = "map-tile";
  img.alt = "";
  img.decoding = "async";
  img.referrerPolicy = "no-referrer";
  img.draggable = false;
  img.dataset.tileKey = key;
  img.mapLoader = { sources, index: 0, retries: 0, timer: null, failed: sources.length === 0 };
  img.mapX = null;
  img.mapY = null;
  img.addEventListener("error", () => retryMapTile(img));
  if (sources.length) img.src = sources[0];
  else img.hidden = true;
  mapTileCache.set(key, img);
  return img;
}

function dropMapTile(key, img) {
  if (img.mapLoader && img.mapLoader.timer !== null) clearTimeout(img.mapLoader.timer);
  img.remove();
  mapTileCache.delete(key);
}

// ---- Drawing -------------------------------------------------------------------------------

function mapFullscreenOpen() {
  return Boolean(mapEls.preview) && mapEls.preview.classList.contains("map-fullscreen");
}

function forgetMapView() {
  state.mapTileKey = null;
  mapPreviewSize = null;
  mapDrawnRange = null;
}

function measureMapPreview() {
  if (mapPreviewSize) return mapPreviewSize;
  const el = mapEls.preview;
  const width = el ? el.clientWidth : 0;
  const height = el ? el.clientHeight : 0;
  mapPreviewSize = {
    width: Math.max(1, width || MAP_FALLBACK_WIDTH),
    height: Math.max(1, height || MAP_FALLBACK_HEIGHT),
  };
  return mapPreviewSize;
}

// The drawn view: its size, zoom, the centre's world pixel and the top-left world pixel.
function mapView() {
  const { width, height } = measureMapPreview();
  const zoom = clampMapZoom(state.mapZoom);
  const centre = latLngToWorld(state.mapCenterLat, state.mapCenterLng, zoom);
  // Whole world pixels: the view key changes exactly when the drawn picture does.
  const cx = Math.round(centre.x);
  const cy = Math.round(centre.y);
  return { width, height, zoom, cx, cy, left: cx - Math.floor(width / 2), top: cy - Math.floor(height / 2) };
}

// The tile columns and rows a view covers with a margin.
function mapTileRange(view, margin) {
  return {
    x0: Math.floor(view.left / MAP_TILE_SIZE) - margin,
    x1: Math.floor((view.left + view.width) / MAP_TILE_SIZE) + margin,
    y0: Math.floor(view.top / MAP_TILE_SIZE) - margin,
    y1: Math.floor((view.top + view.height) / MAP_TILE_SIZE) + margin,
  };
}

// Places one tile image at its tile's position in the view, in whole pixels.
function placeMapTile(img, tx, row, view) {
  const x = Math.round(tx * MAP_TILE_SIZE - view.left);
  const y = Math.round(row * MAP_TILE_SIZE - view.top);
  if (img.mapX !== x || img.mapY !== y) {
    img.style.transform = `translate3d(${x}px, ${y}px, 0)`;
    img.mapX = x;
    img.mapY = y;
  }
}

// The tiles of a view with a margin: [key, column (wrapped), visited column, row] for each.
function mapTilesOf(view, style, margin) {
  const count = Math.pow(2, view.zoom);
  const out = [];
  const { x0, x1, y0, y1 } = mapTileRange(view, margin);
  for (let row = y0; row <= y1; row++) {
    if (row < 0 || row >= count) continue;
    for (let tx = x0; tx <= x1; tx++) {
      const column = ((tx % count) + count) % count;
      // A world narrower than the view shows a column twice: each copy is its own image.
      out.push([mapTileKey(style, view.zoom, tx, row), column, tx, row]);
    }
  }
  return out;
}

function renderStreetMapPreview() {
  if (!mapEls.preview || !finiteNumber(state.mapCenterLat) || !finiteNumber(state.mapCenterLng)) return false;
  state.mapZoom = clampMapZoom(state.mapZoom);
  const view = mapView();
  const style = state.mapTileStyle === "satellite" ? "satellite" : "street";
  const key = `${style}:${view.zoom}:${view.cx}:${view.cy}:${view.width}x${view.height}`;
  if (key === state.mapTileKey) return false;
  state.mapTileKey = key;

  const fullscreen = mapFullscreenOpen();
  const margin = fullscreen ? MAP_TILE_MARGIN_FULLSCREEN : MAP_TILE_MARGIN;
  const range = mapTileRange(view, margin);
  const rangeKey = `${style}:${view.zoom}:${range.x0}:${range.x1}:${range.y0}:${range.y1}`;
  // The same tiles as last time (a small pan): they only move; the cache and the prefetch stay.
  if (mapDrawnRange && mapDrawnRange.key === rangeKey) {
    for (const [img, tx, row] of mapDrawnRange.items) placeMapTile(img, tx, row, view);
    placeMapMarker(view);
    return true;
  }
  const layer = mapEls.tileLayer;
  const shown = new Set();
  const items = [];
  for (const [tileKey, column, tx, row] of mapTilesOf(view, style, margin)) {
    let img = mapTileCache.get(tileKey);
    if (img) {
      mapTileCache.delete(tileKey);
      mapTileCache.set(tileKey, img);
    } else {
      img = createMapTile(tileKey, mapTileSources(style, view.zoom, column, row));
    }
    placeMapTile(img, tx, row, view);
    const hidden = img.mapLoader.failed;
    if (img.hidden !== hidden) img.hidden = hidden;
    if (layer && img.parentNode !== layer) layer.appendChild(img);
    shown.add(img);
    items.push([img, tx, row]);
  }
  mapDrawnRange = { key: rangeKey, items };
  for (const img of mapShownTiles) if (!shown.has(img) && !img.hidden) img.hidden = true;
  mapShownTiles = shown;

  // Satellite tiles of the view ahead of a switch, into the cache only.
  if (style === "street") {
    let prefetched = 0;
    for (const [tileKey, column, , row] of mapTilesOf(view, "satellite", MAP_TILE_MARGIN)) {
      if (prefetched >= MAP_PREFETCH_MAX) break;
      if (mapTileCache.has(tileKey)) continue;
      createMapTile(tileKey, mapTileSources("satellite", view.zoom, column, row));
      prefetched += 1;
    }
  }

  const limit = fullscreen ? MAP_CACHE_LIMIT_FULLSCREEN : MAP_CACHE_LIMIT;
  if (mapTileCache.size > limit) {
    for (const [tileKey, img] of mapTileCache) {
      if (mapTileCache.size <= limit) break;
      if (!shown.has(img)) dropMapTile(tileKey, img);
    }
  }
  placeMapMarker(view);
  return true;
}

// The viewer's marker and the heading arrow at the panorama's position, kept 8 pixels inside the
// preview and dimmed when the true position lies outside it.
function placeMapMarker(view) {
  if (!finiteNumber(state.lat) || !finiteNumber(state.lng)) return;
  const p = latLngToWorld(state.lat, state.lng, view.zoom);
  const x = p.x - view.left;
  const y = p.y - view.top;
  const inside = x >= 0 && x <= view.width && y >= 0 && y <= view.height;
  const cx = Math.min(view.width - MAP_MARKER_INSET, Math.max(MAP_MARKER_INSET, x));
  const cy = Math.min(view.height - MAP_MARKER_INSET, Math.max(MAP_MARKER_INSET, y));
  for (const el of [mapEls.person, mapEls.arrow]) {
    if (!el) continue;
    el.style.left = `${Math.round(cx)}px`;
    el.style.top = `${Math.round(cy)}px`;
    el.style.opacity = inside ? "" : String(MAP_MARKER_OUTSIDE_OPACITY);
  }
  mapMarkerPoint = { x: cx, y: cy };
}

function scheduleMapRedraw() {
  if (mapRedrawFrame !== null) return;
  mapRedrawFrame = requestAnimationFrame(() => {
    mapRedrawFrame = null;
    renderStreetMapPreview();
  });
}

// Shows the preview or the placeholder for what is known, then draws.
function renderStreetMap() {
  const known = hasStreetViewPosition();
  if (!known) {
    if (mapFullscreenOpen()) setMapFullscreen(false);
    state.mapCenterLat = null;
    state.mapCenterLng = null;
    state.mapZoom = MAP_DEFAULT_ZOOM;
    forgetMapView();
    if (mapEls.tileLayer) mapEls.tileLayer.replaceChildren();
    mapShownTiles = new Set();
    mapDrawnRange = null;
  }
  if (mapEls.preview && mapEls.preview.hidden === known) {
    mapEls.preview.hidden = !known;
    forgetMapView();
  }
  if (mapEls.placeholder) mapEls.placeholder.hidden = known;
  renderStepButtons();
  drawMapHeading();
  if (known) renderStreetMapPreview();
}

function setMapTileStyle(style) {
  state.mapTileStyle = style === "satellite" ? "satellite" : "street";
  const satellite = state.mapTileStyle === "satellite";
  if (mapEls.styleBtn) {
    mapEls.styleBtn.textContent = satellite ? "Map" : "Satellite";
    mapEls.styleBtn.setAttribute("aria-pressed", satellite ? "true" : "false");
    mapEls.styleBtn.setAttribute("aria-label", satellite ? "Show the street map" : "Show satellite imagery");
  }
  const credit = MAP_ATTRIBUTIONS[state.mapTileStyle];
  if (mapEls.attribution) {
    mapEls.attribution.textContent = credit.text;
    mapEls.attribution.href = credit.href;
  }
  forgetMapView();
  renderStreetMapPreview();
}

// ---- Full screen ---------------------------------------------------------------------------

function setMapFullscreen(on) {
  const preview = mapEls.preview;
  if (!preview) return false;
  const open = Boolean(on) && hasStreetViewPosition();
  if (open === mapFullscreenOpen()) return open;
  if (open) {
    mapPreviewHome = { parent: preview.parentNode, next: preview.nextSibling };
    document.body.appendChild(preview);
  } else {
    endMapRotation();
    const home = mapPreviewHome;
    mapPreviewHome = null;
    if (home && home.parent) home.parent.insertBefore(preview, home.next && home.next.parentNode === home.parent ? home.next : null);
  }
  preview.classList.toggle("map-fullscreen", open);
  document.body.classList.toggle("map-fullscreen-open", open);
  if (mapEls.fullscreenBtn) {
    mapEls.fullscreenBtn.textContent = open ? "Restore map" : "Expand map";
    mapEls.fullscreenBtn.setAttribute("aria-pressed", open ? "true" : "false");
  }
  forgetMapView();
  scheduleMapRedraw();
  return open;
}

// ---- Gestures ------------------------------------------------------------------------------

const mapGesture = {
  pointers: new Map(), // pointer id -> {x, y} in page pixels
  start: null, // {lat, lng, zoom, x, y, distance}
  moved: false,
  pinched: false,
  holdTimer: null,
  holdStart: null,
  held: false,
  rotating: null, // the pointer id of a rotation
  lastTap: null, // {at, x, y}
};

function mapGesturesAllowed() {
  return state.mode === "maps" && hasStreetViewPosition();
}

function pointerAverage() {
  let x = 0;
  let y = 0;
  for (const p of mapGesture.pointers.values()) {
    x += p.x;
    y += p.y;
  }
  const n = Math.max(1, mapGesture.pointers.size);
  return { x: x / n, y: y / n };
}

function pointerDistance() {
  const points = Array.from(mapGesture.pointers.values());
  if (points.length < 2) return null;
  return Math.hypot(points[0].x - points[1].x, points[0].y - points[1].y);
}

function startMapGesture() {
  const average = pointerAverage();
  mapGesture.start = {
    lat: state.mapCenterLat,
    lng: state.mapCenterLng,
    zoom: clampMapZoom(state.mapZoom),
    x: average.x,
    y: average.y,
    distance: pointerDistance(),
  };
  if (mapGesture.pointers.size > 1) mapGesture.pinched = true;
}

function cancelMapHold() {
  if (mapGesture.holdTimer !== null) clearTimeout(mapGesture.holdTimer);
  mapGesture.holdTimer = null;
  mapGesture.holdStart = null;
}

function endMapRotation() {
  if (mapGesture.rotating === null) return;
  mapGesture.rotating = null;
  flushPendingYawDelta();
}

function cancelMapGestures() {
  cancelMapHold();
  endMapRotation();
  mapGesture.pointers.clear();
  mapGesture.start = null;
  mapGesture.moved = false;
  mapGesture.pinched = false;
  mapGesture.held = false;
  mapGesture.lastTap = null;
}

function previewPoint(event) {
  const rect = mapEls.preview.getBoundingClientRect();
  return { x: event.clientX - rect.left, y: event.clientY - rect.top };
}

// Turns the view toward the pointer around the marker, at most 8 degrees a move.
function rotateMapToward(event) {
  if (!mapMarkerPoint) return;
  const p = previewPoint(event);
  const dx = p.x - mapMarkerPoint.x;
  const dy = p.y - mapMarkerPoint.y;
  if (Math.hypot(dx, dy) < MAP_ROTATE_DEAD_PX) return;
  const wanted = normalizeDegrees((Math.atan2(dx, -dy) * 180) / Math.PI);
  const current = finiteNumber(state.viewHeading) ? state.viewHeading : 0;
  const diff = Math.max(-MAP_ROTATE_MAX_STEP, Math.min(MAP_ROTATE_MAX_STEP, shortestDegrees(current, wanted)));
  if (Math.abs(diff) < MAP_ROTATE_MIN_STEP) return;
  sendYawDelta(-diff);
}

function onMapPointerDown(event) {
  if (!mapGesturesAllowed()) return;
  event.preventDefault();
  try {
    mapEls.preview.setPointerCapture(event.pointerId);
  } catch (_) {
    // Without capture the moves over the preview still arrive.
  }
  if (mapFullscreenOpen() && mapGesture.pointers.size === 0 && mapMarkerPoint) {
    const p = previewPoint(event);
    const { width, height } = measureMapPreview();
    const grab = Math.max(MAP_ROTATE_GRAB_PX, MAP_ROTATE_GRAB_FRACTION * Math.min(width, height));
    if (Math.hypot(p.x - mapMarkerPoint.x, p.y - mapMarkerPoint.y) <= grab) {
      mapGesture.rotating = event.pointerId;
      return;
    }
  }
  if (mapGesture.rotating !== null) return;
  if (mapGesture.pointers.size === 0) {
    mapGesture.moved = false;
    mapGesture.pinched = false;
    mapGesture.held = false;
  }
  mapGesture.pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
  startMapGesture();
  cancelMapHold();
  if (mapGesture.pointers.size === 1 && !mapFullscreenOpen()) {
    mapGesture.holdStart = { x: event.clientX, y: event.clientY };
    mapGesture.holdTimer = setTimeout(() => {
      mapGesture.holdTimer = null;
      mapGesture.holdStart = null;
      mapGesture.held = true;
      navigateStreetView("forward");
    }, MAP_HOLD_MS);
  }
}

function onMapPointerMove(event) {
  if (mapGesture.rotating === event.pointerId) {
    rotateMapToward(event);
    return;
  }
  const pointer = mapGesture.pointers.get(event.pointerId);
  if (!pointer || !mapGesture.start) return;
  pointer.x = event.clientX;
  pointer.y = event.clientY;
  if (mapGesture.holdStart && Math.hypot(event.clientX - mapGesture.holdStart.x, event.clientY - mapGesture.holdStart.y) > MAP_HOLD_SLOP_PX)
    cancelMapHold();
  const start = mapGesture.start;
  let zoom = start.zoom;
  const distance = pointerDistance();
  if (start.distance && distance !== null) {
    zoom = clampMapZoom(start.zoom + Math.log2(Math.max(0.25, distance / start.distance)));
  }
  const average = pointerAverage();
  const dx = average.x - start.x;
  const dy = average.y - start.y;
  if (Math.hypot(dx, dy) > MAP_MOVED_PX || zoom !== start.zoom) mapGesture.moved = true;
  if (!mapGesture.moved) return;
  const origin = latLngToWorld(start.lat, start.lng, zoom);
  const centre = worldToLatLng(origin.x - dx, origin.y - dy, zoom);
  state.mapZoom = zoom;
  state.mapCenterLat = clampLatitude(centre.lat);
  state.mapCenterLng = centre.lng;
  renderStreetMapPreview();
}

function onMapPointerUp(event) {
  if (mapGesture.rotating === event.pointerId) {
    endMapRotation();
    return;
  }
  if (!mapGesture.pointers.has(event.pointerId)) return;
  const single = mapGesture.pointers.size === 1;
  mapGesture.pointers.delete(event.pointerId);
  if (mapGesture.pointers.size > 0) {
    startMapGesture();
    return;
  }
  cancelMapHold();
  const tap = event.type === "pointerup" && single && !mapGesture.moved && !mapGesture.pinched && !mapGesture.held;
  mapGesture.start = null;
  if (!tap) return;
  const now = performance.now();
  if (mapFullscreenOpen()) {
    moveToMapPoint(event);
    return;
  }
  const last = mapGesture.lastTap;
  if (last && now - last.at <= MAP_DOUBLE_TAP_MS && Math.hypot(event.clientX - last.x, event.clientY - last.y) <= MAP_DOUBLE_TAP_PX) {
    mapGesture.lastTap = null;
    moveToMapPoint(event);
  } else {
    mapGesture.lastTap = { at: now, x: event.clientX, y: event.clientY };
  }
}

// Opens the panorama nearest the map point under the event (the map centre without one).
async function moveToMapPoint(event) {
  if (!mapGesturesAllowed()) return false;
  const view = mapView();
  let x = view.cx;
  let y = view.cy;
  if (event && finiteNumber(event.clientX) && finiteNumber(event.clientY) && mapEls.preview) {
    const p = previewPoint(event);
    x += p.x - Math.floor(view.width / 2);
    y += p.y - Math.floor(view.height / 2);
  }
  const { lat, lng } = worldToLatLng(x, y, view.zoom);
  showMapsLoading(true);
  try {
    const response = await apiPostJson("/api/v1/streetview/goto", { lat, lng, radius: MAP_GOTO_RADIUS_M });
    if (!response.ok) {
      showToast(await errorText(response, "No Street View found there."));
      return false;
    }
    setStreetViewData(await response.json());
    return true;
  } catch (error) {
    reportRecoverableDashboardError("maps.goto.point", error, { toast: true, message: "No Street View found there." });
    return false;
  } finally {
    showMapsLoading(false);
  }
}

// One zoom step about the cursor: the map point under it stays where it is.
function onMapWheel(event) {
  if (!mapGesturesAllowed()) return;
  event.preventDefault();
  const from = clampMapZoom(state.mapZoom);
  const to = clampMapZoom(from + (event.deltaY < 0 ? 1 : -1));
  if (to === from) return;
  const view = mapView();
  const p = previewPoint(event);
  const ox = p.x - Math.floor(view.width / 2);
  const oy = p.y - Math.floor(view.height / 2);
  const scale = Math.pow(2, to - from);
  const centre = worldToLatLng((view.cx + ox) * scale - ox, (view.cy + oy) * scale - oy, to);
  state.mapZoom = to;
  state.mapCenterLat = clampLatitude(centre.lat);
  state.mapCenterLng = centre.lng;
  renderStreetMapPreview();
}

function bindStreetMap() {
  const preview = mapEls.preview;
  if (!preview) return;
  preview.addEventListener("pointerdown", onMapPointerDown);
  preview.addEventListener("pointermove", onMapPointerMove);
  for (const type of ["pointerup", "pointercancel"]) preview.addEventListener(type, onMapPointerUp);
  preview.addEventListener("wheel", onMapWheel, { passive: false });
  preview.addEventListener("contextmenu", (event) => event.preventDefault());
  preview.addEventListener("keydown", (event) => {
    if (event.target !== preview || (event.key !== "Enter" && event.key !== " ")) return;
    event.preventDefault();
    moveToMapPoint(null);
  });
  // The controls on the map keep their presses to themselves.
  for (const control of [mapEls.fullscreenBtn, mapEls.styleBtn, mapEls.attribution]) {
    if (!control) continue;
    for (const type of ["pointerdown", "pointermove", "pointerup", "pointercancel", "wheel"])
      control.addEventListener(type, (event) => event.stopPropagation());
  }
  if (mapEls.fullscreenBtn) mapEls.fullscreenBtn.addEventListener("click", () => setMapFullscreen(!mapFullscreenOpen()));
  if (mapEls.styleBtn)
    mapEls.styleBtn.addEventListener("click", () => setMapTileStyle(state.mapTileStyle === "satellite" ? "street" : "satellite"));
}

bindStreetMap();
setMapTileStyle(state.mapTileStyle);
renderStreetMap();
hooks.leaveMapGestures = () => {
  cancelMapGestures();
  setMapFullscreen(false);
  forgetMapView();
};
hooks.leaveFullscreenMap = () => {
  if (!mapFullscreenOpen()) return false;
  setMapFullscreen(false);
  return true;
};
hooks.resize.push(() => {
  forgetMapView();
  renderStreetMapPreview();
});
