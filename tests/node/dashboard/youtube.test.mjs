// YouTube: what is staged or searched, the two-page search with its exclusions and "Load more",
// stale answers, the seek in setup mode, volume and the transport's REST fallbacks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadDashboard, settle } from "./harness.mjs";

const video = (id, title = `Video ${id}`) => ({ video_id: id, title, uploader: "Room", duration_secs: 95 });
const ids = (n, prefix) => Array.from({ length: n }, (_, i) => video(`${prefix}${String(i).padStart(10 - prefix.length + 1, "0")}`));

// Routes the search by its parameters: `pages` maps "q|limit|exclude_ids" to the results (or
// to a promise of an answer).
async function youtubePage(pages = {}, routes = {}) {
  const d = await loadDashboard({
    url: "http://127.0.0.1:8080/dashboard?mode=youtube",
    routes: { "POST /api/v1/youtube/stream": () => [202, { accepted: true }], ...routes },
  });
  const search = d.window.fetch;
  d.window.fetch = async (url, init) => {
    const u = new URL(String(url), "http://127.0.0.1:8080");
    if (u.pathname !== "/api/v1/youtube/search") return search(url, init);
    d.requests.push({ method: "GET", url: String(url), headers: {}, body: null });
    const key = [u.searchParams.get("q"), u.searchParams.get("limit"), u.searchParams.get("exclude_ids") || ""].join("|");
    const page = await (typeof pages[key] === "function" ? pages[key]() : pages[key]);
    if (page === undefined) return new Response(JSON.stringify({ error: { code: "X", message: `no page ${key}`, details: null } }), { status: 500 });
    return new Response(JSON.stringify({ results: page }), { status: 200 });
  };
  d.go = async (text) => {
    d.document.getElementById("ytInput").value = text;
    d.document.getElementById("youtubeSearchForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
    await settle();
  };
  d.titles = () => [...d.document.querySelectorAll("#ytResults .result-card strong")].map((s) => s.textContent);
  d.searches = () => d.requests.filter((r) => r.url.startsWith("/api/v1/youtube/search"));
  return d;
}

test("11 id characters or a web address are staged; 10 or 12 id characters are searched", async () => {
  const cases = [
    ["dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"],
    ["a_b-c_d-e_f", "https://www.youtube.com/watch?v=a_b-c_d-e_f"],
    ["HTTPS://youtu.be/dQw4w9WgXcQ?t=3", "HTTPS://youtu.be/dQw4w9WgXcQ?t=3"],
    ["dQw4w9WgXc", null],
    ["dQw4w9WgXcQQ", null],
  ];
  for (const [text, staged] of cases) {
    const d = await youtubePage({ [`${text}|6|`]: [], [`${text}|18|`]: [] });
    await d.go(text);
    const streams = d.apiRequests("/api/v1/youtube/stream").map((r) => JSON.parse(r.body).url);
    assert.deepEqual(streams, staged ? [staged] : [], text);
    assert.equal(d.searches().length, staged ? 0 : 2, text);
  }
});

test("an empty first page says so, then the second page's results follow", async () => {
  let second;
  const d = await youtubePage({ "room|6|": [], "room|18|": () => new Promise((r) => (second = r)) });
  await d.go("room");
  const list = d.document.getElementById("ytResults");
  assert.match(list.textContent, /Still searching YouTube/);
  assert.match(list.textContent, /No quick hits yet\. Continuing search in the background…/);
  second([video("aaaaaaaaaaa"), video("bbbbbbbbbbb")]);
  await settle();
  assert.deepEqual(d.titles().slice(0, 2), ["Video aaaaaaaaaaa", "Video bbbbbbbbbbb"]);
  assert.match(list.textContent, /Showing 2 results\./);
  assert.doesNotMatch(list.textContent, /Load more results/);
  assert.equal(d.document.getElementById("ytLoading").hidden, true);
});

test("the second page excludes the first page's ids and never repeats them", async () => {
  const first = [video("aaaaaaaaaaa"), video("bbbbbbbbbbb")];
  const d = await youtubePage({
    "room|6|": first,
    "room|18|aaaaaaaaaaa,bbbbbbbbbbb": [video("bbbbbbbbbbb", "again"), video("ccccccccccc")],
  });
  await d.go("room");
  assert.deepEqual(d.titles().filter((t) => t.startsWith("Video") || t === "again"), [
    "Video aaaaaaaaaaa",
    "Video bbbbbbbbbbb",
    "Video ccccccccccc",
  ]);
});

test("a full second page offers Load more, which excludes all shown; 17 results offer none", async () => {
  const first = ids(6, "a");
  const second = ids(18, "b");
  const shownIds = [...first, ...second].map((v) => v.video_id).join(",");
  const d = await youtubePage({
    "room|6|": first,
    [`room|18|${first.map((v) => v.video_id).join(",")}`]: second,
    [`room|18|${shownIds}`]: ids(3, "c"),
  });
  await d.go("room");
  const more = () => [...d.document.querySelectorAll("#ytResults .load-more-card")].find((c) => /Load more results/.test(c.textContent));
  assert.ok(more(), "a full page offers more");
  more().click();
  await settle();
  assert.equal(d.searches().length, 3);
  assert.equal(d.titles().filter((t) => t.startsWith("Video")).length, 27);
  assert.equal(more(), undefined, "a short page offers no more");

  const short = await youtubePage({ "hall|6|": [], "hall|18|": ids(17, "d") });
  await short.go("hall");
  assert.equal(short.titles().filter((t) => t.startsWith("Video")).length, 17);
  assert.doesNotMatch(short.document.getElementById("ytResults").textContent, /Load more results/);
});

test("an older, slower search never overwrites a newer one", async () => {
  let slow;
  const d = await youtubePage({
    "first|6|": () => new Promise((r) => (slow = r)),
    "second|6|": [video("sssssssssss")],
    "second|18|sssssssssss": [],
    "first|18|fffffffffff": [video("ggggggggggg")],
  });
  await d.go("first");
  await d.go("second");
  slow([video("fffffffffff")]);
  await settle();
  assert.deepEqual(d.titles().filter((t) => t.startsWith("Video")), ["Video sssssssssss"]);
  assert.equal(d.searches().length, 3, "the stale search asks for no second page");
});

test("a result is staged as its watch address with its title; the state is read 900 ms later", async () => {
  const d = await youtubePage({ "room|6|": [video("aaaaaaaaaaa", "Lobby 360")], "room|18|aaaaaaaaaaa": [] });
  await d.go("room");
  d.document.querySelector("#ytResults .result-card").click();
  await settle();
  assert.deepEqual(JSON.parse(d.apiRequests("/api/v1/youtube/stream")[0].body), { url: "https://www.youtube.com/watch?v=aaaaaaaaaaa" });
  assert.equal(d.toast(), "Video loading on the projection.");
  assert.equal(d.document.getElementById("videoTitle").textContent, "Lobby 360");
  assert.equal(d.document.getElementById("videoMeta").textContent, "Loading");
  assert.equal(d.document.getElementById("playPauseBtn").textContent, "Pause");
  assert.equal(d.get("state").searchOpen, false);
  const before = d.apiRequests("/api/v1/playback/state").length;
  await d.clock.advance(899);
  assert.equal(d.apiRequests("/api/v1/playback/state").length, before);
  await d.clock.advance(1);
  assert.equal(d.apiRequests("/api/v1/playback/state").length, before + 1);
});

// A playing, seekable video of 120 s.
const playing = { "GET /api/v1/playback/state": () => [200, { state: "playing", title: "Lobby", position_seconds: 10, duration_seconds: 120, can_seek: true, volume: 0.5 }] };

test("in setup mode a released seek slider sends one seek 140 ms after the last release", async () => {
  const d = await youtubePage({}, { ...playing, "POST /api/v1/seek": () => [200, {}] });
  d.call("setDeveloperMode", true);
  const slider = d.document.getElementById("seekSlider");
  assert.equal(d.document.getElementById("seekLine").hidden, false);
  assert.equal(slider.disabled, false);
  for (const value of ["30", "60"]) {
    slider.value = value;
    slider.dispatchEvent(new d.window.Event("input", { bubbles: true }));
    slider.dispatchEvent(new d.window.Event("change", { bubbles: true }));
    await d.clock.advance(100);
  }
  assert.equal(d.apiRequests("/api/v1/seek").length, 0);
  assert.equal(d.document.getElementById("currentTime").textContent, "1:00");
  await d.clock.advance(39);
  assert.equal(d.apiRequests("/api/v1/seek").length, 0);
  await d.clock.advance(1);
  assert.deepEqual(d.apiRequests("/api/v1/seek").map((r) => JSON.parse(r.body)), [{ seconds: 60 }]);

  // Over an open socket the seek is a command.
  d.sockets.last.open();
  slider.value = "90";
  slider.dispatchEvent(new d.window.Event("change", { bubbles: true }));
  await d.clock.advance(140);
  assert.deepEqual(d.sockets.last.sent.filter((c) => c.cmd === "seek"), [{ cmd: "seek", value: 90 }]);
});

test("outside setup mode the seek slider is hidden and no seek is sent", async () => {
  const d = await youtubePage({}, playing);
  const slider = d.document.getElementById("seekSlider");
  assert.equal(d.document.getElementById("seekLine").hidden, true);
  slider.value = "50";
  slider.dispatchEvent(new d.window.Event("change", { bubbles: true }));
  await d.clock.advance(2000);
  assert.equal(d.apiRequests("/api/v1/seek").length, 0);
});

test("a slow REST seek is aborted by the next one and after 1.8 s, silently", async () => {
  const signals = [];
  const d = await youtubePage({}, playing);
  const fetch = d.window.fetch;
  d.window.fetch = (url, init = {}) => {
    if (url !== "/api/v1/seek") return fetch(url, init);
    signals.push(init.signal);
    return new Promise((_, reject) => init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
  };
  d.call("setDeveloperMode", true);
  const seekTo = d.get("seekTo");
  seekTo(20);
  await d.clock.advance(140);
  seekTo(40);
  await d.clock.advance(140);
  assert.deepEqual(signals.map((s) => s.aborted), [true, false]);
  await d.clock.advance(1800);
  assert.equal(signals[1].aborted, true);
  assert.equal(d.toast(), "");
});

test("with the socket closed Stop and Play/Pause post their routes; volume is sent on every move", async () => {
  const d = await youtubePage({}, { ...playing, "POST /api/v1/stop": () => [204], "POST /api/v1/pause": () => [204], "POST /api/v1/playback/volume": () => [204] });
  assert.equal(d.document.getElementById("volumeValue").textContent, "50%");
  d.document.getElementById("stopBtn").click();
  d.document.getElementById("playPauseBtn").click();
  await settle();
  assert.deepEqual(d.apiRequests("/api/v1/stop").map((r) => JSON.parse(r.body)), [{}]);
  assert.deepEqual(d.apiRequests("/api/v1/pause").map((r) => JSON.parse(r.body)), [{}]);
  const volume = d.document.getElementById("volumeSlider");
  volume.focus();
  for (const v of ["40", "41"]) {
    volume.value = v;
    volume.dispatchEvent(new d.window.Event("input", { bubbles: true }));
  }
  await settle();
  assert.deepEqual(d.apiRequests("/api/v1/playback/volume").map((r) => JSON.parse(r.body)), [{ volume: 0.4 }, { volume: 0.41 }]);
  assert.equal(d.document.getElementById("volumeValue").textContent, "41%");
  // A state read before the runtime had the new volume leaves the slider in use alone.
  await d.clock.advance(2000);
  assert.equal(d.document.getElementById("volumeValue").textContent, "41%", "while in use");
  assert.equal(volume.value, "41");
  volume.blur();
  await d.clock.advance(2000);
  assert.equal(d.document.getElementById("volumeValue").textContent, "50%", "the runtime's once left");
});

test("the panel shows the search form without a video, the transport with one, and the toggle between", async () => {
  const d = await youtubePage();
  const $ = (id) => d.document.getElementById(id);
  assert.equal($("youtubeSearchForm").hidden, false);
  assert.equal($("showVideoSearchBtn").hidden, true);
  assert.equal($("transportEmpty").hidden, false);
  d.sockets.last.open();
  d.sockets.last.receive({ type: "state", state: "paused" });
  assert.equal($("youtubeSearchForm").hidden, true);
  assert.equal($("videoControls").hidden, false);
  assert.equal($("videoMeta").textContent, "Paused");
  assert.equal($("playPauseBtn").textContent, "Play");
  $("showVideoSearchBtn").click();
  assert.equal($("youtubeSearchForm").hidden, false);
  assert.equal($("showVideoSearchBtn").textContent, "Controls");
  assert.equal(d.document.activeElement, $("ytInput"));
  d.sockets.last.receive({ type: "state", state: "stopped" });
  assert.equal($("showVideoSearchBtn").hidden, true);
  assert.equal($("youtubeSearchForm").hidden, false);
});

test("a YouTube page that arrives after a splat search opened leaves the splat results alone", async () => {
  let second;
  const d = await youtubePage(
    { "room|6|": [video("aaaaaaaaaaa")], "room|18|aaaaaaaaaaa": () => new Promise((r) => (second = r)) },
    { "GET /api/v1/splats/search?q=old+garden&limit=18": () => [200, { results: [{ title: "Garden", id: "garden-1" }] }] },
  );
  await d.go("room");
  d.document.getElementById("splatInput").value = "old garden";
  d.document.getElementById("splatForm").dispatchEvent(new d.window.Event("submit", { bubbles: true, cancelable: true }));
  await settle();
  second([video("bbbbbbbbbbb")]);
  await settle();
  assert.deepEqual(d.titles(), ["Garden"]);
});

test("the result list starts with its card; a failed video says what failed", async () => {
  let playback = { state: "playing", title: "Lobby", position_seconds: 4.6, duration_seconds: 10, can_seek: false, volume: 0.4 };
  const d = await youtubePage({}, {
    "GET /api/v1/playback/state": () => [200, playback],
    "GET /api/v1/status": () => [200, { state: "stopped", last_error: "Video stream interrupted at 4.6 of 10.0 s: Connection reset by peer" }],
  });
  assert.deepEqual(d.titles(), ["Search for a video"]);
  assert.match(d.document.getElementById("ytResults").textContent, /Results will appear here\./);
  await d.clock.advance(2000);
  const meta = () => d.document.getElementById("videoMeta").textContent;
  assert.equal(meta(), "Playing");
  playback = { ...playback, state: "error" };
  await d.clock.advance(2000);
  assert.equal(meta(), "Error: Video stream interrupted at 4.6 of 10.0 s: Connection reset by peer");
  assert.equal(d.toast(), "Video failed: Video stream interrupted at 4.6 of 10.0 s: Connection reset by peer");
  assert.equal(d.apiRequests("/api/v1/status").length, 1);
});

test("once the staged video plays, the status line says so instead of loading", async () => {
  // Until its loop has taken the stream the runtime reports the state it was in.
  for (const first of ["resolving", "idle", "stopped"]) {
    let playback = { state: first, title: null, position_seconds: 0, duration_seconds: 0, can_seek: false, volume: 1 };
    const d = await youtubePage({}, { "GET /api/v1/playback/state": () => [200, playback] });
    await d.go("dQw4w9WgXcQ");
    const status = () => d.document.getElementById("statusText").textContent;
    assert.equal(status(), "Video loading on the projection.", first);
    await d.clock.advance(900);
    assert.equal(status(), "Video loading on the projection.", `still ${first}`);
    playback = { ...playback, state: "buffering" };
    await d.clock.advance(2000);
    assert.equal(status(), "Video loading on the projection.", "still buffering");
    playback = { ...playback, state: "playing", title: "Lobby", duration_seconds: 10 };
    await d.clock.advance(2000);
    assert.equal(d.document.getElementById("videoMeta").textContent, "Playing", first);
    assert.equal(status(), "Playing", first);
    assert.equal(d.document.getElementById("ytLoading").hidden, true, first);
  }
});
