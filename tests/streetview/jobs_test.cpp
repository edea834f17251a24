// The Street View jobs of the projection and the map against the loopback imagery fake: map
// taps, map steps and hold steps, with their refusals, the yaw they keep or leave, the trace, and
// both flags clear after every outcome.
#include <gtest/gtest.h>

#include <chrono>

#include "app/street_view_jobs.h"
#include "fakes/imagery_server.h"
#include "support/log_capture.h"
#include "wizard/wizard.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;
using test::FakePano;
using test::ImageryServer;

// Tile sizes that keep every zoom up to 3 to at most two tiles.
const std::vector<streetview::TileSize> kSmallTiles = {{512, 256}, {512, 256}, {1024, 512}, {1024, 512}};

constexpr double kStartLat = 10.0, kStartLng = 20.0;

// A panorama `meters` from the start along `bearing`, facing `heading`.
FakePano pano_from_start(const std::string& id, double bearing, double meters, double heading) {
  const auto [lat, lng] = streetview::destination_point(kStartLat, kStartLng, bearing, meters);
  return FakePano{.pano_id = id, .lat = lat, .lng = lng, .heading = heading, .tile_sizes = kSmallTiles};
}

struct JobsFixture : ::testing::Test {
  ImageryServer imagery;
  runtime::SharedStateHandle shared = runtime::SharedStateHandle::make();
  runtime::StreetViewHandle street_view;
  runtime::RuntimeCommandSender commands;
  runtime::RuntimeCommandReceiver received;
  StreetViewJobs jobs;

  void SetUp() override {
    auto [tx, rx] = runtime::make_runtime_command_channel();
    commands = std::move(tx);
    received = std::move(rx);
    street_view = runtime::StreetViewHandle::make(streetview::make_street_view_state(imagery.client(), {}));
    shared.with_write([&](runtime::SharedState& s) {
      s.street_view = street_view;
      s.active_profile = wizard::three_wall_room_profile();  // forward 0, 1920 wide: quality 1
    });
  }
  // The start panorama made current, with these neighbours (each linked).
  void start_with(double heading, std::vector<FakePano> neighbours) {
    FakePano start{.pano_id = "startpano01",
                   .lat = kStartLat,
                   .lng = kStartLng,
                   .heading = heading,
                   .tile_sizes = kSmallTiles};
    for (const FakePano& n : neighbours) {
      start.neighbours.push_back(ImageryServer::neighbour(n));
      imagery.add_pano(n);
    }
    imagery.add_pano(start);
    street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
    ASSERT_TRUE(streetview::goto_pano(street_view, "startpano01", 0));
  }
  void set_yaw(float yaw) {
    shared.with_write([&](runtime::SharedState& s) { s.yaw_degrees = yaw; });
  }
  float yaw() const {
    return shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; });
  }
  bool loading() const {
    return street_view.with_read([](const streetview::StreetViewState& sv) { return sv.loading; });
  }
  std::optional<std::string> current() const {
    return street_view.with_read([](const streetview::StreetViewState& sv) {
      return sv.current ? std::optional{sv.current->pano_id} : std::nullopt;
    });
  }
  streetview::StreetViewNavDebug trace() const {
    return street_view.with_read([](const streetview::StreetViewState& sv) { return sv.nav_debug; });
  }
  // The panorama the next ShowStreetViewPano names. A SetYaw sent before it is applied to the
  // shared view as the loop would, so that yaw() reads what the room then faces.
  std::optional<std::string> shown(std::chrono::milliseconds wait = 0ms) {
    for (;;) {
      auto cmd = wait > 0ms ? received.recv_for(wait) : received.try_recv();
      if (!cmd) return std::nullopt;
      if (const auto* turn = cmd->get_if<RuntimeCommand::SetYaw>()) {
        set_yaw(turn->degrees);
        continue;
      }
      const auto* show = cmd->get_if<RuntimeCommand::ShowStreetViewPano>();
      return show ? std::optional{show->pano_id} : std::nullopt;
    }
  }
  // Waits for the job's thread to let go of the flag (it does so last).
  void wait_job_end() const { jobs.nav_in_progress->wait(true); }
  // Steady for both flags after every outcome.
  void expect_flags_clear() const {
    EXPECT_FALSE(jobs.nav_in_progress->load());
    EXPECT_FALSE(loading());
  }
};

TEST_F(JobsFixture, ATapWithNothingNearWarnsWithItsCoordinatesAndClearsLoading) {
  test::LogCapture logs;
  set_yaw(33);
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  jobs.nav_in_progress->store(true);
  run_native_map_tap(commands, street_view, jobs.nav_in_progress, 1.0, 2.0, 0);
  const auto warned =
      logs.find("Native map tap could not load Street View at 1.00000,2.00000: ", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_GT(warned[0].size(),
            std::string("Native map tap could not load Street View at 1.00000,2.00000: ").size());
  EXPECT_FALSE(shown());
  EXPECT_FALSE(current());
  EXPECT_EQ(yaw(), 33.0f);
  expect_flags_clear();
}

TEST_F(JobsFixture, ATapLoadShowsTheNearestPanoramaAndLeavesTheYaw) {
  imagery.add_pano(
      {.pano_id = "tappano0001", .lat = 1.0, .lng = 2.0001, .heading = 120, .tile_sizes = kSmallTiles});
  set_yaw(33);
  ASSERT_TRUE(start_native_map_tap(shared, commands, jobs.nav_in_progress, 1.0, 2.0));
  EXPECT_EQ(shown(30s), "tappano0001");
  wait_job_end();
  EXPECT_EQ(current(), "tappano0001");
  EXPECT_EQ(yaw(), 33.0f);
  EXPECT_EQ(trace(), streetview::StreetViewNavDebug{});  // a tap writes no trace
  expect_flags_clear();

  // A tap while another load runs gives up at once and leaves that load its flag.
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  EXPECT_FALSE(start_native_map_tap(shared, commands, jobs.nav_in_progress, 1.0, 2.0));
  EXPECT_FALSE(jobs.nav_in_progress->load());
  EXPECT_TRUE(loading());
}

TEST_F(JobsFixture, AMapStepBackSearchesBehindAndKeepsTheViewHeading) {
  // Facing east (view heading 90) on a panorama facing north; a neighbour 25 m west faces 15.
  start_with(0, {pano_from_start("westpano001", 270, 25, 15)});
  set_yaw(-90);
  test::LogCapture logs;
  start_native_map_nav("back", shared, commands, jobs.nav_in_progress);
  EXPECT_EQ(shown(30s), "westpano001");
  wait_job_end();
  const auto t = trace();
  EXPECT_EQ(t.source, "native_map");
  EXPECT_EQ(t.direction, "back");
  EXPECT_DOUBLE_EQ(t.center_heading, 90.0);
  EXPECT_DOUBLE_EQ(t.target_heading, 270.0);
  EXPECT_EQ(t.max_deviation_deg, 80.0);
  ASSERT_TRUE(t.projected && t.projected->target_lng);
  EXPECT_LT(*t.projected->target_lng, kStartLng);  // the point searched lies west
  EXPECT_TRUE(t.projected->accepted);
  EXPECT_EQ(t.chosen_source, "projected");
  EXPECT_EQ(t.outcome, "loaded westpano001");
  EXPECT_FLOAT_EQ(yaw(), -75.0f);  // 0 + 15 - 90: still facing 90
  EXPECT_NEAR(streetview::view_heading_degrees(0, 15, yaw()), 90.0, 1e-4);
  EXPECT_EQ(logs.find("native_map nav back → projected westpano001").size(), 1u);
  expect_flags_clear();
}

TEST_F(JobsFixture, MapStepsAreRefusedWithTheirLogLines) {
  test::LogCapture logs("debug");
  // No current panorama: refused before any thread, `loading` clear again.
  start_native_map_nav("forward", shared, commands, jobs.nav_in_progress);
  EXPECT_EQ(logs.find("native_map nav ignored: no active Street View panorama", log::Level::Warn).size(), 1u);
  expect_flags_clear();

  // An unknown word is quoted as received.
  start_native_map_nav(" Sideways ", shared, commands, jobs.nav_in_progress);
  EXPECT_EQ(logs.find("native_map nav ignored: invalid direction ' Sideways '", log::Level::Warn).size(), 1u);
  expect_flags_clear();

  // Another load owns `loading`: it keeps it.
  start_with(0, {});
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  start_native_map_nav(" FORWARD ", shared, commands, jobs.nav_in_progress);
  EXPECT_EQ(logs.find("native_map nav ignored: Street View is already loading", log::Level::Debug).size(),
            1u);
  EXPECT_FALSE(jobs.nav_in_progress->load());
  EXPECT_TRUE(loading());
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });

  // A step while one runs changes nothing.
  jobs.nav_in_progress->store(true);
  const auto before = trace();
  start_native_map_nav("forward", shared, commands, jobs.nav_in_progress);
  EXPECT_EQ(logs.find("native_map nav ignored: navigation already in progress", log::Level::Debug).size(),
            1u);
  EXPECT_TRUE(jobs.nav_in_progress->load());
  EXPECT_FALSE(loading());
  EXPECT_EQ(trace(), before);
  EXPECT_FALSE(shown());
}

TEST_F(JobsFixture, AStepWithNothingAheadFinishesTheTraceAndLeavesTheView) {
  start_with(0, {pano_from_start("sidepano001", 100, 25, 0)});
  set_yaw(0);
  test::LogCapture logs;
  runtime::StepPlan plan{
      .source = "native_map", .direction = "forward", .target_heading = 0, .max_deviation = 80};
  ASSERT_EQ(runtime::begin_street_view_step(street_view, plan), runtime::StepStart::Begun);
  jobs.nav_in_progress->store(true);
  run_native_map_nav(commands, "forward", street_view, shared, "native_map", jobs.nav_in_progress, 0, 80, 0,
                     0);
  EXPECT_EQ(trace().outcome, "no destination near 0.0°");
  EXPECT_EQ(logs.find("native_map nav: no link for forward near 0°").size(), 1u);
  EXPECT_EQ(current(), "startpano01");
  EXPECT_EQ(yaw(), 0.0f);
  EXPECT_FALSE(shown());
  expect_flags_clear();
}

TEST_F(JobsFixture, AHoldStepsTowardsTheViewAndKeepsTheCompassDirection) {
  // Yaw 30 on a panorama facing 90: the viewer looks at 60; the neighbour there faces 100.
  start_with(90, {pano_from_start("aheadpano01", 60, 25, 100)});
  set_yaw(30);
  const auto profile = wizard::three_wall_room_profile();
  const auto& wall = profile.surfaces.front().viewport_rect;
  const std::array<double, 2> on_wall{wall.x + 10.0, wall.y + 10.0};
  ASSERT_TRUE(start_hold_navigation(shared, commands, profile, jobs, on_wall));
  EXPECT_EQ(shown(30s), "aheadpano01");
  wait_job_end();
  EXPECT_FLOAT_EQ(yaw(), 40.0f);
  const auto t = trace();
  EXPECT_EQ(t.source, "double_tap");
  EXPECT_EQ(t.direction, "forward");
  EXPECT_EQ(t.max_deviation_deg, 60.0);
  EXPECT_NEAR(t.target_heading, 60.0, 1e-9);
  EXPECT_EQ(t.outcome, "loaded aheadpano01");
  const DoubleTapDebug record = jobs.last_hold.with_read([](const DoubleTapDebug& r) { return r; });
  EXPECT_TRUE(record.inside);
  EXPECT_EQ(record.tap_px, on_wall);
  EXPECT_EQ(record.yaw_at_tap, 30.0);
  EXPECT_NEAR(record.target_heading, 60.0, 1e-9);
  ASSERT_EQ(record.links.size(), 1u);
  ASSERT_TRUE(record.chosen);
  EXPECT_EQ(record.chosen->first, "aheadpano01");
  expect_flags_clear();
}

TEST_F(JobsFixture, HoldsThatCannotStepLeaveBothFlagsAsTheyFoundThem) {
  test::LogCapture logs("debug");
  const auto profile = wizard::three_wall_room_profile();
  const auto& wall = profile.surfaces.front().viewport_rect;
  const std::array<double, 2> on_wall{wall.x + 10.0, wall.y + 10.0};

  // Outside every surface: recorded, nothing else.
  EXPECT_FALSE(start_hold_navigation(shared, commands, profile, jobs, {-50.0, -50.0}));
  EXPECT_FALSE(jobs.last_hold.with_read([](const DoubleTapDebug& r) { return r.inside; }));
  EXPECT_EQ(trace(), streetview::StreetViewNavDebug{});
  expect_flags_clear();

  // Another load runs: ignored, the flag free again for the next hold.
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  EXPECT_FALSE(start_hold_navigation(shared, commands, profile, jobs, on_wall));
  EXPECT_EQ(logs.find("Hold nav ignored: Street View is already loading", log::Level::Debug).size(), 1u);
  EXPECT_FALSE(jobs.nav_in_progress->load());
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });

  // A job runs: ignored.
  jobs.nav_in_progress->store(true);
  EXPECT_FALSE(start_hold_navigation(shared, commands, profile, jobs, on_wall));
  EXPECT_EQ(logs.find("Hold nav ignored: navigation already in progress", log::Level::Debug).size(), 1u);
  jobs.nav_in_progress->store(false);

  // No current panorama: the step still runs and ends with nothing found.
  set_yaw(-123);
  ASSERT_TRUE(start_hold_navigation(shared, commands, profile, jobs, on_wall));
  wait_job_end();
  EXPECT_EQ(trace().outcome, "no destination near 123.0°");
  EXPECT_EQ(logs.find("Hold nav: no link near heading 123°").size(), 1u);
  EXPECT_FALSE(jobs.last_hold.with_read([](const DoubleTapDebug& r) { return r.chosen.has_value(); }));
  EXPECT_FALSE(shown());
  expect_flags_clear();
}

}  // namespace
}  // namespace ostrel::app
