// Equirectangular panorama on the inside of the unit sphere, with the cross-fade, transition
// blur, horizontal motion blur and content zoom of image changes. Uniform block: 96 bytes.

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  vec4 params;  // x texture mix (0 previous .. 1 current), y blur radius, z content zoom, w alpha
  vec4 motion;  // x signed horizontal motion-blur radius; y, z, w reserved
} u;

layout(binding = 1) uniform sampler2D equirect_current;
layout(binding = 2) uniform sampler2D equirect_previous;

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec3 local_pos;
layout(location = 1) out vec2 v_uv;

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  local_pos = position;
  v_uv = vec2(1.0 - uv.x, uv.y);
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec3 local_pos;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

#include "sphere_directions.glsl"

vec4 sample_transition(sampler2D t, vec2 c, float r) {
  if (r <= 0.00005) return texture(t, c);
  vec4 sum = texture(t, c) * 0.18;
  sum += (texture(t, c + vec2(r, 0.0)) + texture(t, c - vec2(r, 0.0)) + texture(t, c + vec2(0.0, r)) +
          texture(t, c - vec2(0.0, r))) * 0.105;
  float q = 0.72 * r;
  sum += (texture(t, c + vec2(q, q)) + texture(t, c + vec2(-q, q)) + texture(t, c + vec2(q, -q)) +
          texture(t, c + vec2(-q, -q))) * 0.065;
  float r2 = 2.0 * r;
  sum += (texture(t, c + vec2(r2, 0.0)) + texture(t, c - vec2(r2, 0.0)) + texture(t, c + vec2(0.0, r2)) +
          texture(t, c - vec2(0.0, r2))) * 0.035;
  return sum;
}

vec4 sample_motion(sampler2D t, vec2 c, float rm) {
  float r = abs(rm);
  if (r <= 0.00005) return texture(t, c);
  vec2 s = vec2(rm >= 0.0 ? 1.0 : -1.0, 0.0);
  return texture(t, c) * 0.32 + texture(t, c + s * (0.35 * r)) * 0.24 + texture(t, c + s * (0.75 * r)) * 0.18 +
         texture(t, c + s * (1.15 * r)) * 0.14 + texture(t, c + s * (1.70 * r)) * 0.08 +
         texture(t, c + s * (2.35 * r)) * 0.04;
}

vec4 sample_one(sampler2D t, vec2 c, float rt, float rm) {
  return abs(rm) > 0.00005 ? sample_motion(t, c, rm) : sample_transition(t, c, rt);
}

#ifdef STILL_PICTURE
// The settled picture: no fade, no blur, one sample a pixel. Chosen on the CPU whenever the
// frame has nothing else to draw, since GPUs that run every branch of the full shader pay for
// all of its samples. With ZOOM_ONE (content zoom 1, the usual case) the zoom mapping is left
// out altogether: a branch that is never taken still costs every pixel on GPUs that evaluate
// both sides.
void fs_main() {
#ifdef ZOOM_ONE
  vec2 c = direction_to_equirect(normalize(local_pos));
#else
  vec2 c = direction_to_equirect(zoomed_direction(local_pos, max(u.params.z, 0.0001)));
#endif
  // The picture has a single mip level, so level 0 is what the implicit level would pick; naming
  // it spares the per-pixel derivatives.
  out_color = vec4(textureLod(equirect_current, c, 0.0).rgb, clamp(u.params.w, 0.0, 1.0));
}
#else
void fs_main() {
  float m = clamp(u.params.x, 0.0, 1.0);
  float rt = max(u.params.y, 0.0);
  float rm = u.motion.x;
  float zoom = max(u.params.z, 0.0001);
  float alpha = clamp(u.params.w, 0.0, 1.0);
  vec2 c = direction_to_equirect(zoomed_direction(local_pos, zoom));
  vec3 rgb;
  if (m >= 0.999) {
    rgb = sample_one(equirect_current, c, rt, rm).rgb;
  } else if (m <= 0.001) {
    rgb = sample_one(equirect_previous, c, rt, rm).rgb;
  } else {
    rgb = mix(sample_one(equirect_previous, c, rt, rm).rgb, sample_one(equirect_current, c, rt, rm).rgb, m);
  }
  out_color = vec4(rgb, alpha);
}
#endif  // STILL_PICTURE
#endif
