// The metadata call against the loopback imagery fake: the request, the positional reading with
// its guards, both link passes, and the failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/imagery_server.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

using test::FakeNeighbour;
using test::FakePano;
using test::ImageryServer;

constexpr const char* kMetadataPath =
    "/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/GetMetadata";
// 1e-5 degrees of latitude is about 1.11 m.
constexpr double kMetrePerDegree = 111'195.0;

TEST(StreetViewMetadata, RequestBodyHeaderAndSourceKind) {
  ImageryServer imagery;
  imagery.add_pano({.pano_id = "AF1QipAbc", .lat = 1, .lng = 2});
  imagery.add_pano({.pano_id = "AF1Qi", .lat = 1, .lng = 2});
  const StreetViewClient client = imagery.client();
  ASSERT_TRUE(get_pano_metadata(client, "AF1QipAbc"));
  ASSERT_TRUE(get_pano_metadata(client, "AF1Qi"));

  const auto log = imagery.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, kMetadataPath);
  EXPECT_EQ(
      log[0].body,
      R"([["apiv3",null,null,null,"US",null,null,null,null,null,[[0]]],["en","US"],[[[10,"AF1QipAbc"]]],)"
      R"([[1,2,3,4,8,6]]])");
  EXPECT_NE(log[0].head.find("\r\nContent-Type: application/json+protobuf\r\n"), std::string::npos);
  EXPECT_NE(log[0].head.find(std::string("\r\nUser-Agent: ") + std::string(kStreetViewUserAgent) + "\r\n"),
            std::string::npos);
  EXPECT_NE(log[1].body.find(R"([[[2,"AF1Qi"]]])"), std::string::npos);
  // An id with a quote stays one JSON string.
  EXPECT_NE(metadata_request_body("a\"b").find(R"([[[2,"a\"b"]]])"), std::string::npos);
}

TEST(StreetViewMetadata, FieldsTileSizesAndLinks) {
  test::LogCapture logs("debug");
  ImageryServer imagery;
  const FakePano north{.pano_id = "north", .lat = 48.001, .lng = 2.0};
  FakePano cur{.pano_id = "cur",
               .lat = 48.0,
               .lng = 2.0,
               .heading = 87.5,
               .date = "2023-06",
               .tile_sizes = {{512, 256}, {1024, 512}}};
  cur.neighbours = {
      FakeNeighbour{.pano_id = "cur", .position = std::pair{48.0, 2.0}},                            // itself
      FakeNeighbour{.pano_id = "close", .position = std::pair{48.0 + 0.4 / kMetrePerDegree, 2.0}},  // 0.4 m
      FakeNeighbour{.pano_id = "near", .position = std::pair{48.0 + 0.6 / kMetrePerDegree, 2.0}},   // 0.6 m
      ImageryServer::neighbour(north),
      FakeNeighbour{.pano_id = "east", .position = std::pair{48.0, 2.001}, .link_heading = 45.0},
      FakeNeighbour{.pano_id = "unlisted", .position = std::pair{47.99, 2.0}, .linked = false},
  };
  imagery.add_pano(cur);
  auto m = get_pano_metadata(imagery.client(), "cur");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->pano_id, "cur");
  EXPECT_DOUBLE_EQ(m->lat, 48.0);
  EXPECT_DOUBLE_EQ(m->lng, 2.0);
  EXPECT_DOUBLE_EQ(m->heading, 87.5);
  EXPECT_EQ(m->date, "2023-06");
  // The service writes [height, width]: [[[256,512]],[[512,1024]]] gives (512, 256), (1024, 512).
  EXPECT_EQ(m->tile_sizes, (std::vector<TileSize>{{512, 256}, {1024, 512}}));
  EXPECT_EQ(m->max_zoom, 1u);

  ASSERT_EQ(m->links.size(), 3u);
  EXPECT_EQ(m->links[0].pano_id, "near");
  EXPECT_NEAR(m->links[0].heading, 0.0, 1e-6);
  EXPECT_EQ(m->links[1].pano_id, "north");
  EXPECT_FALSE(m->links[1].description);
  EXPECT_EQ(m->links[2].pano_id, "east");
  EXPECT_DOUBLE_EQ(m->links[2].heading, 45.0);  // the link's own heading beats the bearing
  EXPECT_TRUE(logs.find("no immediate link array", log::Level::Warn).empty());
  EXPECT_EQ(logs.find("GetMetadata parsed: pano=cur lat=48.0000 lng=2.0000 heading=87.5 links=3 "
                      "tile_sizes=[(512, 256), (1024, 512)]",
                      log::Level::Debug)
                .size(),
            1u);
}

TEST(StreetViewMetadata, WithoutALinkListEveryNodeIsReadWithItsWarning) {
  test::LogCapture logs("warn");
  ImageryServer imagery;
  FakePano cur{.pano_id = "cur", .lat = 10, .lng = 10, .link_list = false};
  cur.neighbours = {FakeNeighbour{.pano_id = "headed", .node_heading = 123.5},
                    FakeNeighbour{.pano_id = "bare"},
                    FakeNeighbour{.pano_id = "south", .position = std::pair{9.99, 10.0}}};
  imagery.add_pano(cur);
  auto m = get_pano_metadata(imagery.client(), "cur");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->links.size(), 3u);
  EXPECT_DOUBLE_EQ(m->links[0].heading, 123.5);
  EXPECT_DOUBLE_EQ(m->links[1].heading, 0.0);
  EXPECT_NEAR(m->links[2].heading, 180.0, 1e-9);
  EXPECT_TRUE(m->tile_sizes.empty());
  EXPECT_EQ(m->max_zoom, 5u);
  EXPECT_EQ(logs.find("GetMetadata pano=cur had no immediate link array; falling back to broad nearby panos",
                      log::Level::Warn)
                .size(),
            1u);
}

TEST(StreetViewMetadata, RepliesOfOtherShapes) {
  struct Case {
    const char* reply;
    std::size_t links;
    std::vector<TileSize> sizes;
  };
  const Case cases[] = {
      // No panorama record: the defaults.
      {R"([[5,"generic","Image not found."]])", 0, {}},
      {R"({"a":1})", 0, {}},
      // M[1] missing: the requested id stays; link entries out of range or of the wrong kind skipped.
      {R"([[0],[[[1],null,[null,null,null,[[[[0,512]],[[256,512]],"x",[[1]]]]],null,null,)"
       R"([[null,[[null,null,1,1]],null,[[[[2,"n"],null,[[null,null,1,1.001]]]]],null,null,[[7],["x"],[-1]]]]]]])",
       1,
       {{512, 256}}},
  };
  ImageryServer imagery;
  for (const Case& c : cases) {
    imagery.set_metadata_answer("asked", {200, c.reply});
    auto m = get_pano_metadata(imagery.client(), "asked");
    ASSERT_TRUE(m) << c.reply << ": " << m.error();
    EXPECT_EQ(m->pano_id, "asked") << c.reply;
    EXPECT_EQ(m->links.size(), c.links) << c.reply;  // the second pass finds node "n"
    EXPECT_EQ(m->tile_sizes, c.sizes) << c.reply;
    EXPECT_EQ(m->max_zoom, c.sizes.empty() ? 5u : c.sizes.size() - 1) << c.reply;
  }
}

TEST(StreetViewMetadata, FailuresCarryTheStatusAndACappedBody) {
  ImageryServer imagery;
  const StreetViewClient client = imagery.client();
  imagery.set_metadata_answer("err", {500, "boom"});
  auto failed = get_pano_metadata(client, "err");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "GetMetadata (by pano_id) failed: 500 Internal Server Error\nBody: boom");

  imagery.set_metadata_answer("long", {404, std::string(10'000, 'x')});
  auto capped = get_pano_metadata(client, "long");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(),
            "GetMetadata (by pano_id) failed: 404 Not Found\nBody: " + std::string(4096, 'x') + "…");

  imagery.set_metadata_answer("text", {200, "not json"});
  auto bad = get_pano_metadata(client, "text");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("JSON parse error: ")) << bad.error();

  imagery.set_metadata_answer("huge", {200, std::string(17u << 20, ' ')});
  auto huge = get_pano_metadata(client, "huge");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("larger than 16777216 bytes"), std::string::npos) << huge.error();
}

TEST(StreetViewMetadata, Bearings) {
  struct Case {
    double lat2, lng2, expected;
  };
  for (const Case& c : {Case{0, 1, 90}, Case{-1, 0, 180}, Case{0, -1, 270}, Case{1, 0, 0}}) {
    const double b = bearing_degrees(0, 0, c.lat2, c.lng2);
    EXPECT_NEAR(b, c.expected, 1e-9) << c.lat2 << "," << c.lng2;
    EXPECT_GE(b, 0.0);
    EXPECT_LT(b, 360.0);
  }
}

TEST(StreetViewMetadata, NeighbourNodesOfTheWrongShapeGiveNothing) {
  for (const char* node : {"[]", "[null]", R"([[2]])", R"([[2,5]])", "5"}) {
    EXPECT_FALSE(parse_neighbour_link(nlohmann::json::parse(node), "cur", 0, 0, std::nullopt)) << node;
  }
  // N[2] empty: no position, no heading of its own; the link heading still applies.
  auto link = parse_neighbour_link(nlohmann::json::parse(R"([[2,"n"],null,[]])"), "cur", 0, 0, 77.0);
  ASSERT_TRUE(link);
  EXPECT_DOUBLE_EQ(link->heading, 77.0);
}

}  // namespace
}  // namespace ostrel::streetview
