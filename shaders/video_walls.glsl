// The walls' pictures of a video frame remapped on the CPU: each picture covers its wall's
// viewport texel for texel (nearest sampling at the pixel centres). The pictures hold the
// gamma-encoded colours as sRGB texels, so they reach the target as the sphere shader's do.

layout(binding = 0) uniform sampler2D wall_picture;

#ifdef VERTEX_STAGE
layout(location = 0) out vec2 v_uv;

void vs_main() {
  // One triangle over the whole viewport; row 0 of the picture at the top.
  vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(corner, 0.0, 1.0);
  v_uv = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
}
#endif

#ifdef FRAGMENT_STAGE
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void fs_main() { out_color = vec4(texture(wall_picture, v_uv).rgb, 1.0); }
#endif
