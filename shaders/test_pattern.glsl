// Test pattern: each surface is a quad at its place in room space, painted with a metre grid
// computed from room-space positions, so lines run on across the seams between surfaces when
// the room's geometry is right. Uniform block: 112 bytes (std140).

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  vec4 viewport_color;  // role tint, alpha 1
  float grid_scale;     // metres per minor grid cell
  vec3 _padding;
} u;

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec3 world_pos;

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  world_pos = position;
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec3 world_pos;
layout(location = 0) out vec4 out_color;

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
  const float w = 0.02;
#ifdef FLAT_AXES
  // The surface is flat and its axes are known when the pipeline is made: the same values the
  // derivatives would give, without computing them per pixel.
  const vec3 skip = FLAT_AXES;
#else
  vec3 skip = flat_axes(world_pos);
#endif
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
  vec3 base = u.viewport_color.rgb * 0.3 + 0.05;
  // Most of a surface lies clear of every line: its colour is the tinted base.
  if (g >= 2.0 * w && G >= 1.6 * w && min(ex, ey) >= 0.01) {
    out_color = vec4(base, 1.0);
    return;
  }
  float line = smoothstep(w, 2.0 * w, g);
  float major = smoothstep(0.8 * w, 1.6 * w, G);
  float axis = min(smoothstep(0.005, 0.01, ey), smoothstep(0.005, 0.01, ex));
  vec3 c1 = mix(vec3(0.6), base, line);
  vec3 c2 = mix(vec3(1.0), c1, major);
  vec3 c3 = mix(vec3(1.0, 1.0, 0.0), c2, axis);
  out_color = vec4(c3, 1.0);
}
#endif
