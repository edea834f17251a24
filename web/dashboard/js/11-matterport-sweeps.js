// Matterport sweeps: normalised records, collection forms, id resolution, neighbours

const MATTERPORT_PUBLIC_SWEEP_KEY = /^(?:[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/i;
const MATTERPORT_NEIGHBOR_MIN_SCORE = 0.25;
const TWO_PI = Math.PI * 2;

// Every id a known sweep answers to (SDK id, public key, chosen id) -> that sweep.
let matterportSweepIndex = new Map();

function isPublicSweepKey(value) {
  return typeof value === "string" && value.length >= 32 && MATTERPORT_PUBLIC_SWEEP_KEY.test(value);
}

function presentText(value) {
  if (value === undefined || value === null) return null;
  const text = typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : null;
  return text ? text : null;
}

function sdkIdOf(raw) {
  return presentText(raw.id) || presentText(raw.sid) || presentText(raw.uuid) || presentText(raw.sweep);
}

// The first public key among the id members, else the first of them present.
function nativeIdOf(raw) {
  let first = null;
  for (const value of [raw.uuid, raw.sid, raw.panoId, raw.pano_id, raw.sweep, raw.id]) {
    const text = presentText(value);
    if (!text) continue;
    if (isPublicSweepKey(text)) return text;
    if (first === null) first = text;
  }
  return first;
}

function neighborIdsOf(raw) {
  const source = raw.neighbors || raw.neighborIds || raw.neighbor_ids;
  if (!source || typeof source !== "object") return [];
  const items = Array.isArray(source) ? source : Object.values(source);
  const out = [];
  for (const item of items) {
    if (typeof item === "string") {
      if (item) out.push(item);
    } else if (item && typeof item === "object") {
      const id = nativeIdOf(item) || sdkIdOf(item);
      if (id) out.push(id);
    }
  }
  return out;
}

function finiteOr(value, fallback) {
  const n = Number(value);
  return value !== null && value !== undefined && value !== "" && Number.isFinite(n) ? n : fallback;
}

// One SDK sweep as the dashboard keeps it, or null when it has no id or is disabled.
function normalizeMatterportSweep(raw) {
  if (!raw || typeof raw !== "object") return null;
  if (raw.enabled === false) return null;
  const sdkId = sdkIdOf(raw);
  const nativeId = nativeIdOf(raw);
  const id = nativeId || sdkId;
  if (!id) return null;
  const where = (raw.position && typeof raw.position === "object" && raw.position) ||
    (raw.floorPosition && typeof raw.floorPosition === "object" && raw.floorPosition) ||
    (raw.anchorPosition && typeof raw.anchorPosition === "object" && raw.anchorPosition) || raw;
  const rotation = (raw.rotation && typeof raw.rotation === "object" && raw.rotation) ||
    (raw.rotationVector && typeof raw.rotationVector === "object" && raw.rotationVector) || null;
  let rotationY = rotation ? finiteOr(rotation.y, 0) : 0;
  // A turn larger than a full circle can only be in degrees.
  if (Math.abs(rotationY) > TWO_PI) rotationY = (rotationY * Math.PI) / 180;
  return {
    sdkId,
    nativeId,
    id,
    neighborIds: neighborIdsOf(raw),
    enabled: true,
    x: finiteOr(where.x, NaN),
    y: finiteOr(where.y, NaN),
    z: finiteOr(where.z, NaN),
    rotationY,
  };
}

// The members of a collection in any of the forms the SDK hands out.
function matterportCollectionItems(collection) {
  if (!collection) return [];
  if (Array.isArray(collection)) return collection;
  if (typeof collection !== "object") return [];
  for (const key of ["sweeps", "nodes"]) if (Array.isArray(collection[key])) return collection[key];
  for (const key of ["nodes", "vertices"]) {
    const inner = collection[key];
    if (inner && typeof inner === "object" && !Array.isArray(inner)) return matterportCollectionItems(inner);
  }
  if (typeof Map !== "undefined" && collection instanceof Map) return Array.from(collection.values());
  if (typeof collection.values === "function") {
    const values = collection.values();
    if (values && typeof values[Symbol.iterator] === "function") return Array.from(values);
  }
  if (typeof collection.toArray === "function") {
    const list = collection.toArray();
    if (Array.isArray(list)) return list;
  }
  return Object.values(collection);
}

function indexMatterportSweep(index, sweep) {
  for (const key of [sweep.sdkId, sweep.nativeId, sweep.id]) if (key && !index.has(key)) index.set(key, sweep);
}

function rebuildMatterportSweepIndex() {
  const index = new Map();
  for (const sweep of state.matterport.sweeps) indexMatterportSweep(index, sweep);
  matterportSweepIndex = index;
}

function forgetMatterportSweeps() {
  state.matterport.sweeps = [];
  state.matterport.currentSweepId = null;
  matterportSweepIndex = new Map();
}

// Replaces the known sweeps by a collection; the current sweep stays when it is still there,
// else the first sweep becomes current. Answers the number kept.
function applyMatterportSweepCollection(collection) {
  const m = state.matterport;
  const items = matterportCollectionItems(collection);
  const sweeps = [];
  const index = new Map();
  for (const item of items) {
    const sweep = normalizeMatterportSweep(item);
    if (!sweep) continue;
    sweeps.push(sweep);
    indexMatterportSweep(index, sweep);
  }
  if (sweeps.length === 0) {
    forgetMatterportSweeps();
    return 0;
  }
  m.sweeps = sweeps;
  matterportSweepIndex = index;
  const current = m.currentSweepId ? index.get(m.currentSweepId) : null;
  m.currentSweepId = current ? current.id : sweeps[0].id;
  return sweeps.length;
}

// An added or updated sweep takes the place of the known one with its id.
function upsertMatterportSweep(raw) {
  const sweep = normalizeMatterportSweep(raw);
  const m = state.matterport;
  const key = raw && typeof raw === "object" ? sdkIdOf(raw) || nativeIdOf(raw) : null;
  const old = key ? matterportSweepIndex.get(key) : null;
  const kept = m.sweeps.filter((s) => s !== old);
  if (sweep) kept.push(sweep);
  m.sweeps = kept;
  rebuildMatterportSweepIndex();
}

function findMatterportSweep(id) {
  return typeof id === "string" && id ? matterportSweepIndex.get(id) || null : null;
}

// A sweep (object or id) as the public key the runtime knows it by, when it can be told.
function resolveMatterportNativeSweepId(value) {
  // A sweep object tells its own public key; one that carries only SDK ids is looked up by them.
  const text = value && typeof value === "object" ? nativeIdOf(value) || sdkIdOf(value) : presentText(value);
  if (!text) return null;
  if (isPublicSweepKey(text)) return text;
  const known = matterportSweepIndex.get(text);
  return known ? known.nativeId || known.id : text;
}

function matterportDirectionVector(direction, rotationY) {
  const fx = Math.sin(rotationY);
  const fz = Math.cos(rotationY);
  switch (direction) {
    case "back":
    case "backward":
      return [-fx, -fz];
    case "right":
      return [fz, -fx];
    case "left":
      return [-fz, fx];
    default:
      return [fx, fz];
  }
}

// The known neighbour of the current sweep that lies most nearly in the wanted direction (its
// score above 0.25), ties to the smaller id; or null.
function matterportNeighborInDirection(direction) {
  const m = state.matterport;
  const current = findMatterportSweep(m.currentSweepId);
  if (!current) return null;
  const [wx, wz] = matterportDirectionVector(direction, current.rotationY || 0);
  let best = null;
  let bestScore = -Infinity;
  for (const neighborId of current.neighborIds) {
    const neighbor = findMatterportSweep(neighborId);
    if (!neighbor || neighbor === current) continue;
    const dx = neighbor.x - current.x;
    const dz = neighbor.z - current.z;
    const distance = Math.hypot(dx, dz);
    const score = distance > 0 && Number.isFinite(distance) ? (dx * wx + dz * wz) / distance : -Infinity;
    if (!(score > MATTERPORT_NEIGHBOR_MIN_SCORE)) continue;
    if (score > bestScore || (score === bestScore && neighbor.id < best.id)) {
      best = neighbor;
      bestScore = score;
    }
  }
  return best;
}

// The known sweep whose point, laid out in a box of `width` x `height` by the sweeps' bounding box
// with an 8 % margin, is nearest (x, y); ties to the smaller id.
function matterportSweepLayout(width, height) {
  const placed = state.matterport.sweeps.filter((s) => Number.isFinite(s.x) && Number.isFinite(s.z));
  if (placed.length === 0) return [];
  let minX = Infinity;
  let maxX = -Infinity;
  let minZ = Infinity;
  let maxZ = -Infinity;
  for (const s of placed) {
    minX = Math.min(minX, s.x);
    maxX = Math.max(maxX, s.x);
    minZ = Math.min(minZ, s.z);
    maxZ = Math.max(maxZ, s.z);
  }
  const spanX = Math.max(1, maxX - minX);
  const spanZ = Math.max(1, maxZ - minZ);
  const margin = 0.08;
  return placed.map((s) => ({
    sweep: s,
    x: width * (margin + (1 - 2 * margin) * ((s.x - minX) / spanX)),
    y: height * (margin + (1 - 2 * margin) * ((s.z - minZ) / spanZ)),
  }));
}

function nearestMatterportSweep(x, y, width, height) {
  let best = null;
  let bestDistance = Infinity;
  for (const point of matterportSweepLayout(width, height)) {
    const d = Math.hypot(point.x - x, point.y - y);
    if (d < bestDistance || (d === bestDistance && point.sweep.id < best.id)) {
      best = point.sweep;
      bestDistance = d;
    }
  }
  return best;
}
