// Loads the dashboard page and its joined script into jsdom with a controlled clock, a fake
// fetch, a fake WebSocket and a fake beacon, so the script's logic runs without a server.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";

const web = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "web");

// The script as the server joins it: the pieces in file-name order, one line feed between them.
export function joinedScript() {
  const folder = join(web, "dashboard", "js");
  return readdirSync(folder)
    .filter((f) => f.endsWith(".js"))
    .sort()
    .map((f) => readFileSync(join(folder, f), "utf8"))
    .join("\n");
}

// A manual clock for setTimeout, setInterval and requestAnimationFrame (16 ms frames).
class FakeClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.tasks = new Map();
  }
  add(fn, delay, repeat) {
    const id = this.nextId++;
    this.tasks.set(id, { fn, at: this.now + Math.max(0, delay || 0), every: repeat ? Math.max(1, delay || 0) : 0 });
    return id;
  }
  clear(id) {
    this.tasks.delete(id);
  }
  // Runs every task due within the next `ms`, in time order, letting promises settle between.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of this.tasks) if (t.at <= end && (next === null || t.at < next.at)) [nextId, next] = [id, t];
      if (next === null) break;
      this.now = next.at;
      if (next.every) next.at += next.every;
      else this.tasks.delete(nextId);
      next.fn(this.now);
      await settle();
    }
    this.now = end;
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

// Stands in for the browser's socket; the test opens, closes or fails each one.
class FakeSocketFactory {
  constructor(clock) {
    this.clock = clock;
    this.sockets = [];
    const factory = this;
    this.Class = class FakeWebSocket {
      static CONNECTING = 0;
      static OPEN = 1;
      static CLOSING = 2;
      static CLOSED = 3;
      constructor(url) {
        this.url = url;
        this.readyState = 0;
        this.sent = [];
        this.listeners = {};
        this.createdAt = factory.clock.now;
        factory.sockets.push(this);
      }
      addEventListener(type, fn) {
        (this.listeners[type] ||= []).push(fn);
      }
      send(text) {
        this.sent.push(JSON.parse(text));
      }
      emit(type, event = {}) {
        for (const fn of this.listeners[type] || []) fn(event);
      }
      open() {
        this.readyState = 1;
        this.emit("open");
      }
      fail() {
        this.readyState = 3;
        this.emit("error");
        this.emit("close");
      }
      receive(data) {
        this.emit("message", { data: typeof data === "string" ? data : JSON.stringify(data) });
      }
    };
  }
  get last() {
    return this.sockets[this.sockets.length - 1];
  }
}

function jsonResponse(status, body) {
  return new Response(body === undefined ? null : typeof body === "string" ? body : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

// Options: url (page address), local and session (storage entries), routes ({"METHOD path":
// (body) => [status, body]}; a route not listed answers as the program's router does, 404 with
// no body), beacon (false: refused).
export async function loadDashboard(options = {}) {
  const html = readFileSync(join(web, "dashboard.html"), "utf8");
  const dom = new JSDOM(html, {
    url: options.url || "http://127.0.0.1:8080/dashboard",
    runScripts: "dangerously",
    pretendToBeVisual: true,
  });
  const { window } = dom;
  const clock = new FakeClock();
  const sockets = new FakeSocketFactory(clock);
  const requests = [];
  const beacons = [];
  const routes = {
    "GET /api/v1/playback/state": () => [200, { state: "idle" }],
    "GET /api/v1/view/eye_level": () => [200, { offset_m: 0 }],
    "GET /api/v1/view/content_zoom": () => [200, { zoom: 1 }],
    "POST /api/v1/logs/client": () => [200, { accepted: true }],
    ...(options.routes || {}),
  };
  for (const [k, v] of Object.entries(options.local || {})) window.localStorage.setItem(k, v);
  for (const [k, v] of Object.entries(options.session || {})) window.sessionStorage.setItem(k, v);

  window.setTimeout = (fn, ms) => clock.add(fn, ms, false);
  window.clearTimeout = (id) => clock.clear(id);
  window.setInterval = (fn, ms) => clock.add(fn, ms, true);
  window.clearInterval = (id) => clock.clear(id);
  window.requestAnimationFrame = (fn) => clock.add(fn, 16, false);
  window.cancelAnimationFrame = (id) => clock.clear(id);
  // The page's high-resolution clock follows the manual one, so gesture timings are exact.
  Object.defineProperty(window.performance, "now", { value: () => clock.now, configurable: true });
  window.WebSocket = sockets.Class;
  // The browser's prompt would show what is typed in clear text: the dashboard never uses it.
  window.prompt = () => {
    throw new Error("window.prompt is not used by the dashboard");
  };
  // The browser's task scheduler, which the client log hands its records over with: here the
  // next turn, so that a test's settle() sees them sent.
  window.scheduler = { postTask: (fn) => new Promise((resolve) => setImmediate(() => resolve(fn()))) };
  window.navigator.sendBeacon = (url, blob) => {
    if (options.beacon === false) return false;
    beacons.push({ url, blob });
    return true;
  };
  window.fetch = async (url, init = {}) => {
    const method = (init.method || "GET").toUpperCase();
    const request = { method, url: String(url), headers: init.headers || {}, body: init.body ?? null };
    requests.push(request);
    const handler = routes[`${method} ${url}`];
    if (!handler) return new Response(null, { status: 404 });
    const result = await handler(request.body ? safeParse(request.body) : null, request);
    if (result instanceof Error) throw result;
    return jsonResponse(result[0], result[1]);
  };
  // Run as a classic script (as the browser does), so its top-level bindings are global.
  const script = window.document.createElement("script");
  script.textContent = joinedScript();
  window.document.body.appendChild(script);
  await settle();

  return {
    window,
    document: window.document,
    clock,
    sockets,
    requests,
    beacons,
    routes,
    // A top-level binding of the script (functions, `state`, constants).
    get: (name) => window.eval(name),
    call: (name, ...args) => window.eval(name)(...args),
    // The client-log records sent so far, by beacon or by fetch.
    async logRecords() {
      const out = [];
      for (const b of beacons) out.push(JSON.parse(await readBlob(window, b.blob)));
      for (const r of requests) if (r.url === "/api/v1/logs/client") out.push(JSON.parse(r.body));
      return out;
    },
    apiRequests(path) {
      return requests.filter((r) => r.url === path);
    },
    toast: () => window.document.getElementById("toast").textContent,
    close: () => window.close(),
  };
}

function readBlob(window, blob) {
  return new Promise((resolve, reject) => {
    const reader = new window.FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

function safeParse(text) {
  try {
    return JSON.parse(text);
  } catch (_) {
    return text;
  }
}

// jsdom has no PointerEvent: a mouse event carrying the pointer members the dashboard reads.
export function pointerEvent(window, type, init = {}) {
  const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, "pointerId", { value: init.pointerId ?? 1 });
  Object.defineProperty(event, "pointerType", { value: init.pointerType ?? "touch" });
  return event;
}
