// From a library item to the walls, as an operator's commands reach the dispatcher: a
// four-colour PNG panorama is registered, loaded, played and turned; the next picture fades in
// on an injected clock; a missing or oversized file fails through the failure path while the
// runtime goes on; of two loads in quick succession the newer one is what stays on screen.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatch.h"
#include "content/content.h"
#include "image/decode_job.h"
#include "renderer/renderer.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/test_pictures.h"
#include "util/log.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using namespace std::chrono_literals;
using RC = RuntimeCommand;

using test::LogCapture;
using test::near;
using test::Rgb;

constexpr std::uint32_t kPanoW = 64;
constexpr std::uint32_t kPanoH = 32;
constexpr std::array<Rgb, 4> kBands{{{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}}};

// Four vertical bands shifted by an eighth of the width, so that straight ahead (the middle
// column), left (a quarter) and right (three quarters) each fall inside a band.
std::vector<std::uint8_t> four_colour_panorama() {
  return test::banded_panorama(kPanoW, kPanoH, kBands, kPanoW / 8);
}

std::vector<std::uint8_t> plain_picture(std::uint32_t w, std::uint32_t h, Rgb c) {
  const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  return test::solid_rgba(w, h, {u8(c.r), u8(c.g), u8(c.b), 255});
}

class ContentEndToEnd : public test::OffscreenDispatchTest {
 protected:
  ContentEndToEnd() : OffscreenDispatchTest(960, 540) {}

  // Registers a file as a library item the way start-up finds it: saved to library.json and
  // read back from there.
  content::ContentItem register_item(const std::string& title, const std::filesystem::path& file) {
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = title;
    item.local_path = file.string();
    auto items = shared.with_read([](const SharedState& s) { return s.library; });
    items.push_back(item);
    EXPECT_TRUE(content::save_media_library(dir.path(), items).has_value());
    auto library = content::load_media_library(dir.path());
    EXPECT_EQ(library.items.size(), items.size());
    shared.with_write([&](SharedState& s) { s.library = std::move(library.items); });
    return item;
  }

  content::ContentItem register_png(const std::string& title, const std::vector<std::uint8_t>& rgba,
                                    std::uint32_t w, std::uint32_t h) {
    const auto file = dir.path() / (title + ".png");
    test::write_bytes(file, test::encode_png(rgba, w, h));
    return register_item(title, file);
  }

  Rgb centre_of(const std::vector<std::uint8_t>& px, profile::SurfaceRole role) const {
    const auto c = test::surface_centre_colour(*renderer, px, role);
    if (!c) ADD_FAILURE() << "no surface of that role";
    return c.value_or(Rgb{-1, -1, -1});
  }

  bool has_error() const {
    return shared.with_read([](const SharedState& s) { return s.last_error.has_value(); });
  }
};

TEST_F(ContentEndToEnd, FourColourPanoramaShowsAheadTurnsAndTheNextOneFadesIn) {
  LogCapture capture;
  const auto pano = four_colour_panorama();
  const auto item = register_png("four-colour", pano, kPanoW, kPanoH);
  const std::size_t mid = (std::size_t{kPanoH / 2} * kPanoW + kPanoW / 2) * 4;
  const Rgb middle_column{pano[mid], pano[mid + 1], pano[mid + 2]};

  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures.has_value(); }));
  const std::size_t surfaces = renderer->enabled_surfaces().size();
  EXPECT_EQ(
      capture
          .find(fmt::format("Loaded equirect image {}x{} — {} bind group(s) created (transition: instant)",
                            kPanoW, kPanoH, surfaces))
          .size(),
      1u);
  EXPECT_EQ(capture.find("Applied decoded image to renderer (event-driven).").size(), 1u);

  send(RC::Play{});
  ASSERT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  auto frame = draw_equirect();
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), middle_column));
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), kBands[2]));

  // Turning the view a quarter brings the band a quarter to the left onto the front wall.
  send(RC::SetYaw{90.0f});
  frame = draw_equirect();
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), kBands[1]));
  EXPECT_FALSE(near(centre_of(frame, profile::SurfaceRole::FrontWall), middle_column));

  // The next picture fades in; the renderer reads the time from an injected clock.
  auto fake_now = std::chrono::steady_clock::now();
  renderer->panorama.transition.clock = [&] { return fake_now; };
  const auto next = register_png("white", plain_picture(kPanoW, kPanoH, {255, 255, 255}), kPanoW, kPanoH);
  send(RC::LoadContent{next.id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.textures->previous.has_value(); }));
  EXPECT_EQ(capture.find("(transition: fade-in)").size(), 1u);
  send(RC::Play{});
  ASSERT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  renderer->device.take_pass_journal();
  fake_now += 90ms;
  draw_equirect();
  EXPECT_NEAR(renderer->panorama.transition.texture_mix, 0.5f, 1e-4f);
  const auto journal = renderer->device.take_pass_journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().draws, 2 * surfaces);  // the outgoing picture is still drawn over it
  fake_now += 90ms;
  frame = draw_equirect();
  EXPECT_FALSE(renderer->panorama.textures->previous.has_value());
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), {255, 255, 255}));
}

TEST_F(ContentEndToEnd, MissingFileFailsThroughTheFailurePathAndTheRuntimeGoesOn) {
  LogCapture capture;
  const auto missing = register_item("gone", dir.path() / "gone.png");
  send(RC::LoadContent{missing.id});
  ASSERT_TRUE(pump_until([&] { return has_error(); }));
  const auto warned = capture.find("Failed to load content: " + missing.local_path + " (", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("No such file or directory"), std::string::npos) << warned[0];
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.last_error->rfind("Cannot load " + missing.local_path + ": ", 0), 0u) << *s.last_error;
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
  });
  // The failure is recorded last by the decode thread: nothing was or will be sent.
  EXPECT_FALSE(receiver->recv_for(50ms).has_value());
  EXPECT_FALSE(renderer->panorama.textures.has_value());

  // The runtime keeps answering: the next good picture loads and plays.
  const auto good = register_png("good", plain_picture(kPanoW, kPanoH, {0, 255, 0}), kPanoW, kPanoH);
  send(RC::LoadContent{good.id});
  send(RC::Play{});
  ASSERT_TRUE(pump_until([&] { return shown_mode() == renderer::RenderContentMode::Equirect; }));
  EXPECT_TRUE(near(centre_of(draw_equirect(), profile::SurfaceRole::FrontWall), {0, 255, 0}));
}

TEST_F(ContentEndToEnd, PictureBeyondTheDecodeCapIsRefusedThroughTheFailurePath) {
  LogCapture capture;
  // A PNG header claiming 20000 x 20000 pixels (1.6 GB of RGBA) and no pixel data.
  const std::vector<std::uint8_t> header = {0x89, 'P',  'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0,    0, 0,
                                            13,   'I',  'H', 'D', 'R',  0,    0,    0x4e, 0x20, 0, 0,
                                            0x4e, 0x20, 8,   6,   0,    0,    0,    0,    0,    0, 0};
  const auto file = dir.path() / "huge.png";
  test::write_bytes(file, header);
  const auto item = register_item("huge", file);
  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return has_error(); }));
  EXPECT_EQ(capture.find("Failed to load content: " + item.local_path + " (", log::Level::Warn).size(), 1u);
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.last_error->rfind("Cannot load " + item.local_path + ": ", 0), 0u) << *s.last_error;
    EXPECT_NE(s.last_error->find("too large"), std::string::npos) << *s.last_error;
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
  });
  EXPECT_FALSE(receiver->recv_for(50ms).has_value());
  EXPECT_FALSE(renderer->panorama.textures.has_value());
}

TEST_F(ContentEndToEnd, OfTwoQuickLoadsTheNewerStaysWhateverFinishesFirst) {
  LogCapture capture("debug");
  // The older picture is much larger, so its decode usually ends last.
  const auto older = register_png("older", plain_picture(2048, 1024, {255, 0, 0}), 2048, 1024);
  const auto newer = register_png("newer", plain_picture(kPanoW, kPanoH, {0, 0, 255}), kPanoW, kPanoH);
  send(RC::LoadContent{older.id});
  send(RC::LoadContent{newer.id});
  send(RC::Play{});
  ASSERT_TRUE(pump_until([&] {
    return shown_mode() == renderer::RenderContentMode::Equirect &&
           !capture.find("newer content load replaced it", log::Level::Debug).empty();
  }));
  EXPECT_EQ(renderer->panorama.textures->current.size().width, kPanoW);
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.current_content->id; }), newer.id);
  EXPECT_TRUE(near(centre_of(draw_equirect(), profile::SurfaceRole::FrontWall), {0, 0, 255}));
}

TEST(ContentDecodeLimits, PictureOverTheTextureLimitIsScaledKeepingTwoToOneWithAWarning) {
  test::TempDir dir;
  const auto file = dir.path() / "wide.png";
  test::write_bytes(file, test::encode_png(plain_picture(128, 64, {10, 200, 30}), 128, 64));
  LogCapture capture;
  image::MediaDecodeJob job;
  job.path = file.string();
  job.max_texture_size = 32;
  const auto out = image::decode_media_job(job);
  ASSERT_EQ(out.kind, image::MediaDecodeOutcome::Kind::Decoded) << out.error;
  EXPECT_EQ(out.image->width, 32u);
  EXPECT_EQ(out.image->height, 16u);
  EXPECT_EQ(out.image->rgba.size(), 32u * 16u * 4u);
  const auto warned =
      capture.find("larger than the maximum texture size 32; scaled down to 32x16", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("128x64"), std::string::npos) << warned[0];
}

}  // namespace
}  // namespace ostrel::app
