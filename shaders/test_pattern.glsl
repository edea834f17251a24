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
// exactly on a whole-metre plane would otherwise be painted as one solid line.
vec3 flat_axes(vec3 p) {
  vec3 c = cross(dFdx(p), dFdy(p));
  float len = length(c);
  if (!(len > 0.0)) return vec3(0.0);
  return step(vec3(0.999), abs(c) / len);
}

// Distance (in cells) from the nearest grid plane along the closest axis: 0 on a line.
float grid_distance(vec3 p, float cell, vec3 skip) {
  vec3 g = abs(fract(p / cell + 0.5) - 0.5) + skip;
  return min(g.x, min(g.y, g.z));
}

void fs_main() {
  const float w = 0.02;
  float s = u.grid_scale;
  vec3 skip = flat_axes(world_pos);
  float line = smoothstep(w, 2.0 * w, grid_distance(world_pos, s, skip));
  float major = smoothstep(0.8 * w, 1.6 * w, grid_distance(world_pos, 5.0 * s, skip));
  // Yellow where the eye-height plane (y = 0) and the straight-ahead plane (x = 0) cut.
  float ax = skip.y > 0.5 ? 1.0 : smoothstep(0.005, 0.01, abs(world_pos.y));
  float ay = skip.x > 0.5 ? 1.0 : smoothstep(0.005, 0.01, abs(world_pos.x));
  float axis = min(ax, ay);
  vec3 base = u.viewport_color.rgb * 0.3 + 0.05;
  vec3 c1 = mix(vec3(0.6), base, line);
  vec3 c2 = mix(vec3(1.0), c1, major);
  vec3 c3 = mix(vec3(1.0, 1.0, 0.0), c2, axis);
  out_color = vec4(c3, 1.0);
}
#endif
