// The dashboard's street map in headless Chromium: 200 full-screen redraws after one-pixel pans
// with a warm tile cache, against positioning the same image elements in a plain loop in the same
// run (each step of both followed by one forced layout, as a frame would be); then a pan of 40
// tiles in full screen, after which the tile images kept are compared with the cache limit.
// The page and its tiles come from a small server of this script (the dashboard's own files, a
// panorama record for the map, one PNG for every tile); no program is started.
//
//   node bench/dashboard_map.mjs [--steps 200] [--rounds 5]
//
// Prints "map redraw: ... ratio R (goal <= 2.0)" and "map tiles kept: K of limit L ... ratio Q (goal <= 1.0)".
// Needs Debian's chromium and the playwright-core of tests/node.
import { readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { deflateSync } from "node:zlib";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(root, "tests", "node", "package.json"))("playwright-core");
const { values: opt } = parseArgs({
  options: {
    steps: { type: "string", default: "200" },
    rounds: { type: "string", default: "5" },
    chromium: { type: "string", default: "/usr/bin/chromium" },
  },
});
const steps = Number(opt.steps);
const rounds = Number(opt.rounds);

// A 256 x 256 PNG of one colour.
function png() {
  const crc = (buf) => {
    let c = ~0;
    for (const b of buf) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    }
    return ~c >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(256, 0);
  header.writeUInt32BE(256, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = Buffer.alloc(256 * (1 + 256 * 3));
  for (let y = 0; y < 256; y++) for (let x = 0; x < 256; x++) rows.set([180, 200, 210], y * 769 + 1 + x * 3);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const tile = png();
const web = join(root, "web");
const pieces = (folder, ending) =>
  readdirSync(join(web, "dashboard", folder))
    .filter((f) => f.endsWith(ending))
    .sort()
    .map((f) => readFileSync(join(web, "dashboard", folder, f), "utf8"))
    .join("\n");

const server = createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const send = (status, type, body) => {
    res.writeHead(status, { "Content-Type": type, "Cache-Control": "max-age=3600" });
    res.end(body);
  };
  if (url.pathname === "/dashboard") return send(200, "text/html", readFileSync(join(web, "dashboard.html")));
  if (url.pathname === "/dashboard.css") return send(200, "text/css", pieces("css", ".css"));
  if (url.pathname === "/dashboard.js") {
    const origin = `http://127.0.0.1:${server.address().port}`;
    const hosts = { map_satellite: origin, map_satellite_fallback: origin, map_satellite_query: origin, map_street: origin, youtube_watch: "https://www.youtube.com" };
    return send(200, "application/javascript", pieces("js", ".js").replace(/^const DASHBOARD_HOSTS = .*$/m, `const DASHBOARD_HOSTS = ${JSON.stringify(hosts)};`));
  }
  if (url.pathname === "/api/v1/streetview/state")
    return send(200, "application/json", JSON.stringify({ pano_id: "bench", lat: 51.5007, lng: -0.1246, heading: 0, view_heading: 0, links: [] }));
  if (url.pathname.startsWith("/rastertiles/") || url.pathname.startsWith("/ArcGIS/") || url.pathname === "/vt")
    return send(200, "image/png", tile);
  if (url.pathname === "/api/v1/playback/state") return send(200, "application/json", '{"state":"idle"}');
  return send(404, "application/json", "{}");
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: opt.chromium,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  await page.goto(`${base}/dashboard?mode=maps`);
  await page.waitForFunction(() => state.panoId === "bench" && !document.getElementById("streetMapPreview").hidden);
  await page.evaluate(() => setMapFullscreen(true));
  await page.waitForFunction(() => document.querySelectorAll("#osmTileLayer img:not([hidden])").length > 50);

  const result = await page.evaluate(
    async ({ steps, rounds }) => {
      const layer = document.getElementById("osmTileLayer");
      const preview = document.getElementById("streetMapPreview");
      const start = { lat: state.mapCenterLat, lng: state.mapCenterLng };
      const zoom = state.mapZoom;
      const panTo = (dx, dy = 0) => {
        const c = latLngToWorld(start.lat, start.lng, zoom);
        const p = worldToLatLng(c.x + dx, c.y + dy, zoom);
        state.mapCenterLat = p.lat;
        state.mapCenterLng = p.lng;
      };
      // Warm the cache over the whole range the measurement pans across.
      for (let i = 0; i <= steps; i++) {
        panTo(i);
        renderStreetMapPreview();
      }
      const imgs = [...layer.querySelectorAll("img:not([hidden])")];
      let redraw = Infinity;
      let loop = Infinity;
      for (let round = 0; round < rounds; round++) {
        panTo(-1);
        renderStreetMapPreview();
        void preview.offsetWidth;
        let t = performance.now();
        for (let i = 0; i < steps; i++) {
          panTo(i);
          if (!renderStreetMapPreview()) throw new Error(`a one-pixel pan drew nothing at step ${i}`);
          void preview.offsetWidth;
        }
        redraw = Math.min(redraw, performance.now() - t);
        const base = imgs.map((img) => [img.mapX, img.mapY]);
        t = performance.now();
        for (let i = 0; i < steps; i++) {
          for (let k = 0; k < imgs.length; k++) imgs[k].style.transform = `translate3d(${base[k][0] - i}px, ${base[k][1]}px, 0)`;
          void preview.offsetWidth;
        }
        loop = Math.min(loop, performance.now() - t);
      }
      // Restore the images' own positions, then pan 40 tiles across and 40 down in quarter-tile
      // steps: more tiles than the limit pass through the cache.
      state.mapTileKey = null;
      panTo(0);
      renderStreetMapPreview();
      const made = new Set(mapTileCache.keys());
      for (let i = 0; i <= 40 * 4; i++) {
        panTo(i * 64, i * 64);
        renderStreetMapPreview();
        for (const key of mapTileCache.keys()) made.add(key);
      }
      return {
        redraw,
        loop,
        images: imgs.length,
        made: made.size,
        kept: mapTileCache.size,
        inPage: layer.querySelectorAll("img").length,
        limit: MAP_CACHE_LIMIT_FULLSCREEN,
      };
    },
    { steps, rounds },
  );
  const ratio = result.redraw / result.loop;
  console.log(
    `${steps} full-screen redraws of ${result.images} tiles: ${result.redraw.toFixed(1)} ms; plain positioning loop: ${result.loop.toFixed(1)} ms (best of ${rounds})`,
  );
  console.log(
    `map redraw: ${result.redraw.toFixed(1)} ms against ${result.loop.toFixed(1)} ms ratio ${ratio.toFixed(2)} (goal <= 2.0)`,
  );
  const kept = Math.max(result.kept, result.inPage);
  console.log(
    `map tiles kept: ${kept} of limit ${result.limit} after a 40-tile pan through ${result.made} tiles ratio ${(kept / result.limit).toFixed(2)} (goal <= 1.0)`,
  );
} finally {
  await browser.close();
  server.close();
}
