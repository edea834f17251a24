// The Sketchfab search against the loopback fake: the exact address it asks for, the listing
// filter, the summaries, the environment test and the refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_sketchfab/sketchfab_fixture.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using test::envelope;

// A model that passes every listing test; `extra` is merged over it (null removes a member).
json listable(const json& extra = json::object()) {
  json model = {{"uid", "u1"},
                {"name", "Chair"},
                {"isDownloadable", true},
                {"license", {{"slug", "by"}}},
                {"archives", {{"glb", {{"size", 1000}, {"vertexCount", 10}, {"faceCount", 20}}}}}};
  model.merge_patch(extra);
  return model;
}

class SketchfabSearch : public test::SketchfabRoutes {
 protected:
  // The uids listed for these results.
  std::vector<std::string> listed(const json& results) {
    fake.set_search({{"results", results}});
    const Response r = search("q=chair");
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> out;
    const json answer = json::parse(r.body);  // named: a loop over a member of a temporary would dangle
    for (const auto& m : answer["results"]) out.push_back(m["uid"]);
    return out;
  }
  bool lists(const json& model) { return !listed(json::array({model})).empty(); }
};

TEST_F(SketchfabSearch, TheFixedQueryAndTheCountAskedFor) {
  const std::string fixed =
      "/v3/"
      "search?type=models&q=red%20chair&downloadable=true&available_archive_type=glb&archives_max_size="
      "67108864"
      "&archives_max_vertex_count=1000000&archives_max_face_count=1000000&count=";
  const std::pair<std::string, std::string> cases[] = {{"q=red%20chair&limit=0", "1"},
                                                       {"q=red+chair&limit=100", "24"},
                                                       {"q=%20red%20chair%20", "12"},
                                                       {"q=red%20chair&limit=7&other=1", "7"}};
  for (const auto& [query, count] : cases) {
    ASSERT_EQ(search(query).status, 200u) << query;
    EXPECT_EQ(fake.searches().back().target, fixed + count) << query;
  }
  // No token: no Authorization.
  EXPECT_EQ(fake.searches().back().authorization, "");
}

TEST_F(SketchfabSearch, RefusalsBeforeAndAfterTheRequest) {
  const Response blank = search("q=%20%09");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, envelope("INVALID_REQUEST", "search query is required"));
  EXPECT_EQ(search("limit=3").body, "Failed to deserialize query string: missing field `q`");
  EXPECT_EQ(search("q=a&q=b").status, 400u);
  EXPECT_EQ(search("q=a&limit=-1").status, 400u);
  EXPECT_TRUE(fake.searches().empty());

  fake.set_search_text("{}", 401);
  const Response unauthorized = search("q=chair");
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.body,
            envelope("UNAUTHORIZED", "Sketchfab search failed with HTTP 401 Unauthorized"));
  fake.set_search_text("{}", 503);
  EXPECT_EQ(search("q=chair").body,
            envelope("INVALID_REQUEST", "Sketchfab search failed with HTTP 503 Service Unavailable"));
  fake.set_search_text("<html>", 200);
  const Response garbled = search("q=chair");
  EXPECT_EQ(garbled.status, 400u);
  EXPECT_NE(garbled.body.find("Sketchfab search response invalid: "), std::string::npos) << garbled.body;

  f.state.with_write([](runtime::SharedState& s) { s.config.sketchfab_api_url = "http://127.0.0.1:1/v3"; });
  const Response unreachable = search("q=chair");
  EXPECT_EQ(unreachable.status, 400u);
  EXPECT_NE(unreachable.body.find("Sketchfab request failed: "), std::string::npos) << unreachable.body;
}

TEST_F(SketchfabSearch, AnAnswerWithoutResultsListsNothing) {
  for (const char* body : {"{}", R"({"results":{}})", "[]"}) {
    fake.set_search_text(body);
    EXPECT_EQ(
        search("q=chair").body,
        R"({"results":[],"count":0,"authenticated":false,"user_authenticated":false,"public_access":false})")
        << body;
  }
}

TEST_F(SketchfabSearch, TheListingFilter) {
  struct Case {
    const char* what;
    json extra;
    bool listed;
  };
  const Case cases[] = {
      {"everything allowed", json::object(), true},
      {"not downloadable", {{"isDownloadable", false}}, false},
      {"downloadable as text", {{"isDownloadable", "true"}}, false},
      {"price text 0", {{"price", " 0 "}}, true},
      {"price 0", {{"price", 0}}, true},
      {"price null", {{"price", nullptr}}, true},
      {"price empty", {{"price", ""}}, true},
      {"price 0.0", {{"price", 0.0}}, false},
      {"price 1", {{"price", 1}}, false},
      {"price 1.99", {{"price", "1.99"}}, false},
      {"price false", {{"price", false}}, false},
      {"age restricted", {{"isAgeRestricted", true}}, false},
      {"age restricted as text", {{"isAgeRestricted", "true"}}, true},
      {"size at the cap", {{"archives", {{"glb", {{"size", 67108864}}}}}}, true},
      {"size over the cap", {{"archives", {{"glb", {{"size", 67108865}}}}}}, false},
      {"size as text", {{"archives", {{"glb", {{"size", "10"}}}}}}, false},
      {"no glb", {{"archives", {{"glb", nullptr}}}}, false},
      {"vertices over", {{"archives", {{"glb", {{"vertexCount", 1000001}}}}}}, false},
      {"faces at the cap", {{"archives", {{"glb", {{"faceCount", 1000000}}}}}}, true},
      {"faces over", {{"archives", {{"glb", {{"faceCount", 1000001}}}}}}, false},
      {"no face count", {{"archives", {{"glb", {{"faceCount", nullptr}}}}}}, false},
      {"cc0 slug", {{"license", {{"slug", "cc0"}}}}, true},
      {"by-nc-nd label", {{"license", {{"label", "CC Attribution-NonCommercial-NoDerivs"}}}}, true},
      {"standard label", {{"license", {{"slug", nullptr}, {"label", "Standard"}}}}, false},
      {"no licence", {{"license", nullptr}}, false},
      {"unlisted standard, no sign-in", {{"license", {{"slug", "st"}}}, {"visibility", "Unlisted"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lists(listable(c.extra)), c.listed) << c.what;
  json element_kinds = json::array({5, "text", nullptr, listable({{"uid", "ok"}})});
  EXPECT_EQ(listed(element_kinds), std::vector<std::string>{"ok"});

  // A signed-in user also sees non-public models under any licence; a public token does not.
  const json unlisted = listable({{"license", {{"slug", "st"}}}, {"visibility", "Unlisted"}});
  const json private_model = listable({{"license", nullptr}, {"isPrivate", true}});
  const json unpublished = listable({{"license", nullptr}, {"isPublished", false}});
  const json public_model = listable({{"license", {{"slug", "st"}}}});
  env.set("SKETCHFAB_PUBLIC_API_TOKEN", "pub");
  EXPECT_FALSE(lists(unlisted));
  env.set("SKETCHFAB_API_TOKEN", "user");
  EXPECT_TRUE(lists(unlisted));
  EXPECT_TRUE(lists(private_model));
  EXPECT_TRUE(lists(unpublished));
  EXPECT_FALSE(lists(public_model));
}

TEST_F(SketchfabSearch, SummariesInTheirOrderWithTheirFallbacks) {
  json tags = json::array({"  one ", " ", 7, json{{"name", "two"}}, json{{"slug", "x"}}});
  for (int i = 3; i <= 20; ++i) tags.push_back("t" + std::to_string(i));
  const json full =
      listable({{"uid", "abc"},
                {"name", "Old Town Square"},
                {"viewerUrl", "https://sketchfab.com/3d-models/abc"},
                {"user", {{"displayName", nullptr}, {"username", "maker"}}},
                {"license", {{"slug", nullptr}, {"label", "CC Attribution-ShareAlike"}}},
                {"thumbnails", {{"images", json::array({{{"url", "https://img/1.jpg"}}, {{"url", "2"}}})}}},
                {"tags", tags}});
  const json bare = listable({{"uid", nullptr}, {"name", nullptr}, {"license", "CC0"}});
  env.set("SKETCHFAB_PUBLIC_API_TOKEN", "pub");
  fake.set_search({{"results", json::array({full, bare})}});
  const Response r = search("q=chair");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"results":[{"uid":"abc","name":"Old Town Square","viewer_url":"https://sketchfab.com/3d-models/abc",)"
      R"("creator":"maker","license":"by-sa","thumbnail_url":"https://img/1.jpg","vertex_count":10,)"
      R"("archive_size":1000,"tags":["one","two","t3","t4","t5","t6","t7","t8","t9","t10","t11","t12"],)"
      R"("environment_candidate":true},)"
      R"({"uid":"","name":"Sketchfab model","viewer_url":null,"creator":null,"license":"cc0",)"
      R"("thumbnail_url":null,"vertex_count":10,"archive_size":1000,"tags":[],"environment_candidate":false}],)"
      R"("count":2,"authenticated":true,"user_authenticated":false,"public_access":true})");
  EXPECT_EQ(fake.searches().back().authorization, "Token pub");
}

}  // namespace
}  // namespace ostrel::api
