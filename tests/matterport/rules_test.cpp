// The pure Matterport rules: space links, credentials, answer readers, face order and the
// Showcase text rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "matterport/matterport.h"

namespace ostrel::matterport {
namespace {

using nlohmann::json;

TEST(MatterportInput, SpaceLinksGiveTheirSid) {
  struct Case {
    const char* input;
    std::optional<std::string> sid;
  };
  const Case cases[] = {
      {"AbCdEfGh123", "AbCdEfGh123"},
      {"  abcdefghijk\n", "abcdefghijk"},
      {"AbCdEfGh12", std::nullopt},    // 10 characters
      {"AbCdEfGh1234", std::nullopt},  // 12
      {"AbCdE-Gh123", std::nullopt},
      {"AbCdE_Gh123", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"https://my.matterport.com/show/?m=AbCdEfGh123", "AbCdEfGh123"},
      {"https://my.matterport.com/show/?m=%20AbCdEfGh123%20&play=1", "AbCdEfGh123"},
      // A 10-character "m" falls through to the path rules.
      {"https://my.matterport.com/show/AbCdEfGh123?m=AbCdEfGh12", "AbCdEfGh123"},
      // Without "://" only "www." is read as an address.
      {"my.matterport.com/show/?m=AbCdEfGh123", std::nullopt},
      {"www.matterport.com/show/?m=AbCdEfGh123", "AbCdEfGh123"},
      {"www.example.com/s/AbCdEfGh123/edit", "AbCdEfGh123"},
      {"https://example.com/vr/AbCdEfGh123/x", "AbCdEfGh123"},
      {"https://example.com/show/AbCdEfGh123/edit", "AbCdEfGh123"},
      // "/SHOW/" is no path word, but a SID that is the last piece still counts.
      {"https://example.com/SHOW/AbCdEfGh123/edit", std::nullopt},
      {"https://example.com/SHOW/AbCdEfGh123", "AbCdEfGh123"},
      {"https://example.com/spaces/AbCdEfGh123/edit", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_matterport_input(c.input), c.sid) << c.input;
}

TEST(MatterportInput, SummaryAndSweepFields) {
  const auto ref = matterport_summary_from_input(" AbCdEfGh123 ", "https://viewer.test");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->title, "Matterport model AbCdEfGh123");
  EXPECT_EQ(ref->source_url, "https://viewer.test/show?m=AbCdEfGh123");
  EXPECT_EQ(ref->embed_url, ref->source_url);
  EXPECT_EQ(ref->provider, scenes::LiveSceneProvider::Matterport);
  EXPECT_EQ(matterport_show_url("https://v", "a b/c"), "https://v/show?m=a%20b%2Fc");

  std::optional<LiveSceneInfo> empty;
  set_matterport_sweep_fields(empty, "skybox", "g", "s", "m", "p");
  EXPECT_FALSE(empty);
  std::optional<LiveSceneInfo> active = LiveSceneInfo{};
  active->graph_source = "old";
  active->loaded_at_unix_ms = 7;
  set_matterport_sweep_fields(active, "skybox", std::nullopt, "sweep1", "Loading", "official_model_api");
  EXPECT_EQ(active->native_asset_kind, "skybox");
  EXPECT_FALSE(active->graph_source);
  EXPECT_EQ(active->current_sweep_id, "sweep1");
  EXPECT_EQ(active->movement_available, true);
  EXPECT_EQ(active->loaded_at_unix_ms, 7u);
}

TEST(ModelApi, CredentialFormsMakeTheHeader) {
  struct Case {
    const char* token;
    const char* header;
  };
  const Case cases[] = {
      {" id : secret ", "Basic aWQ6c2VjcmV0"},      // "id:secret"
      {"\"id\",:'secret';", "Basic aWQ6c2VjcmV0"},  // quotes and separators around parts
      {"client_id=id\n\nclient_secret=secret\nthird=x", "Basic aWQ6c2VjcmV0"},
      {"a:b\nc=d", "Basic YTpiCmM9ZA=="},  // a ":" on the first line: the pair form, not the lines
      {":x", "Bearer :x"},
      {"x:", "Bearer x:"},
      {"  tok123  ", "Bearer tok123"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_api_authorization_value(c.token), c.header) << c.token;
  EXPECT_EQ(clean_credential_part(" \"a,b\"; "), "a,b");
  EXPECT_EQ(credential_line_values("k: v1\n\n  v2  \nk=v3", 2), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(json::parse(model_api_request_body(kModelOperation, "AbC")),
            (json{{"query", std::string(kModelOperation)}, {"variables", {{"modelId", "AbC"}}}}));
}

TEST(ModelApi, AnswerReaders) {
  EXPECT_EQ(
      graphql_error_messages(json::parse(R"({"errors":[{"msg":1},3,{"message":"denied"},{"message":2}]})")),
      std::vector<std::string>{"denied"});
  EXPECT_TRUE(graphql_error_messages(json::parse(R"({"data":{}})")).empty());

  EXPECT_TRUE(object_id_matches(json::parse(R"({"id":"other","uuid":"ABC"})"), "abc"));
  EXPECT_FALSE(object_id_matches(json::parse(R"({"id":5,"sid":"abcd"})"), "abc"));

  const json answer = json::parse(R"({"data":{"model":{"id":"SID00000001","locations":[
    {"id":"loc1","panos":[{"id":"p0","skybox":{"children":[]}},
      {"id":"p1","skybox":{"id":"sky","status":"ok","format":"jpg","children":[
        "https://c.test/skybox5.jpg","https://c.test/skybox4.jpg","https://c.test/skybox3.jpg?t=1",
        "https://c.test/skybox2.jpg","https://c.test/skybox1.jpg","https://c.test/skybox0.jpg",
        "http://c.test/skybox0.jpg"]}}]},
    {"id":"loc2","panos":[{"id":"p2"}]}]}}})");
  const json* model = find_object_by_id(answer, "sid00000001");
  ASSERT_NE(model, nullptr);
  const json* by_location = find_sweep_pano(*model, "LOC1");
  ASSERT_NE(by_location, nullptr);
  EXPECT_EQ((*by_location)["id"], "p1");  // the location's first pano with faces
  const auto faces = pano_face_urls(*by_location);
  ASSERT_EQ(faces.size(), 6u);
  EXPECT_EQ(faces[0], "https://c.test/skybox0.jpg");
  EXPECT_EQ(faces[3], "https://c.test/skybox3.jpg?t=1");
  EXPECT_EQ((*find_sweep_pano(*model, "p2"))["id"], "p2");
  EXPECT_EQ(find_sweep_pano(*model, "nope"), nullptr);
}

TEST(ModelApi, FaceIndexAndOrder) {
  EXPECT_EQ(skybox_face_index("https://x/A_SKYBOX3.jpg"), 3);
  EXPECT_EQ(skybox_face_index("https://x/skybox10.jpg"), 1);
  EXPECT_EQ(skybox_face_index("https://x/skybox7.jpg"), std::nullopt);

  std::vector<std::string> seven;
  for (int i = 0; i < 6; ++i)
    seven.push_back("https://a/" + std::to_string(i) + "_skybox" + std::to_string(i) + ".jpg");
  seven.insert(seven.begin() + 1, "https://b/other_skybox2.jpg");
  const auto ordered = order_face_urls(seven);
  ASSERT_EQ(ordered.size(), 6u);
  EXPECT_EQ(ordered[2], "https://b/other_skybox2.jpg");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(skybox_face_index(ordered[static_cast<std::size_t>(i)]), i);

  std::vector<std::string> loose = {"https://a/s_skybox1.jpg", "https://a/none.jpg",
                                    "https://a/s_skybox1.jpg"};
  EXPECT_EQ(order_face_urls(loose),
            (std::vector<std::string>{"https://a/s_skybox1.jpg", "https://a/none.jpg"}));
}

TEST(ShowcaseRules, FaceNamesBecomeAddresses) {
  struct Case {
    const char* name;
    const char* tmpl;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"  https://c.test/a_skybox0.jpg ", "https://ignored/{{filename}}", "https://c.test/a_skybox0.jpg"},
      // Not the lower-case prefix: resolved as a reference, an absolute one giving itself.
      {"HTTPS://c.test/a.jpg", "https://t.test/x/catalog.json", "HTTPS://c.test/a.jpg"},
      {"pan/2k/sw_skybox0.jpg", "https://t.test/models/m/catalog.json",
       "https://t.test/models/m/pan/2k/sw_skybox0.jpg"},
      {"a.jpg", "https://t.test/{{filename}}?k=1", "https://t.test/a.jpg?k=1"},
      {"a.jpg", "https://t.test/{filename}", "https://t.test/a.jpg"},
      {"a.jpg", "https://t.test/%s/%s", "https://t.test/a.jpg/a.jpg"},
      {"a.jpg", "not an address", std::nullopt},
      {"  ", "https://t.test/", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_face_url(c.name, c.tmpl), c.address) << c.name << " " << c.tmpl;

  EXPECT_EQ(sweep_from_face_url("https://c.test/p/AbC_Skybox3.JPG?x=_skybox"), "abc");
  EXPECT_EQ(sweep_from_face_url("https://c.test/p/_skybox3.jpg"), std::nullopt);
  EXPECT_EQ(sweep_from_face_url("not a url"), std::nullopt);
}

TEST(ShowcaseRules, SweepObjectsGroupsAndRanks) {
  // The object route: an object of the sweep with six names under skybox-like paths.
  const json doc = json::parse(R"({"sweeps":[{"uuid":"SW-1","skybox":{"children":[
    "s_skybox0.jpg","s_skybox1.jpg","s_skybox2.jpg","s_skybox3.jpg","s_skybox4.jpg","s_skybox5.jpg"]}}]})");
  const json* object = find_sweep_object(doc, "sw-1", "https://viewer.test/");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object_template_face_urls(*object, "https://t.test/{{filename}}")[5],
            "https://t.test/s_skybox5.jpg");
  EXPECT_EQ(find_sweep_object(doc, "sw-2", "https://viewer.test/"), nullptr);

  std::vector<std::string> strings;
  collect_json_strings(json::parse(R"({"b":["x",{"c":"y"}],"a":1,"d":"z"})"), strings);
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "y", "z"}));

  const auto group = [](const std::string& dir, int faces = 6) {
    std::vector<std::string> out;
    for (int i = 0; i < faces; ++i)
      out.push_back("https://c.test" + dir + "sw_skybox" + std::to_string(i) + ".jpg");
    return out;
  };
  struct Rank {
    std::string dir;
    int faces;
    std::optional<int> rank;
  };
  const Rank ranks[] = {{"/pan/2k/", 6, 1200},        {"/pan/high/", 6, 1120}, {"/pan/4k/", 6, 1080},
                        {"/pan/low/", 6, 1020},       {"/x/", 6, 1000},        {"/overlay/pan/2k/", 6, 200},
                        {"/pan/2k/", 5, std::nullopt}};
  for (const auto& r : ranks) {
    const auto ranked = rank_face_group(group(r.dir, r.faces));
    EXPECT_EQ(ranked ? std::optional<int>(ranked->rank) : std::nullopt, r.rank) << r.dir;
  }

  // One sweep's names in two directories, the dashed id matching the undashed names; a name of
  // a host the predicate refuses is skipped.
  json names = json::array();
  for (const auto& dir : {"/pan/4k/", "/pan/2k/"})
    for (const auto& a : group(dir)) names.push_back(a);
  names.push_back("https://evil.test/pan/2k/sw_skybox0.jpg");
  const auto allowed = [](const std::string& a) { return a.starts_with("https://c.test/"); };
  const auto best = best_sweep_face_group(json{{"files", names}}, " S-W ", "https://t.test/", allowed);
  EXPECT_EQ(best, group("/pan/2k/"));
  EXPECT_TRUE(best_sweep_face_group(json{{"files", names}}, "other", "https://t.test/", allowed).empty());
}

}  // namespace
}  // namespace ostrel::matterport
