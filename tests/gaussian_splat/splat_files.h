// Small splat files written by the tests: PLY headers with ASCII or binary bodies, .splat
// records and KSPLAT layouts.
#pragma once
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::test {

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Appends little-endian values to a byte string.
template <class T>
void put(std::string& out, T value) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.append(b, sizeof(T));
}

// Writes a little-endian value at an offset of a byte string that is long enough.
template <class T>
void put_at(std::string& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// One .splat record.
inline std::string splat_record(std::array<float, 3> pos, std::array<float, 3> scale,
                                std::array<std::uint8_t, 4> rgba, std::array<std::uint8_t, 4> rot_wxyz) {
  std::string out;
  for (float v : pos) put(out, v);
  for (float v : scale) put(out, v);
  for (auto b : rgba) out.push_back(static_cast<char>(b));
  for (auto b : rot_wxyz) out.push_back(static_cast<char>(b));
  return out;
}

// A KSPLAT main header followed by `max_sections` zeroed section headers.
inline std::string ksplat_header(std::uint8_t major, std::uint8_t minor, std::uint32_t max_sections,
                                 std::uint32_t sections, std::uint32_t splats, std::uint16_t level) {
  std::string out(4096 + 1024 * static_cast<std::size_t>(max_sections), '\0');
  out[0] = static_cast<char>(major);
  out[1] = static_cast<char>(minor);
  put_at<std::uint32_t>(out, 4, max_sections);
  put_at<std::uint32_t>(out, 8, sections);
  put_at<std::uint32_t>(out, 16, splats);
  put_at<std::uint16_t>(out, 20, level);
  return out;
}

// The fields of one KSPLAT section header.
struct KsplatSection {
  std::uint32_t splats = 0;
  std::uint32_t max_splats = 0;
  std::uint32_t bucket_size = 0;
  std::uint32_t bucket_count = 0;
  float block_size = 0.0f;
  std::uint16_t bucket_storage = 0;
  std::uint32_t scale_range = 0;
  std::uint32_t full_buckets = 0;
  std::uint32_t partial_buckets = 0;
  std::uint16_t sh_degree = 0;
};

inline void put_section(std::string& file, std::size_t index, const KsplatSection& s) {
  const std::size_t h = 4096 + 1024 * index;
  put_at(file, h, s.splats);
  put_at(file, h + 4, s.max_splats);
  put_at(file, h + 8, s.bucket_size);
  put_at(file, h + 12, s.bucket_count);
  put_at(file, h + 16, s.block_size);
  put_at(file, h + 20, s.bucket_storage);
  put_at(file, h + 24, s.scale_range);
  put_at(file, h + 32, s.full_buckets);
  put_at(file, h + 36, s.partial_buckets);
  put_at(file, h + 40, s.sh_degree);
}

// A level-0 KSPLAT record (44 bytes) at the given position, white and opaque.
inline std::string ksplat_level0_record(std::array<float, 3> pos) {
  std::string out;
  for (float v : pos) put(out, v);
  for (int i = 0; i < 3; ++i) put(out, 0.01f);
  put(out, 1.0f);  // w
  for (int i = 0; i < 3; ++i) put(out, 0.0f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(0xff));
  return out;
}

}  // namespace ostrel::test
