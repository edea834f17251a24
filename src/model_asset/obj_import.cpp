// Wavefront OBJ import: vertex positions and polygon faces only, read line by line with our own
// number grammar (a leading "+" is a sign, the whole token is the number), so that every message
// can name its line.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "model_asset/import_support.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::model_asset {
namespace fs = std::filesystem;

namespace {

// A sign the standard parsers do not take ("+") is dropped once; a second sign stays and fails.
std::string_view without_plus(std::string_view token) {
  if (token.starts_with('+') && token.size() > 1 && token[1] != '+' && token[1] != '-')
    return token.substr(1);
  return token;
}

// The white-space separated tokens of a line (Unicode white space).
std::vector<std::string_view> split_white(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space_at = [&](std::size_t at, std::size_t& len) {
    const auto c = util::decode_utf8(line, at);
    len = c ? c->length : 1;
    return c && is_unicode_space(c->code_point);
  };
  while (i < line.size()) {
    std::size_t len = 1;
    while (i < line.size() && space_at(i, len)) i += len;
    const std::size_t start = i;
    while (i < line.size() && !space_at(i, len)) i += len;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

expected<float, ModelError> parse_obj_vertex_component(std::optional<std::string_view> token,
                                                       std::size_t line_number, std::string_view component) {
  if (!token)
    return unexpected(
        import_error(fmt::format("OBJ vertex on line {} is missing {}", line_number, component)));
  const std::string_view text = without_plus(*token);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = end == text.data() + text.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range) || text.empty())
    return unexpected(
        import_error(fmt::format("OBJ vertex on line {} has invalid {}", line_number, component),
                     "invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod tells an overflow (infinite) from an underflow (zero).
    const std::string copy(text);
    value = std::strtod(copy.c_str(), nullptr);
  }
  const auto f = static_cast<float>(value);
  if (!std::isfinite(f))
    return unexpected(
        import_error(fmt::format("OBJ vertex on line {} has non-finite {}", line_number, component)));
  return f;
}

expected<std::uint32_t, ModelError> parse_obj_face_index(std::string_view token, std::size_t vertex_count,
                                                         std::size_t line_number) {
  const std::string_view part = token.substr(0, token.find('/'));
  if (part.empty())
    return unexpected(
        import_error(fmt::format("OBJ face on line {} has an empty vertex index", line_number)));
  const std::string_view text = without_plus(part);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range)
    return unexpected(import_error(fmt::format("OBJ face on line {} has invalid vertex index", line_number),
                                   "number too large to fit in target type"));
  if (ec != std::errc() || end != text.data() + text.size())
    return unexpected(import_error(fmt::format("OBJ face on line {} has invalid vertex index", line_number),
                                   "invalid digit found in string"));
  if (value == 0)
    return unexpected(
        import_error(fmt::format("OBJ face on line {} uses invalid 0 vertex index", line_number)));
  const auto missing = [&] {
    return unexpected(
        import_error(fmt::format("OBJ face on line {} references a missing vertex", line_number)));
  };
  std::uint64_t index = 0;
  if (value > 0) {
    index = static_cast<std::uint64_t>(value) - 1;
  } else {
    // -n counts back from the vertices read so far; checked, so the most negative number and
    // anything beyond the count are a missing vertex rather than a wrapped one.
    if (value == std::numeric_limits<std::int64_t>::min()) return missing();
    const auto back = static_cast<std::uint64_t>(-value);
    if (back > vertex_count) return missing();
    index = vertex_count - back;
  }
  if (index >= vertex_count) return missing();
  return static_cast<std::uint32_t>(index);
}

ModelResult<ModelImport> import_obj_text(std::string_view text, const fs::path& path,
                                         std::optional<std::string> source_name) {
  if (!util::is_valid_utf8(text))
    return unexpected(import_error(fmt::format("could not read {}", shown_path(path)),
                                   "stream did not contain valid UTF-8"));
  ImportedModel model;
  std::size_t faces = 0;
  std::size_t line_number = 0;
  std::vector<std::uint32_t> corners;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(at, last ? std::string_view::npos : nl - at);
    if (last && line.empty()) break;
    at = last ? text.size() + 1 : nl + 1;
    ++line_number;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_unicode(line);
    if (line.empty()) continue;
    const auto tokens = split_white(line);
    if (tokens[0] == "v") {
      Vec3 p{};
      static constexpr std::string_view kNames[3] = {"x", "y", "z"};
      for (std::size_t c = 0; c < 3; ++c) {
        const auto token =
            c + 1 < tokens.size() ? std::optional<std::string_view>(tokens[c + 1]) : std::nullopt;
        auto v = parse_obj_vertex_component(token, line_number, kNames[c]);
        if (!v) return unexpected(std::move(v.error()));
        p[c] = *v;
      }
      if (model.positions.size() + 1 > kMaxModelVertices)
        return unexpected(import_error("model has too many vertices (max 1000000)"));
      model.positions.push_back(p);
      model.uvs.push_back({0.0f, 0.0f});
      model.tangents.push_back({1.0f, 0.0f, 0.0f, 1.0f});
    } else if (tokens[0] == "f") {
      corners.clear();
      for (std::size_t t = 1; t < tokens.size(); ++t) {
        auto index = parse_obj_face_index(tokens[t], model.positions.size(), line_number);
        if (!index) return unexpected(std::move(index.error()));
        corners.push_back(*index);
      }
      if (corners.size() < 3)
        return unexpected(
            import_error(fmt::format("OBJ face on line {} has fewer than 3 vertices", line_number)));
      if (++faces > kMaxObjFaces) return unexpected(import_error("OBJ has too many faces (max 1000000)"));
      for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
        if (model.indices.size() + 3 > kMaxModelIndices)
          return unexpected(import_error("model has too many indices (max 3000000)"));
        model.indices.insert(model.indices.end(), {corners[0], corners[k], corners[k + 1]});
      }
    }
  }
  if (model.positions.empty() || model.indices.size() < 3)
    return unexpected(import_error("OBJ does not contain renderable triangle faces"));
  normalize_model_positions(model.positions);
  model.normals = compute_vertex_normals(model.positions, model.indices);
  model.material = ModelMaterial{};
  model.id = Uuid::new_v4();

  ModelImport out;
  out.metadata.kind = "local_obj";
  out.metadata.source_name = source_name_or(std::move(source_name), path, "local OBJ model");
  out.metadata.vertex_count = model.positions.size();
  out.metadata.triangle_count = model.indices.size() / 3;
  out.metadata.diagnostics.push_back(fmt::format("Imported OBJ with {} face(s), {} vertices, {} triangles",
                                                 faces, out.metadata.vertex_count,
                                                 out.metadata.triangle_count));
  out.model = std::move(model);
  return out;
}

ModelResult<ModelImport> import_obj_model(const fs::path& path, std::optional<std::string> source_name) {
  const auto ext = model_file_extension(path);
  if (!ext || *ext != "obj") return unexpected(import_error("only .obj files are supported"));
  const std::string shown = shown_path(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return unexpected(import_error(fmt::format("could not read {}", shown), ec.message()));
  // The callers bound the size (the upload and archive limits); this keeps a direct call bounded too.
  if (size > kMaxZipEntryBytes)
    return unexpected(
        import_error(fmt::format("could not read {}", shown), "the file is larger than 512 MiB"));
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in || static_cast<std::uint64_t>(in.gcount()) != size)
    return unexpected(
        import_error(fmt::format("could not read {}", shown), "the file could not be read whole"));
  return import_obj_text(text, path, std::move(source_name));
}

}  // namespace ostrel::model_asset
