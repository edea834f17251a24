// The Matterport sweep apply of the dashboard script in jsdom: a collection of 5,000 SDK sweeps
// with 8 neighbours each is normalised, indexed by every id, the current sweep kept, and a pose's
// SDK-internal id resolved to its public key; measured in the same run against the floor of
// `JSON.parse` of the collection's text plus one `Map` from id to sweep.
//
//   node bench/dashboard_sweeps.mjs [--sweeps 5000] [--neighbors 8] [--runs 21]
//
// Prints "sweep apply: ... ratio R (goal <= 4.0)" (medians) and the figures. Needs the jsdom of
// tests/node.
import { parseArgs } from "node:util";
import { performance } from "node:perf_hooks";
import { loadDashboard } from "../tests/node/dashboard/harness.mjs";

const { values: opt } = parseArgs({
  options: {
    sweeps: { type: "string", default: "5000" },
    neighbors: { type: "string", default: "8" },
    runs: { type: "string", default: "21" },
  },
});
const count = Number(opt.sweeps);
const neighbors = Number(opt.neighbors);
const runs = Number(opt.runs);

// A sweep as the Showcase SDK hands it out: an internal id, its public key, a position, a
// rotation and the internal ids of its neighbours.
const hex = (n) => n.toString(16).padStart(32, "0");
const collection = Array.from({ length: count }, (_, i) => ({
  id: `sw${i}`,
  sid: `sw${i}`,
  uuid: hex(i * 2654435761 + 1),
  enabled: true,
  floorInfo: { id: `f${i % 3}`, sequence: i % 3 },
  position: { x: (i % 70) * 1.5, y: 0, z: Math.floor(i / 70) * 1.5 },
  rotation: { x: 0, y: (i % 360) - 180, z: 0 },
  neighbors: Array.from({ length: neighbors }, (_, k) => `sw${(i + k + 1) % count}`),
}));
const text = JSON.stringify(collection);

const d = await loadDashboard({ url: "http://127.0.0.1:8080/dashboard?mode=matterport" });
const apply = d.get("applyMatterportSweepCollection");
const resolve = d.get("resolveMatterportNativeSweepId");
const m = d.get("state").matterport;

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const floorTimes = [];
const applyTimes = [];
let sink = 0;
for (let run = 0; run < runs + 3; run++) {
  // The floor: the text parsed and one map from id to sweep.
  let t = performance.now();
  const parsed = JSON.parse(text);
  const byId = new Map();
  for (const s of parsed) byId.set(s.id, s);
  const floor = performance.now() - t;
  sink += byId.size;

  // The apply, on a parse of its own made outside the timing; the current sweep is kept.
  const input = JSON.parse(text);
  m.currentSweepId = collection[count >> 1].uuid;
  t = performance.now();
  const kept = apply(input);
  const key = resolve(`sw${count - 1}`);
  const applied = performance.now() - t;
  if (kept !== count || m.currentSweepId !== collection[count >> 1].uuid || key !== collection[count - 1].uuid)
    throw new Error(`apply kept ${kept}, current ${m.currentSweepId}, resolved ${key}`);
  // The first runs warm the engine up.
  if (run >= 3) {
    floorTimes.push(floor);
    applyTimes.push(applied);
  }
}
const floorMs = median(floorTimes);
const applyMs = median(applyTimes);
console.log(`sweeps ${count} x ${neighbors} neighbours, ${text.length} bytes, ${runs} runs (medians)`);
console.log(`floor (JSON.parse + Map): ${floorMs.toFixed(2)} ms; apply: ${applyMs.toFixed(2)} ms`);
console.log(
  `sweep apply: ${applyMs.toFixed(2)} ms against ${floorMs.toFixed(2)} ms ratio ${(applyMs / floorMs).toFixed(2)} (goal <= 4.0)`,
);
d.close();
if (sink < 0) console.log(sink);
