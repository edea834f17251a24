// SPZ files: the decoded values of version 4 and of the legacy gzip versions, and every refusal
// with its message, including streams that would expand past their declared size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/splat_formats.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using ostrel::test::put_at;
using ostrel::test::SpzContent;

namespace {

gs::SplatResult<gs::SplatList> decode(const std::string& bytes) {
  return gs::decode_spz(std::as_bytes(std::span(bytes)));
}

// Four splats: the worked position, scale and colour bytes, and a rotation word for each
// largest component.
SpzContent four_splats() {
  using ostrel::test::spz_fixed24;
  using ostrel::test::spz_rotation_word;
  SpzContent c;
  c.count = 4;
  c.positions = std::string("\x00\x10\x00", 3) + std::string("\x00\xF0\xFF", 3) + spz_fixed24(0, 12) +
                spz_fixed24(2.5, 12) + spz_fixed24(-0.25, 12) + spz_fixed24(0.125, 12) + spz_fixed24(-3, 12) +
                spz_fixed24(4, 12) + spz_fixed24(1.5, 12) + spz_fixed24(0.5, 12) + spz_fixed24(0.5, 12) +
                spz_fixed24(0.5, 12);
  c.opacities = std::string("\xFF\x80\x00\x40", 4);
  c.colors = std::string("\x80\xFF\x00", 3) + std::string(9, '\x80');
  c.scales = std::string("\x00\xA0\xFF", 3) + std::string(9, '\xA0');
  c.rotations = spz_rotation_word(3, {511, 0, 0}) + spz_rotation_word(0) +
                spz_rotation_word(1, {-511, 0, 0}) + spz_rotation_word(2, {0, 511, 0});
  return c;
}

void expect_near4(const std::array<float, 4>& got, const std::array<float, 4>& want, float tolerance) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

// The smallest-three rule computed step by step as it is written: the fields for index 3 down to
// 0 skipping the largest, the largest rebuilt from their squares, then the division by the length.
std::array<float, 4> smallest_three_by_the_rule(std::uint32_t word) {
  const std::uint32_t largest = word >> 30;
  std::array<float, 4> q{};
  float sum = 0.0f;
  for (int i = 3; i >= 0; --i) {
    if (static_cast<std::uint32_t>(i) == largest) continue;
    const float magnitude = static_cast<float>(word & 0x1ffu) * 0.70710677f / 511.0f;
    q[i] = (word & 0x200u) ? -magnitude : magnitude;
    sum += q[i] * q[i];
    word >>= 10;
  }
  q[largest] = std::sqrt(std::max(0.0f, 1.0f - sum));
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

}  // namespace

TEST(SpzFiles, VersionFourDecodesTheWorkedValues) {
  auto r = decode(ostrel::test::spz_v4_file(four_splats()));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 4u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.position, (gs::Vec3{1.0f, -1.0f, 0.0f}));
  EXPECT_EQ((*r)[1].position, (gs::Vec3{2.5f, -0.25f, 0.125f}));
  EXPECT_FLOAT_EQ(a.scale[0], 0.0001f);  // e^-10 is raised to the floor
  EXPECT_FLOAT_EQ(a.scale[1], 1.0f);
  EXPECT_NEAR(a.scale[2], 378.98628f, 1e-3f);
  EXPECT_NEAR(a.color[0], 0.5036875f, 1e-6f);
  EXPECT_FLOAT_EQ(a.color[1], 1.0f);  // clamped from 1.440316
  EXPECT_FLOAT_EQ(a.color[2], 0.0f);
  EXPECT_FLOAT_EQ(a.color[3], 1.0f);
  EXPECT_NEAR((*r)[1].color[3], 128.0f / 255.0f, 1e-7f);
  const float h = 0.70710677f;
  expect_near4(a.rotation, {0, 0, h, h}, 1e-6f);
  expect_near4((*r)[1].rotation, {1, 0, 0, 0}, 1e-6f);
  expect_near4((*r)[2].rotation, {0, h, 0, -h}, 1e-6f);
  expect_near4((*r)[3].rotation, {0, h, h, 0}, 1e-6f);
}

TEST(SpzFiles, FractionalBitsAboveThirtyActAsThirty) {
  SpzContent c = four_splats();
  c.count = 1;
  c.positions = std::string("\x01\x00\x00\xFF\xFF\xFF\x00\x00\x00", 9);
  c.opacities.resize(1), c.colors.resize(3), c.scales.resize(3), c.rotations.resize(4);
  c.fractional_bits = 40;
  auto r = decode(ostrel::test::spz_v4_file(c));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0].position, (gs::Vec3{std::ldexp(1.0f, -30), -std::ldexp(1.0f, -30), 0.0f}));
}

TEST(SpzFiles, LegacyVersionsReadTheSameSplatsAsVersionFour) {
  const SpzContent v4 = four_splats();
  auto want = decode(ostrel::test::spz_v4_file(v4));
  ASSERT_TRUE(want) << want.error().text();
  // Version 3 keeps the rotation words; versions 1 and 2 store x, y, z bytes, near the same
  // rotations; version 1 stores halves for the positions.
  SpzContent bytes_rotation = v4;
  // 0.7071 is stored as 218 (0.7098) and -0.7071 as 37; the legacy w is rebuilt from x, y, z
  // and never negative, so the rotation with a negative w comes out as its negated equal.
  bytes_rotation.rotations = std::string("\x80\x80\xDA", 3) + std::string("\xFF\x80\x80", 3) +
                             std::string("\x80\x25\x80", 3) + std::string("\x80\xDA\xDA", 3);
  SpzContent halves = bytes_rotation;
  halves.positions.clear();
  for (const auto& s : *want)
    for (float p : s.position) halves.positions += ostrel::test::spz_half(p);
  struct Case {
    std::uint32_t version;
    const SpzContent* content;
    float rotation_tolerance;
  };
  for (const Case& c : {Case{3, &v4, 0.0f}, Case{2, &bytes_rotation, 0.01f}, Case{1, &halves, 0.01f}}) {
    SCOPED_TRACE(c.version);
    auto got = decode(ostrel::test::gzip_member(ostrel::test::spz_legacy_payload(*c.content, c.version)));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(i);
      const auto& g = (*got)[i];
      const auto& w = (*want)[i];
      EXPECT_EQ(g.position, w.position);
      EXPECT_EQ(g.scale, w.scale);
      EXPECT_EQ(g.color, w.color);
      // q and -q are one rotation.
      auto wr = w.rotation;
      if (wr[3] < 0 && g.rotation[3] >= 0)
        for (float& v : wr) v = -v;
      expect_near4(g.rotation, wr, c.rotation_tolerance + 1e-6f);
    }
  }
}

TEST(SpzFiles, RotationWordsGiveExactlyTheFloatsOfTheRule) {
  // Every largest index with clear, full and mixed fields and signs, then random words (a count
  // that leaves a few over after groups of four); the decoded rotation must match the rule bit
  // for bit, in version 4 and in legacy version 3.
  std::vector<std::uint32_t> words;
  for (std::uint32_t largest = 0; largest < 4; ++largest)
    for (std::uint32_t fields : {0u, 0x3fffffffu, 0x1ff7fdffu, 0x2008021fu, 0x0007fc00u, 0x3ff00000u})
      words.push_back(largest << 30 | fields);
  std::mt19937 rng(7);
  for (int i = 0; i < 20'003; ++i) words.push_back(static_cast<std::uint32_t>(rng()));
  SpzContent c;
  c.count = static_cast<std::uint32_t>(words.size());
  c.positions.assign(9 * words.size(), '\0');
  c.opacities.assign(words.size(), '\x80');
  c.colors.assign(3 * words.size(), '\x80');
  c.scales.assign(3 * words.size(), '\xA0');
  for (std::uint32_t w : words)
    for (int k = 0; k < 4; ++k) c.rotations += static_cast<char>(w >> (8 * k));
  const std::string files[] = {ostrel::test::spz_v4_file(c),
                               ostrel::test::gzip_member(ostrel::test::spz_legacy_payload(c, 3))};
  for (const std::string& file : files) {
    auto r = decode(file);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), words.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const auto want = smallest_three_by_the_rule(words[i]);
      for (int k = 0; k < 4; ++k)
        if (std::bit_cast<std::uint32_t>((*r)[i].rotation[k]) != std::bit_cast<std::uint32_t>(want[k])) {
          if (differing++ < 5) ADD_FAILURE() << "word " << std::hex << words[i] << " component " << k;
        }
    }
    EXPECT_EQ(differing, 0u);
  }
}

TEST(SpzFiles, LegacyRotationBytesAreRebuiltAndNormalised) {
  SpzContent c = four_splats();
  c.count = 1;
  c.positions.resize(9), c.opacities.resize(1), c.colors.resize(3), c.scales.resize(3);
  c.rotations = "\xFF\x80\x80";
  auto r = decode(ostrel::test::gzip_member(ostrel::test::spz_legacy_payload(c, 2)));
  ASSERT_TRUE(r) << r.error().text();
  const float y = 128.0f / 127.5f - 1.0f;  // 0.0039216
  const float len = std::sqrt(1.0f + 2 * y * y);
  expect_near4((*r)[0].rotation, {1.0f / len, y / len, y / len, 0.0f}, 1e-7f);
}

TEST(SpzFiles, VersionFourRefusalsComeInOrderWithTheirMessages) {
  const SpzContent base = four_splats();
  const auto v4 = [&](const std::function<void(std::vector<std::string>&)>& change = {}) {
    return ostrel::test::spz_v4_file(base, change);
  };
  const auto patched = [&](auto change) {
    std::string file = v4();
    change(file);
    return file;
  };
  struct Case {
    std::string what;
    std::string file;
    std::string message;
    std::string cause;  // empty: none
  };
  const Case cases[] = {
      {"one byte", "N", "SPZ file is missing NGSP v4 header", ""},
      {"twenty bytes of header", v4().substr(0, 20), "SPZ file is missing NGSP v4 header", ""},
      {"another magic", patched([](std::string& f) { f[0] = 'X'; }), "SPZ file is missing NGSP v4 header",
       ""},
      {"version 3 without gzip", patched([](std::string& f) { put_at<std::uint32_t>(f, 4, 3); }),
       "SPZ version 3 is not supported; native decoder supports v4", ""},
      {"no splats", patched([](std::string& f) { put_at<std::uint32_t>(f, 8, 0); }), "SPZ contains no splats",
       ""},
      {"too many splats", patched([](std::string& f) { put_at<std::uint32_t>(f, 8, 1'500'001); }),
       "SPZ contains too many splats (1500001 splats, max 1500000)", ""},
      {"degree 5", patched([](std::string& f) { f[12] = 5; }), "SPZ SH degree 5 is not supported", ""},
      {"six streams at degree 0", patched([](std::string& f) { f[15] = 6; }),
       "SPZ stream count mismatch (header 6, expected 5)", ""},
      {"five streams at degree 1", patched([](std::string& f) { f[12] = 1; }),
       "SPZ stream count mismatch (header 5, expected 6)", ""},
      {"table inside the header", patched([](std::string& f) { put_at<std::uint32_t>(f, 16, 16); }),
       "SPZ TOC is outside file bounds", ""},
      {"table past the end", patched([](std::string& f) { put_at<std::uint32_t>(f, 16, 0xFFFFFFF0u); }),
       "SPZ TOC is outside file bounds", ""},
      {"a wrong declared size", patched([](std::string& f) { put_at<std::uint64_t>(f, 32 + 16 + 8, 3); }),
       "SPZ stream 1 size mismatch (3 bytes, expected 4)", ""},
      {"a stream past the end", patched([](std::string& f) { put_at<std::uint64_t>(f, 32 + 16 * 4, 1000); }),
       "SPZ compressed stream is outside file bounds", ""},
      {"a stream end past 2^64",
       patched([](std::string& f) { put_at<std::uint64_t>(f, 32 + 16 * 2, ~std::uint64_t{0} - 10); }),
       "SPZ compressed stream offset overflow", ""},
      {"one byte after the last stream", v4() + "x", "SPZ compressed payload has trailing bytes", ""},
      {"the last stream cut inside its frame", patched([](std::string& f) {
         f.resize(f.size() - 2);
         std::uint64_t size = 0;
         std::memcpy(&size, f.data() + 32 + 16 * 4, 8);
         put_at<std::uint64_t>(f, 32 + 16 * 4, size - 2);
       }),
       "decompress SPZ stream 4", "incomplete frame"},
      {"a stream of fewer bytes", v4([](auto& s) { s[1] = ostrel::test::zstd_frame("abc"); }),
       "SPZ stream 1 decoded to 3 bytes, expected 4", ""},
      {"not zstd data", v4([](auto& s) { s[2] = "definitely not zstd"; }), "decompress SPZ stream 2", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << r.error().text();
    if (c.cause.empty())
      EXPECT_FALSE(r.error().cause) << r.error().text();
    else if (c.cause != "*")
      EXPECT_EQ(r.error().cause, c.cause);
    else
      EXPECT_TRUE(r.error().cause);
  }
}

TEST(SpzFiles, StreamsAreFramesOneAfterAnotherAndStopAtTheirDeclaredSize) {
  const SpzContent base = four_splats();
  auto split = decode(ostrel::test::spz_v4_file(base, [&](auto& s) {
    s[0] = ostrel::test::zstd_frame(base.positions.substr(0, 10)) +
           ostrel::test::zstd_frame(base.positions.substr(10));
  }));
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ((*split)[1].position, (gs::Vec3{2.5f, -0.25f, 0.125f}));

  // A small stream that would expand to 64 MiB: refused once it passes the 4 declared bytes.
  const std::string bomb = ostrel::test::zstd_frame(std::string(std::size_t{64} << 20, '\0'));
  ASSERT_LT(bomb.size(), 100'000u);
  auto r = decode(ostrel::test::spz_v4_file(base, [&](auto& s) { s[1] = bomb; }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("SPZ stream 1 decoded to ")) << r.error().text();
  EXPECT_TRUE(r.error().message.ends_with(" bytes, expected 4")) << r.error().text();
  const auto shown = std::stoull(r.error().message.substr(std::string("SPZ stream 1 decoded to ").size()));
  EXPECT_GT(shown, 4u);
  EXPECT_LE(shown, 4u + 8192u);
}

TEST(SpzFiles, LegacyRefusalsComeInOrderWithTheirMessages) {
  const SpzContent base = four_splats();
  const std::string payload = ostrel::test::spz_legacy_payload(base, 3);
  const auto gz = [](const std::string& p) { return ostrel::test::gzip_member(p); };
  const auto patched = [&](auto change) {
    std::string p = payload;
    change(p);
    return gz(p);
  };
  struct Case {
    std::string what;
    std::string file;
    std::string message;
    bool has_cause = false;
  };
  const std::string whole = gz(payload);
  const Case cases[] = {
      {"a short payload", gz("NGSP"), "Legacy SPZ gzip payload is missing NGSP header"},
      {"another magic", patched([](std::string& p) { p[1] = 'X'; }),
       "Legacy SPZ gzip payload is missing NGSP header"},
      {"version 4 inside gzip", patched([](std::string& p) { put_at<std::uint32_t>(p, 4, 4); }),
       "Legacy SPZ version 4 is not supported; expected v1-v3 gzip payload"},
      {"version 0", patched([](std::string& p) { put_at<std::uint32_t>(p, 4, 0); }),
       "Legacy SPZ version 0 is not supported; expected v1-v3 gzip payload"},
      {"no splats", patched([](std::string& p) { put_at<std::uint32_t>(p, 8, 0); }),
       "Legacy SPZ contains no splats"},
      {"too many splats", patched([](std::string& p) { put_at<std::uint32_t>(p, 8, 2'000'000); }),
       "Legacy SPZ contains too many splats (2000000 splats, max 1500000)"},
      {"degree 9", patched([](std::string& p) { p[12] = 9; }), "Legacy SPZ SH degree 9 is not supported"},
      {"one byte short", patched([](std::string& p) { p.pop_back(); }),
       "Legacy SPZ payload is truncated (95 bytes, expected at least 96)"},
      {"degree 1 without its harmonics", patched([](std::string& p) { p[12] = 1; }),
       "Legacy SPZ payload is truncated (96 bytes, expected at least 204)"},
      {"a gzip stream cut short", whole.substr(0, whole.size() / 2), "decompress legacy gzip SPZ", true},
      {"not deflate data", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage-garbage", 25),
       "decompress legacy gzip SPZ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(c.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << r.error().text();
    EXPECT_EQ(r.error().cause.has_value(), c.has_cause) << r.error().text();
  }
}

TEST(SpzFiles, LegacyPayloadBeyondItsLengthIsNeverInflated) {
  const SpzContent base = four_splats();
  const std::string payload = ostrel::test::spz_legacy_payload(base, 3);
  // A surplus is ignored, whether it is data, a further member or 16 MiB of zeros.
  const std::string members = ostrel::test::gzip_member(payload.substr(0, 30)) +
                              ostrel::test::gzip_member(payload.substr(30) + "surplus");
  const std::string bomb = ostrel::test::gzip_member(payload + std::string(std::size_t{16} << 20, '\0'));
  for (const std::string* file : {&members, &bomb}) {
    auto r = decode(*file);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[1].position, (gs::Vec3{2.5f, -0.25f, 0.125f}));
  }
}

TEST(SpzFiles, TheLoaderReadsSpzFilesFromDisk) {
  ostrel::test::TempDir dir;
  ostrel::test::write_bytes(dir / "scene.SPZ", ostrel::test::spz_v4_file(four_splats()));
  auto scene = gs::load_splat_file(dir / "scene.SPZ");
  ASSERT_TRUE(scene) << scene.error().text();
  EXPECT_EQ((*scene)->format, "spz");
  EXPECT_EQ((*scene)->splat_count, 4u);
  auto missing = gs::load_splat_file(dir / "none.spz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read SPZ " + (dir / "none.spz").string());
  EXPECT_EQ(missing.error().cause, "No such file or directory (os error 2)");
}

TEST(SpzFiles, LargeListsDecodedInPartsKeepEverySplatInItsPlace) {
  // Enough splats for the list to be filled by several threads: each splat's x is its index
  // and its opacity byte the index's low byte, so a part written to the wrong place shows.
  constexpr std::size_t n = 600'001;
  SpzContent c;
  c.count = n;
  c.fractional_bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c.positions += ostrel::test::spz_fixed24(static_cast<double>(i), 0) + std::string(6, '\0');
    c.opacities += static_cast<char>(i & 0xFF);
    c.rotations += ostrel::test::spz_rotation_word(3);
  }
  c.colors.assign(3 * n, '\x80');
  c.scales.assign(3 * n, '\xA0');
  auto r = decode(ostrel::test::spz_v4_file(c));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), n);
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = (*r)[i];
    if (s.position[0] != static_cast<float>(i) || s.color[3] != static_cast<float>(i & 0xFF) / 255.0f)
      ++misplaced;
  }
  EXPECT_EQ(misplaced, 0u);
}
