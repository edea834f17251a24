// Gaussian splats: each instance is a small camera-facing square (a four-vertex strip) whose
// colour falls off as a Gaussian towards its rim; outside the inscribed disc nothing is drawn.
// The output is premultiplied. Uniform block: 80 bytes (std140).

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  vec4 params;  // x: radius scale, y: opacity scale; z and w unused
} u;

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 center;
layout(location = 1) in float radius;
layout(location = 2) in vec4 color;
layout(location = 0) out vec2 local;
layout(location = 1) out vec4 splat_color;

void vs_main() {
  vec2 corner = vec2(1.0, 1.0);
  if (gl_VertexID == 0) corner = vec2(-1.0, -1.0);
  else if (gl_VertexID == 1) corner = vec2(1.0, -1.0);
  else if (gl_VertexID == 2) corner = vec2(-1.0, 1.0);
  vec4 clip = u.mvp * vec4(center, 1.0);
  // Added before the perspective division, so the square shrinks with distance.
  float r = max(radius * u.params.x, 0.0005);
  clip.xy += corner * r;
  gl_Position = clip;
  local = corner;
  splat_color = color;
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec2 local;
layout(location = 1) in vec4 splat_color;
layout(location = 0) out vec4 out_color;

void fs_main() {
  float r2 = dot(local, local);
  if (r2 > 1.0) discard;
  float g = exp(-2.0 * r2);
  float alpha = clamp(splat_color.a * g * u.params.y, 0.0, 1.0);
  out_color = vec4(splat_color.rgb * alpha, alpha);
}
#endif
