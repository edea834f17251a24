// 360-degree video on the inside of the unit sphere: NV12 planes (TV-range Rec. 709) converted
// to RGB, mapped as equirectangular or as a 3 x 2 equi-angular cubemap, mono or stereo (the left
// eye is shown). Uniform block: 96 bytes.

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  float uv_u_offset;      // byte 64
  uint projection_type;   // byte 68: 1 = equi-angular cubemap, otherwise equirectangular
  uint stereo_mode;       // byte 72: 0 mono, 1 side by side, 2 top and bottom
  float content_zoom;     // byte 76
  vec4 _pad2;
} u;

layout(binding = 1) uniform sampler2D video_y_texture;
layout(binding = 2) uniform sampler2D video_uv_texture;

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec3 local_pos;
layout(location = 1) out vec2 v_uv;

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  local_pos = position;
  v_uv = vec2(1.0 - uv.x + u.uv_u_offset, uv.y);
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec3 local_pos;
layout(location = 1) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

#include "sphere_directions.glsl"

// Equi-angular cubemap, 3 x 2 faces: left front right / down back up, with the axes and
// face rotations decoders use for this layout.
vec2 xyz_to_eac(vec3 d) {
  float x = d.x;
  float y = -d.y;
  float z = -d.z;
  float ax = abs(x);
  float ay = abs(y);
  float az = abs(z);
  float uc;
  float vc;
  float col;
  float row;
  vec2 f;
  if (ax >= ay && ax >= az) {
    if (x > 0.0) {  // right
      uc = -z / x; vc = y / x; col = 2.0; row = 0.0; f = vec2(uc, vc);
    } else {  // left
      uc = -z / x; vc = -y / x; col = 0.0; row = 0.0; f = vec2(uc, vc);
    }
  } else if (ay >= ax && ay >= az) {
    if (y > 0.0) {  // down
      uc = x / y; vc = -z / y; col = 0.0; row = 1.0; f = vec2(vc, -uc);
    } else {  // up
      uc = -x / y; vc = -z / y; col = 2.0; row = 1.0; f = vec2(vc, -uc);
    }
  } else {
    if (z > 0.0) {  // front
      uc = x / z; vc = y / z; col = 1.0; row = 0.0; f = vec2(uc, vc);
    } else {  // back
      uc = x / z; vc = -y / z; col = 1.0; row = 1.0; f = vec2(-vc, uc);
    }
  }
  f = 0.6366197723675814 * atan(f) + 0.5;
  vec2 size = vec2(textureSize(video_y_texture, 0));
  vec2 eye = size;
  if (u.stereo_mode == 1u) eye = vec2(size.y, size.x * 0.5);
  else if (u.stereo_mode == 2u) eye = vec2(size.x, size.y * 0.5);
  float pu = 1.0 / max(eye.x / 3.0, 1.0);
  float pv = 1.0 / max(eye.y / 2.0, 1.0);
  float uf = (col + pu + f.x * (1.0 - 2.0 * pu)) / 3.0;
  float vf = (row + pv + f.y * (1.0 - 2.0 * pv)) / 2.0;
  if (u.stereo_mode == 1u) return vec2(vf * 0.5 + u.uv_u_offset, 1.0 - uf);
  if (u.stereo_mode == 2u) return vec2(uf, vf * 0.5);
  return vec2(uf, vf);
}

vec3 srgb_to_linear(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), c));
}

void fs_main() {
  vec3 d = zoomed_direction(local_pos, u.content_zoom);
  vec2 c;
  if (u.projection_type == 1u) {
    c = xyz_to_eac(d);
  } else {
    c = direction_to_equirect(d);
    c.x = fract(c.x + u.uv_u_offset);
    if (u.stereo_mode == 1u) c.x *= 0.5;
    else if (u.stereo_mode == 2u) c.y *= 0.5;
  }
  float y = texture(video_y_texture, c).r;
  vec2 cbcr = texture(video_uv_texture, c).rg;
  float yy = 1.164383 * (y - 0.0625);
  float U = cbcr.x - 0.5;
  float V = cbcr.y - 0.5;
  vec3 rgb = clamp(vec3(yy + 1.792741 * V, yy - 0.213249 * U - 0.532909 * V, yy + 2.112402 * U), 0.0, 1.0);
  // The decoded values are gamma-encoded, as the texels of a still panorama are; taken to linear
  // here, they come out of the sRGB target as the same values a still picture shows.
  out_color = vec4(srgb_to_linear(rgb), 1.0);
}
#endif
