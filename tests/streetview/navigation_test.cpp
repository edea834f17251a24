// Link navigation: the direction words, the heading differences, the point ahead, the trace's
// begin and finish, and the projected lookup with its link fallback against the imagery fake.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fakes/imagery_server.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

using test::ImageryServer;

TEST(DirectionHeading, WordsGiveTheirOffsetFromTheViewHeading) {
  struct Case {
    double view;
    const char* word;
    std::optional<double> want;
  };
  const Case cases[] = {
      {30, "LEFT", 300},      {30, " forward ", 30}, {30, "backward", 210}, {30, "down", 210},
      {30, "back", 210},      {30, "Up", 30},        {350, "right", 80},    {30, "north", std::nullopt},
      {30, "", std::nullopt}, {-90, "forward", 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.view << " '" << c.word << "'");
    const auto got = direction_heading(c.view, c.word);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(HeadingDelta, IsTheWrappedAbsoluteDifference) {
  struct Case {
    double a, b, want;
  };
  const Case cases[] = {{10, 350, 20}, {350, 10, 20}, {0, 180, 180},
                        {725, 0, 5},   {95, 0, 95},   {-100, 100, 160}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(heading_delta(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(DestinationPoint, StepsAlongTheHeadingWithoutFoldingTheLongitude) {
  const auto [lat, lng] = destination_point(0.0, 0.0, 0.0, 30.0);
  EXPECT_NEAR(lat, 30.0 / 6'371'000.0 * 180.0 / std::numbers::pi, 1e-12);
  EXPECT_NEAR(lng, 0.0, 1e-12);
  EXPECT_NEAR(haversine_meters(0.0, 0.0, lat, lng), 30.0, 1e-6);
  const auto east = destination_point(0.0, 179.9999, 90.0, 30.0);
  EXPECT_GT(east.second, 180.0);  // not brought back to -180
  const auto back = destination_point(48.8584, 2.2945, 225.0, 30.0);
  EXPECT_NEAR(haversine_meters(48.8584, 2.2945, back.first, back.second), 30.0, 1e-6);
  EXPECT_NEAR(bearing_degrees(48.8584, 2.2945, back.first, back.second), 225.0, 1e-3);
}

// The latitude `meters` north of the equator at longitude 0, never farther than `meters`.
double lat_north_of_origin(double meters) {
  double lat = meters / 6'371'000.0 * 180.0 / std::numbers::pi;
  while (haversine_meters(0.0, 0.0, lat, 0.0) > meters) lat = std::nextafter(lat, 0.0);
  return lat;
}

struct LookupFixture : ::testing::Test {
  ImageryServer imagery;
  StreetViewStateHandle state;

  void SetUp() override { state = StreetViewStateHandle::make(make_street_view_state(imagery.client(), {})); }
  // The panorama the steps start from, at (0, 0), with these links.
  void start_at(std::vector<PanoLink> links) {
    state.with_write([&](StreetViewState& sv) {
      sv.current = PanoMetadata{.pano_id = "curpano0001", .links = std::move(links), .lat = 0, .lng = 0};
    });
  }
  void begin(double target, double max_dev) {
    state.with_write(
        [&](StreetViewState& sv) { begin_nav_debug(sv, "websocket", "forward", target, target, max_dev); });
  }
  StreetViewNavDebug trace() const {
    return state.with_read([](const StreetViewState& sv) { return clone_nav_debug(sv.nav_debug); });
  }
};

TEST_F(LookupFixture, TheNearestPanoramaIsTakenOnlyWhenLinkedFarEnoughAndInTheDirection) {
  struct Case {
    const char* name;
    double distance_m;
    std::optional<double> link_heading;  // absent: the candidate is not linked
    double max_dev;
    bool accepted;
    std::optional<std::string> reason;
    std::optional<std::string> chosen_source;  // the lookup's answer
  };
  const Case cases[] = {
      {"linked at 2.1 m", 2.1, 10, 80, true, std::nullopt, "projected"},
      {"too close at 1.5 m", 1.5, 10, 80, false, "candidate too close (1.5m)", "link"},
      {"too close at 2.0 m", 2.0, 10, 80, false, "candidate too close (2.0m)", "link"},
      {"95 degrees off", 25, 95, 80, false, "delta 95.0° exceeds 80.0°", std::nullopt},
      {"exactly 80 degrees off", 25, 80, 80, true, std::nullopt, "projected"},
      {"not linked", 25, std::nullopt, 80, false, "candidate is not a connected road link", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double lat = lat_north_of_origin(c.distance_m);
    ImageryServer fake;
    fake.add_pano({.pano_id = "candpano001", .lat = lat, .lng = 0});
    fake.set_nearest_id("candpano001");
    state = StreetViewStateHandle::make(make_street_view_state(fake.client(), {}));
    start_at(c.link_heading ? std::vector{PanoLink{"candpano001", {}, *c.link_heading}}
                            : std::vector<PanoLink>{});
    begin(0, c.max_dev);
    const auto choice = projected_lookup(state, 0.0, 30.0, c.max_dev, 25);
    ASSERT_EQ(choice.has_value(), c.chosen_source.has_value());
    if (choice) {
      EXPECT_EQ(choice->pano_id, "candpano001");
      EXPECT_EQ(choice->source, *c.chosen_source);
      EXPECT_DOUBLE_EQ(choice->delta, *c.link_heading);
    }
    const StreetViewNavDebug t = trace();
    ASSERT_TRUE(t.projected);
    EXPECT_EQ(t.projected->accepted, c.accepted);
    EXPECT_EQ(t.projected->reject_reason, c.reason);
    EXPECT_EQ(t.projected->candidate_pano_id, "candpano001");
    EXPECT_EQ(t.projected->candidate_lat, lat);
    ASSERT_TRUE(t.projected->candidate_distance_m);
    EXPECT_NEAR(*t.projected->candidate_distance_m, c.distance_m, 1e-6);
    EXPECT_EQ(t.projected->step_meters, 30.0);
    EXPECT_EQ(t.projected->radius_meters, 25u);
  }
}

TEST_F(LookupFixture, TheLinkFallbackTakesTheClosestLinkAndTheEarlierOnATie) {
  struct Case {
    const char* name;
    double target;
    std::vector<PanoLink> links;
    std::optional<std::string> want;
    double want_delta;
  };
  const Case cases[] = {
      {"tie at 10 and 350", 0, {{"linkeast001", {}, 10}, {"linkwest001", {}, 350}}, "linkeast001", 10},
      {"tie the other way round", 0, {{"linkwest001", {}, 350}, {"linkeast001", {}, 10}}, "linkwest001", 10},
      {"across north", 350, {{"linkeast001", {}, 10}}, "linkeast001", 20},
      {"too far off", 0, {{"linkside001", {}, 100}}, std::nullopt, 0},
      {"no links", 0, {}, std::nullopt, 0},
  };
  imagery.set_nearest_id("curpano0001");  // the lookup finds the panorama it starts from
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_at(c.links);
    begin(c.target, 80);
    const auto choice = projected_lookup(state, c.target, 30.0, 80.0, 25);
    EXPECT_EQ(trace().projected->reject_reason, "lookup returned current pano");
    ASSERT_EQ(choice.has_value(), c.want.has_value());
    if (!choice) continue;
    EXPECT_EQ(choice->pano_id, *c.want);
    EXPECT_EQ(choice->source, "link");
    EXPECT_DOUBLE_EQ(choice->delta, c.want_delta);
  }
}

TEST_F(LookupFixture, WithoutACurrentPanoramaNothingIsChosenAndNothingIsAsked) {
  const auto choice = projected_lookup(state, 0.0, 30.0, 80.0, 25);
  EXPECT_FALSE(choice);
  const StreetViewNavDebug t = trace();
  ASSERT_TRUE(t.projected);
  EXPECT_EQ(t.projected->reject_reason, "no current pano");
  EXPECT_FALSE(t.projected->target_lat);
  EXPECT_EQ(t.projected->step_meters, 30.0);
  EXPECT_EQ(t.projected->radius_meters, 25u);
  EXPECT_TRUE(imagery.requests().empty());
}

TEST_F(LookupFixture, AFailedSearchKeepsTheBegunTargetPointAndMarksIt) {
  test::LogCapture logs("debug");
  start_at({{"linkback001", {}, 170}});  // the fake knows no panorama: the search fails
  begin(0, 80);
  const StreetViewNavDebug begun = trace();
  ASSERT_TRUE(begun.projected);
  const auto choice = projected_lookup(state, 0.0, 30.0, 80.0, 25);
  EXPECT_FALSE(choice);
  const StreetViewNavDebug t = trace();
  ASSERT_TRUE(t.projected);
  EXPECT_EQ(t.projected->target_lat, begun.projected->target_lat);
  EXPECT_EQ(t.projected->target_lng, begun.projected->target_lng);
  EXPECT_FALSE(t.projected->candidate_pano_id);
  ASSERT_TRUE(t.projected->reject_reason);
  EXPECT_TRUE(t.projected->reject_reason->starts_with("lookup failed: ")) << *t.projected->reject_reason;
  EXPECT_GT(t.projected->reject_reason->size(), std::string("lookup failed: ").size());
  EXPECT_EQ(logs.find("[streetview nav-debug] projected failed: lookup failed: ").size(), 1u);
  EXPECT_EQ(logs.find("Nav projected lookup failed: ", log::Level::Debug).size(), 1u);
}

TEST_F(LookupFixture, TheTraceIsBegunFromTheCurrentPanoramaAndFinishedWithTheChoice) {
  test::LogCapture logs;
  start_at({{"linkeast001", {}, 10}, {"linkwest001", {}, 350}});
  state.with_write([](StreetViewState& sv) { begin_nav_debug(sv, "double_tap", "forward", 355, 355, 60); });
  StreetViewNavDebug t = trace();
  EXPECT_EQ(t.source, "double_tap");
  EXPECT_EQ(t.current_pano_id, "curpano0001");
  EXPECT_EQ(t.outcome, "pending projected lookup");
  EXPECT_EQ(t.links, (std::vector<NavDebugLink>{{"linkeast001", 10, 15}, {"linkwest001", 350, 5}}));
  ASSERT_TRUE(t.projected && t.projected->target_lat);
  EXPECT_NEAR(haversine_meters(0, 0, *t.projected->target_lat, *t.projected->target_lng), 30.0, 1e-6);
  EXPECT_FALSE(t.projected->accepted);
  EXPECT_GT(t.updated_at_ms, 0u);
  EXPECT_EQ(logs.find("[streetview nav-debug] begin source=double_tap direction=forward pano=curpano0001 "
                      "center=355.0° target=355.0° links=2 max_dev=60.0°")
                .size(),
            1u);

  state.with_write([](StreetViewState& sv) {
    finish_nav_debug(sv, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     "no destination near 355.0°");
  });
  EXPECT_EQ(logs.find("[streetview nav-debug] finish outcome=no destination near 355.0° chosen_source=none "
                      "chosen=none heading=n/a delta=n/a")
                .size(),
            1u);
  state.with_write([](StreetViewState& sv) {
    finish_nav_debug(sv, "linkwest001", 350.0, 5.0, "link", "loaded linkwest001");
  });
  t = trace();
  EXPECT_EQ(t.chosen_pano_id, "linkwest001");
  EXPECT_EQ(t.chosen_source, "link");
  EXPECT_EQ(t.outcome, "loaded linkwest001");
  EXPECT_EQ(logs.find("finish outcome=loaded linkwest001 chosen_source=link chosen=linkwest001 "
                      "heading=350.0° delta=5.0°")
                .size(),
            1u);

  // Without a current panorama the trace names none and has no point ahead.
  state.with_write([](StreetViewState& sv) {
    sv.current.reset();
    begin_nav_debug(sv, "websocket", "left", 0, 270, 80);
  });
  t = trace();
  EXPECT_FALSE(t.projected);
  EXPECT_FALSE(t.current_pano_id);
  EXPECT_EQ(logs.find("pano=none center=0.0° target=270.0° links=0").size(), 1u);
}

}  // namespace
}  // namespace ostrel::streetview
