// The checks on a glTF document's JSON, made before the loader reads any buffer or image: what a
// GLB's first chunk holds, required extensions, external references, embedded image sizes,
// animations and skins.
#include <cstdint>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "model_asset/gltf_parts.h"
#include "model_asset/import_support.h"
#include "util/utf8.h"

namespace ostrel::model_asset::gltf {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool has_items(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() && !it->empty();
}

}  // namespace

bool is_glb(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "glTF"; }

// The document's JSON text: the first chunk of a GLB, or the whole text file.
expected<std::string_view, std::string> document_json(std::string_view bytes) {
  if (!is_glb(bytes)) return bytes;
  if (bytes.size() < 20) return unexpected(std::string("the GLB header is truncated"));
  const std::uint32_t chunk = le32(bytes, 12);
  if (le32(bytes, 16) != 0x4E4F534Au) return unexpected(std::string("the first GLB chunk is not JSON"));
  if (chunk > bytes.size() - 20) return unexpected(std::string("the GLB JSON chunk is truncated"));
  return bytes.substr(20, chunk);
}

// A file that requires an extension this importer does not read cannot be drawn as its author
// meant (compressed geometry would even read as no geometry at all), so it is refused first,
// naming the extension and the user's file. KHR_mesh_quantization needs no decoder: its integer
// attributes are read like any other.
expected<void, ModelError> check_required_extensions(const nlohmann::json& doc, std::string_view file_name) {
  const auto it = doc.find("extensionsRequired");
  if (it == doc.end() || !it->is_array()) return {};
  for (const auto& name : *it) {
    if (!name.is_string()) continue;
    const std::string& extension = name.get_ref<const std::string&>();
    if (extension == "KHR_mesh_quantization") continue;
    return unexpected(
        import_error(fmt::format("{} needs the glTF extension {}, which this program does not read",
                                 file_name, util::lossy_utf8(extension.substr(0, 80)))));
  }
  return {};
}

// Steps 2.1 to 2.3: external references (direct files only), embedded image sizes, animations
// and skins, in that order.
expected<void, ModelError> check_document(const nlohmann::json& doc, bool archive_member) {
  if (!archive_member) {
    if (const auto it = doc.find("buffers"); it != doc.end() && it->is_array()) {
      for (const auto& buffer : *it) {
        if (!buffer.is_object() || !buffer.contains("uri")) continue;
        const auto& uri = buffer["uri"];
        if (!uri.is_string() || uri.get_ref<const std::string&>().size() < 5 ||
            !uri.get_ref<const std::string&>().starts_with("data:"))
          return unexpected(import_error("external glTF buffers are not supported"));
      }
    }
  }
  if (const auto it = doc.find("images"); it != doc.end() && it->is_array()) {
    const auto views = doc.find("bufferViews");
    for (const auto& img : *it) {
      if (!img.is_object()) continue;
      if (const auto bv = img.find("bufferView"); bv != img.end() && bv->is_number_unsigned()) {
        const auto index = bv->get<std::uint64_t>();
        if (views != doc.end() && views->is_array() && index < views->size()) {
          const auto& view = (*views)[index];
          const auto length = view.is_object() ? view.find("byteLength") : view.end();
          if (length != view.end() && length->is_number_unsigned() &&
              length->get<std::uint64_t>() > kMaxEmbeddedImageBytes)
            return unexpected(import_error("embedded image data exceeds 256 MiB"));
        }
        continue;
      }
      const auto uri = img.find("uri");
      if (uri == img.end() || !uri->is_string()) continue;
      const std::string& text = uri->get_ref<const std::string&>();
      if (!text.starts_with("data:")) {
        if (archive_member) continue;
        return unexpected(import_error("external glTF images are not supported"));
      }
      const auto comma = text.find(',');
      const std::uint64_t chars = comma == std::string::npos ? text.size() : text.size() - comma - 1;
      if (chars * 3 / 4 > kMaxEmbeddedImageBytes)
        return unexpected(import_error("embedded image data exceeds 256 MiB"));
    }
  }
  if (has_items(doc, "animations"))
    return unexpected(import_error("animations are not supported in V1 object import"));
  if (has_items(doc, "skins")) return unexpected(import_error("skins are not supported in V1 object import"));
  if (const auto it = doc.find("nodes"); it != doc.end() && it->is_array())
    for (const auto& node : *it)
      if (node.is_object() && node.contains("skin"))
        return unexpected(import_error("skins are not supported in V1 object import"));
  return {};
}

// Whether the checks before loading can refuse the document: it names required extensions,
// buffer or image addresses, images, animations or skins, or escapes characters (which could
// spell any of those names).
// One pass over the bytes: quotes are most of a document's punctuation, so a search per word
// would stop at each of them.
bool needs_document_checks(std::string_view json_text) {
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '\\') return true;
    if (c != '"' || i + 1 == json_text.size()) continue;
    const char next = json_text[i + 1];
    if (next != 'u' && next != 'i' && next != 'a' && next != 's' && next != 'e') continue;
    const std::string_view rest = json_text.substr(i);
    for (const std::string_view word :
         {"\"uri\"", "\"images\"", "\"animations\"", "\"skin", "\"extensionsRequired\""})
      if (rest.starts_with(word)) return true;
  }
  return false;
}

}  // namespace ostrel::model_asset::gltf
