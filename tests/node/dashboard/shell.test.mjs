// The shell: favorites, the gallery, setup mode, navigation, overlays, text-only insertion.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, settle } from "./harness.mjs";

const FAVORITES_KEY = "ostrel_dashboard_favorites_v1";

test("favorites load with the defaults first, cleaned and cut to four", async () => {
  const cases = [
    [undefined, ["matterport", "objectstudio"]],
    ['["youtube"]', ["matterport", "objectstudio", "youtube"]],
    ['[" maps ","nope","maps",7,null,"desktop","splat","youtube"]', ["matterport", "objectstudio", "maps", "desktop"]],
    ["not json", ["matterport", "objectstudio"]],
    ['{"maps":true}', ["matterport", "objectstudio"]],
  ];
  for (const [stored, expected] of cases) {
    const d = await loadDashboard({ local: stored === undefined ? {} : { [FAVORITES_KEY]: stored } });
    assert.deepEqual([...d.get("state").favorites], expected, String(stored));
    assert.equal(d.window.localStorage.getItem(FAVORITES_KEY), JSON.stringify(expected));
  }
});

test("the favorites bar shows short titles; a fifth star toasts and changes nothing", async () => {
  const d = await loadDashboard({ url: "http://127.0.0.1:8080/dashboard?mode=maps" });
  const bar = () => [...d.document.querySelectorAll("#favoritesList button")].map((b) => b.textContent);
  assert.deepEqual(bar(), ["Matterport", "3D Models"]);
  const star = (id) => d.document.querySelector(`#appGallery [data-app-id="${id}"] .star-btn`).click();
  star("youtube");
  star("maps");
  assert.deepEqual(bar(), ["Matterport", "3D Models", "YouTube", "Maps"]);
  assert.equal(d.document.querySelector('#favoritesList [data-app-id="maps"]').getAttribute("aria-pressed"), "true");
  star("desktop");
  assert.equal(d.toast(), "Favorites full. Remove one to add Desktop Control.");
  assert.equal(d.document.getElementById("statusText").textContent, "Favorites full. Remove one to add Desktop Control.");
  assert.equal(d.get("state").favorites.length, 4);
  assert.equal(d.get("state").mode, "maps", "a star does not open the app");
  star("youtube");
  assert.deepEqual(bar(), ["Matterport", "3D Models", "Maps"]);
  await d.clock.advance(3800);
  assert.equal(d.document.getElementById("toast").classList.contains("show"), false);
});

test("the gallery filters by text and category, and the launcher follows the favorites", async () => {
  const d = await loadDashboard({ local: { [FAVORITES_KEY]: "[]" } });
  const shown = () => [...d.document.querySelectorAll("#appGallery .app-card")].map((c) => c.dataset.appId);
  assert.deepEqual(shown(), ["__favorites__", "matterport", "objectstudio", "youtube", "maps", "desktop", "splat", "intuiface"]);
  const search = d.document.getElementById("appSearchInput");
  search.value = "input";
  search.dispatchEvent(new d.window.Event("input"));
  assert.deepEqual(shown(), ["maps", "desktop"]);
  search.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape" }));
  assert.equal(search.value, "");
  d.document.querySelector('[data-gallery-category="input"]').click();
  assert.deepEqual(shown(), ["maps", "desktop"]);
  search.value = "zzz";
  search.dispatchEvent(new d.window.Event("input"));
  assert.match(d.document.getElementById("appGallery").textContent, /No apps found/);

  // The launcher opens the first favorite; without one it asks for a star.
  const d2 = await loadDashboard({});
  d2.call("removeFavoriteApp", "matterport");
  d2.call("removeFavoriteApp", "objectstudio");
  const launcher = () => d2.document.querySelector('#appGallery [data-app-id="__favorites__"]');
  assert.equal(launcher().querySelector(".app-card-open").textContent, "Star an app");
  assert.equal(launcher().querySelector(".app-card-open").disabled, true);
  launcher().click();
  assert.equal(d2.toast(), "Star an app first, then Favorites will open it.");
  d2.call("addFavoriteApp", "desktop");
  assert.match(launcher().textContent, /Open Desktop Control, the first app in your favorites\./);
  launcher().click();
  assert.equal(d2.get("state").mode, "desktop");
  assert.ok(d2.document.getElementById("desktopPanel").classList.contains("active"));
  assert.equal(d2.document.querySelectorAll(".panel.active").length, 1);
});

test("setup mode opens only when the server accepts the password typed into its dialog", async () => {
  const answers = { wrong: [401, { error: { code: "UNAUTHORIZED", message: "Incorrect setup password", details: null } }], right: [200, { unlocked: true }] };
  const d = await loadDashboard({ routes: { "POST /api/v1/setup/unlock": (body) => answers[body.password] } });
  const button = d.document.getElementById("devToggleBtn");
  const overlay = d.document.getElementById("setupPasswordOverlay");
  const field = d.document.getElementById("setupPasswordInput");
  const submit = async (text) => {
    field.value = text;
    d.document.getElementById("setupPasswordForm").dispatchEvent(new d.window.Event("submit", { cancelable: true }));
    await settle();
  };
  assert.equal(button.hidden, false);
  assert.equal(field.type, "password");
  d.call("requestDeveloperModeToggle");
  assert.ok(overlay.classList.contains("show"));
  d.document.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape" })); // cancelled: nothing sent
  assert.equal(overlay.classList.contains("show"), false);
  assert.equal(d.apiRequests("/api/v1/setup/unlock").length, 0);
  d.call("requestDeveloperModeToggle");
  await submit("wrong");
  assert.equal(d.get("state").developerMode, false);
  assert.equal(d.toast(), "Incorrect setup password");
  assert.equal(d.document.getElementById("setupPasswordError").textContent, "Incorrect setup password");
  assert.ok(overlay.classList.contains("show"), "a refusal keeps the dialog open");
  assert.equal(field.value, "");
  await submit("right");
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/setup/unlock")[1].body), { password: "right" });
  assert.equal(d.get("state").developerMode, true);
  assert.equal(overlay.classList.contains("show"), false);
  assert.equal(d.toast(), "Setup mode unlocked.");
  assert.equal(button.textContent, "Setup: On");
  assert.equal(d.window.sessionStorage.getItem("ostrelDeveloperModeUnlocked"), "true");
  d.call("switchMode", "ostrelmr");
  assert.equal(d.get("state").mode, "ostrelmr");
  d.call("requestDeveloperModeToggle");
  assert.equal(d.toast(), "Setup mode locked.");
  assert.equal(overlay.classList.contains("show"), false, "locking asks for nothing");
  assert.equal(d.get("state").mode, "home", "leaving setup mode leaves the setup-only app");

  // A network failure keeps setup mode off.
  const d2 = await loadDashboard({ routes: { "POST /api/v1/setup/unlock": () => new TypeError("Failed to fetch") } });
  d2.call("requestDeveloperModeToggle");
  d2.document.getElementById("setupPasswordInput").value = "x";
  assert.equal(await d2.call("submitSetupPassword"), false);
  assert.equal(d2.get("state").developerMode, false);
  assert.equal(d2.toast(), "Failed to fetch");
});

test("the first view comes from the query; setup-only apps need setup mode in this tab", async () => {
  for (const [url, session, mode] of [
    ["?mode=ostrelmr", {}, "home"],
    ["?mode=ostrelmr", { ostrelDeveloperModeUnlocked: "true" }, "ostrelmr"],
    ["?app=YouTube", {}, "youtube"],
    ["?mode=nothing", {}, "home"],
  ]) {
    const d = await loadDashboard({ url: `http://127.0.0.1:8080/dashboard${url}`, session });
    assert.equal(d.get("state").mode, mode, url);
    assert.equal(d.document.body.dataset.dashboardMode, mode);
  }
  const d = await loadDashboard({ local: { ostrelDeveloperMode: "true" } });
  assert.equal(d.get("state").developerMode, false);
  assert.equal(d.window.localStorage.getItem("ostrelDeveloperMode"), null);
});

test("theme toggles, is stored and labels its button", async () => {
  const d = await loadDashboard({ local: { ostrelTheme: "light" } });
  const toggle = d.document.getElementById("themeToggle");
  assert.equal(d.document.body.dataset.theme, "light");
  assert.equal(toggle.textContent, "Bright");
  toggle.click();
  assert.equal(d.document.body.dataset.theme, "dark");
  assert.equal(toggle.textContent, "Dark");
  assert.equal(d.window.localStorage.getItem("ostrelTheme"), "dark");
});

test("overlays trap focus, close on Escape and the backdrop, and give the focus back", async () => {
  const d = await loadDashboard();
  const trigger = d.document.getElementById("eyeLevelBtn");
  trigger.focus();
  trigger.click();
  const overlay = d.document.getElementById("eyeOverlay");
  assert.ok(overlay.classList.contains("show"));
  assert.equal(d.document.getElementById("appMain").getAttribute("aria-hidden"), "true");
  const focusable = [...overlay.querySelectorAll("button, input")];
  assert.equal(d.document.activeElement, focusable[0]);
  focusable.at(-1).focus();
  focusable.at(-1).dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
  assert.equal(d.document.activeElement, focusable[0]);
  focusable[0].dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true, cancelable: true }));
  assert.equal(d.document.activeElement, focusable.at(-1));
  d.document.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(overlay.classList.contains("show"), false);
  assert.equal(d.document.getElementById("appMain").hasAttribute("aria-hidden"), false);
  await d.clock.advance(0);
  assert.equal(d.document.activeElement, trigger);

  // Escape takes the search overlay before the eye-level one; the backdrop closes too.
  trigger.click();
  d.call("openSearchOverlay", "Find", "Help", trigger);
  d.document.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  assert.equal(d.document.getElementById("searchOverlay").classList.contains("show"), false);
  assert.ok(overlay.classList.contains("show"));
  overlay.dispatchEvent(new d.window.MouseEvent("click", { bubbles: true }));
  assert.equal(overlay.classList.contains("show"), false);
});

test("dynamic texts are inserted as text, never as HTML", async () => {
  const d = await loadDashboard({ local: { [FAVORITES_KEY]: '["maps"]' } });
  const hostile = '<img src=x onerror="window.__xss=1">';
  const apps = d.get("APP_DEFINITIONS");
  apps.maps.title = hostile;
  apps.maps.shortTitle = hostile;
  apps.maps.description = hostile;
  d.call("switchMode", "maps");
  d.call("switchMode", "home");
  d.call("showToast", hostile);
  // Every app is built in now: a stand-in card is made for a holder the test adds.
  const holder = d.document.createElement("div");
  holder.dataset.pendingApp = "maps";
  d.document.getElementById("homePanel").appendChild(holder);
  d.call("renderPendingAppCards");
  d.sockets.last.open();
  d.sockets.last.receive({ type: "error", msg: hostile });
  apps.splat.title = hostile;
  d.call("addFavoriteApp", "desktop");
  d.call("addFavoriteApp", "splat"); // the fifth: the toast names it
  await settle();
  assert.equal(d.document.querySelectorAll("img:not(.brand-logo)").length, 0);
  assert.equal(d.window.__xss, undefined);
  assert.ok(d.document.getElementById("appGallery").textContent.includes(hostile));
  assert.equal(d.toast(), `Favorites full. Remove one to add ${hostile}.`);
  assert.equal(d.document.getElementById("toast").children.length, 0);
  assert.ok(holder.textContent.includes(hostile));
});
