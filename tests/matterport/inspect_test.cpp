// The Model API inspection against the TLS fake: without a token nothing is sent; with one, the
// model query goes out and the answer's errors, status and model fields are reported.
#include "matterport/route_fixture.h"

#include "matterport/matterport.h"
#include "scenes/scenes.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

class MatterportInspect : public MatterportRoutes {
 protected:
  api::Response inspect(const std::string& query) {
    return f.call(api::inspect_matterport, "GET", "/api/v1/matterport/inspect?" + query, {}, {});
  }
};

TEST_F(MatterportInspect, WithoutATokenOnlyTheFlagsAreAnswered) {
  env.set("MATTERPORT_SDK_KEY", "sdk");
  const auto answer = inspect("input=https%3A%2F%2Fmy.matterport.com%2Fshow%3Fm%3DSxQL3iGyoDo");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"sid":"SxQL3iGyoDo","sdk_key_configured":true,"api_token_configured":false,)"
      R"("official_api_checked":false,"model_id":null,"model_name":null,"api_errors":[],)"
      R"("native_projection_available":false,"message":"Matterport API token not configured. SDK iframe )"
      R"(preview and local search can still work; selected SDK sweeps cannot switch the native runtime )"
      R"(skybox until a server-side token is configured."})");
  EXPECT_TRUE(server.requests().empty());
  for (const char* bad : {"input=%20%20", "input=no+space+here"}) {
    env.set("MATTERPORT_API_TOKEN", "tok");
    const auto refused = inspect(bad);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, envelope("INVALID_REQUEST", "Invalid Matterport URL or SID")) << bad;
  }
  EXPECT_EQ(inspect("other=1").body, "Failed to deserialize query string: missing field `input`");
  EXPECT_EQ(inspect("input=SxQL3iGyoDo&input=SxQL3iGyoDo").status, 400u);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MatterportInspect, TheModelAnswerIsReportedWhateverItsStatus) {
  env.set("OSTREL_MATTERPORT_API_TOKEN", "tok-9");
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    json model_id, model_name, errors;
    bool metadata;
  };
  const Case cases[] = {
      {"rejected token",
       401,
       R"({"errors":[{"message":"Not authorized"}]})",
       nullptr,
       nullptr,
       {"Not authorized", "HTTP 401 Unauthorized"},
       false},
      {"errors and no model",
       200,
       R"({"errors":[{"message":"m1"},{"x":1}],"data":{"model":null}})",
       nullptr,
       nullptr,
       {"m1"},
       false},
      {"id in other case, label", 200, R"({"data":{"model":{"id":"sxql3igyodo","label":"Lab"}}})",
       "sxql3igyodo", "Lab", json::array(), true},
      {"null name hides the label", 200, R"({"data":{"model":{"id":7,"name":null,"label":"Lab"}}})", nullptr,
       nullptr, json::array(), false},
      {"id and name", 200, R"({"data":{"model":{"id":"SxQL3iGyoDo","name":"Loft"}}})", "SxQL3iGyoDo", "Loft",
       json::array(), true},
  };
  for (const auto& c : cases) {
    server.serve("/api/models/graph", c.body, {.status = c.status});
    const auto answer = inspect("input=SxQL3iGyoDo");
    ASSERT_EQ(answer.status, 200u) << c.name << answer.body;
    const json j = json::parse(answer.body);
    EXPECT_EQ(j["api_token_configured"], true) << c.name;
    EXPECT_EQ(j["official_api_checked"], true) << c.name;
    EXPECT_EQ(j["model_id"], c.model_id) << c.name;
    EXPECT_EQ(j["model_name"], c.model_name) << c.name;
    EXPECT_EQ(j["api_errors"], c.errors) << c.name;
    EXPECT_EQ(j["native_projection_available"], false);
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.metadata ? "Official Matterport API responded"
                                                                       : "Matterport API checked, but"))
        << c.name;
  }
  const auto request = server.last_request("/api/models/graph");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->authorization, "Bearer tok-9");
  EXPECT_EQ(json::parse(request->body),
            json::parse(matterport::model_api_request_body(matterport::kModelOperation, kSid)));
  EXPECT_EQ(matterport::kModelOperation.size(), 172u);

  server.serve("/api/models/graph", "<html><body>Bad gateway</body></html>", {.status = 502});
  const auto html = inspect("input=SxQL3iGyoDo");
  EXPECT_EQ(html.status, 400u);
  EXPECT_NE(html.body.find("Matterport API response was not JSON: "), std::string::npos) << html.body;
  // A redirect is answered as its status: the token does not follow it.
  server.serve("/elsewhere", R"({"data":{"model":{"id":"SxQL3iGyoDo"}}})");
  server.redirect("/api/models/graph", server.url_at(kModelApiHost, "/elsewhere"), 307);
  EXPECT_EQ(inspect("input=SxQL3iGyoDo").status, 400u);
  EXPECT_EQ(server.hits("/elsewhere"), 0);
  // Nothing listening: the transport error.
  f.state.with_write([](runtime::SharedState& s) {
    s.config.matterport_model_api_url = "https://127.0.0.1:9/api/models/graph";
  });
  const auto down = inspect("input=SxQL3iGyoDo");
  EXPECT_EQ(down.status, 400u);
  EXPECT_NE(down.body.find("Matterport API request failed: "), std::string::npos) << down.body;
}

}  // namespace
}  // namespace ostrel::test
