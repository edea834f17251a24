// The plain .splat and KSPLAT readers: record decoding, size and count limits, the KSPLAT
// header and section checks, level-1 positions and buckets, and hostile layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using namespace ostrel::test;

namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

std::string record(std::array<std::uint8_t, 4> rot = {255, 128, 128, 128}) {
  return splat_record({1, 2, 3}, {0.5f, 0.25f, 0.125f}, {255, 0, 51, 255}, rot);
}

}  // namespace

TEST(PlainSplat, RecordsDecodeByteColourScaleFloorAndRotation) {
  const std::string file =
      record() + splat_record({0, 0, 0}, {0.0f, -1.0f, 1e-9f}, {0, 0, 0, 0}, {128, 128, 128, 128});
  auto splats = gs::decode_plain_splat(bytes_of(file));
  ASSERT_TRUE(splats) << splats.error().text();
  ASSERT_EQ(splats->size(), 2u);
  const auto& a = (*splats)[0];
  EXPECT_EQ(a.position, (gs::Vec3{1, 2, 3}));
  EXPECT_EQ(a.scale, (gs::Vec3{0.5f, 0.25f, 0.125f}));
  EXPECT_FLOAT_EQ(a.color[2], 0.2f);
  // (255, 128, 128, 128) as w, x, y, z: (0.0039216, 0.0039216, 0.0039216, 1.0) before normalising.
  const float c = 0.0039216f / std::sqrt(3 * 0.0039216f * 0.0039216f + 1.0f);
  EXPECT_NEAR(a.rotation[0], c, 1e-6);
  EXPECT_NEAR(a.rotation[3], 1.0f / std::sqrt(3 * 0.0039216f * 0.0039216f + 1.0f), 1e-6);
  const auto& b = (*splats)[1];
  EXPECT_EQ(b.scale, (gs::Vec3{0.0001f, 0.0001f, 0.0001f}));
  for (float q : b.rotation) EXPECT_FLOAT_EQ(q, 0.5f);  // tiny, but still normalised
}

TEST(PlainSplat, LengthsAreCheckedBeforeTheFileIsRead) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    std::string error;  // empty: loads size / 32 splats
  };
  const Case cases[] = {
      {33, ".splat file size is not divisible by 32 bytes"},
      {48'000'032, ".splat file contains too many splats (1500001 splats, max 1500000)"},
      {536'870'944, ".splat file is too large (536870944 bytes, max 536870912 bytes)"},
      {48'000'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto path = dir / "big.splat";
    std::filesystem::remove(path);
    { std::ofstream touch(path); }
    std::filesystem::resize_file(path, c.size);  // sparse: zero records
    auto splats = gs::read_plain_splat(path);
    if (c.error.empty()) {
      ASSERT_TRUE(splats) << splats.error().text();
      EXPECT_EQ(splats->size(), c.size / 32);
    } else {
      ASSERT_FALSE(splats);
      EXPECT_EQ(splats.error().text(), c.error);
    }
  }
  auto missing = gs::read_plain_splat(dir / "missing.splat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + (dir / "missing.splat").string());
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2)");
}

TEST(Ksplat, HeaderChecksComeInOrder) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  std::string no_room = ksplat_header(0, 1, 1, 1, 1, 0);
  no_room.resize(4096 + 1000);
  const Case cases[] = {
      {"short", std::string(4095, '\0'), "KSPLAT file is too small for the 4KB header"},
      {"1.0", ksplat_header(1, 0, 0, 0, 1, 0), "KSPLAT version 1.0 is not supported; expected 0.1+"},
      {"0.0", ksplat_header(0, 0, 0, 0, 1, 0), "KSPLAT version 0.0 is not supported; expected 0.1+"},
      {"level 3", ksplat_header(0, 2, 0, 0, 1, 3), "KSPLAT compression level 3 is not supported"},
      {"no splats", ksplat_header(0, 1, 0, 0, 0, 0), "KSPLAT contains no splats"},
      {"too many", ksplat_header(0, 1, 0, 0, 1'500'001, 0),
       "KSPLAT contains too many splats (1500001 splats, max 1500000)"},
      {"table", no_room, "KSPLAT section headers exceed file length"},
      {"nothing decoded", ksplat_header(0, 2, 1, 1, 5, 0), "KSPLAT decoded no splats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto splats = gs::decode_ksplat(bytes_of(c.file));
    ASSERT_FALSE(splats);
    EXPECT_EQ(splats.error().text(), c.error);
  }
}

TEST(Ksplat, SectionsAreLaidOutSkippedAndCutAtTheFileCount) {
  // Two level-0 sections (max 2 and 3 splats) behind a table of three headers; the middle
  // header has a maximum of 0 and takes no room. The file claims 4 splats: the second section
  // gives only two of its three.
  std::string file = ksplat_header(0, 1, 3, 3, 4, 0);
  put_section(file, 0, {.splats = 2, .max_splats = 2});
  put_section(file, 1, {.splats = 9, .max_splats = 0});
  put_section(file, 2, {.splats = 0, .max_splats = 3});
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) file += ksplat_level0_record({x, 0, 0});
  auto splats = gs::decode_ksplat(bytes_of(file));
  ASSERT_TRUE(splats) << splats.error().text();
  ASSERT_EQ(splats->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*splats)[i].position[0], static_cast<float>(i + 1));
  EXPECT_EQ((*splats)[0].color, (std::array<float, 4>{1, 1, 1, 1}));

  // Two sections in use but a table of one: only the first is read.
  std::string one = ksplat_header(0, 1, 1, 2, 4, 0);
  put_section(one, 0, {.splats = 1, .max_splats = 1});
  one += ksplat_level0_record({7, 0, 0});
  auto first_only = gs::decode_ksplat(bytes_of(one));
  ASSERT_TRUE(first_only) << first_only.error().text();
  ASSERT_EQ(first_only->size(), 1u);
  EXPECT_EQ((*first_only)[0].position[0], 7.0f);
}

TEST(Ksplat, HostileSectionsAreRefusedBeforeDecoding) {
  struct Case {
    std::string name;
    KsplatSection section;
    std::uint16_t level;
    std::string error;
  };
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"SH degree 3",
       {.splats = 1, .max_splats = 1, .sh_degree = 3},
       0,
       "KSPLAT SH degree 3 is not supported"},
      {"records past the end", {.splats = 1, .max_splats = big}, 0, "KSPLAT section 0 exceeds file length"},
      {"buckets past the end",
       {.splats = 1, .max_splats = 1, .bucket_count = big, .bucket_storage = 65535},
       1,
       "KSPLAT section 0 exceeds file length"},
      {"partial lengths past the end",
       {.splats = 1, .max_splats = 1, .partial_buckets = big},
       1,
       "KSPLAT section 0 exceeds file length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = ksplat_header(0, 1, 1, 1, 1, c.level);
    put_section(file, 0, c.section);
    file += std::string(64, '\0');
    auto splats = gs::decode_ksplat(bytes_of(file));
    ASSERT_FALSE(splats);
    EXPECT_EQ(splats.error().text(), c.error);
  }
}

namespace {

// A level-1 record with quantised position q on every axis.
std::string level1_record(std::uint16_t q) {
  std::string out;
  for (int a = 0; a < 3; ++a) put<std::uint16_t>(out, q);
  for (int a = 0; a < 3; ++a) put<std::uint16_t>(out, 0x211f);  // half 0.0100021
  put<std::uint16_t>(out, 0x3c00);                              // w = 1
  for (int a = 0; a < 3; ++a) put<std::uint16_t>(out, 0);
  out += std::string(4, static_cast<char>(0xff));
  return out;
}

}  // namespace

TEST(Ksplat, LevelOnePositionsAreQuantisedAroundTheScaleRange) {
  std::string file = ksplat_header(0, 1, 1, 1, 2, 1);
  put_section(file, 0, {.splats = 2, .max_splats = 2, .block_size = 2.0f});
  file += level1_record(32767) + level1_record(65535);
  auto splats = gs::decode_ksplat(bytes_of(file));
  ASSERT_TRUE(splats) << splats.error().text();
  ASSERT_EQ(splats->size(), 2u);
  EXPECT_EQ((*splats)[0].position, (gs::Vec3{0, 0, 0}));
  for (float p : (*splats)[1].position) EXPECT_FLOAT_EQ(p, 1.0000305f);
  EXPECT_NEAR((*splats)[1].scale[0], 0.01f, 1e-5);
  EXPECT_EQ((*splats)[1].rotation, (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(Ksplat, BucketIndexFollowsFullThenPartiallyFilledBuckets) {
  // Bucket size 256, two full buckets, partially filled lengths (10, 20), four buckets whose
  // centres are (index, 0, 0); position factor 0, so every position is its bucket centre.
  constexpr std::uint32_t kSplats = 601;
  std::string file = ksplat_header(0, 1, 1, 1, kSplats, 1);
  put_section(file, 0,
              {.splats = kSplats,
               .max_splats = kSplats,
               .bucket_size = 256,
               .bucket_count = 4,
               .block_size = 0.0f,
               .bucket_storage = 12,
               .full_buckets = 2,
               .partial_buckets = 2});
  put<std::uint32_t>(file, 10);
  put<std::uint32_t>(file, 20);
  for (int b = 0; b < 4; ++b) {
    put(file, static_cast<float>(b));
    put(file, 0.0f);
    put(file, 0.0f);
  }
  for (std::uint32_t j = 0; j < kSplats; ++j) file += level1_record(0);
  auto splats = gs::decode_ksplat(bytes_of(file));
  ASSERT_TRUE(splats) << splats.error().text();
  ASSERT_EQ(splats->size(), kSplats);
  const std::pair<std::size_t, float> expected[] = {{0, 0}, {511, 1}, {512, 2}, {521, 2}, {522, 3}, {600, 3}};
  for (const auto& [j, bucket] : expected) {
    SCOPED_TRACE(j);
    EXPECT_EQ((*splats)[j].position[0], bucket);
  }
}

TEST(Ksplat, HalfFloatsWidenExactlyIncludingSubnormals) {
  const std::pair<std::uint16_t, float> cases[] = {
      {0x0000, 0.0f},          {0x3c00, 1.0f},          {0xc000, -2.0f},         {0x7bff, 65504.0f},
      {0x0001, 5.9604645e-8f}, {0x03ff, 6.0975552e-5f}, {0x0400, 6.1035156e-5f},
  };
  for (const auto& [h, f] : cases) EXPECT_EQ(gs::half_to_float(h), f) << std::hex << h;
  EXPECT_EQ(gs::half_to_float(0x7c00), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(gs::half_to_float(0x7e00)));
  EXPECT_TRUE(std::signbit(gs::half_to_float(0x8000)));
}
