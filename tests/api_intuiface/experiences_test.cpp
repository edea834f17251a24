// Cloud experiences: the record readers and the crop as tables, then the list and the thumbnail
// routes against the cloud fake: members and their order, the local "Downloaded" mark, the
// search, the account fallback, the picture's two tries and its refusals.
#include <gtest/gtest.h>

#include <span>

#include <nlohmann/json.hpp>

#include "api/intuiface/intuiface_cloud_routes.h"
#include "cloud_fixture.h"
#include "image/image.h"
#include "intuiface/experiences.h"
#include "support/log_capture.h"
#include "support/test_pictures.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using namespace intuiface;

TEST(IntuifaceExperienceReaders, PictureAddressesComeFromTheFirstPresentKeyThenNestedPaths) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {json{{"snapshotURL", "https://a/1.png"}, {"thumbnailUrl", "https://a/2.png"}}, "https://a/1.png"},
      {json{{"thumbnail", {{"url", "https://a/t.png"}}}}, "https://a/t.png"},
      {json{{"snapshotURL", nullptr}, {"thumbnailUrl", "https://a/2.png"}}, std::nullopt},
      {json{{"snapshotURL", nullptr}, {"image", {{"uri", "https://a/i.png"}}}}, "https://a/i.png"},
      {json{{"snapshot", {{"href", 7}}}}, "7"},
      {json{{"cover", {{"href", "https://a/c.png"}}}}, std::nullopt},  // cover has only url
      {json{{"url", "https://a/u.png"}}, "https://a/u.png"},
      {json{{"name", "x"}}, std::nullopt},
  };
  for (const auto& [record, address] : cases) EXPECT_EQ(find_snapshot_url(record), address) << record.dump();
}

TEST(IntuifaceExperienceReaders, RecordsBecomeExperiencesByTheDownloadedRule) {
  struct Case {
    json record;
    std::optional<std::string> id;  // none: skipped
    std::string name;
    bool downloaded;
  };
  const Case cases[] = {
      {json{{"id", "e1"}, {"title", "Ocean"}, {"isDownloaded", true}}, "e1", "Ocean", true},
      {json{{"experienceId", 12}, {"downloaded", "true"}}, "12", "12", false},
      {json{{"uuid", "e3"}, {"local", false}, {"cached", true}}, "e3", "e3", false},
      {json{{"id", "e4"}, {"available_offline", true}}, "e4", "e4", true},
      {json{{"id", nullptr}, {"experienceID", "e5"}}, std::nullopt, "", false},
      {json{{"name", "no id"}}, std::nullopt, "", false},
      {json("bare"), std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    const auto e = parse_intuiface_experience(c.record);
    ASSERT_EQ(e.has_value(), c.id.has_value()) << c.record.dump();
    if (!e) continue;
    EXPECT_EQ(e->id, *c.id);
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->downloaded, c.downloaded);
    EXPECT_EQ(e->cloud_only, !c.downloaded);
    EXPECT_EQ(e->source_label, c.downloaded ? "Downloaded" : "Cloud only");
  }
  EXPECT_EQ(thumbnail_proxy_address("a b/c"),
            "/api/v1/intuiface/cloud/experience-thumbnail?experience_id=a%20b%2Fc");
}

TEST(IntuifaceExperienceReaders, TheCropIsTheLargestCentred16By9Part) {
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, CropRect> cases[] = {
      {{1920, 1080}, {0, 0, 1920, 1080}},    {{1000, 1000}, {0, 219, 1000, 562}},
      {{4000, 1000}, {1111, 0, 1777, 1000}}, {{1, 1}, {0, 0, 1, 1}},
      {{1, 1000}, {0, 499, 1, 1}},           {{17, 9}, {0, 0, 16, 9}},
  };
  for (const auto& [size, crop] : cases)
    EXPECT_EQ(centred_16_9_crop(size.first, size.second), crop) << size.first << "x" << size.second;
}

// A picture whose left half is black and right half white.
std::string half_and_half_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 255);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x)
      for (int c = 0; c < 3; ++c) rgba[(std::size_t{y} * w + x) * 4 + c] = 0;
  const auto png = test::encode_png(rgba, w, h);
  return std::string(png.begin(), png.end());
}

image::DecodedImage decode(const std::string& bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(image::sniff_image_format(data), image::ImageFormat::Jpeg);
  auto decoded = image::decode_image(data, image::ImageFormat::Jpeg);
  EXPECT_TRUE(decoded);
  return decoded ? std::move(*decoded) : image::DecodedImage{};
}

class IntuifaceExperienceRoutes : public test::IntuifaceCloudFixture {
 protected:
  api::Response list(const std::string& query = "") {
    return f.call(get_intuiface_cloud_experiences, "GET", "/api/v1/intuiface/cloud/experiences" + query);
  }
  api::Response thumbnail(const std::string& query) {
    return f.call(get_intuiface_experience_thumbnail, "GET",
                  "/api/v1/intuiface/cloud/experience-thumbnail" + query);
  }
  static std::string message_of(const api::Response& r) { return json::parse(r.body)["error"]["message"]; }
};

TEST_F(IntuifaceExperienceRoutes, TheListNamesTheProxyMarksLocalExperiencesAndSearches) {
  select_player("P-1");
  stage("3731CDF8-8C8E-49DF-B447-9411AECFD01B");
  cloud.script("/experiences",
               {{200, json{{"items",
                            {{{"zeta", 1},
                              {"id", "a b/c"},
                              {"name", "Deep OCEAN tour"},
                              {"snapshotURL", "https://cdn.example/secret-picture.png"}},
                             {{"id", "{3731cdf8-8c8e-49df-b447-9411aecfd01b}"}, {"name", "Lobby"}},
                             {{"name", "no id"}},
                             {{"id", "e3"}, {"name", "ocean floor"}, {"isLocal", true}}}}}
                          .dump()}});
  test::LogCapture logs;
  const auto r = list();
  ASSERT_EQ(r.status, 200u) << r.body;
  // The cloud's picture address is in no member, not even in the cloud's own record.
  EXPECT_EQ(r.body.find("secret-picture"), std::string::npos);
  EXPECT_EQ(r.body.substr(0, 16), R"({"experiences":[)");
  const json body = json::parse(r.body);
  ASSERT_EQ(body["experiences"].size(), 3u);
  // Members in order, raw with its members sorted, and no picture address of the cloud.
  EXPECT_NE(
      r.body.find(
          R"({"id":"a b/c","name":"Deep OCEAN tour","thumbnail_url":"/api/v1/intuiface/cloud/experience-thumbnail?experience_id=a%20b%2Fc",)"
          R"("downloaded":false,"cloud_only":true,"source_label":"Cloud only","raw":{"id":"a b/c","name":"Deep OCEAN tour","zeta":1}})"),
      std::string::npos)
      << r.body;
  const json& lobby = body["experiences"][1];
  EXPECT_EQ(lobby["downloaded"], true);
  EXPECT_EQ(lobby["cloud_only"], false);
  EXPECT_EQ(lobby["source_label"], "Downloaded");
  EXPECT_TRUE(lobby["thumbnail_url"].is_null());
  EXPECT_EQ(body["experiences"][2]["source_label"], "Downloaded");
  EXPECT_EQ(logs.find("Intuiface experiences normalized: total=3 downloaded=2 cloud_only=1").size(), 1u);
  EXPECT_EQ(logs.find("Intuiface /experiences selected-player query succeeded selected_player_id=P-1 count=4")
                .size(),
            1u);
  const auto seen = requests_of("/experiences");
  ASSERT_EQ(seen.size(), 1u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].query, (Pairs{{"playerID", "P-1"}, {"status", "all"}}));

  const json found = json::parse(list("?search=%20%20OCEAN%20").body);
  ASSERT_EQ(found["experiences"].size(), 2u);
  EXPECT_EQ(found["experiences"][0]["id"], "a b/c");
  EXPECT_EQ(found["experiences"][1]["id"], "e3");
  EXPECT_EQ(json::parse(list("?search=%20%20").body)["experiences"].size(), 3u);
  EXPECT_EQ(list("?search=a&search=b").status, 400u);
}

TEST_F(IntuifaceExperienceRoutes, TheMembersAreWrittenInOrderWithRawSorted) {
  cloud.script("/experiences", {{200, R"([{"name":"N","id":"x","b":2,"a":1}])"}});
  EXPECT_EQ(
      list().body,
      R"({"experiences":[{"id":"x","name":"N","thumbnail_url":null,"downloaded":false,"cloud_only":true,)"
      R"("source_label":"Cloud only","raw":{"a":1,"b":2,"id":"x","name":"N"}}]})");
}

TEST_F(IntuifaceExperienceRoutes, AnEmptyOrFailedScopedAnswerFallsBackToTheAccountList) {
  cloud.script("/experiences", {{200, R"({"items":[]})"}, {200, R"({"data":[{"id":"acct"}]})"}});
  test::LogCapture logs;
  const json body = json::parse(list().body);
  ASSERT_EQ(body["experiences"].size(), 1u);
  EXPECT_EQ(body["experiences"][0]["id"], "acct");
  EXPECT_EQ(logs.find("Intuiface /experiences selected-player query returned no items; falling back. "
                      "response_preview={\"items\":[]}")
                .size(),
            1u);
  auto seen = requests_of("/experiences");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query.front(),
            (std::pair<std::string, std::string>{"playerID", std::string(ALL_PLAYERS_ID)}));
  EXPECT_TRUE(seen[1].raw_query.empty());

  cloud.script("/experiences", {{500, "down"}, {401, "no"}});
  const auto failed = list();
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(message_of(failed), "Intuiface API returned HTTP 401 Unauthorized: no");
  EXPECT_EQ(logs.find("Intuiface /experiences selected-player query failed for selected_player_id=" +
                          std::string(ALL_PLAYERS_ID) +
                          ": Intuiface API returned HTTP 500 Internal Server Error: down; falling back to "
                          "account list",
                      log::Level::Warn)
                .size(),
            1u);

  set_key("   ");
  EXPECT_EQ(message_of(list()), "Intuiface API key is not configured");
}

TEST_F(IntuifaceExperienceRoutes, AThumbnailIsTheCentredPartAsJpeg) {
  cloud.picture("/pic/square.png", [](const auto&) {
    return test::FakeAnswer{200, half_and_half_png(64, 64)};
  });
  cloud.picture("/pic/wide.png", [](const auto&) {
    return test::FakeAnswer{200, half_and_half_png(160, 90)};
  });
  cloud.script(
      "/experiences",
      {{200, json::array({{{"id", "SQ"}, {"snapshotURL", "  " + cloud.picture_url("/pic/square.png") + " "}},
                          {{"id", "w"}, {"thumbnail", {{"url", cloud.picture_url("/pic/wide.png")}}}}})
                 .dump()}});
  const auto square = thumbnail("?experience_id=%20sq%20");
  ASSERT_EQ(square.status, 200u) << square.body;
  EXPECT_EQ(square.headers.first("content-type"), "image/jpeg");
  EXPECT_EQ(square.headers.first("cache-control"), "private, max-age=900");
  const auto band = decode(square.body);
  EXPECT_EQ(band.width, 64u);
  EXPECT_EQ(band.height, 36u);
  const auto wide = decode(thumbnail("?experience_id=w").body);
  EXPECT_EQ(wide.width, 160u);
  EXPECT_EQ(wide.height, 90u);
  // Left black, right white: the whole picture, not a part of it.
  EXPECT_LT(wide.rgba[(45 * 160 + 10) * 4], 40);
  EXPECT_GT(wide.rgba[(45 * 160 + 150) * 4], 215);
  // The picture on the cloud API's own server was asked for with the key.
  const auto pictures = requests_of("/pic/square.png");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].header("x-api-key"), "k3y");
  EXPECT_EQ(pictures[0].header("accept"), "image/*");
}

TEST_F(IntuifaceExperienceRoutes, TheKeyedTryIsRetriedWithoutTheKeyAndOtherServersNeverSeeIt) {
  cloud.picture("/pic/keyless.png", [](const test::IntuifaceCloudFake::Request& r) {
    return r.header("x-api-key") ? test::FakeAnswer{401, "no"}
                                 : test::FakeAnswer{200, half_and_half_png(32, 18)};
  });
  cloud.picture("/pic/cdn.png", [](const auto&) { return test::FakeAnswer{200, half_and_half_png(32, 18)}; });
  cloud.script("/experiences",
               {{200, json::array({{{"id", "a"}, {"snapshotURL", cloud.picture_url("/pic/keyless.png")}},
                                   {{"id", "b"}, {"snapshotURL", cloud.picture_url("/pic/cdn.png", false)}}})
                          .dump()}});
  test::LogCapture logs("debug");
  EXPECT_EQ(thumbnail("?experience_id=a").status, 200u);
  const auto tries = requests_of("/pic/keyless.png");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_TRUE(tries[0].header("x-api-key"));
  EXPECT_FALSE(tries[1].header("x-api-key"));
  EXPECT_EQ(
      logs.find("Intuiface snapshot fetch with API key returned HTTP 401 Unauthorized; retrying without key",
                log::Level::Debug)
          .size(),
      1u);

  EXPECT_EQ(thumbnail("?experience_id=b").status, 200u);
  const auto cdn = requests_of("/pic/cdn.png");
  ASSERT_EQ(cdn.size(), 1u);
  EXPECT_FALSE(cdn[0].header("x-api-key"));
}

TEST_F(IntuifaceExperienceRoutes, ThumbnailRefusalsAnswerTheirTexts) {
  cloud.picture("/pic/gone.png", [](const auto&) { return test::FakeAnswer{404, "gone"}; });
  cloud.picture("/pic/text.png", [](const auto&) { return test::FakeAnswer{200, "not a picture"}; });
  cloud.script("/experiences",
               {{200, json::array({{{"id", "none"}},
                                   {{"id", "caps"}, {"snapshotURL", "HTTPS://cdn.example/x.png"}},
                                   {{"id", "ftp"}, {"snapshotURL", "ftp://cdn.example/x.png"}},
                                   {{"id", "gone"}, {"snapshotURL", cloud.picture_url("/pic/gone.png")}},
                                   {{"id", "text"}, {"snapshotURL", cloud.picture_url("/pic/text.png")}}})
                          .dump()}});
  const std::pair<std::string, std::string> cases[] = {
      {"?experience_id=%20", "experience_id is required"},
      {"?experience_id=none", "No snapshotURL thumbnail was found for that experience"},
      {"?experience_id=unknown", "No snapshotURL thumbnail was found for that experience"},
      {"?experience_id=caps", "Intuiface snapshot URL must be http or https"},
      {"?experience_id=ftp", "Intuiface snapshot URL must be http or https"},
      {"?experience_id=gone", "Intuiface snapshot returned HTTP 404 Not Found"},
  };
  for (const auto& [query, message] : cases) {
    const auto r = thumbnail(query);
    EXPECT_EQ(r.status, 400u) << query;
    EXPECT_EQ(message_of(r), message) << query;
  }
  const auto text = thumbnail("?experience_id=text");
  EXPECT_EQ(text.status, 400u);
  EXPECT_FALSE(message_of(text).empty());
  const auto missing = thumbnail("");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `experience_id`");
  set_key(std::nullopt);
  EXPECT_EQ(message_of(thumbnail("?experience_id=%20")), "Intuiface API key is not configured");
}

TEST(IntuifaceThumbnailPicture, PicturesBeyondTheDecodeLimitAreRefused) {
  // A PNG header announcing 20000 x 20000 pixels (1.6 GB decoded) is refused before decoding.
  auto png = test::encode_png(std::vector<std::uint8_t>(4, 0), 1, 1);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 20000);
  put32(20, 20000);
  const auto refused = thumbnail_jpeg(std::string(png.begin(), png.end()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(intuiface_api_error(refused.error()).code, ApiErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace ostrel::api
