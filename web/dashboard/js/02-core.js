// Focus trap, overlays, client log, API request functions

// ---- Overlays ------------------------------------------------------------------------------

const FOCUSABLE_SELECTOR =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
let overlayTrigger = null;

function isDisplayed(el) {
  if (el.hidden) return false;
  const style = window.getComputedStyle(el);
  return style.display !== "none" && style.visibility !== "hidden";
}

function focusableIn(container) {
  return Array.from(container.querySelectorAll(FOCUSABLE_SELECTOR)).filter(isDisplayed);
}

function openOverlay(overlay, trigger) {
  if (!overlay) return;
  overlayTrigger = trigger || document.activeElement;
  overlay.classList.add("show");
  const first = focusableIn(overlay)[0];
  if (first) {
    first.focus();
  } else {
    overlay.setAttribute("tabindex", "-1");
    overlay.focus();
  }
  if (els.main) {
    els.main.inert = true;
    els.main.setAttribute("aria-hidden", "true");
  }
}

function anyOverlayOpen() {
  return document.querySelector(".overlay.show") !== null;
}

function closeOverlay(overlay) {
  if (!overlay) return;
  overlay.classList.remove("show");
  if (overlay === els.searchOverlay) state.searchOpen = false;
  if (!anyOverlayOpen() && els.main) {
    els.main.inert = false;
    els.main.removeAttribute("aria-hidden");
  }
  const trigger = overlayTrigger;
  overlayTrigger = null;
  setTimeout(() => {
    if (trigger && typeof trigger.focus === "function" && document.contains(trigger)) trigger.focus();
  }, 0);
}

// Keeps Tab and Shift+Tab inside an open overlay.
function trapFocus(event, container) {
  if (event.key !== "Tab") return;
  const items = focusableIn(container);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (event.shiftKey && (active === first || !container.contains(active))) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !container.contains(active))) {
    event.preventDefault();
    first.focus();
  }
}

// ---- Client log ----------------------------------------------------------------------------

const nativeConsole = {};
let logSequence = 0;
let logSending = false;
// Records made but not yet handed to the browser: they leave in a task of their own, so that
// handing them over (a synchronous call into the browser for each) never delays the request or
// the handler that logged them.
const logOutbox = [];
let logFlushPosted = false;

function clip(text, limit) {
  const s = String(text);
  return s.length > limit ? s.slice(0, limit) + "..." : s;
}

function isErrorValue(v) {
  return Object.prototype.toString.call(v) === "[object Error]" || (typeof Error !== "undefined" && v instanceof Error);
}

function isElementValue(v) {
  return typeof Element !== "undefined" && v instanceof Element;
}

function elementTag(el) {
  let tag = `<${el.tagName.toLowerCase()}`;
  if (el.id) tag += `#${el.id}`;
  if (typeof el.className === "string" && el.className.trim()) tag += `.${el.className.trim().split(/\s+/).join(".")}`;
  return `${tag}>`;
}

// A value as the text a log record carries.
function logText(value) {
  if (isErrorValue(value)) return `${value.name}: ${value.message}\n${value.stack || ""}`.trim();
  if (typeof value === "string") return value;
  if (value === undefined) return "undefined";
  if (isElementValue(value)) return elementTag(value);
  try {
    const seen = new WeakSet();
    const text = JSON.stringify(value, (key, v) => {
      if (isErrorValue(v)) return { name: v.name, message: v.message, stack: v.stack };
      if (typeof v === "function") return `[Function ${v.name || "anonymous"}]`;
      if (isElementValue(v)) return elementTag(v);
      if (v && typeof v === "object") {
        if (seen.has(v)) return "[Circular]";
        seen.add(v);
      }
      return v;
    });
    return text === undefined ? String(value) : text;
  } catch (_) {
    try {
      return String(value);
    } catch (_e) {
      return "[unprintable]";
    }
  }
}

function logTimestamp() {
  if (typeof performance !== "undefined" && performance && typeof performance.now === "function")
    return performance.now();
  return Date.now();
}

// Sends one record to the runtime's client log: made now (its sequence, time and details as
// they are), handed over in the next task with any others made meanwhile, in order. Never
// throws; a record produced while another is being handed over (say by a wrapped console inside
// the sender) is dropped.
function sendClientLog(level, context, message, details) {
  if (logSending) return;
  logSending = true;
  try {
    logSequence += 1;
    const record = {
      level,
      source: "dashboard",
      context: clip(context || "", LOG_CONTEXT_MAX),
      message: clip(message == null ? "" : message, LOG_MESSAGE_MAX),
      details: details && typeof details === "object" ? details : {},
      sequence: logSequence,
      timestamp_ms: logTimestamp(),
      url: String(window.location.href),
      user_agent: String(navigator.userAgent || ""),
    };
    logOutbox.push(JSON.stringify(record));
    if (!logFlushPosted) {
      logFlushPosted = true;
      postLogTask(flushClientLog);
    }
  } catch (_) {
    // Logging never disturbs the caller.
  } finally {
    logSending = false;
  }
}

function postLogTask(fn) {
  if (typeof scheduler !== "undefined" && scheduler && typeof scheduler.postTask === "function") {
    scheduler.postTask(fn).catch(() => {});
  } else {
    setTimeout(fn, 0);
  }
}

// Hands every waiting record to the browser's beacon sender, or posts it when the beacon is
// missing or refused. Also called as the page goes away, so that its last records still leave.
function flushClientLog() {
  logFlushPosted = false;
  logSending = true;
  try {
    for (const body of logOutbox.splice(0)) handOverClientLog(body);
  } finally {
    logSending = false;
  }
}

function handOverClientLog(body) {
  try {
    let sent = false;
    try {
      if (navigator.sendBeacon) {
        sent = navigator.sendBeacon("/api/v1/logs/client", new Blob([body], { type: "application/json" }));
      }
    } catch (_) {
      sent = false;
    }
    if (!sent && typeof fetch === "function") {
      fetch("/api/v1/logs/client", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        credentials: "same-origin",
        keepalive: true,
        body,
      }).catch(() => {});
    }
  } catch (_) {
    // Logging never disturbs the caller.
  }
}

function installConsoleWrap() {
  for (const name of ["debug", "info", "warn", "error", "log"]) {
    const original = console[name];
    nativeConsole[name] = typeof original === "function" ? original.bind(console) : () => {};
    console[name] = (...args) => {
      nativeConsole[name](...args);
      // The message holds the whole texts (cut to the message limit when sent); each entry of
      // `args` is cut on its own.
      const texts = args.map(logText);
      sendClientLog(name === "log" ? "info" : name, `console.${name}`, texts.join(" "), {
        args: texts.map((t) => clip(t, LOG_ARG_MAX)),
      });
    };
  }
  window.addEventListener("error", (event) => {
    sendClientLog("error", "window.error", event.message || "Unhandled window error", {
      filename: event.filename || null,
      lineno: event.lineno || null,
      colno: event.colno || null,
      error: event.error ? clip(logText(event.error), LOG_DETAIL_MAX) : null,
    });
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason === undefined ? null : clip(logText(event.reason), LOG_DETAIL_MAX);
    sendClientLog("error", "window.unhandledrejection", reason || "Unhandled promise rejection", { reason });
  });
}

// Writes a record without touching the console.
function clientLog(level, context, message, details) {
  sendClientLog(level, context, message, details);
}

// ---- API requests --------------------------------------------------------------------------

async function apiFetch(url, options = {}) {
  const method = String(options.method || "GET").toUpperCase();
  const started = logTimestamp();
  clientLog("debug", "api.fetch.start", `${method} ${url}`, {});
  try {
    const response = await fetch(url, { ...options, method, credentials: "same-origin" });
    clientLog(response.ok ? "debug" : "warn", "api.fetch.done", `${method} ${url} -> ${response.status}`, {
      method,
      url,
      status: response.status,
      ok: response.ok,
      elapsed_ms: Math.round(logTimestamp() - started),
    });
    return response;
  } catch (error) {
    clientLog("error", "api.fetch.error", `${method} ${url}: ${error && error.message}`, {
      method,
      url,
      elapsed_ms: Math.round(logTimestamp() - started),
    });
    throw error;
  }
}

function apiPostJson(url, body = {}) {
  return apiFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

function inputApiFetch(url, options = {}) {
  const headers = { ...(options.headers || {}), "x-ostrel-control": INPUT_CONTROL_HEADER };
  return apiFetch(url, { ...options, headers });
}

function inputApiPostJson(url, body = {}) {
  return inputApiFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

// The message of an API error answer, or the caller's default.
async function errorText(response, fallback) {
  let body;
  try {
    body = await response.json();
  } catch (_) {
    return fallback;
  }
  if (body && typeof body === "object") {
    if (body.error && typeof body.error === "object" && typeof body.error.message === "string" && body.error.message)
      return body.error.message;
    if (typeof body.message === "string" && body.message) return body.message;
  }
  return fallback;
}

function reportRecoverableDashboardError(context, error, options = {}) {
  let detail;
  if (error && typeof error.message === "string" && error.message) detail = error.message;
  else if (error !== undefined && error !== null && String(error)) detail = String(error);
  else detail = options.message || "Unexpected dashboard error";
  const shown = options.message || detail;
  const element = options.element || null;
  // The browser's own console: the record below is this warning's one log record.
  (nativeConsole.warn || console.warn)(`[Ostrel dashboard] ${context}: ${detail}`);
  clientLog("warn", context, detail, {
    toast: Boolean(options.toast),
    element: element ? element.id || element.className || null : null,
    stack: error && error.stack ? clip(error.stack, LOG_DETAIL_MAX) : null,
  });
  if (element) element.textContent = shown;
  if (options.toast) showToast(shown);
  return shown;
}
