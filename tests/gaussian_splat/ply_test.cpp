// The PLY reader: the header's state machine, counts and types, both vertex encodings, name
// rules, defaults and conversions, and truncated or hostile files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using namespace ostrel::test;

namespace {

gs::SplatResult<gs::SplatList> parse(const std::string& bytes) {
  gs::PlySource source(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return gs::parse_splat_ply(source);
}

std::string ascii(const std::string& properties, int count, const std::string& rows) {
  return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(count) + "\n" + properties +
         "end_header\n" + rows;
}

}  // namespace

TEST(PlyReader, HeaderFailuresNameTheirCause) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {"no end", "ply\nformat ascii 1.0\nelement vertex 1\n", "PLY header missing end_header"},
      {"big endian", "ply\nformat binary_big_endian 1.0\nelement vertex 1\nend_header\n",
       "PLY format must be ascii 1.0 or binary_little_endian 1.0"},
      {"version 1.1", "ply\nformat ascii 1.1\nelement vertex 1\nend_header\n",
       "PLY format must be ascii 1.0 or binary_little_endian 1.0"},
      {"no vertex", "ply\nformat ascii 1.0\nelement face 1\nend_header\n", "PLY missing vertex element"},
      {"-1", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n",
       "invalid vertex count: invalid digit found in string"},
      {"12a", "ply\nformat ascii 1.0\nelement vertex 12a\nend_header\n",
       "invalid vertex count: invalid digit found in string"},
      {"+", "ply\nformat ascii 1.0\nelement vertex +\nend_header\n",
       "invalid vertex count: invalid digit found in string"},
      {"overflow", "ply\nformat ascii 1.0\nelement vertex 18446744073709551616\nend_header\n",
       "invalid vertex count: number too large to fit in target type"},
      {"too many", "ply\nformat binary_little_endian 1.0\nelement vertex 1500001\nend_header\n",
       "PLY contains too many splats (1500001 vertices, max 1500000)"},
      {"int32", "ply\nformat ascii 1.0\nelement vertex 1\nproperty int32 x\nend_header\n0\n",
       "Unsupported PLY property type"},
      {"not utf-8", "ply\nformat ascii 1.0\ncomment \xff\xfe\nelement vertex 1\nend_header\n",
       "stream did not contain valid UTF-8"},
      {"huge header", "ply\ncomment " + std::string(gs::kMaxPlyHeaderBytes, 'x') + "\nend_header\n",
       "PLY header is too large (over 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto splats = parse(c.file);
    ASSERT_FALSE(splats);
    EXPECT_EQ(splats.error().text(), c.error);
  }
}

TEST(PlyReader, VertexDataLimitsAreCheckedBeforeAllocation) {
  // 1,500,000 vertices of 64 doubles: 768,000,000 bytes, over the 512 MiB cap.
  std::string props;
  for (int i = 0; i < 64; ++i) props += "property double p" + std::to_string(i) + "\n";
  auto big = parse("ply\nformat binary_little_endian 1.0\nelement vertex 1500000\n" + props + "end_header\n");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "PLY vertex data is too large (768000000 bytes, max 536870912 bytes)");
  // A count the file is far too short for fails as a short read, without a buffer of that size.
  auto short_file = parse(
      "ply\nformat binary_little_endian 1.0\nelement vertex 1000000\nproperty float x\n"
      "end_header\n\x01\x02");
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text(), "failed to fill whole buffer");
}

TEST(PlyReader, CountsSignsAndLineEndingsAreAccepted) {
  auto plus = parse("format ascii 1.0\r\nelement vertex +2  \r\nproperty float32 x\r\nend_header\r\n1\n2\n");
  ASSERT_TRUE(plus) << plus.error().text();  // no "ply" line, carriage returns, a "+" count
  ASSERT_EQ(plus->size(), 2u);
  EXPECT_EQ((*plus)[1].position[0], 2.0f);
  // A bad format line after a valid one leaves the mode ASCII.
  auto kept = parse(
      "ply\nformat ascii 1.0\nformat binary_big_endian 1.0\nelement vertex 1\nproperty float x\n"
      "end_header\n3\n");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ((*kept)[0].position[0], 3.0f);
  // 1,500,000 vertices without properties are accepted (and all take the defaults).
  auto most = parse("ply\nformat binary_little_endian 1.0\nelement vertex 1500000\nend_header\n");
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->size(), 1'500'000u);
  auto none = parse("ply\nformat ascii 1.0\nelement vertex 0\nend_header\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PlyReader, DefaultVertexIsAWhiteSplatAtTheOrigin) {
  auto splats = parse(ascii("", 1, "\n"));
  ASSERT_TRUE(splats) << splats.error().text();
  const auto& s = (*splats)[0];
  EXPECT_EQ(s.position, (gs::Vec3{0, 0, 0}));
  for (float v : s.scale) EXPECT_FLOAT_EQ(v, 0.018315639f);
  EXPECT_EQ(s.rotation, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(s.color[0], 1.0f);
  EXPECT_EQ(s.color[1], 1.0f);
  EXPECT_EQ(s.color[2], 1.0f);
  EXPECT_FLOAT_EQ(s.color[3], 0.98201376f);
}

TEST(PlyReader, AsciiValuesConvertByTheirNames) {
  struct Case {
    std::string name;
    std::string properties;
    std::string row;
    std::function<void(const gs::GaussianSplat&)> check;
  };
  const Case cases[] = {
      {"unparsable x", "property float x\n", "abc\n", [](auto& s) { EXPECT_EQ(s.position[0], 0.0f); }},
      {"nan scale", "property float scale_0\n", "nan\n", [](auto& s) { EXPECT_EQ(s.scale[0], 0.0001f); }},
      {"scale -100", "property float scale_0\n", "-100\n", [](auto& s) { EXPECT_EQ(s.scale[0], 0.0001f); }},
      {"opacity 0", "property float opacity\n", "0\n", [](auto& s) { EXPECT_EQ(s.color[3], 0.5f); }},
      {"dc only", "property float f_dc_0\n", "0\n",
       [](auto& s) {
         EXPECT_EQ(s.color, (std::array<float, 4>{0.5f, 0.5f, 0.5f, s.color[3]}));
       }},
      {"red 510, red -5", "property float red\nproperty float green\n", "510 -5\n",
       [](auto& s) {
         EXPECT_EQ(s.color[0], 1.0f);
         EXPECT_EQ(s.color[1], 0.0f);
         EXPECT_EQ(s.color[2], 1.0f);
       }},
      {"red wins over r", "property uchar r\nproperty uchar red\n", "0 255\n",
       [](auto& s) { EXPECT_EQ(s.color[0], 1.0f); }},
      {"rotation zero",
       "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n",
       "0 0 0 0\n",
       [](auto& s) {
         EXPECT_EQ(s.rotation, (std::array<float, 4>{0, 0, 0, 1}));
       }},
      {"rotation 2", "property float rot_0\n", "2\n",
       [](auto& s) {
         EXPECT_EQ(s.rotation, (std::array<float, 4>{0, 0, 0, 1}));
       }},
      {"rotation 3 on rot_3",
       "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\n",
       "0 0 0 3\n",
       [](auto& s) {
         EXPECT_EQ(s.rotation, (std::array<float, 4>{0, 0, 1, 0}));
       }},
      {"first x wins in ascii", "property float x\nproperty float x\n", "1 2\n",
       [](auto& s) { EXPECT_EQ(s.position[0], 1.0f); }},
      {"extra words", "property float x\n", "4 5 6 7\n", [](auto& s) { EXPECT_EQ(s.position[0], 4.0f); }},
      {"signs and infinities", "property float x\nproperty float y\nproperty float z\n", "+1.5 -inf 1e50\n",
       [](auto& s) {
         EXPECT_EQ(s.position[0], 1.5f);
         EXPECT_EQ(s.position[1], -std::numeric_limits<float>::infinity());
         EXPECT_EQ(s.position[2], std::numeric_limits<float>::infinity());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto splats = parse(ascii(c.properties, 1, c.row));
    ASSERT_TRUE(splats) << splats.error().text();
    ASSERT_EQ(splats->size(), 1u);
    c.check((*splats)[0]);
  }
}

TEST(PlyReader, AsciiRowsThatEndEarlyOrAreShortFail) {
  auto blank = parse(ascii("property float x\n", 3, "1\n\n2\n"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "ASCII PLY row 1 has 0 values, expected 1");
  auto ended = parse(ascii("property float x\n", 3, "1\n2\n"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "ASCII PLY ended before all vertex rows were read");
}

namespace {

std::string binary(const std::string& properties, int count, const std::string& data) {
  return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) + "\n" + properties +
         "end_header\n" + data;
}

}  // namespace

TEST(PlyReader, BinaryRecordsFollowTheTypeTableAndTheLaterName) {
  std::string data;
  put<std::int8_t>(data, -3);     // char c
  put<std::uint16_t>(data, 500);  // ushort y
  put<float>(data, 1.0f);         // float x (replaced by the later x)
  put<double>(data, 2.5);         // double x
  put<std::uint8_t>(data, 255);   // uchar red
  const std::string props =
      "property char c\nproperty list uchar int faces\nproperty ushort y\nproperty float x\n"
      "property double x\nproperty uchar red\n";
  auto splats = parse(binary(props, 1, data));
  ASSERT_TRUE(splats) << splats.error().text();
  const auto& s = (*splats)[0];
  EXPECT_EQ(s.position[0], 2.5f);
  EXPECT_EQ(s.position[1], 500.0f);
  EXPECT_EQ(s.color[0], 1.0f);

  auto short_by_one = parse(binary(props, 1, data.substr(0, data.size() - 1)));
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().text(), "failed to fill whole buffer");
}

TEST(PlyReader, ElementBeforeTheVertexElementIsReadAsVertexData) {
  std::string data;
  put<float>(data, 9.0f);  // the face element's data, read as the first vertex
  put<float>(data, 8.0f);
  auto splats = parse(
      "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty float q\nelement vertex 2\n"
      "property float x\nend_header\n" +
      data);
  ASSERT_TRUE(splats) << splats.error().text();
  EXPECT_EQ((*splats)[0].position[0], 9.0f);
  EXPECT_EQ((*splats)[1].position[0], 8.0f);
}

TEST(PlyReader, ReadsFromAFileAndNamesAFileThatCannotBeOpened) {
  TempDir dir;
  write_bytes(dir / "one.ply", ascii("property float x\n", 1, "1.25\n"));
  auto splats = gs::parse_splat_ply(dir / "one.ply");
  ASSERT_TRUE(splats) << splats.error().text();
  EXPECT_EQ((*splats)[0].position[0], 1.25f);
  auto missing = gs::parse_splat_ply(dir / "missing.ply");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir / "missing.ply").string() + ": No such file or directory (os error 2)");
}

// The chunked compressed layout (per-chunk bounds, then vertices of packed 32-bit words) has no
// decoder: it is refused by name instead of loading as white splats at the origin, through the
// loader too. A "chunk" element beside plain vertex properties is no such file and still loads.
TEST(PlyReader, ChunkedCompressedLayoutIsRefused) {
  std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment generated by a splat editor\n"
      "element chunk 1\n";
  for (const char* bound :
       {"min_x", "min_y", "min_z", "max_x", "max_y", "max_z", "min_scale_x", "min_scale_y", "min_scale_z",
        "max_scale_x", "max_scale_y", "max_scale_z", "min_r", "min_g", "min_b", "max_r", "max_g", "max_b"})
    header += std::string("property float ") + bound + "\n";
  header +=
      "element vertex 2\nproperty uint packed_position\nproperty uint packed_rotation\n"
      "property uint packed_scale\nproperty uint packed_color\nend_header\n";
  std::string data;
  for (int i = 0; i < 18; ++i) put<float>(data, i < 6 ? -1.0f : 1.0f);
  for (int i = 0; i < 8; ++i) put<std::uint32_t>(data, 0x80402010u + i);
  const std::string message =
      "Compressed PLY splat files (chunked, with packed vertex data) are not supported; export the scene as "
      "an "
      "uncompressed PLY, SOG or SPZ file";
  auto splats = parse(header + data);
  ASSERT_FALSE(splats);
  EXPECT_EQ(splats.error().text(), message);

  TempDir dir;
  write_bytes(dir / "scene.compressed.ply", header + data);
  auto loaded = gs::load_splat_file(dir / "scene.compressed.ply");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), message);

  std::string plain;
  put<float>(plain, 0.5f);  // the chunk's one value
  put<float>(plain, 2.0f);  // the vertex's x
  auto other = parse(
      "ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float min_x\nelement vertex 2\n"
      "property float x\nend_header\n" +
      plain);
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ((*other)[1].position[0], 2.0f);
}
