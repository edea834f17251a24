// SOG and SSOG bundles: the meta.json checks in their order, the member reads' name checks and
// caps, the image checks, and the decoded values of positions, scales, colours and rotations.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "support/sog_bundle.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using ostrel::test::SogBundle;
using ostrel::test::TempDir;

namespace {

class SogBundles : public ::testing::Test {
 protected:
  // Writes the bundle and reads it back.
  gs::SplatResult<gs::SplatList> read(const SogBundle& bundle, const std::string& name = "scene.sog") {
    ostrel::test::write_sog_bundle(dir / name, bundle);
    return gs::read_sog_bundle(dir / name);
  }
  TempDir dir;
};

}  // namespace

TEST_F(SogBundles, RefusalsComeInTheReadersOrderWithTheirMessages) {
  struct Case {
    std::string what;
    std::function<void(SogBundle&)> change;
    std::string message;
    bool has_cause = false;
  };
  const auto codebook = [](std::size_t n) { return nlohmann::json(std::vector<float>(n, 0.5f)); };
  const Case cases[] = {
      {"version 1", [](SogBundle& b) { b.meta["version"] = 1; },
       "Unsupported SOG version 1; expected version 2"},
      {"no splats", [](SogBundle& b) { b.meta["count"] = 0; }, "SOG bundle contains no splats"},
      {"too many splats", [](SogBundle& b) { b.meta["count"] = 1'500'001; },
       "SOG bundle contains too many splats (1500001 splats, max 1500000)"},
      {"one means file",
       [](SogBundle& b) {
         b.meta["means"]["files"] = {"means_l.png"};
         b.meta["quats"]["files"] = nlohmann::json::array();  // examined after means
       },
       "SOG means declares 1 files, expected 2"},
      {"two sh0 files",
       [](SogBundle& b) {
         b.meta["sh0"]["files"] = {"sh0.png", "sh0.png"};
       },
       "SOG sh0 declares 2 files, expected 1"},
      {"scales codebook of 255, examined before sh0",
       [&](SogBundle& b) {
         b.meta["scales"]["codebook"] = codebook(255);
         b.meta["sh0"]["codebook"] = codebook(3);
       },
       "SOG scales codebook has 255 entries, expected 256"},
      {"sh0 codebook of 257", [&](SogBundle& b) { b.meta["sh0"]["codebook"] = codebook(257); },
       "SOG sh0 codebook has 257 entries, expected 256"},
      {"a file naming no member", [](SogBundle& b) { b.meta["quats"]["files"] = {"nothere.webp"}; },
       "SOG archive missing nothere.webp", true},
      {"a name in another case", [](SogBundle& b) { b.meta["quats"]["files"] = {"QUATS.png"}; },
       "SOG archive missing QUATS.png", true},
      {"text in place of an image",
       [](SogBundle& b) {
         b.images.erase("scales.png");
         b.raw["scales.png"] = "these are not the pixels you are looking for";
       },
       "read SOG image dimensions scales.png", true},
      {"an image beyond the pixel cap",
       [](SogBundle& b) {
         b.images["sh0.png"] = {2000, 1600, std::vector<std::uint8_t>(2000 * 1600 * 4, 7)};
       },
       "SOG image sh0.png is too large (2000x1600 = 3200000 pixels, max 3000000 pixels)"},
      {"scales 64 x 32 beside 64 x 64 means",
       [](SogBundle& b) {
         b.images["scales.png"] = {64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 0)};
       },
       "SOG image scales has dimensions (64, 32), expected (64, 64)"},
      {"means high of another size",
       [](SogBundle& b) {
         b.images["means_u.png"] = {32, 64, std::vector<std::uint8_t>(32 * 64 * 4, 0)};
       },
       "SOG image means_u has dimensions (32, 64), expected (64, 64)"},
      {"count beyond the images", [](SogBundle& b) { b.meta["count"] = 5000; },
       "SOG meta count 5000 exceeds image capacity 4096"},
      {"a quats pixel with alpha 251",
       [](SogBundle& b) {
         b.images["quats.png"].set(17, {128, 128, 128, 251});
       },
       "Invalid SOG quaternion mode byte 251"},
      {"meta.json without a count", [](SogBundle& b) { b.meta.erase("count"); }, "parse SOG meta.json", true},
      {"mins of two numbers",
       [](SogBundle& b) {
         b.meta["means"]["mins"] = {0, 0};
       },
       "parse SOG meta.json", true},
      {"no meta.json",
       [](SogBundle& b) {
         b.raw["other.json"] = b.meta.dump();
         b.meta = nullptr;  // not written
       },
       "SOG archive missing meta.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SogBundle b = ostrel::test::sog_bundle(4096);
    c.change(b);
    auto r = read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << r.error().text();
    EXPECT_EQ(r.error().cause.has_value(), c.has_cause) << r.error().text();
  }
}

TEST_F(SogBundles, UnsafeMemberNamesAreRefusedBeforeTheArchiveIsAsked) {
  for (const std::string name : {"../x.webp", "/x.webp", "\\x.webp", "a..b.webp", "dir/../sh0.png"}) {
    SCOPED_TRACE(name);
    SogBundle b = ostrel::test::sog_bundle(16, 4, 4);
    b.meta["sh0"]["files"] = {name};
    b.raw[name.starts_with('/') || name.starts_with('\\') ? "x.webp" : name] = "present all the same";
    auto r = read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (gs::SplatError{"SOG meta references unsafe archive path: " + name, {}}));
  }
}

TEST_F(SogBundles, MemberReadsStopAtTheirCap) {
  ostrel::test::write_zip(dir / "a.zip",
                          {{"ten.bin", "0123456789"}, {"meta.json", std::string(4'194'305, ' ')}});
  std::FILE* file = std::fopen((dir / "a.zip").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  auto archive = gs::ZipArchive::open(file);
  ASSERT_TRUE(archive) << archive.error();
  auto fits = gs::read_zip_member(*archive, "ten.bin", 10);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(std::string(fits->begin(), fits->end()), "0123456789");
  auto over = gs::read_zip_member(*archive, "ten.bin", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "SOG archive member ten.bin is too large (10 bytes, max 9 bytes)");
  auto nul = gs::read_zip_member(*archive, std::string_view("ten.bin\0x", 9), 10);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message.substr(0, 19), "SOG archive missing");

  // A meta.json one byte beyond its cap ends the bundle read.
  auto r = gs::decode_sog_bundle(*archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "SOG archive member meta.json is too large (4194305 bytes, max 4194304 bytes)");
}

TEST_F(SogBundles, FilesThatAreNoBundleAreRefusedWithTheirContext) {
  const auto missing = gs::read_sog_bundle(dir / "absent.sog");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "stat " + (dir / "absent.sog").string());
  EXPECT_TRUE(missing.error().cause.has_value());

  ostrel::test::write_text(dir / "text.ssog", "not a zip archive at all");
  const auto text = gs::read_sog_bundle(dir / "text.ssog");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "read ZIP SOG bundle " + (dir / "text.ssog").string());
  EXPECT_TRUE(text.error().cause.has_value());

  // The size is checked before anything is read (a sparse file costs no disk).
  ostrel::test::write_text(dir / "huge.sog", "");
  std::filesystem::resize_file(dir / "huge.sog", gs::MAX_SPLAT_FILE_BYTES + 1);
  const auto huge = gs::read_sog_bundle(dir / "huge.sog");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            (gs::SplatError{"SOG/SSOG file is too large (536870913 bytes, max 536870912 bytes)", {}}));
}

TEST_F(SogBundles, PixelsDecodeToPositionsScalesColoursAndRotations) {
  SogBundle b = ostrel::test::sog_bundle(4096);
  b.meta["means"]["mins"] = {0, -1, 0};
  b.meta["means"]["maxs"] = {2, 1, 0};
  b.meta["scales"]["codebook"][0] = -10.0;
  b.meta["scales"]["codebook"][200] = std::log(0.25f);
  b.meta["sh0"]["codebook"][10] = 1.0;
  b.meta["sh0"]["codebook"][11] = -10.0;
  b.meta["sh0"]["codebook"][12] = 10.0;
  b.meta["antialias"] = true;  // an extra key is ignored
  // Splat 0: q = 65535 on x; y from q = 0 with mins -1 gives -(e - 1).
  b.images["means_l.png"].set(0, {0xff, 0, 0, 0});
  b.images["means_u.png"].set(0, {0xff, 0, 0, 0});
  // Splat 65 (column 1, row 1): scales and colours.
  b.images["scales.png"].set(65, {0, 200, 0, 0});
  b.images["sh0.png"].set(65, {10, 11, 12, 51});
  b.images["quats.png"].set(4095, {0, 0, 0, 252});
  auto r = read(b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4096u);
  const auto& s0 = (*r)[0];
  EXPECT_FLOAT_EQ(s0.position[0], 6.389056f);  // e^2 - 1
  EXPECT_FLOAT_EQ(s0.position[1], -(std::exp(1.0f) - 1.0f));
  EXPECT_EQ(s0.position[2], 0.0f);
  EXPECT_EQ((*r)[1].position[0], 0.0f);                        // q = 0 with mins 0
  EXPECT_EQ(s0.scale, (gs::Vec3{0.0001f, 0.0001f, 0.0001f}));  // e^-10 is below the floor
  const auto& s65 = (*r)[65];
  EXPECT_FLOAT_EQ(s65.scale[0], 0.0001f);
  EXPECT_FLOAT_EQ(s65.scale[1], 0.25f);
  EXPECT_FLOAT_EQ(s65.scale[2], 0.0001f);
  EXPECT_FLOAT_EQ(s65.color[0], 0.5f + 0.2820948f);
  EXPECT_EQ(s65.color[1], 0.0f);
  EXPECT_EQ(s65.color[2], 1.0f);
  EXPECT_FLOAT_EQ(s65.color[3], 0.2f);
  EXPECT_EQ((*r)[2].color, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(s0.rotation[i], i < 3 ? 0.0027730f : 0.9999885f, 1e-6f);
  EXPECT_NEAR((*r)[4095].rotation[3], 0.0f, 1e-6f);  // mode 252: w is the rebuilt one
  EXPECT_NEAR((*r)[4095].rotation[0], -1.0f / std::sqrt(3.0f), 1e-6f);
}

// The usual writers store the logarithm of each scale in the codebook: an entry of -2.55 is a
// splat 0.078 m across, not one that falls to the floor.
TEST_F(SogBundles, ScalesCodebookEntriesAreLogarithms) {
  SogBundle b = ostrel::test::sog_bundle(3, 2, 2);
  const float entries[] = {-2.55f, 0.0f, 1.5f, -5.0f, -12.0f};
  for (std::size_t k = 0; k < std::size(entries); ++k) b.meta["scales"]["codebook"][k] = entries[k];
  b.images["scales.png"].set(0, {0, 1, 2, 0});
  b.images["scales.png"].set(1, {3, 4, 3, 0});
  b.images["scales.png"].set(2, {0, 0, 0, 0});
  auto r = read(b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_NEAR((*r)[0].scale[0], 0.078082f, 1e-6f);
  EXPECT_FLOAT_EQ((*r)[0].scale[1], 1.0f);
  EXPECT_FLOAT_EQ((*r)[0].scale[2], std::exp(1.5f));
  EXPECT_FLOAT_EQ((*r)[1].scale[0], std::exp(-5.0f));
  EXPECT_EQ((*r)[1].scale[1], 0.0001f);  // e^-12 is below the floor
  EXPECT_FLOAT_EQ((*r)[2].scale[2], std::exp(-2.55f));
}

TEST(SogQuaternion, TheModeByteSaysWhichComponentIsRebuilt) {
  const float a = 0.0027730f, l = 0.9999885f;
  struct Case {
    std::uint32_t mode;
    std::array<float, 4> expected;
  };
  // The mode counts in the writers' order (w, x, y, z); the answer is in the order (x, y, z, w).
  const Case cases[] = {{252, {a, a, a, l}}, {253, {l, a, a, a}}, {254, {a, l, a, a}}, {255, {a, a, l, a}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto q = gs::decode_sog_quaternion(0x808080u | c.mode << 24);
    ASSERT_TRUE(q) << q.error().text();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*q)[i], c.expected[i], 5e-7f);
  }
  for (std::uint32_t mode : {0u, 128u, 251u}) {
    auto q = gs::decode_sog_quaternion(0x808080u | mode << 24);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message, "Invalid SOG quaternion mode byte " + std::to_string(mode));
  }
  // Three components of magnitude 1/sqrt(2) leave nothing for the fourth; the result is still unit.
  auto edge = gs::decode_sog_quaternion(0xFF000000u);
  ASSERT_TRUE(edge);
  float sq = 0;
  for (float v : *edge) sq += v * v;
  EXPECT_NEAR(sq, 1.0f, 1e-6f);
  EXPECT_TRUE(gs::check_sog_codebook("sh0", 256));
  EXPECT_EQ(gs::check_sog_codebook("sh0", 0).error().message, "SOG sh0 codebook has 0 entries, expected 256");
}

TEST_F(SogBundles, SogAndSsogOfOneContentLoadAlikeWithTheFormatSog) {
  SogBundle b = ostrel::test::sog_bundle(100, 10, 10);
  for (std::size_t i = 0; i < 100; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 2);
    b.images["means_l.png"].set(i, {v, static_cast<std::uint8_t>(255 - v), 0, 0});
    b.images["means_u.png"].set(i, {v, v, static_cast<std::uint8_t>(i), 0});
    b.images["sh0.png"].set(i, {v, v, v, 255});
  }
  ostrel::test::write_sog_bundle(dir / "room.sog", b);
  ostrel::test::write_sog_bundle(dir / "room.SSOG", b);
  auto sog = gs::load_splat_file(dir / "room.sog");
  auto ssog = gs::load_splat_file(dir / "room.SSOG");
  ASSERT_TRUE(sog) << sog.error().text();
  ASSERT_TRUE(ssog) << ssog.error().text();
  EXPECT_EQ((*sog)->format, "sog");
  EXPECT_EQ((*ssog)->format, "sog");
  EXPECT_EQ((*sog)->splat_count, 100u);
  EXPECT_EQ((*sog)->instances, (*ssog)->instances);
  EXPECT_EQ((*sog)->bounds_min, (*ssog)->bounds_min);
  EXPECT_EQ((*sog)->bounds_max, (*ssog)->bounds_max);
  EXPECT_EQ(gs::splat_extension(" " + (dir / "room.SSOG").string() + " "), dir / "room.SSOG");
}

TEST_F(SogBundles, AMemberHoldingMoreThanItDeclaresIsCutOffAtTheCap) {
  ostrel::test::write_zip(dir / "lie.zip", {{"big.bin", std::string(100'000, 'x')}});
  // Both records of the member (the local header and the central directory) now claim 10 bytes.
  std::string zip = ostrel::test::read_text(dir / "lie.zip");
  const auto patch = [&](const std::string& signature, std::size_t offset) {
    const auto at = zip.find(signature);
    ASSERT_NE(at, std::string::npos);
    const std::uint32_t ten = 10;
    std::memcpy(zip.data() + at + offset, &ten, 4);
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  ostrel::test::write_text(dir / "lie.zip", zip);
  std::FILE* file = std::fopen((dir / "lie.zip").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  auto archive = gs::ZipArchive::open(file);
  ASSERT_TRUE(archive) << archive.error();
  auto r = gs::read_zip_member(*archive, "big.bin", 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (gs::SplatError{"SOG archive member big.bin exceeded max size (50 bytes) while reading", {}}));
}

TEST_F(SogBundles, ImagesAreRecognisedByTheirBytesNotTheirNames) {
  // The fuzz seed names its PNG images *.webp.
  const std::filesystem::path seed =
      std::filesystem::path(OSTREL_SOURCE_DIR) / "fuzz/seeds/splat_sog/four.sog";
  std::filesystem::copy_file(seed, dir / "four.ssog");
  auto scene = gs::load_splat_file(dir / "four.ssog");
  ASSERT_TRUE(scene) << scene.error().text();
  EXPECT_EQ((*scene)->format, "sog");
  EXPECT_EQ((*scene)->splat_count, 4u);
}

// The rotations of a bundle packed as the public SOG format describes it, from the (rot_0 .. rot_3)
// = (w, x, y, z) properties of a 3DGS PLY file: the largest of the four, by magnitude, is left out
// and named in the alpha byte (252 + its index), the quaternion is negated when that one is
// negative, and the other three, each within +-1/sqrt(2), are stored in order as the bytes
// 255 (v sqrt(2) / 2 + 1/2). The bundle and the PLY of the same rotations read as the same turns.
TEST_F(SogBundles, RotationsMatchThePlyFileTheyWerePackedFrom) {
  const std::array<float, 4> ply_wxyz[] = {{0.8660254f, 0.0f, 0.0f, 0.5f},  // 60 degrees about z: w largest
                                           {0.5f, 0.8660254f, 0.0f, 0.0f},  // 120 degrees about x: x largest
                                           {0.2f, -0.3f, -0.9f, 0.2f},      // y largest and negative
                                           {-0.1f, 0.3f, 0.2f, 0.92f},      // z largest
                                           {0.7f, 0.1f, -0.6f, 0.38729833f}};  // no component near 1
  const std::size_t n = std::size(ply_wxyz);
  SogBundle b = ostrel::test::sog_bundle(n, 8, 1);
  std::string rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::array<float, 4> q = ply_wxyz[i];
    float len = 0;
    for (float v : q) len += v * v;
    len = std::sqrt(len);
    for (float& v : q) v /= len;
    std::size_t largest = 0;
    for (std::size_t k = 1; k < 4; ++k)
      if (std::abs(q[k]) > std::abs(q[largest])) largest = k;
    if (q[largest] < 0)
      for (float& v : q) v = -v;
    std::array<std::uint8_t, 4> px{0, 0, 0, static_cast<std::uint8_t>(252 + largest)};
    for (std::size_t k = 0, c = 0; k < 4; ++k) {
      if (k == largest) continue;
      const float unit = q[k] * 1.4142135f * 0.5f + 0.5f;
      px[c++] = static_cast<std::uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255.0f));
    }
    b.images["quats.png"].set(i, px);
    rows +=
        fmt::format("0 0 0 {} {} {} {}\n", ply_wxyz[i][0], ply_wxyz[i][1], ply_wxyz[i][2], ply_wxyz[i][3]);
  }
  const std::string ply = fmt::format(
      "ply\nformat ascii 1.0\nelement vertex {}\nproperty float x\nproperty float y\nproperty float z\n"
      "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float "
      "rot_3\nend_header\n{}",
      n, rows);
  ostrel::test::write_text(dir / "same.ply", ply);
  auto from_ply = gs::parse_splat_ply(dir / "same.ply");
  auto from_sog = read(b);
  ASSERT_TRUE(from_ply) << from_ply.error().text();
  ASSERT_TRUE(from_sog) << from_sog.error().text();
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    float dot = 0;  // q and -q are the same turn
    for (int k = 0; k < 4; ++k) dot += (*from_ply)[i].rotation[k] * (*from_sog)[i].rotation[k];
    EXPECT_GT(std::abs(dot), 0.9999f);
  }
}
