// Test pattern: each surface is a quad at its place in room space, painted with a metre grid
// computed from room-space positions, so lines run on across the seams between surfaces when
// the room's geometry is right. Uniform block: 112 bytes (std140).

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  vec4 viewport_color;  // role tint, alpha 1
  float grid_scale;     // metres per minor grid cell
  vec3 _padding;
} u;

#ifdef FLAT_AXES
// A flat surface whose axes are known when the pipeline is made (FLAT_AXES, as flat_axes below
// would find them): PLANE names the room axes it runs along (a swizzle of the position),
// PLANE_VEC their vector type and PLANE_X, PLANE_Y where room x and y are in that vector; SKIP_X
// and SKIP_Y say whether it lies across x or y. Along the axes a surface lies across it does not
// vary, so their lines are left out.
#define CELLS PLANE_VEC
#endif

// TINT_ONLY: the plain tint alone, for the parts of a surface clear of every line.
#ifdef TINT_ONLY
#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;

void vs_main() { gl_Position = u.mvp * vec4(position, 1.0); }
#endif
#ifdef FRAGMENT_STAGE
layout(location = 0) out vec4 out_color;

void fs_main() { out_color = vec4(u.viewport_color.rgb * 0.3 + 0.05, 1.0); }
#endif
#else  // TINT_ONLY

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
#ifdef FLAT_AXES
// Minor-cell coordinates along the surface's axes, plus half a cell. They are linear in the
// position, so interpolating them is exact on the flat surface and leaves the per-pixel work
// to the line test alone.
layout(location = 0) out CELLS cells;

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  cells = position.PLANE / u.grid_scale + 0.5;
}
#else
layout(location = 0) out vec3 world_pos;

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  world_pos = position;
}
#endif
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) out vec4 out_color;

// The colour of a pixel from its distances (in cells) to the nearest minor and major grid
// planes and (in metres) to the eye-height and straight-ahead planes.
vec4 grid_colour(float g, float G, float ey, float ex) {
  const float w = 0.02;
  vec3 base = u.viewport_color.rgb * 0.3 + 0.05;
#ifndef FLAT_AXES
  // Most of a surface lies clear of every line: its colour is the tinted base. (A flat surface
  // draws the pattern only near its lines, where the test would not pay for itself.)
  if (g >= 2.0 * w && G >= 1.6 * w && min(ex, ey) >= 0.01) return vec4(base, 1.0);
#endif
  float line = smoothstep(w, 2.0 * w, g);
  float major = smoothstep(0.8 * w, 1.6 * w, G);
  float axis = min(smoothstep(0.005, 0.01, ey), smoothstep(0.005, 0.01, ex));
  vec3 c1 = mix(vec3(0.6), base, line);
  vec3 c2 = mix(vec3(1.0), c1, major);
  vec3 c3 = mix(vec3(1.0, 1.0, 0.0), c2, axis);
  return vec4(c3, 1.0);
}

float smallest(vec2 v) { return min(v.x, v.y); }
float smallest(vec3 v) { return min(v.x, min(v.y, v.z)); }

#ifdef FLAT_AXES
layout(location = 0) in CELLS cells;

void fs_main() {
  // Distance (in cells) from the nearest grid plane, per axis: 0 on a plane, 0.5 midway. Major
  // cells are five minor ones.
  CELLS gm = abs(fract(cells) - 0.5);
  CELLS gM = abs(fract(cells * 0.2 + 0.4) - 0.5);
  // Metres from the eye-height plane (y = 0) and the straight-ahead plane (x = 0); a surface
  // lying across one of those axes has no such line.
#if SKIP_Y
  float ey = 1.0;
#else
  float ey = abs(cells.PLANE_Y - 0.5) * u.grid_scale;
#endif
#if SKIP_X
  float ex = 1.0;
#else
  float ex = abs(cells.PLANE_X - 0.5) * u.grid_scale;
#endif
  out_color = grid_colour(smallest(gm), smallest(gM), ey, ex);
}
#else
layout(location = 0) in vec3 world_pos;

// 1 for each room axis the surface is perpendicular to. Along such an axis the surface does
// not vary, so that axis's grid planes either miss it or contain all of it; a wall standing
// exactly on a whole-metre plane would otherwise be painted as one solid line. (Compared
// squared: |n_a| >= 0.999 |n|.)
vec3 flat_axes(vec3 p) {
  vec3 c = cross(dFdx(p), dFdy(p));
  vec3 c2 = c * c;
  return step(vec3(0.998001 * (c2.x + c2.y + c2.z)), c2) * step(1e-30, c2.x + c2.y + c2.z);
}

void fs_main() {
  vec3 skip = flat_axes(world_pos);
  vec3 q = world_pos / u.grid_scale;
  // Distance (in cells) from the nearest grid plane, per axis: 0 on a plane, 0.5 midway.
  // Adding 1 puts the axes the surface lies across out of reach.
  vec3 gm = abs(fract(q + 0.5) - 0.5) + skip;
  vec3 gM = abs(fract(q * 0.2 + 0.5) - 0.5) + skip;
  float g = min(gm.x, min(gm.y, gm.z));
  float G = min(gM.x, min(gM.y, gM.z));
  // Metres from the eye-height plane (y = 0) and the straight-ahead plane (x = 0).
  float ey = abs(world_pos.y) + skip.y;
  float ex = abs(world_pos.x) + skip.x;
  out_color = grid_colour(g, G, ey, ex);
}
#endif  // FLAT_AXES
#endif
#endif  // TINT_ONLY
