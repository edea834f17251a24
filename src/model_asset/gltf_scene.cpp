// The node walk of the glTF import: each node's local matrix from its matrix or its translation,
// rotation and scale, the world matrix of every mesh instance, and the matrix that turns its
// normals.
#include <cmath>

#include <fmt/format.h>

#include "model_asset/gltf_parts.h"
#include "model_asset/import_support.h"

namespace ostrel::model_asset::gltf {

namespace {

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  return r;
}

Mat4 local_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    Mat4 m{};
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(node.matrix[i]);
    return m;
  }
  const auto get = [](const std::vector<double>& v, std::size_t i, double dflt) {
    return static_cast<float>(i < v.size() ? v[i] : dflt);
  };
  const float tx = get(node.translation, 0, 0), ty = get(node.translation, 1, 0),
              tz = get(node.translation, 2, 0);
  const float x = get(node.rotation, 0, 0), y = get(node.rotation, 1, 0), z = get(node.rotation, 2, 0),
              w = get(node.rotation, 3, 1);
  const float sx = get(node.scale, 0, 1), sy = get(node.scale, 1, 1), sz = get(node.scale, 2, 1);
  // Rotation matrix of the unit quaternion, columns scaled.
  const Mat4 m{(1 - 2 * (y * y + z * z)) * sx,
               (2 * (x * y + z * w)) * sx,
               (2 * (x * z - y * w)) * sx,
               0,
               (2 * (x * y - z * w)) * sy,
               (1 - 2 * (x * x + z * z)) * sy,
               (2 * (y * z + x * w)) * sy,
               0,
               (2 * (x * z + y * w)) * sz,
               (2 * (y * z - x * w)) * sz,
               (1 - 2 * (x * x + y * y)) * sz,
               0,
               tx,
               ty,
               tz,
               1};
  return m;
}

// The inverse of a 4 x 4 matrix and its determinant (cofactor expansion).
double invert(const Mat4& m, std::array<double, 16>& inv) {
  const auto a = [&](int i) { return static_cast<double>(m[i]); };
  inv[0] = a(5) * a(10) * a(15) - a(5) * a(11) * a(14) - a(9) * a(6) * a(15) + a(9) * a(7) * a(14) +
           a(13) * a(6) * a(11) - a(13) * a(7) * a(10);
  inv[4] = -a(4) * a(10) * a(15) + a(4) * a(11) * a(14) + a(8) * a(6) * a(15) - a(8) * a(7) * a(14) -
           a(12) * a(6) * a(11) + a(12) * a(7) * a(10);
  inv[8] = a(4) * a(9) * a(15) - a(4) * a(11) * a(13) - a(8) * a(5) * a(15) + a(8) * a(7) * a(13) +
           a(12) * a(5) * a(11) - a(12) * a(7) * a(9);
  inv[12] = -a(4) * a(9) * a(14) + a(4) * a(10) * a(13) + a(8) * a(5) * a(14) - a(8) * a(6) * a(13) -
            a(12) * a(5) * a(10) + a(12) * a(6) * a(9);
  inv[1] = -a(1) * a(10) * a(15) + a(1) * a(11) * a(14) + a(9) * a(2) * a(15) - a(9) * a(3) * a(14) -
           a(13) * a(2) * a(11) + a(13) * a(3) * a(10);
  inv[5] = a(0) * a(10) * a(15) - a(0) * a(11) * a(14) - a(8) * a(2) * a(15) + a(8) * a(3) * a(14) +
           a(12) * a(2) * a(11) - a(12) * a(3) * a(10);
  inv[9] = -a(0) * a(9) * a(15) + a(0) * a(11) * a(13) + a(8) * a(1) * a(15) - a(8) * a(3) * a(13) -
           a(12) * a(1) * a(11) + a(12) * a(3) * a(9);
  inv[13] = a(0) * a(9) * a(14) - a(0) * a(10) * a(13) - a(8) * a(1) * a(14) + a(8) * a(2) * a(13) +
            a(12) * a(1) * a(10) - a(12) * a(2) * a(9);
  inv[2] = a(1) * a(6) * a(15) - a(1) * a(7) * a(14) - a(5) * a(2) * a(15) + a(5) * a(3) * a(14) +
           a(13) * a(2) * a(7) - a(13) * a(3) * a(6);
  inv[6] = -a(0) * a(6) * a(15) + a(0) * a(7) * a(14) + a(4) * a(2) * a(15) - a(4) * a(3) * a(14) -
           a(12) * a(2) * a(7) + a(12) * a(3) * a(6);
  inv[10] = a(0) * a(5) * a(15) - a(0) * a(7) * a(13) - a(4) * a(1) * a(15) + a(4) * a(3) * a(13) +
            a(12) * a(1) * a(7) - a(12) * a(3) * a(5);
  inv[14] = -a(0) * a(5) * a(14) + a(0) * a(6) * a(13) + a(4) * a(1) * a(14) - a(4) * a(2) * a(13) -
            a(12) * a(1) * a(6) + a(12) * a(2) * a(5);
  inv[3] = -a(1) * a(6) * a(11) + a(1) * a(7) * a(10) + a(5) * a(2) * a(11) - a(5) * a(3) * a(10) -
           a(9) * a(2) * a(7) + a(9) * a(3) * a(6);
  inv[7] = a(0) * a(6) * a(11) - a(0) * a(7) * a(10) - a(4) * a(2) * a(11) + a(4) * a(3) * a(10) +
           a(8) * a(2) * a(7) - a(8) * a(3) * a(6);
  inv[11] = -a(0) * a(5) * a(11) + a(0) * a(7) * a(9) + a(4) * a(1) * a(11) - a(4) * a(3) * a(9) -
            a(8) * a(1) * a(7) + a(8) * a(3) * a(5);
  inv[15] = a(0) * a(5) * a(10) - a(0) * a(6) * a(9) - a(4) * a(1) * a(10) + a(4) * a(2) * a(9) +
            a(8) * a(1) * a(6) - a(8) * a(2) * a(5);
  const double det = a(0) * inv[0] + a(1) * inv[4] + a(2) * inv[8] + a(3) * inv[12];
  if (det != 0.0)
    for (double& v : inv) v /= det;
  return det;
}

}  // namespace

expected<void, ModelError> collect_node_instances(const tinygltf::Model& model, int root, const Mat4& parent,
                                                  std::vector<MeshInstance>& out, std::size_t& visits,
                                                  const std::string& shown) {
  struct Frame {
    int node;
    Mat4 world;
    std::size_t next_child = 0;
  };
  std::vector<bool> on_path(model.nodes.size(), false);
  std::vector<Frame> stack;
  const auto enter = [&](int node, const Mat4& parent_world) -> expected<void, ModelError> {
    if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size())
      return unexpected(
          import_error(fmt::format("could not read {}", shown), fmt::format("node {} does not exist", node)));
    if (on_path[static_cast<std::size_t>(node)])
      return unexpected(
          import_error(fmt::format("the node hierarchy of {} refers back to an ancestor", shown)));
    if (++visits > kMaxNodeVisits)
      return unexpected(import_error(
          fmt::format("the node hierarchy of {} has more than {} node visits", shown, kMaxNodeVisits)));
    const auto& n = model.nodes[static_cast<std::size_t>(node)];
    const Mat4 world = multiply(parent_world, local_matrix(n));
    if (n.mesh >= 0 && static_cast<std::size_t>(n.mesh) < model.meshes.size())
      out.push_back({static_cast<std::uint32_t>(n.mesh), world});
    on_path[static_cast<std::size_t>(node)] = true;
    stack.push_back({node, world});
    return {};
  };
  if (auto e = enter(root, parent); !e) return e;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const auto& children = model.nodes[static_cast<std::size_t>(top.node)].children;
    if (top.next_child < children.size()) {
      const int child = children[top.next_child++];
      const Mat4 world = top.world;
      if (auto e = enter(child, world); !e) return e;
      continue;
    }
    on_path[static_cast<std::size_t>(top.node)] = false;
    stack.pop_back();
  }
  return {};
}

Mat3 normal_matrix(const Mat4& world) {
  std::array<double, 16> inv{};
  const double det = invert(world, inv);
  Mat3 n{};
  const bool usable = std::isfinite(det) && std::fabs(det) > 1e-8;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      // Row r, column c of transpose(inverse) is inverse(c, r): column-major index r * 4 + c.
      n[r * 3 + c] = usable ? static_cast<float>(inv[r * 4 + c]) : world[c * 4 + r];
  return n;
}

}  // namespace ostrel::model_asset::gltf
