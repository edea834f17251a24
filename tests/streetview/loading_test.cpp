// Loading against the loopback imagery fake: a panorama by id from the cache or by a stitch, the
// background preload, the widening search by position, and the rule that only the newest
// foreground load becomes current.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fakes/imagery_server.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

using namespace std::chrono_literals;
using test::FakeNeighbour;
using test::FakePano;
using test::ImageryServer;

// A small panorama to put into the cache by hand.
StreetViewPano cached_entry(const std::string& id, std::vector<PanoLink> links = {}) {
  auto image = std::make_shared<image::EquirectImage>();
  image->width = 64;
  image->height = 32;
  image->rgba.assign(64 * 32 * 4, 9);
  return StreetViewPano{PanoMetadata{.pano_id = id, .links = std::move(links), .heading = 12.5}, image};
}

struct LoadFixture : ::testing::Test {
  ImageryServer imagery;
  StreetViewStateHandle state;

  void SetUp() override {
    // Zoom 2 (quality 0) is 1024 x 512: two tiles.
    imagery.add_pano(
        {.pano_id = "near",
         .lat = 48.8584,
         .lng = 2.2945,
         .heading = 30,
         .tile_sizes = {{512, 256}, {512, 256}, {1024, 512}},
         .neighbours = {FakeNeighbour{.pano_id = "next-a", .position = std::pair{48.8590, 2.2950}},
                        FakeNeighbour{.pano_id = "next-b", .position = std::pair{48.8580, 2.2940}}}});
    imagery.add_pano(
        {.pano_id = "other", .lat = 10, .lng = 10, .tile_sizes = {{512, 256}, {512, 256}, {1024, 512}}});
    state = StreetViewStateHandle::make(make_street_view_state(imagery.client(), {}));
  }
  void cache(const std::string& id, std::vector<PanoLink> links = {}) {
    state.with_write(
        [&](StreetViewState& sv) { cache_insert_pano(sv, id, cached_entry(id, std::move(links))); });
  }
  std::uint64_t generation() const {
    return state.with_read([](const StreetViewState& sv) { return sv.load_generation->current(); });
  }
  std::vector<test::LoggedRequest> requests_to(std::string_view part) const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : imagery.requests())
      if (r.target.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(LoadFixture, ACachedIdSendsNothingAndStillAdvancesTheGeneration) {
  test::LogCapture logs;
  cache("near", {PanoLink{"l1", {}, 10}, PanoLink{"l2", {}, 190}});
  state.with_write([](StreetViewState& sv) { sv.loading = true; });
  const std::uint64_t before = generation();
  auto pano = goto_pano(state, "near", 1);
  ASSERT_TRUE(pano) << error_text(pano.error());
  EXPECT_EQ(pano->image->width, 64u);
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(imagery.requests().empty());
  EXPECT_EQ(logs.find("Street View cache hit pano=near image=64x32").size(), 1u);
  state.with_read([](const StreetViewState& sv) {
    ASSERT_TRUE(sv.current);
    EXPECT_EQ(sv.current->pano_id, "near");
    EXPECT_FALSE(sv.loading);
    EXPECT_EQ(sv.preload_queue, (std::vector<std::string>{"l1", "l2"}));
  });
}

TEST_F(LoadFixture, AFreshIdIsStitchedAtQualityPlusTwoAndCached) {
  auto pano = goto_pano(state, "near", 0);
  ASSERT_TRUE(pano) << error_text(pano.error());
  EXPECT_EQ(pano->image->width, 1024u);
  EXPECT_EQ(pano->image->height, 512u);
  EXPECT_EQ(requests_to("&zoom=2").size(), 2u);
  state.with_read([](const StreetViewState& sv) {
    EXPECT_TRUE(sv.cache.contains("near"));
    EXPECT_EQ(sv.current->heading, 30.0);
    EXPECT_EQ(sv.preload_queue, (std::vector<std::string>{"next-a", "next-b"}));
  });
}

// Stepping from panorama to panorama with a full cache: each stitch writes into the memory of the
// panorama the cache evicted last, and shows what a stitch into fresh memory shows.
TEST_F(LoadFixture, AVisitStitchesIntoTheCanvasTheCacheLetGoOf) {
  imagery.add_pano({.pano_id = "third", .tile_sizes = {{512, 256}, {512, 256}, {1024, 512}}});
  state.with_write([](StreetViewState& sv) { sv.cache_budget_bytes = 1024 * 512 * 4; });  // one panorama
  const auto visit = [&](const std::string& id) {
    auto pano = goto_pano(state, id, 0);
    EXPECT_TRUE(pano) << error_text(pano.error());
    return pano ? pano->image : nullptr;
  };
  const std::uint8_t* near_pixels = visit("near")->rgba.data();
  const auto spare_bytes = [&] {
    return state.with_read([](const StreetViewState& sv) { return sv.canvas_spare->held_bytes(); });
  };
  ASSERT_TRUE(visit("other"));  // evicts "near", which nobody shows any more
  EXPECT_EQ(spare_bytes(), 1024u * 512 * 4);
  image::SharedEquirectImage third = visit("third");  // evicts "other" in turn
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rgba.data(), near_pixels);
  EXPECT_EQ(spare_bytes(), 1024u * 512 * 4);

  const LoadToken token{std::make_shared<LoadGeneration>(), 0};
  auto fresh = stitch_pano(imagery.client(), "third", 2, TileSize{1024, 512}, token);
  ASSERT_TRUE(fresh) << error_text(fresh.error());
  EXPECT_TRUE(fresh->rgba == third->rgba);
}

TEST_F(LoadFixture, AMetadataFailureLeavesTheStateAsItWas) {
  imagery.set_metadata_answer("broken", test::FakeAnswer{500, "down"});
  cache("shown");
  ASSERT_TRUE(goto_pano(state, "shown", 0));
  state.with_write([](StreetViewState& sv) { sv.loading = true; });
  auto pano = goto_pano(state, "broken", 0);
  ASSERT_FALSE(pano);
  EXPECT_TRUE(error_text(pano.error()).starts_with("GetMetadata (by pano_id) failed: 500"));
  state.with_read([](const StreetViewState& sv) {
    EXPECT_EQ(sv.current->pano_id, "shown");
    EXPECT_TRUE(sv.loading);
  });
}

TEST_F(LoadFixture, PreloadDropsCachedIdsFromTheEndAndLoadsTheNext) {
  test::LogCapture logs;
  imagery.add_pano({.pano_id = "b", .tile_sizes = {{512, 256}, {512, 256}, {1024, 512}}});
  cache("c");
  state.with_write([](StreetViewState& sv) { sv.preload_queue = {"a", "b", "c"}; });
  const std::uint64_t before = generation();
  auto done = preload_pano(state, 0);
  ASSERT_TRUE(done) << error_text(done.error());
  EXPECT_TRUE(*done);
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(logs.find("Preloading Street View pano: b").size(), 1u);
  state.with_read([](const StreetViewState& sv) {
    EXPECT_TRUE(sv.cache.contains("b"));
    EXPECT_EQ(sv.preload_queue, std::vector<std::string>{"a"});
    EXPECT_FALSE(sv.current);
  });
  // A foreground load running: nothing is taken.
  state.with_write([](StreetViewState& sv) { sv.loading = true; });
  auto refused = preload_pano(state, 0);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(state.with_read([](const StreetViewState& sv) { return sv.preload_queue.size(); }), 1u);
  // An error is logged by the task.
  state.with_write([](StreetViewState& sv) {
    sv.loading = false;
    sv.preload_queue = {"missing"};
  });
  imagery.set_metadata_answer("missing", test::FakeAnswer{503, "busy"});
  drive_pano_preload(state, 0);
  EXPECT_EQ(logs.find("Preload error: GetMetadata (by pano_id) failed: 503", log::Level::Warn).size(), 1u);
}

TEST_F(LoadFixture, TheSearchBodyIsSentByteForByte) {
  auto pano = goto_location(state, 48.8584, 2.2945, 50, 0);
  ASSERT_TRUE(pano) << error_text_with_causes(pano.error());
  const auto searches = requests_to("SingleImageSearch");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(
      searches[0].body,
      R"([["apiv3", null, null, null, "US"], [[null, null, 48.8584, 2.2945], 50], [null, ["en", "US"], null, )"
      R"(null, null, null, null, null, [2], null, [[[2, true, 2]]]]])");
  EXPECT_NE(searches[0].head.find("application/json+protobuf"), std::string::npos);
  EXPECT_EQ(state.with_read([](const StreetViewState& sv) { return sv.current->pano_id; }), "near");
}

TEST(StreetViewLocation, TheRadiusWidensFourTimesAndSaturates) {
  ImageryServer imagery;  // no panorama anywhere
  const auto state = StreetViewStateHandle::make(make_street_view_state(imagery.client(), {}));
  const auto requests_to = [&](std::string_view part) {
    std::vector<test::LoggedRequest> out;
    for (auto& r : imagery.requests())
      if (r.target.find(part) != std::string::npos) out.push_back(r);
    return out;
  };
  struct Case {
    std::uint32_t radius;
    std::vector<std::string> sent;
  };
  for (const Case& c : {Case{0, {"0", "0", "0", "0"}},
                        Case{500'000'000, {"500000000", "1000000000", "2000000000", "4294967295"}}}) {
    const std::size_t before = requests_to("SingleImageSearch").size();
    auto pano = goto_location(state, -60.5, 100, c.radius, 0);
    ASSERT_FALSE(pano);
    EXPECT_EQ(
        error_text_with_causes(pano.error()),
        "No accessible outdoor panorama found near this location: Could not extract pano_id from location "
        "response");
    const auto searches = requests_to("SingleImageSearch");
    ASSERT_EQ(searches.size() - before, 4u);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_NE(searches[before + i].body.find("[[null, null, -60.5, 100], " + c.sent[i] + "]"),
                std::string::npos)
          << searches[before + i].body;
  }
}

TEST_F(LoadFixture, PhotoSpheresAtEveryRadiusFailWithTheIndoorCause) {
  test::LogCapture logs;
  imagery.set_nearest_id("AF1QipSphere");
  auto pano = goto_location(state, 1, 1, 50, 0);
  ASSERT_FALSE(pano);
  const auto& failure = std::get<ErrorMessage>(pano.error());
  EXPECT_EQ(failure.text, "No accessible outdoor panorama found near this location");
  EXPECT_EQ(failure.causes, std::vector<std::string>{"indoor panorama (AF1QipSphere), no tiles available"});
  EXPECT_EQ(
      logs.find("[streetview] pano AF1QipSphere is indoor/user-upload, skipping", log::Level::Warn).size(),
      1u);
  EXPECT_EQ(logs.find("[streetview] pano AF1QipSphere already tried, skipping").size(), 3u);
  EXPECT_TRUE(requests_to("GetMetadata").empty());
  EXPECT_TRUE(requests_to("/p/").empty());
}

TEST_F(LoadFixture, ACachedNearestIdMakesNoFurtherRequest) {
  cache("near");
  state.with_write([](StreetViewState& sv) { sv.loading = true; });
  auto pano = goto_location(state, 48.8584, 2.2945, 50, 0);
  ASSERT_TRUE(pano);
  EXPECT_EQ(imagery.requests().size(), 1u);  // the search alone
  EXPECT_FALSE(state.with_read([](const StreetViewState& sv) { return sv.loading; }));
}

TEST_F(LoadFixture, AnOverTakenLoadCachesButDoesNotBecomeCurrent) {
  // The search of the first load is slow; a second load by id starts and ends meanwhile.
  imagery.set_nearest_id("near", 400ms);
  cache("other");
  std::optional<expected<StreetViewPano, StreetViewError>> first;
  std::thread older([&] { first = goto_location(state, 48.8584, 2.2945, 50, 0); });
  ASSERT_TRUE(imagery.wait_for_requests(1));
  ASSERT_TRUE(goto_pano(state, "other", 0));
  older.join();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_TRUE(is_cancelled(first->error()));
  state.with_read([](const StreetViewState& sv) {
    EXPECT_EQ(sv.current->pano_id, "other");
    EXPECT_FALSE(sv.cache.contains("near"));  // the overtaken stitch never ran: it was stale
  });
  // Overtaken before its cache hit: `current` stays with the newer load.
  cache("near");
  const std::size_t sent = imagery.requests().size();
  std::thread older_hit([&] { first = goto_location(state, 48.8584, 2.2945, 50, 0); });
  ASSERT_TRUE(imagery.wait_for_requests(sent + 1));
  ASSERT_TRUE(goto_pano(state, "other", 0));
  older_hit.join();
  ASSERT_FALSE(*first);
  EXPECT_TRUE(is_cancelled(first->error()));
  EXPECT_EQ(state.with_read([](const StreetViewState& sv) { return sv.current->pano_id; }), "other");
}

TEST(StreetViewSearch, NonFiniteCoordinatesFailBeforeAnyRequest) {
  ImageryServer imagery;
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_FALSE(single_image_search(imagery.client(), bad, 2, 50));
    EXPECT_FALSE(single_image_search(imagery.client(), 2, bad, 50));
  }
  EXPECT_TRUE(imagery.requests().empty());
}

TEST(StreetViewSearch, ShortestDecimalsNeverUseExponents) {
  const std::pair<double, std::string_view> cases[] = {{48.8584, "48.8584"},
                                                       {-0.5, "-0.5"},
                                                       {10, "10"},
                                                       {1e-7, "0.0000001"},
                                                       {1e21, "1000000000000000000000"},
                                                       {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(shortest_decimal(v), text);
}

TEST(StreetViewSearch, TheIdIsTakenFromTheFirstFittingPosition) {
  ImageryServer imagery;
  struct Case {
    const char* reply;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"([[0, [0, [0, "ID1"]]]])", "ID1"},
      {R"([[0, [0, "ID3"]]])", "ID3"},
      {R"([1, [0, [0, "ID2"]]])", "ID2"},
      {R"([[0, [0, [0, ""]]]])", ""},
      {"[]", std::nullopt},
      {R"({"a": 1})", std::nullopt},
  };
  auto client = imagery.client();
  for (const Case& c : cases) {
    imagery.server().serve_fn("/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/SingleImageSearch",
                              [&](const test::SeenRequest&) {
                                return test::FakeAnswer{200, c.reply};
                              });
    auto id = single_image_search(client, 1, 2, 3);
    if (c.id) {
      ASSERT_TRUE(id) << c.reply << ": " << id.error();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id) << c.reply;
      EXPECT_EQ(id.error(), "Could not extract pano_id from location response");
    }
  }
  imagery.server().serve_fn("/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/SingleImageSearch",
                            [](const test::SeenRequest&) {
                              return test::FakeAnswer{404, "no"};
                            });
  EXPECT_EQ(single_image_search(client, 1, 2, 3).error(),
            "SingleImageSearch failed: 404 Not Found\nBody: no");
  imagery.server().serve_fn("/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/SingleImageSearch",
                            [](const test::SeenRequest&) {
                              return test::FakeAnswer{200, "[1,"};
                            });
  EXPECT_TRUE(single_image_search(client, 1, 2, 3).error().starts_with("JSON parse error: "));
}

TEST(StreetViewQuality, FromTheMosaicWidth) {
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {{10'001, 3}, {10'000, 2}, {5'761, 2}, {5'760, 1},
                                                          {1920, 1},   {961, 1},    {960, 0},   {0, 0}};
  for (const auto& [width, level] : cases) EXPECT_EQ(quality_for_mosaic_width(width), level) << width;
}

}  // namespace
}  // namespace ostrel::streetview
