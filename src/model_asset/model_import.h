// Model import: glTF 2.0 (.glb, .gltf), Wavefront OBJ and ZIP archives holding one of them, each
// turned into the one normalised mesh record (`ModelImport`) that the object scene shares, and
// the FBX-to-GLB conversion through Blender that the local import runs first for FBX files.
//
// Everything here runs synchronously on the calling thread and touches no shared state; the
// only thing an import leaves behind is its result (an archive's extraction folder is removed
// before the call returns). Outside files are read within caps: the limits below bound memory,
// names inside archives stay inside their extraction folder, and a glTF file read from an archive
// reads only files inside that folder.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_asset/model_asset.h"
#include "util/expected.h"

namespace ostrel::model_asset {

// An import's failure: a fixed English sentence, and the reason below it where there is one.
struct ModelError {
  std::string message;
  std::optional<std::string> cause;
  // "message: cause", or the message alone.
  std::string text() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const ModelError&) const = default;
};

template <class T>
using ModelResult = expected<T, ModelError>;

// ---- Limits --------------------------------------------------------------------------------

inline constexpr std::size_t kMaxModelPrimitives = 256;
inline constexpr std::size_t kMaxModelVertices = 1'000'000;
inline constexpr std::size_t kMaxModelIndices = 3'000'000;
inline constexpr std::size_t kMaxObjFaces = 1'000'000;
inline constexpr std::uint64_t kMaxDecodedBufferBytes = 536'870'912;   // 512 MiB
inline constexpr std::uint64_t kMaxDecodedImageBytes = 1'073'741'824;  // 1024 MiB
inline constexpr std::uint64_t kMaxEmbeddedImageBytes = 268'435'456;   // 256 MiB
inline constexpr std::size_t kMaxNodeVisits = 65'536;                  // one node walk
inline constexpr std::size_t kMaxZipEntries = 1000;
inline constexpr std::uint64_t kMaxZipEntryBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxZipTotalBytes = 536'870'912;  // 512 MiB

// ---- Shared helpers ------------------------------------------------------------------------

// The part of the final file name after its last dot, in ASCII lower case. Absent without a
// file name, for "..", without a dot, when the only dot is the first character (".hidden"), or
// when the extension is not UTF-8. "model." gives "".
std::optional<std::string> model_file_extension(const std::filesystem::path& path);

// One unit normal per position: the sum of the unit face normals of the triangles that use it
// (degenerate and out-of-range triangles skipped), normalised; (0, 1, 0) where nothing adds up.
std::vector<Vec3> compute_vertex_normals(const std::vector<Vec3>& positions,
                                         const std::vector<std::uint32_t>& indices);

// Centres the positions on their bounding box and divides them by its largest extent (at
// least 1e-4), so the model fits a cube of edge 1 around the origin with its proportions kept.
void normalize_model_positions(std::vector<Vec3>& positions);

// ---- glTF ----------------------------------------------------------------------------------

// Nothing, or "only .glb and .gltf files are supported".
[[nodiscard]] expected<void, ModelError> ensure_gltf_extension(const std::filesystem::path& path);

// A .glb or .gltf file given directly: buffers and images must be embedded (data URIs or the
// GLB binary chunk).
[[nodiscard]] ModelResult<ModelImport> import_gltf_model(const std::filesystem::path& path,
                                                         std::optional<std::string> source_name);

// A .glb or .gltf file inside an extracted archive: buffers and images may be separate files
// next to it, read only when they resolve (links followed) to a file inside `extraction_root`.
[[nodiscard]] ModelResult<ModelImport> import_gltf_archive_member(
    const std::filesystem::path& path, std::optional<std::string> source_name,
    const std::filesystem::path& extraction_root);

// Decoded pixels of one glTF image as the loader hands them over: `channels` of `bits` each
// (8 or 16 unsigned, 32 float), little-endian, rows top first.
struct GltfImagePixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;
  int bits = 8;
  bool is_float = false;
  std::vector<std::uint8_t> pixels;
};

// The image as RGBA8, or none when the index is outside the list or the pixels cannot be
// converted (32-bit float, or a size that does not match the pixels).
std::optional<MaterialTexture> decode_material_texture(const std::vector<GltfImagePixels>& images,
                                                       std::size_t image_index);
// The conversion's own outcome, with the reason a texture is left out.
[[nodiscard]] expected<MaterialTexture, std::string> convert_material_texture(const GltfImagePixels& image);

// ---- OBJ -----------------------------------------------------------------------------------

[[nodiscard]] ModelResult<ModelImport> import_obj_model(const std::filesystem::path& path,
                                                        std::optional<std::string> source_name);
// The same for text already in memory; `path` names the file in messages and gives the
// fallback source name.
[[nodiscard]] ModelResult<ModelImport> import_obj_text(std::string_view text,
                                                       const std::filesystem::path& path,
                                                       std::optional<std::string> source_name);

// One coordinate of a vertex statement ("x", "y" or "z"): a decimal number (a leading "+" is a
// sign; the whole token is the number), finite.
[[nodiscard]] expected<float, ModelError> parse_obj_vertex_component(std::optional<std::string_view> token,
                                                                     std::size_t line_number,
                                                                     std::string_view component);

// The 0-based vertex a face token names among the `vertex_count` vertices read so far (v, v/vt,
// v//vn and v/vt/vn; negative numbers count back from the last vertex read).
[[nodiscard]] expected<std::uint32_t, ModelError> parse_obj_face_index(std::string_view token,
                                                                       std::size_t vertex_count,
                                                                       std::size_t line_number);

// ---- Files by type and ZIP archives ---------------------------------------------------------

// The importer by extension: glb/gltf, obj, or a zip archive (extracted into its own folder
// under the system's temporary folder, one model chosen, the folder removed again). The source
// name becomes the metadata's `source_name` when given.
[[nodiscard]] ModelResult<ModelImport> import_model_file(const std::filesystem::path& path,
                                                         std::optional<std::string> source_name);

// An entry's stored name as a relative path of its ordinary components (slash and backslash
// both separate; drive and share prefixes, roots, "." and ".." dropped). Empty when none is left.
std::filesystem::path clean_zip_entry_name(std::string_view name);

// The model files an archive holds once extracted: the first .gltf, .glb and .obj entry in
// archive order (by the lower-cased extension of the cleaned name).
struct ArchiveCandidates {
  std::optional<std::filesystem::path> gltf, glb, obj;
};

// Extracts every entry of the archive into `folder`, which it makes after the entry count is
// checked: that folder and every folder below it owner-only (0700), every file 0600, each entry
// streamed to disk within the size limits. The caller removes the folder, whatever the outcome.
[[nodiscard]] ModelResult<ArchiveCandidates> extract_model_archive(const std::filesystem::path& path,
                                                                   const std::filesystem::path& folder);

// The archive import with the folder under which its extraction folder is made.
[[nodiscard]] ModelResult<ModelImport> import_zip_model(const std::filesystem::path& path,
                                                        std::optional<std::string> source_name,
                                                        const std::filesystem::path& temp_root);

// ---- FBX through Blender ---------------------------------------------------------------------

// The path's text as a Python single-quoted literal: backslashes doubled, single quotes escaped,
// control characters as \xNN (\n, \r, \t by name), characters that are not UTF-8 as U+FFFD.
std::string python_string_literal(const std::filesystem::path& path);

// The 45-line Python script that imports `input` and exports its meshes to `output` as GLB.
std::string fbx_conversion_script(const std::filesystem::path& input, const std::filesystem::path& output);

inline constexpr std::chrono::milliseconds kBlenderTimeLimit{120'000};
inline constexpr std::uint64_t kMaxConvertedGlbBytes = 536'870'912;

// Runs Blender headless on the FBX file and returns the path of the GLB it wrote into
// `temp_dir` ("object-import-converted-<uuid>.glb"), or the failure message. At the time limit
// Blender and everything it started are killed and its output is removed.
[[nodiscard]] expected<std::filesystem::path, std::string> run_fbx_conversion(
    const std::filesystem::path& blender, const std::filesystem::path& fbx,
    const std::filesystem::path& temp_dir, std::chrono::milliseconds time_limit = kBlenderTimeLimit);

}  // namespace ostrel::model_asset
