// The format readers behind load_splat_file and the conversions they share. Each reader takes
// a path; the byte-level halves (whole files in memory, or a byte source for the PLY reader)
// are what the tests and the fuzz targets drive directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "image/image.h"

struct zip;  // libzip's archive

namespace ostrel::gaussian_splat {

// The allocator of splat lists: std::allocator's memory, and one construction more: a splat
// emplaced from `kUnwrittenSplat` is left as its memory holds it, for a reader that writes every
// field of every splat afterwards, so that its list takes its length without a pass that writes
// each splat twice. Every other construction is the usual one (`SplatList(n)` and `resize(n)`
// give default splats).
struct UnwrittenSplat {};
inline constexpr UnwrittenSplat kUnwrittenSplat{};

template <class T>
struct SplatAllocator {
  using value_type = T;
  SplatAllocator() = default;
  template <class U>
  SplatAllocator(const SplatAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U*, UnwrittenSplat) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
  friend bool operator==(const SplatAllocator&, const SplatAllocator&) noexcept { return true; }
};

using SplatList = std::vector<GaussianSplat, SplatAllocator<GaussianSplat>>;

// ---- Conversions -------------------------------------------------------------------------------

inline constexpr float kF32Epsilon = 1.1920929e-7f;
inline constexpr float kMinScale = 0.0001f;

// 1 / (1 + e^-v), at most 1.
float logistic_opacity(float v);
// max(v, 0.0001); a NaN becomes 0.0001.
float scale_floor(float v);
// e^v, then the scale floor.
float exponential_scale(float v);
// 0.5 + 0.2820948 v, clamped to [0, 1].
float sh_dc_color(float v);
// byte / 255.
float byte_color(std::uint8_t b);
// Divided by its length when the squared length exceeds the f32 epsilon, else the identity.
std::array<float, 4> normalize_quaternion(std::array<float, 4> q);
// IEEE 754 half to single precision, exact (subnormals, infinities and NaN included).
float half_to_float(std::uint16_t h);

// ---- Plain .splat and KSPLAT -----------------------------------------------------------------

[[nodiscard]] SplatResult<SplatList> read_plain_splat(const std::filesystem::path& path);
// The records of a whole .splat file (length checks included).
[[nodiscard]] SplatResult<SplatList> decode_plain_splat(std::span<const std::byte> file);

[[nodiscard]] SplatResult<SplatList> read_ksplat(const std::filesystem::path& path);
[[nodiscard]] SplatResult<SplatList> decode_ksplat(std::span<const std::byte> file);

// ---- PLY -------------------------------------------------------------------------------------

// Where the PLY reader's bytes come from: a file read through an 8 KiB buffer, or memory.
class PlySource {
 public:
  static SplatResult<PlySource> open(const std::filesystem::path& path);
  explicit PlySource(std::span<const std::byte> bytes);
  PlySource(PlySource&& other) noexcept;
  PlySource& operator=(PlySource&&) = delete;
  PlySource(const PlySource&) = delete;
  ~PlySource();

  // One line up to and including its line feed (without it at the end of the data); false at
  // the end of the data. An error text on a read failure.
  expected<bool, std::string> read_line(std::string& line, std::size_t max_bytes);
  // Exactly out.size() bytes, or the end-of-file error.
  expected<void, std::string> read_exact(std::span<std::byte> out);
  // How many bytes are left (the file's size minus what was consumed).
  std::uint64_t remaining() const;

 private:
  PlySource() = default;
  bool fill();
  std::FILE* file_ = nullptr;
  std::uint64_t file_left_ = 0;  // bytes of the file not yet in the buffer
  std::vector<std::byte> buffer_;
  std::span<const std::byte> memory_;
  std::size_t pos_ = 0;  // into buffer_ (file) or memory_
  std::string error_;
};

[[nodiscard]] SplatResult<SplatList> parse_splat_ply(const std::filesystem::path& path);
[[nodiscard]] SplatResult<SplatList> parse_splat_ply(PlySource& source);

// The most bytes of PLY header the reader holds before it gives up on a file.
inline constexpr std::size_t kMaxPlyHeaderBytes = 1u << 20;

// ---- SPZ -------------------------------------------------------------------------------------

// Version 4 (header, table of contents, zstd streams) or legacy versions 1-3 (one gzip stream),
// told apart by the first two bytes.
[[nodiscard]] SplatResult<SplatList> read_spz(const std::filesystem::path& path);
[[nodiscard]] SplatResult<SplatList> decode_spz(std::span<const std::byte> file);

// ---- ZIP members, SOG and SSOG bundles ------------------------------------------------------------

// An open, read-only ZIP archive, closed (without writing anything) when it goes.
class ZipArchive {
 public:
  // The archive in `file`, which it takes over (closed with the archive, or on failure). The
  // error is the ZIP reader's text.
  [[nodiscard]] static expected<ZipArchive, std::string> open(std::FILE* file);
  // The archive held in `bytes`, which must outlive it.
  [[nodiscard]] static expected<ZipArchive, std::string> open(std::span<const std::byte> bytes);

  zip* get() const { return archive_.get(); }

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipArchive(zip* archive) : archive_(archive) {}
  std::unique_ptr<zip, Closer> archive_;
};

// One member's bytes, found by its exact name, read to its end but never beyond max_bytes + 1
// bytes. A name holding "..", or starting with "/" or "\", is refused before the archive is
// looked at.
[[nodiscard]] SplatResult<std::vector<std::uint8_t>> read_zip_member(ZipArchive& archive,
                                                                     std::string_view name,
                                                                     std::uint64_t max_bytes);

// A decoded bundle image: 8-bit RGBA, top row first.
struct SogImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  image::PixelBytes rgba;
};

// The named image member decoded to RGBA, its format recognised from its leading bytes and its
// size checked against MAX_SOG_IMAGE_PIXELS before any pixel is decoded.
[[nodiscard]] SplatResult<SogImage> load_sog_image(ZipArchive& archive, std::string_view name);

// Fails unless a codebook has exactly 256 entries.
[[nodiscard]] SplatResult<void> check_sog_codebook(std::string_view name, std::size_t entries);

// The unit quaternion packed in a quats pixel (R + 256 G + 65536 B + 16777216 A), returned as
// (x, y, z, w). Writers pack it in the order (w, x, y, z): the alpha byte 252 + i says component i
// of that order is the largest, left out and rebuilt from the others.
[[nodiscard]] SplatResult<std::array<float, 4>> decode_sog_quaternion(std::uint32_t word);

// A ZIP-based splat file opened for reading: its size checked against MAX_SPLAT_FILE_BYTES
// ("{kind} file is too large ..."), then the archive, whose failure is "{read_context} {path}".
[[nodiscard]] SplatResult<ZipArchive> open_splat_archive(const std::filesystem::path& path,
                                                         std::string_view kind,
                                                         std::string_view read_context);

// A SOG or SSOG bundle file: the size check, the archive, then decode_sog_bundle.
[[nodiscard]] SplatResult<SplatList> read_sog_bundle(const std::filesystem::path& path);
// The splats of an open bundle: meta.json, its checks, the five images and one pass over them.
[[nodiscard]] SplatResult<SplatList> decode_sog_bundle(ZipArchive& archive);

// ---- SSPROJ projects ---------------------------------------------------------------------------

// A project: the size check, the archive, then decode_ssproj_project.
[[nodiscard]] SplatResult<SplatList> read_ssproj_project(const std::filesystem::path& path);
// The splats of an open project: "document.json" names the layers, and each layer's
// "splat_{k}.ply" is decoded from memory, layer after layer.
[[nodiscard]] SplatResult<SplatList> decode_ssproj_project(ZipArchive& archive);

// ---- glTF and GLB with KHR_gaussian_splatting -----------------------------------------------------

enum class GltfContainer { Gltf, Glb };

// Reads an external buffer file the document names (a path already confined to the scene's
// folder); the error is the file system's text.
using GltfBufferReader = std::function<expected<std::string, std::string>(const std::filesystem::path&)>;

// The splats of every KHR_gaussian_splatting point primitive of the scene, in world space.
[[nodiscard]] SplatResult<SplatList> parse_splat_gltf(const std::filesystem::path& path,
                                                      GltfContainer container);
// The same over the bytes of the file at `path`; external buffers are joined to its folder and
// read by `read_buffer`.
[[nodiscard]] SplatResult<SplatList> decode_splat_gltf(std::span<const std::byte> file,
                                                       GltfContainer container,
                                                       const std::filesystem::path& path,
                                                       const GltfBufferReader& read_buffer);

}  // namespace ostrel::gaussian_splat
