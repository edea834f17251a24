// glTF 2.0 import on tinygltf. The loader parses the document and resolves buffers through file
// callbacks of our own; what the import refuses is checked on the document's JSON first, before
// any buffer or image is read. Images stay encoded through the load: their sizes are read from
// their headers and the decoded total checked before anything is decoded through the image area.
// Accessors are read by our own reader, which checks every range against its buffer first.
//
// This file holds the loader, its callbacks and the entry points; gltf_parts.h names the others.
#include <tiny_gltf.h>

#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "json/nesting.h"
#include "model_asset/gltf_parts.h"
#include "model_asset/import_support.h"
#include "util/utf8.h"

namespace ostrel::model_asset {
namespace fs = std::filesystem;

namespace gltf {
namespace {

// A file's bytes, read into memory that is not cleared first.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole file, at most `cap` bytes, to where `room(size)` gives room for it.
template <class Room>
expected<void, std::string> read_whole_file(const fs::path& path, std::uint64_t cap, Room room) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return unexpected(ec.message());
  if (size > cap) return unexpected(fmt::format("the file is larger than {} bytes", cap));
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string("the file cannot be opened"));
  char* to = room(static_cast<std::size_t>(size));
  in.read(to, static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size)
    return unexpected(std::string("the file could not be read whole"));
  return {};
}

// ---- The loader and its callbacks ---------------------------------------------------------------

// The file, when it is a regular file whose real path (links followed) lies inside the root.
std::optional<fs::path> confined(const LoadContext& ctx, const std::string& path) {
  if (!ctx.root) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto r = ctx.root->begin();
  auto p = real.begin();
  for (; r != ctx.root->end(); ++r, ++p)
    if (p == real.end() || *p != *r) return std::nullopt;
  return real;
}

bool file_exists_cb(const std::string& path, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  if (confined(ctx, path)) return true;
  ctx.refusals.push_back(ctx.root ? fmt::format("{} is not a file inside the archive folder", path)
                                  : fmt::format("{} is an external file", path));
  return false;
}

std::string expand_path_cb(const std::string& path, void*) { return path; }

bool read_file_cb(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  const auto real = confined(ctx, path);
  if (!real) {
    const std::string why = ctx.root ? fmt::format("{} is not a file inside the archive folder", path)
                                     : fmt::format("{} is an external file", path);
    ctx.refusals.push_back(why);
    if (err) *err += why;
    return false;
  }
  // Straight into the loader's list: a separate buffer may be hundreds of megabytes.
  const auto read = read_whole_file(*real, kMaxDecodedBufferBytes, [&](std::size_t n) {
    out->resize(n);
    return reinterpret_cast<char*>(out->data());
  });
  if (!read) {
    out->clear();
    ctx.refusals.push_back(fmt::format("{}: {}", path, read.error()));
    if (err) *err += ctx.refusals.back();
    return false;
  }
  return true;
}

bool write_file_cb(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "writing is not supported";
  return false;
}

// Keeps the encoded bytes; decoding waits until every size check has passed.
bool keep_encoded_image_cb(tinygltf::Image*, const int index, std::string* err, std::string*, int, int,
                           const unsigned char* bytes, int size, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  if (index < 0 || size < 0) {
    if (err) *err += "invalid image";
    return false;
  }
  if (static_cast<std::size_t>(index) >= ctx.encoded.size())
    ctx.encoded.resize(static_cast<std::size_t>(index) + 1);
  ctx.encoded[static_cast<std::size_t>(index)].emplace(bytes, bytes + size);
  return true;
}

bool mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// ---- The load ------------------------------------------------------------------------------------

ModelResult<ModelImport> import_gltf(const fs::path& path, std::optional<std::string> source_name,
                                     const std::optional<fs::path>& extraction_root) {
  if (auto ext = ensure_gltf_extension(path); !ext) return unexpected(std::move(ext.error()));
  const std::string shown = shown_path(path);
  const auto read_error = [&](std::string cause) {
    return unexpected(import_error(fmt::format("could not read {}", shown), std::move(cause)));
  };
  // A GLB holds its buffers; a text file's embedded buffers grow by a third in base64.
  FileBytes file;
  const auto read =
      read_whole_file(path, kMaxDecodedBufferBytes + kMaxDecodedBufferBytes / 2, [&](std::size_t n) {
        file = {std::make_unique_for_overwrite<char[]>(n), n};
        return file.data.get();
      });
  if (!read) return read_error(read.error());
  const auto json_text = document_json(file.view());
  if (!json_text) return read_error(json_text.error());
  // The loader's JSON layer recurses once per level: a deep document is refused before any
  // parser sees it, naming the file as the user knows it.
  // The reason is this program's own, in plain words, so it stays in the answer; where the
  // reader stopped goes to the log with the cause.
  if (auto nesting = json::check_nesting(*json_text); !nesting)
    return unexpected(import_error(fmt::format("the JSON of {} nests {} or more levels deep",
                                               source_name_or(source_name, path, shown), json::kNestingLimit),
                                   nesting.error().to_string()));
  // A document that names none of the members the checks read needs no reading of its own: the
  // loader's parse is the only one, and it has nothing outside the file to read.
  const bool checked_first = needs_document_checks(*json_text);
  if (checked_first) {
    nlohmann::json doc = nlohmann::json::parse(*json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return read_error("the document is not a JSON object");
    const std::string file_name = source_name ? *source_name : util::lossy_utf8(path.filename().string());
    if (auto required = check_required_extensions(doc, file_name); !required)
      return unexpected(std::move(required.error()));
    if (auto checked = check_document(doc, extraction_root.has_value()); !checked)
      return unexpected(std::move(checked.error()));
  }

  LoadContext ctx;
  if (extraction_root) {
    std::error_code ec;
    ctx.root = fs::canonical(*extraction_root, ec);
    if (ec) return read_error(ec.message());
  }
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks({&file_exists_cb, &expand_path_cb, &read_file_cb, &write_file_cb, &ctx});
  loader.SetImageLoader(&keep_encoded_image_cb, &ctx);
  tinygltf::Model model;
  std::string err, warn;
  const fs::path parent = path.parent_path();
  const std::string base = parent.empty() ? std::string("./") : parent.string();
  bool loaded = false;
  try {
    const std::string_view b = file.view();
    loaded = is_glb(b) ? loader.LoadBinaryFromMemory(&model, &err, &warn,
                                                     reinterpret_cast<const unsigned char*>(b.data()),
                                                     static_cast<unsigned int>(b.size()), base)
                       : loader.LoadASCIIFromString(&model, &err, &warn, b.data(),
                                                    static_cast<unsigned int>(b.size()), base);
  } catch (const std::exception& e) {
    // The loader's JSON layer may throw on documents it cannot represent.
    err = e.what();
  }
  if (!loaded && !checked_first) {
    // The answer the checks would have given first.
    const nlohmann::json doc = nlohmann::json::parse(*json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return read_error("the document is not a JSON object");
  }
  file.data.reset();
  if (!loaded) {
    // The loader quotes whole data URIs in its messages: the cause keeps their start.
    std::string cause =
        err.empty() ? std::string("the loader refused the file") : util::lossy_utf8(err.substr(0, 400));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    if (mentions(err, "image["))
      return unexpected(import_error(fmt::format("could not import images for {}", shown), cause));
    // Separate images that cannot be read only warn; a missing file that fails the load is a buffer.
    if (!ctx.refusals.empty() || mentions(err, "uffer") || mentions(err, "File "))
      return unexpected(import_error(fmt::format("could not import buffers for {}", shown), cause));
    return read_error(cause);
  }
  std::uint64_t buffer_bytes = 0;
  for (const auto& b : model.buffers) buffer_bytes += b.data.size();
  if (buffer_bytes > kMaxDecodedBufferBytes)
    return unexpected(import_error("decoded buffers exceed 512 MiB"));
  auto images = decode_images(model, ctx, shown);
  if (!images) return unexpected(std::move(images.error()));
  return extract_gltf_meshes(model, *images, path, std::move(source_name));
}

}  // namespace
}  // namespace gltf

expected<void, ModelError> ensure_gltf_extension(const fs::path& path) {
  const auto ext = model_file_extension(path);
  if (!ext || (*ext != "glb" && *ext != "gltf"))
    return unexpected(import_error("only .glb and .gltf files are supported"));
  return {};
}

ModelResult<ModelImport> import_gltf_model(const fs::path& path, std::optional<std::string> source_name) {
  return gltf::import_gltf(path, std::move(source_name), std::nullopt);
}

ModelResult<ModelImport> import_gltf_archive_member(const fs::path& path,
                                                    std::optional<std::string> source_name,
                                                    const fs::path& extraction_root) {
  return gltf::import_gltf(path, std::move(source_name), extraction_root);
}

}  // namespace ostrel::model_asset
