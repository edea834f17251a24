// Whole frames of the offscreen renderer against stored pictures, so that a change of the
// renderer is checked against what the walls show and not only against single pixels: the test
// pattern and a banded panorama on the three-wall room, composed as the window composes them.
//
// A picture that differs is written next to the test's temporary files with the difference.
// OSTREL_UPDATE_GOLDEN=1 writes the stored pictures again from the frames drawn (for a change
// that is meant to alter the picture; look at the new pictures before committing them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/image.h"
#include "renderer/renderer.h"
#include "support/offscreen_frames.h"
#include "support/test_pictures.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;
// A pixel differs when one of its channels is more than this far from the stored one; a frame
// matches while at most kMaxDifferingShare of its pixels differ. Rasteriser rounding on another
// driver stays well inside both; the smallest view change that matters (a degree of yaw moves
// every line and band edge by a few pixels) does not.
constexpr int kChannelTolerance = 24;
constexpr double kMaxDifferingShare = 0.001;

struct Comparison {
  std::size_t differing = 0;
  int worst = 0;
  std::vector<std::uint8_t> difference;  // RGBA: the differing pixels white, the rest black
};

Comparison compare(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  Comparison c;
  c.difference.assign(got.size(), 0);
  for (std::size_t i = 0; i + 3 < got.size() && i + 3 < want.size(); i += 4) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int{got[i + k]} - int{want[i + k]}));
    c.worst = std::max(c.worst, d);
    const bool off = d > kChannelTolerance;
    c.differing += off ? 1 : 0;
    for (int k = 0; k < 3; ++k) c.difference[i + k] = off ? 255 : 0;
    c.difference[i + 3] = 255;
  }
  return c;
}

class GoldenImage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), kWidth, kHeight);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }

  std::vector<std::uint8_t> compose() {
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    compose_frame(*renderer, {}, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    auto px = renderer->queue.read_texture(*renderer->offscreen_target);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;  // the pictures are opaque
    return px;
  }

  // Checks a frame against tests/renderer/golden/<name>.png.
  void expect_matches(const std::vector<std::uint8_t>& frame, const std::string& name) {
    const fs::path stored = fs::path(OSTREL_SOURCE_DIR) / "tests/renderer/golden" / (name + ".png");
    if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
      test::write_bytes(stored, test::encode_png(frame, kWidth, kHeight));
      GTEST_SKIP() << "wrote " << stored;
    }
    auto want = image::decode_image_file(stored);
    ASSERT_TRUE(want.has_value()) << stored << ": " << want.error();
    ASSERT_EQ(want->width, kWidth);
    ASSERT_EQ(want->height, kHeight);
    const Comparison c = compare(frame, {want->rgba.begin(), want->rgba.end()});
    const double share = static_cast<double>(c.differing) / (double{kWidth} * kHeight);
    if (share <= kMaxDifferingShare) return;
    const fs::path out = fs::path(::testing::TempDir()) / ("golden_" + name);
    test::write_bytes(out.string() + "_drawn.png", test::encode_png(frame, kWidth, kHeight));
    test::write_bytes(out.string() + "_difference.png", test::encode_png(c.difference, kWidth, kHeight));
    ADD_FAILURE() << name << ": " << c.differing << " pixels (" << share * 100.0 << "%) differ by more than "
                  << kChannelTolerance << ", worst " << c.worst << "; drawn frame and difference in "
                  << out.string() << "_*.png";
  }

  std::optional<Renderer> renderer;
};

TEST_F(GoldenImage, TestPatternOnTheThreeWallRoom) {
  renderer->select_content_mode(RenderContentMode::TestPattern);
  expect_matches(compose(), "test_pattern_three_wall");
}

TEST_F(GoldenImage, BandedPanoramaOnTheThreeWallRoom) {
  constexpr std::uint32_t kPanoW = 256;
  constexpr std::uint32_t kPanoH = 128;
  const std::array<test::Rgb, 4> bands{{{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}}};
  auto pano = test::banded_panorama(kPanoW, kPanoH, bands, kPanoW / 8);
  // Horizontal stripes of darker rows, so that pitch and eye level show as well as the heading.
  for (std::uint32_t y = 0; y < kPanoH; y += 16)
    for (std::uint32_t x = 0; x < kPanoW; ++x)
      for (int k = 0; k < 3; ++k) pano[(std::size_t{y} * kPanoW + x) * 4 + k] /= 2;
  ASSERT_TRUE(load_equirect_image(*renderer, kPanoW, kPanoH, pano).has_value());
  expect_matches(compose(), "banded_panorama_three_wall");
}

}  // namespace
}  // namespace ostrel::renderer
