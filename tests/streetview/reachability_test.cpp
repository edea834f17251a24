// The breadth-first reachability over panorama links against the imagery fake: its hop limit,
// its fetch budget and fetches that fail.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fakes/imagery_server.h"
#include "streetview/link_graph.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

using test::FakePano;
using test::ImageryServer;

// chainpano00 -> chainpano01 -> ... -> chainpano10, each linked to the next only.
struct Chain : ::testing::Test {
  ImageryServer imagery;
  PanoMetadata start;
  static std::string id(int i) { return fmt::format("chainpano{:02}", i); }
  void SetUp() override {
    std::vector<FakePano> panos;
    for (int i = 0; i <= 10; ++i) panos.push_back({.pano_id = id(i), .lat = 10 + i * 3e-4, .lng = 20});
    for (int i = 0; i < 10; ++i) panos[i].neighbours.push_back(ImageryServer::neighbour(panos[i + 1]));
    for (auto& p : panos) imagery.add_pano(p);
    auto m = get_pano_metadata(imagery.client(), id(0));
    ASSERT_TRUE(m) << m.error();
    start = *m;
  }
  std::size_t metadata_fetches() const {
    std::size_t n = 0;
    for (const auto& r : imagery.requests()) n += r.target.find("GetMetadata") != std::string::npos;
    return n;
  }
};

TEST_F(Chain, EightHopsAreFollowedAndNineAreNot) {
  const auto before = metadata_fetches();
  EXPECT_TRUE(reachable_by_links(imagery.client(), start, id(0)));
  EXPECT_TRUE(reachable_by_links(imagery.client(), start, id(1)));  // a direct link
  EXPECT_EQ(metadata_fetches(), before);
  EXPECT_TRUE(reachable_by_links(imagery.client(), start, id(8)));
  EXPECT_EQ(metadata_fetches() - before, 7u);
  EXPECT_FALSE(reachable_by_links(imagery.client(), start, id(9)));
}

TEST_F(Chain, TheFetchBudgetAndFailedFetchesEndTheSearch) {
  EXPECT_FALSE(reachable_by_links(imagery.client(), start, id(5), kReachMaxHops, 3));
  test::LogCapture logs("debug");
  imagery.set_metadata_answer(id(2), {500, "down"});
  EXPECT_FALSE(reachable_by_links(imagery.client(), start, id(4)));
  EXPECT_EQ(logs.find("[streetview] graph reachability metadata failed for chainpano02: ", log::Level::Debug)
                .size(),
            1u);
}

}  // namespace
}  // namespace ostrel::streetview
