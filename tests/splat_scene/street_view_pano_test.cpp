// ShowStreetViewPano on the standalone dispatcher: a cached panorama goes on the panorama pass
// (its texture filled off the loop thread where the renderer can), an uncached id only warns.
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "renderer/renderer.h"
#include "runtime/runtime_command.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {
namespace {

using RC = runtime::RuntimeCommand;

class ShowStreetViewPanoTest : public test::OffscreenDispatchTest {
 protected:
  ShowStreetViewPanoTest() : OffscreenDispatchTest(320, 180) {}
  bool showing() const { return shown_mode() == renderer::RenderContentMode::Equirect; }
};

TEST_F(ShowStreetViewPanoTest, ACachedPanoramaIsShownAndAnUncachedIdOnlyWarns) {
  auto status = test::subscribe_status(shared);
  {
    test::LogCapture log;
    send(RC::ShowStreetViewPano{"missing"});
    EXPECT_EQ(log.find("Street View pano missing not in cache", log::Level::Warn).size(), 1u);
    EXPECT_EQ(test::drain(status), 0u);
    EXPECT_FALSE(showing());
  }
  auto picture =
      std::make_shared<image::EquirectImage>(image::EquirectImage{8, 4, image::PixelBytes(128, 180)});
  shared.with_read([&](const runtime::SharedState& s) {
    s.street_view.with_write([&](streetview::StreetViewState& sv) {
      streetview::cache_insert_pano(sv, "cached", {streetview::PanoMetadata{.pano_id = "cached"}, picture});
    });
  });
  test::LogCapture log;
  send(RC::ShowStreetViewPano{"cached"});
  ASSERT_TRUE(pump_until([&] { return !log.find("Street View pano loaded: cached").empty(); }));
  EXPECT_TRUE(showing());
  EXPECT_FLOAT_EQ(shown_yaw_offset(), 0.0f);
  shared.with_read(
      [](const runtime::SharedState& s) { EXPECT_EQ(s.playback_state, runtime::PlaybackState::Playing); });
  EXPECT_GE(test::drain(status), 1u);
}

}  // namespace
}  // namespace ostrel::app
