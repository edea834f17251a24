// Directions on the inside of the unit sphere and their equirectangular texture coordinates,
// shared by the picture and video sphere shaders (fragment stage).

const float PI = 3.141592653589793;

// Magnifies (zoom > 1) or widens the view around straight ahead.
vec3 zoomed_direction(vec3 p, float zoom_in) {
  float zoom = max(zoom_in, 0.0001);
  vec3 d = normalize(p);
  if (abs(zoom - 1.0) < 0.0001) return d;
  float yaw = atan(d.x, -d.z) / zoom;
  float pitch = asin(clamp(d.y, -1.0, 1.0)) / zoom;
  return normalize(vec3(sin(yaw) * cos(pitch), sin(pitch), -cos(yaw) * cos(pitch)));
}

// Straight ahead (-z) is u = 0.5, +x is 0.75; up is v = 0.
vec2 direction_to_equirect(vec3 d) {
  float uu = 0.5 + atan(d.x, -d.z) / (2.0 * PI);
  float vv = 0.5 - asin(clamp(d.y, -1.0, 1.0)) / PI;
  return vec2(fract(uu), clamp(vv, 0.0, 1.0));
}
