// Intuiface: what the view shows for key and Player, the ready toast, the connection popup,
// browsing, launches with their progress dialog and cancel, and the launch history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, settle } from "./harness.mjs";

const HISTORY = "ostrel_intuiface_history_v1";
const players = (active, id = "player-1") => [200, { has_api_key: true, selected_player_id: id, player_active: active, active_player_id: active ? id : null, players: [] }];
const experience = (n) => ({ id: `exp-${n}`, name: `Experience ${n}`, thumbnail_url: `/api/v1/intuiface/cloud/experience-thumbnail?id=exp-${n}`, cloud_only: n % 2 === 0, downloaded: n % 3 === 0, source_label: "Library" });

// The Intuiface view with a key and (unless `active` is false) an active Player.
async function intuifacePage({ active = true, key = true, routes = {}, local = {} } = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=intuiface",
    local,
    routes: {
      "GET /api/v1/intuiface/cloud/config": () => [200, { has_api_key: key, has_player_id: key, selected_player_id: key ? "player-1" : null }],
      "GET /api/v1/intuiface/cloud/players": () => (key ? players(active) : [400, { error: { code: "INVALID_REQUEST", message: "no key", details: null } }]),
      "GET /api/v1/intuiface/cloud/experiences": () => [200, { experiences: [1, 2, 3, 4, 5, 6].map(experience) }],
      "POST /api/v1/intuiface/cloud/play": (body) => [202, { job_id: `job-${body.experience_id}`, experience_id: body.experience_id, state: "submitted", message: null, progress_percent: null, action: "play" }],
      ...routes,
    },
  });
  await d.clock.advance(10);
  d.s = () => d.get("state").intuiface;
  d.$ = (id) => d.document.getElementById(id);
  d.play = async (n) => {
    await d.call("playIntuifaceExperience", experience(n));
    await settle();
  };
  d.history = () => JSON.parse(d.window.localStorage.getItem(HISTORY)).map((e) => e.id);
  return d;
}

test("rows and buttons show for what is known of the key and the Player", async () => {
  const cases = [
    // hasKey, active, selected: key row, Player row, Forget key, Use default Player, Launch, Close, Browse marked
    [false, false, null, [true, false, false, false, false, false, true], "No key"],
    [true, false, null, [false, true, true, false, true, false, true], "Not connected"],
    [true, false, "p9", [false, true, true, true, true, false, true], "Not connected"],
    [true, true, "p9", [false, false, true, true, false, true, false], "Ready"],
  ];
  const d = await intuifacePage({ key: false });
  for (const [hasKey, active, selected, expected, pill] of cases) {
    Object.assign(d.s(), { hasKey, playerActive: active, selectedPlayerId: selected, playerId: active ? selected : null });
    d.call("updateIntuifaceUI");
    const shown = ["intuifaceKeyRow", "intuifacePlayerRow", "intuifaceClearKeyBtn", "intuifaceClearPlayerBtn", "intuifaceLaunchBtn", "intuifaceCloseBtn"].map((id) => !d.$(id).hidden);
    shown.push(d.$("intuifaceBrowseBtn").getAttribute("aria-disabled") === "true");
    assert.deepEqual(shown, expected, JSON.stringify({ hasKey, active, selected }));
    assert.equal(d.$("intuifaceStatusPill").textContent, pill);
    assert.equal(d.$("intuifaceSavePlayerBtn").disabled, !hasKey);
    assert.equal(d.$("intuifaceBrowseBtn").disabled, false, "Browse stays clickable");
  }
  assert.equal(d.$("intuifaceStatusText").textContent, "Ready to connect to screen (p9). Browse an experience to launch.");
  // Busy: the Player buttons are disabled while a request runs.
  d.call("setIntuifaceLoading", "Checking Player status...");
  assert.ok(["intuifaceRefreshBtn", "intuifaceRestartBtn", "intuifaceCloseBtn", "intuifaceBrowseBtn"].every((id) => d.$(id).disabled));
  assert.equal(d.$("intuifaceLoading").hidden, false);
  assert.equal(d.$("intuifaceLoadingText").textContent, "Checking Player status...");
});

test("a Player that becomes active between two polls toasts 'ready' exactly once", async () => {
  let active = false;
  const d = await intuifacePage({ routes: { "GET /api/v1/intuiface/cloud/players": () => players(active) } });
  assert.equal(d.s().playerActive, false);
  const toasts = [];
  const show = d.get("showToast");
  d.window.eval("showToast = (m) => { window.__toasts.push(m); }");
  d.window.__toasts = toasts;
  active = true;
  await d.clock.advance(7000);
  await d.clock.advance(7000);
  await d.clock.advance(7000);
  assert.deepEqual(toasts, ["Intuiface screen is ready to connect."]);
  assert.equal(d.$("intuifaceStatusPill").textContent, "Ready");
  d.window.showToast = show;
});

test("with a key but no active Player, Browse opens the connection popup; its Launch starts the Player", async () => {
  const d = await intuifacePage({ active: false, routes: { "POST /api/v1/intuiface/player/launch": () => [202, { launched: true }] } });
  d.$("intuifaceBrowseBtn").click();
  await settle();
  assert.ok(d.$("connectionOverlay").classList.contains("show"));
  assert.equal(d.$("intuifaceBrowseOverlay").classList.contains("show"), false);
  assert.equal(d.$("connectionOverlayTitle").textContent, "Intuiface Player not connected");
  assert.equal(d.apiRequests("/api/v1/intuiface/cloud/experiences").length, 0);
  d.$("connectionOverlayLaunchBtn").click();
  await settle();
  assert.equal(d.$("connectionOverlay").classList.contains("show"), false);
  assert.equal(d.apiRequests("/api/v1/intuiface/player/launch").length, 1);
  assert.equal(d.toast(), "Intuiface Player launch requested.");
  const polls = d.apiRequests("/api/v1/intuiface/cloud/players").length;
  await d.clock.advance(2500);
  assert.equal(d.apiRequests("/api/v1/intuiface/cloud/players").length, polls + 1, "refreshed 2,500 ms later");

  const keyless = await intuifacePage({ key: false });
  keyless.$("intuifaceBrowseBtn").click();
  await settle();
  assert.equal(keyless.$("connectionOverlayTitle").textContent, "Intuiface API key needed");
});

test("the library loads once; filters, search and 16:9 cards with the name fallback", async () => {
  const d = await intuifacePage({ routes: { "GET /api/v1/intuiface/cloud/experiences": () => [200, { experiences: [...[1, 2, 3, 4, 5, 6].map(experience), { id: "bare" }] }] } });
  d.$("intuifaceBrowseBtn").click();
  await settle();
  assert.ok(d.$("intuifaceBrowseOverlay").classList.contains("show"));
  assert.equal(d.document.activeElement, d.$("intuifaceSearchInput"));
  const titles = () => [...d.document.querySelectorAll("#intuifaceExperienceGrid .experience-title")].map((t) => t.textContent);
  assert.equal(titles().length, 7);
  const card = d.document.querySelector("#intuifaceExperienceGrid .experience-card");
  assert.equal(card.getAttribute("aria-label"), "Launch Experience 1");
  const img = card.querySelector("img");
  assert.equal(img.getAttribute("loading"), "lazy");
  assert.equal(img.getAttribute("src"), "/api/v1/intuiface/cloud/experience-thumbnail?id=exp-1");
  img.dispatchEvent(new d.window.Event("error"));
  assert.equal(card.querySelector(".experience-thumb").textContent, "Experience 1");
  const bare = [...d.document.querySelectorAll("#intuifaceExperienceGrid .experience-card")].pop();
  assert.equal(bare.querySelector(".experience-thumb").textContent, "Ostrel");
  assert.equal(bare.querySelector(".experience-title").textContent, "Untitled experience");
  const chip = (f) => d.document.querySelector(`#intuifaceBrowseOverlay [data-filter="${f}"]`);
  chip("cloud").click();
  assert.deepEqual(titles(), ["Experience 2", "Experience 4", "Experience 6"]);
  assert.equal(chip("cloud").getAttribute("aria-pressed"), "true");
  assert.equal(chip("all").getAttribute("aria-pressed"), "false");
  chip("downloaded").click();
  assert.deepEqual(titles(), ["Experience 3", "Experience 6"]);
  d.$("intuifaceSearchInput").value = "EXP-6";
  d.$("intuifaceSearchInput").dispatchEvent(new d.window.Event("input"));
  assert.deepEqual(titles(), ["Experience 6"]);
  d.$("intuifaceSearchInput").value = "zzz";
  d.$("intuifaceSearchInput").dispatchEvent(new d.window.Event("input"));
  assert.match(d.$("intuifaceExperienceGrid").textContent, /No experiences found\.Try a different search or filter\./);
  d.call("closeOverlay", d.$("intuifaceBrowseOverlay"));
  d.$("intuifaceBrowseBtn").click();
  await settle();
  assert.equal(d.apiRequests("/api/v1/intuiface/cloud/experiences").length, 1, "the held list is reused");
});

test("launching the same experience twice keeps one entry on top; a 31st drops the oldest", async () => {
  const d = await intuifacePage();
  await d.play(1);
  await d.play(2);
  await d.play(1);
  assert.deepEqual(d.history(), ["exp-1", "exp-2"]);
  for (let n = 3; n <= 32; n++) await d.play(n);
  const history = d.history();
  assert.equal(history.length, 30);
  assert.equal(history[0], "exp-32");
  assert.equal(history.includes("exp-2"), false, "the oldest is dropped");
  assert.equal(history.includes("exp-1"), false);
  assert.equal(history[29], "exp-3");
  const rows = [...d.document.querySelectorAll("#intuifaceExperienceList .history-row strong")].map((r) => r.textContent);
  assert.equal(rows[0], "1. Experience 32");
  assert.equal(rows.length, 30);
});

test("the progress dialog: next poll 1 s after each answer, 140% shows 100%, null shows the message", async () => {
  const answers = [
    { state: "running", message: "Downloading", progress_percent: null },
    { state: "running", message: "Downloading", progress_percent: 140 },
    { state: "running", message: "", progress_percent: -5 },
    { state: "completed", message: "Done", progress_percent: 100, action: "download_then_play" },
  ];
  let n = 0;
  const d = await intuifacePage({ routes: { "GET /api/v1/intuiface/cloud/play/job-exp-1": () => [200, { job_id: "job-exp-1", experience_id: "exp-1", ...answers[n++] }] } });
  await d.play(1);
  const overlay = d.$("intuifacePlayJobOverlay");
  assert.ok(overlay.classList.contains("show"));
  // The dialog names the experience as the library does, not by its id.
  assert.equal(d.$("intuifacePlayJobTitle").textContent, "Launching Experience 1");
  assert.equal(d.$("intuifacePlayJobState").textContent, "Queued");
  assert.equal(d.$("intuifacePlayJobProgressText").textContent, "Working...");
  const seen = [];
  for (let i = 0; i < 4; i++) {
    await d.clock.advance(999);
    assert.equal(n, i, `no poll before ${1000 * (i + 1)} ms`);
    await d.clock.advance(1);
    assert.equal(n, i + 1);
    seen.push([d.$("intuifacePlayJobProgressText").textContent, d.$("intuifacePlayJobBar").style.width]);
  }
  assert.deepEqual(seen.slice(0, 3), [["Downloading", "0%"], ["100% complete", "100%"], ["0% complete", "0%"]]);
  assert.equal(overlay.classList.contains("show"), false);
  assert.equal(d.toast(), "Experience downloaded and launched.");
  await d.clock.advance(5000);
  assert.equal(n, 4, "the poll stops");
});

test("Escape deletes the job on the runtime and toasts; a failed delete keeps the job followed", async () => {
  let deleteAnswer = [500, { error: { code: "INTERNAL", message: "store busy", details: null } }];
  const d = await intuifacePage({
    routes: {
      "GET /api/v1/intuiface/cloud/play/job-exp-1": () => [200, { job_id: "job-exp-1", experience_id: "exp-1", state: "running", progress_percent: 20 }],
      "DELETE /api/v1/intuiface/cloud/play/job-exp-1": () => deleteAnswer,
    },
  });
  await d.play(1);
  const escape = async () => {
    d.document.dispatchEvent(new d.window.KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
  };
  await escape();
  assert.equal(d.toast(), "Could not cancel the launch: store busy");
  assert.ok(d.$("intuifacePlayJobOverlay").classList.contains("show"), "the dialog stays");
  await d.clock.advance(1000);
  assert.equal(d.apiRequests("/api/v1/intuiface/cloud/play/job-exp-1").filter((r) => r.method === "GET").length, 1, "still followed");
  deleteAnswer = new Error("network down");
  await escape();
  assert.equal(d.toast(), "Could not cancel the launch: network down");
  deleteAnswer = [200, { job_id: "job-exp-1", experience_id: "exp-1", state: "cancelled" }];
  await escape();
  assert.equal(d.toast(), "Launch cancelled.");
  assert.equal(d.$("intuifacePlayJobOverlay").classList.contains("show"), false);
  assert.equal(d.s().playJob.message, "Launch cancelled locally");
  const gets = d.apiRequests("/api/v1/intuiface/cloud/play/job-exp-1").filter((r) => r.method === "GET").length;
  await d.clock.advance(3000);
  assert.equal(d.apiRequests("/api/v1/intuiface/cloud/play/job-exp-1").filter((r) => r.method === "GET").length, gets, "the poll stops");
});

test("an unreadable stored history is kept aside and the history starts empty", async () => {
  for (const stored of ["{not json", '{"id":"x"}']) {
    const d = await intuifacePage({ local: { [HISTORY]: stored } });
    assert.equal(d.s().history.length, 0);
    const aside = Object.keys(d.window.localStorage).filter((k) => k.startsWith(`${HISTORY}.corrupt-`));
    assert.equal(aside.length, 1, stored);
    assert.match(aside[0], /\.corrupt-\d+$/);
    assert.equal(d.window.localStorage.getItem(aside[0]), stored);
    await d.play(1);
    assert.deepEqual(d.history(), ["exp-1"]);
    assert.equal(d.window.localStorage.getItem(aside[0]), stored, "the save leaves the kept copy");
  }
  const long = await intuifacePage({ local: { [HISTORY]: JSON.stringify(Array.from({ length: 40 }, (_, i) => experience(i))) } });
  assert.equal(long.s().history.length, 30);
});

test("key actions: an empty key is refused, saving refreshes quietly, forgetting clears everything", async () => {
  const d = await intuifacePage({
    key: false,
    routes: {
      "POST /api/v1/intuiface/cloud/api-key": () => [204],
      "DELETE /api/v1/intuiface/cloud/api-key": () => [204],
      "GET /api/v1/intuiface/cloud/players": () => players(true),
    },
  });
  d.$("intuifaceSaveKeyBtn").click();
  await settle();
  assert.equal(d.toast(), "Enter an Intuiface API key.");
  d.$("intuifaceKeyInput").value = "secret-key";
  d.$("intuifaceSaveKeyBtn").click();
  await settle();
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/intuiface/cloud/api-key")[0].body), { api_key: "secret-key" });
  assert.equal(d.$("intuifaceKeyInput").value, "");
  assert.equal(d.s().playerActive, true);
  const logs = JSON.stringify(await d.logRecords());
  assert.equal(logs.includes("secret-key"), false, "the key is never logged");
  d.$("intuifaceClearKeyBtn").click();
  await settle();
  assert.equal(d.toast(), "Intuiface API key removed.");
  assert.deepEqual([d.s().hasKey, d.s().playerActive, d.s().selectedPlayerId, d.s().experiences.length], [false, false, null, 0]);
  assert.equal(d.$("intuifaceStatusText").textContent, "Intuiface API key removed.");
  assert.match(d.$("intuifaceExperienceList").textContent, /Save an API key before browsing experiences\./);
});

test("a cloud that does not answer is not blamed on the Player; only a missing Player is reported as one", async () => {
  const down = [400, { error: { code: "INVALID_REQUEST", message: "Intuiface API returned HTTP 503 Service Unavailable: busy", details: null } }];
  let launch = [400, { error: { code: "INVALID_REQUEST", message: "Could not start the Player: permission denied", details: null } }];
  const d = await intuifacePage({
    routes: { "GET /api/v1/intuiface/cloud/players": () => down, "POST /api/v1/intuiface/player/launch": () => launch },
  });
  await d.call("refreshIntuifacePlayers", { quiet: true });
  await settle();
  assert.match(d.$("intuifaceStatusText").textContent, /HTTP 503 Service Unavailable/);
  assert.match(d.$("intuifaceExperienceList").textContent, /Intuiface cloud did not answer: Intuiface API returned HTTP 503/);
  assert.doesNotMatch(d.$("intuifaceExperienceList").textContent, /Launch Intuiface Player first/);
  d.$("intuifaceBrowseBtn").click();
  await settle();
  assert.equal(d.$("connectionOverlayTitle").textContent, "Intuiface cloud not reachable");
  assert.match(d.$("connectionOverlayMessage").textContent, /HTTP 503/);

  await d.call("launchIntuifacePlayer");
  assert.equal(d.$("intuifaceStatusText").textContent, "Could not start the Player: permission denied");
  launch = [400, { error: { code: "INVALID_REQUEST", message: "Intuiface Player executable was not found in common install locations", details: null } }];
  await d.call("launchIntuifacePlayer");
  assert.equal(d.$("intuifaceStatusText").textContent, "Player executable not found. Enter the Intuiface Player ID, then refresh.");
  assert.equal(d.toast(), "Intuiface Player executable was not found in common install locations");
});
