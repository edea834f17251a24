// 3D objects: a mesh drawn with physically based shading (GGX distribution, Smith geometry with
// Schlick-GGX, Schlick Fresnel) under one directional light and an ambient term from the
// panorama's lighting estimate, plus a rim light; a fixed view direction keeps the look the
// same on every surface. Uniform block: 192 bytes (std140). Group 1 holds the material's base
// colour (sRGB), normal and metallic-roughness textures and their sampler.
//
// With OBJECT_PLAIN defined the shader is the one of a material without textures that is not
// masked: the three samples are the default texels' exact values and nothing is discarded, so
// the driver can test depth before shading.

layout(std140, binding = 0) uniform Uniforms {
  mat4 mvp;
  mat4 model;
  vec4 color;
  vec4 material;   // metallic, roughness, alpha mode (0 opaque, 1 mask, 2 blend), cutoff (< 0: double-sided)
  vec4 env_color;  // rgb, ambient strength
  vec4 light_dir;  // xyz, intensity
} u;

layout(binding = 8) uniform sampler2D base_color_texture;
layout(binding = 9) uniform sampler2D normal_texture;
layout(binding = 10) uniform sampler2D metallic_roughness_texture;

#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in vec4 tangent;
layout(location = 2) out vec3 v_world_normal;
layout(location = 3) out vec3 v_world_tangent;
layout(location = 4) out float v_tangent_w;
#ifndef OBJECT_PLAIN
layout(location = 5) out vec2 v_uv;  // the plain shader samples nothing
#endif

void vs_main() {
  gl_Position = u.mvp * vec4(position, 1.0);
  v_world_normal = normalize((u.model * vec4(normal, 0.0)).xyz);
  // A zero tangent stays zero here; the fragment stage builds a frame from the normal for it.
  vec3 world_tangent = (u.model * vec4(tangent.xyz, 0.0)).xyz;
  v_world_tangent = dot(world_tangent, world_tangent) > 1e-12 ? normalize(world_tangent) : vec3(0.0);
  v_tangent_w = tangent.w;
#ifndef OBJECT_PLAIN
  v_uv = uv;
#endif
}
#endif

#ifdef FRAGMENT_STAGE
// The object's colour is read from the uniforms: the same for every pixel, it is not
// interpolated across each triangle.
layout(location = 2) in vec3 v_world_normal;
layout(location = 3) in vec3 v_world_tangent;
layout(location = 4) in float v_tangent_w;
#ifndef OBJECT_PLAIN
layout(location = 5) in vec2 v_uv;
#endif
layout(location = 0) out vec4 out_color;

const float PI = 3.14159265;

float g1(float q, float k) { return q / max(q * (1.0 - k) + k, 0.0001); }

void fs_main() {
#ifdef OBJECT_PLAIN
  vec4 base = vec4(1.0);
  vec4 mr = vec4(0.0, 1.0, 1.0, 1.0);
  vec3 ns = vec3(128.0 / 255.0, 128.0 / 255.0, 1.0) * 2.0 - 1.0;
#else
  vec4 base = texture(base_color_texture, v_uv);
  vec4 mr = texture(metallic_roughness_texture, v_uv);
  vec3 ns = texture(normal_texture, v_uv).xyz * 2.0 - 1.0;
#endif

  vec3 g = normalize(v_world_normal);
  // A model without tangents carries a fixed one, which runs along the normal on some faces (or
  // is zero): normalising what is left of it would give noise. Such a fragment takes a tangent
  // made from the normal, across whichever axis lies farther from it.
  vec3 t = v_world_tangent - g * dot(g, v_world_tangent);
  if (dot(t, t) < 1e-6) t = cross(abs(g.y) < 0.9 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0), g);
  t = normalize(t);
  vec3 b = normalize(cross(g, t) * (v_tangent_w < 0.0 ? -1.0 : 1.0));
  vec3 n = normalize(t * ns.x + b * ns.y + g * ns.z);
  if (u.material.w < 0.0 && !gl_FrontFacing) n = -n;

  vec3 albedo = clamp(base.rgb * u.color.rgb, 0.0, 1.0);
  float alpha = base.a * u.color.a;
  float cutoff = abs(u.material.w);
  if (u.material.z < 0.5) {
    alpha = 1.0;
  } else if (u.material.z < 1.5) {
#ifndef OBJECT_PLAIN
    if (alpha < cutoff) discard;
#endif
    alpha = 1.0;
  }

  float roughness = clamp(mr.g * u.material.y, 0.045, 1.0);
  float metallic = clamp(mr.b * u.material.x, 0.0, 1.0);

  vec3 v = normalize(vec3(0.0, 0.18, 1.0));
  vec3 l = normalize(u.light_dir.xyz);
  vec3 h = normalize(v + l);
  vec3 radiance = u.env_color.rgb * u.light_dir.w * 2.1;

  vec3 f0 = mix(vec3(0.04), albedo, metallic);
  float fc = 1.0 - clamp(max(dot(h, v), 0.0), 0.0, 1.0);
  vec3 f = f0 + (1.0 - f0) * (fc * fc * fc * fc * fc);

  float a = roughness * roughness;
  float a2 = a * a;
  float x = max(dot(n, h), 0.0);
  float dd = x * x * (a2 - 1.0) + 1.0;
  float d = a2 / max(PI * dd * dd, 0.0001);

  float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
  float ndotv = max(dot(n, v), 0.0);
  float ndotl = max(dot(n, l), 0.0);
  float geometry = g1(ndotv, k) * g1(ndotl, k);

  vec3 specular = d * geometry * f / max(4.0 * ndotv * ndotl, 0.001);
  vec3 kd = (1.0 - f) * (1.0 - metallic);
  vec3 direct = (kd * albedo / PI + specular) * radiance * ndotl;
  vec3 ambient = u.env_color.rgb * u.env_color.a * albedo * (0.45 + 0.35 * (1.0 - metallic));
  float rc = 1.0 - clamp(dot(n, v), 0.0, 1.0);
  vec3 rim = (rc * rc * rc) * u.env_color.rgb * (0.10 + 0.24 * (1.0 - roughness));

  out_color = vec4(clamp(ambient + direct + rim, 0.0, 1.25), alpha);
}
#endif
