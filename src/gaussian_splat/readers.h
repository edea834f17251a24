// The format readers behind load_splat_file and the conversions they share. Each reader takes
// a path; the byte-level halves (whole files in memory, or a byte source for the PLY reader)
// are what the tests and the fuzz targets drive directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"

namespace ostrel::gaussian_splat {

using SplatList = std::vector<GaussianSplat>;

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

}  // namespace ostrel::gaussian_splat
