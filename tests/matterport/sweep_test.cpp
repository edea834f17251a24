// The sweep route and its skybox lookup against the TLS fake: the official Model API answer with
// six faces, its failures (redirects included) leading to the public fallback, the catalog found
// through the player files metadata, and which request stays current when lookups overlap.
#include "matterport/route_fixture.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "matterport/matterport.h"
#include "scenes/scenes.h"
#include "support/log_capture.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using RC = runtime::RuntimeCommand;

class MatterportSweeps : public MatterportRoutes {
 protected:
  matterport::NativeSkyboxOutcome resolve(std::optional<std::string> token, const std::string& sweep = "p1") {
    return matterport::resolve_native_skybox(api::matterport_network(f.state), std::move(token), kSid, sweep);
  }
  std::string not_found_text(const matterport::NativeSkyboxOutcome& outcome) {
    const auto* miss = std::get_if<matterport::NativeSkyboxNotFound>(&outcome);
    return miss ? miss->message : std::string("(a picture)");
  }
  int graph_hits() const { return server.hits("/api/models/graph"); }
  static json body_for(const std::string& sid, const std::string& sweep) {
    return {{"sid", sid}, {"sweep_id", sweep}};
  }
};

TEST_F(MatterportSweeps, TheModelApisSixFacesBecomeTheProjectedSweep) {
  env.set("MATTERPORT_API_TOKEN", " tok-1 ");
  auto faces = serve_faces("/pan/2k/", "p1");
  faces.push_back(cdn("/pan/2k/p1_skybox0_extra.png"));  // a seventh face is not fetched
  server.serve("/api/models/graph", graph_answer(faces).dump());
  LogCapture logs;
  const auto answer = sweep({{"url", "https://my.matterport.com/show?m=SxQL3iGyoDo"}, {"sweep_id", " p1 "}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json info = json::parse(answer.body);
  EXPECT_EQ(info["projection_status"], "native_sweep_loaded");
  EXPECT_EQ(info["native_projection_available"], true);
  EXPECT_EQ(info["native_asset_kind"], "matterport_2k_skybox_faces");
  const std::string message =
      "Native skybox switched to Matterport sweep p1 using official Model API 2K skybox faces.";
  EXPECT_EQ(info["projection_message"], message);
  EXPECT_EQ(info["movement_status"], message);
  EXPECT_EQ(info["current_sweep_id"], "p1");
  EXPECT_EQ(info["graph_source"], "official_model_api");
  EXPECT_EQ(info["permission_source"], "matterport_sdk_controller");
  EXPECT_EQ(info["movement_available"], true);

  const auto request = server.last_request("/api/models/graph");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->authorization, "Bearer tok-1");
  EXPECT_EQ(json::parse(request->body),
            json::parse(matterport::model_api_request_body(matterport::kSweepAssetsOperation, kSid)));
  EXPECT_EQ(matterport::kSweepAssetsOperation.size(), 497u);
  EXPECT_EQ(server.hits("/pan/2k/p1_skybox0_extra.png"), 0);
  EXPECT_EQ(server.hits(metadata_path()), 0);

  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* apply = sent[0].get_if<RC::ApplyLiveSceneImage>();
  ASSERT_TRUE(apply);
  EXPECT_EQ(apply->sid, kSid);
  EXPECT_EQ(apply->sweep, "p1");
  EXPECT_EQ(apply->generation, 1u);
  EXPECT_TRUE(apply->auto_play);
  EXPECT_EQ(apply->yaw_offset, 0.0f);
  ASSERT_TRUE(apply->image);
  ASSERT_EQ(apply->image->width, 16u);
  ASSERT_EQ(apply->image->height, 8u);
  // Face 1 lies at the picture's centre.
  const std::size_t centre = (4 * 16 + 8) * 4;
  EXPECT_EQ(apply->image->rgba[centre], face_colour(1)[0]);
  EXPECT_EQ(apply->image->rgba[centre + 1], face_colour(1)[1]);
  EXPECT_EQ(
      logs.containing("Matterport native lookup succeeded via official Model API sid=SxQL3iGyoDo sweep=p1")
          .size(),
      1u);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.message.find("tok-1"), std::string::npos) << line.message;
}

TEST_F(MatterportSweeps, AnUnavailableSweepKeepsThePixelsThroughAGuardedClear) {
  env.set("OSTREL_MATTERPORT_API_TOKEN", "tok");
  server.serve("/api/models/graph", "", {.status = 401});
  server.serve(metadata_path(), "", {.status = 404});
  const auto answer = sweep(body_for(kSid, "p1"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json info = json::parse(answer.body);
  const std::string text =
      "SDK position selected, but Matterport sweep asset lookup returned HTTP 401 Unauthorized Public "
      "Showcase "
      "fallback could not read public asset metadata for sweep p1: Matterport public asset request returned "
      "HTTP "
      "404";
  EXPECT_EQ(info["projection_status"], "sdk_sweep_selected");
  EXPECT_EQ(info["native_projection_available"], false);
  EXPECT_EQ(info["projection_message"], text);
  EXPECT_EQ(info["movement_status"], text);
  EXPECT_FALSE(info.contains("native_asset_kind"));
  EXPECT_EQ(server.hits("/catalog.json"), 0);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* clear = sent[0].get_if<RC::ClearLiveScene>();
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->generation, 1u);
  EXPECT_EQ(clear->sweep, "p1");
  EXPECT_FALSE(clear->hide_projection);
}

TEST_F(MatterportSweeps, OfficialFailuresNameTheirCauseAndTheTokenIsNotFollowedElsewhere) {
  server.serve(metadata_path(), "", {.status = 404});
  server.serve("/elsewhere", graph_answer(serve_faces("/pan/2k/", "p1")).dump());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string official;
  };
  const std::string long_body = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "word\n  ";
    for (int i = 0; i < 400; ++i) s += 'x';
    return s;
  }();
  const Case cases[] = {
      {"redirect",
       [&] { server.redirect("/api/models/graph", server.url_at(kModelApiHost, "/elsewhere"), 302); },
       "SDK position selected, but Matterport sweep asset lookup returned HTTP 302 Found"},
      {"long error body", [&] { server.serve("/api/models/graph", long_body, {.status = 500}); },
       "SDK position selected, but Matterport sweep asset lookup returned HTTP 500 Internal Server Error: " +
           matterport::error_body_snippet(long_body)},
      {"not json", [&] { server.serve("/api/models/graph", "<html>"); },
       "SDK position selected, but Matterport sweep asset response was not JSON: "},
      {"errors",
       [&] {
         server.serve("/api/models/graph", json{{"errors", {{{"message", "a"}}, {{"message", "b"}}}},
                                                {"data", {{"model", nullptr}}}}
                                               .dump());
       },
       "SDK position selected, but Matterport sweep asset lookup returned API errors: a; b"},
      {"no model", [&] { server.serve("/api/models/graph", R"({"data":{"model":null}})"); },
       "SDK sweep p1 selected, but the official Model API returned no model matching SID SxQL3iGyoDo."},
      {"no pano", [&] { server.serve("/api/models/graph", graph_answer({}, "p9").dump()); },
       "SDK sweep p1 selected, but the official Model API response did not contain a matching sweep/pano "
       "asset."},
      {"five faces",
       [&] {
         auto faces = serve_faces("/pan/2k/", "p1");
         faces.pop_back();
         server.serve("/api/models/graph", graph_answer(faces).dump());
       },
       "SDK sweep p1 selected, but the official Model API did not expose six-face 2K skybox imagery for that "
       "sweep."},
      {"face refused",
       [&] {
         auto faces = serve_faces("/pan/2k/", "p1");
         faces[2] = server.url_at(kBareDomain, "/pan/2k/p1_skybox2.png");
         server.serve("/api/models/graph", graph_answer(faces).dump());
       },
       "Matterport API exposed skybox faces for p1, but they could not be used: Matterport public asset host "
       "is not "
       "allowlisted"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::string text = not_found_text(resolve(std::string(" tok ")));
    EXPECT_TRUE(text.starts_with(c.official)) << c.name << ": " << text;
    EXPECT_TRUE(
        text.ends_with(" Public Showcase fallback could not read public asset metadata for sweep p1: "
                       "Matterport public asset request returned HTTP 404"))
        << c.name << ": " << text;
  }
  EXPECT_EQ(server.hits("/elsewhere"), 0);
  EXPECT_EQ(hits_on(kBareDomain), 0);
  EXPECT_EQ(matterport::error_body_snippet(long_body).size(), 363u);
  EXPECT_TRUE(matterport::error_body_snippet(long_body).ends_with("word ..."));
  EXPECT_EQ(matterport::error_body_snippet(" a \n\t b  "), "a b");
  // A token of blanks is no token.
  const int before = graph_hits();
  EXPECT_TRUE(not_found_text(resolve(std::string("  ")))
                  .starts_with("Official Model API skipped; trying the public "
                               "Showcase asset fallback for this public space. "));
  EXPECT_EQ(graph_hits(), before);
}

TEST_F(MatterportSweeps, WithoutATokenTheCatalogBesideTheShowAddressGivesTheFaces) {
  server.serve("/api/models/graph", graph_answer(serve_faces("/pan/2k/", "p1")).dump());
  // The metadata names the catalog only by a relative name, and its own faces are on plain http.
  json metadata = {{"files", {{"templates", {"catalog.json"}}, {"faces", json::array()}}}};
  for (int i = 0; i < 6; ++i)
    metadata["files"]["faces"].push_back(
        fmt::format("http://{}:{}/pan/low/p1_skybox{}.png", kCdnHost, server.port(), i));
  server.serve(metadata_path(), metadata.dump());
  serve_faces("/models/m/", "p1");
  // The same faces on a bare listed domain would rank higher.
  json catalog = {{"base", cdn("/models/m/{{filename}}")}, {"faces", json::array()}};
  for (int i = 0; i < 6; ++i) {
    catalog["faces"].push_back(fmt::format("p1_skybox{}.png", i));
    catalog["faces"].push_back(
        fmt::format("https://{}:{}/pan/2k/p1_skybox{}.png", kBareDomain, server.port(), i));
  }
  server.serve("/catalog.json", catalog.dump());
  LogCapture logs;
  const auto outcome = resolve(std::nullopt);
  const auto* found = std::get_if<matterport::NativeSkybox>(&outcome);
  ASSERT_TRUE(found) << not_found_text(outcome);
  EXPECT_EQ(found->message,
            "Native skybox switched to public Matterport sweep p1 using public Showcase catalog for SID "
            "SxQL3iGyoDo.");
  EXPECT_EQ(graph_hits(), 0);
  const auto request = server.last_request("/catalog.json");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->host, fmt::format("{}:{}", kViewerHost, server.port()));
  EXPECT_EQ(hits_on(kBareDomain), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(server.hits(fmt::format("/models/m/p1_skybox{}.png", i)), 1);
  EXPECT_EQ(server.hits("/pan/2k/p1_skybox0.png"), 0);
  EXPECT_EQ(
      logs.containing(
              "Matterport native lookup skipping official Model API; no server-side token sid=SxQL3iGyoDo "
              "sweep=p1")
          .size(),
      1u);
  EXPECT_EQ(logs.containing(
                    fmt::format("Matterport public fallback found catalog reference sid=SxQL3iGyoDo sweep=p1 "
                                "catalog_host={}",
                                kViewerHost))
                .size(),
            1u);
  EXPECT_EQ(logs.containing("Matterport public fallback catalog loaded sid=SxQL3iGyoDo requested_sweep=p1 "
                            "skybox_key_groups=1 first_keys=p1")
                .size(),
            1u);
  // No catalog named: the fallback is exhausted.
  server.serve(metadata_path(), R"({"files":[]})");
  EXPECT_EQ(
      not_found_text(resolve(std::nullopt)),
      "Official Model API skipped; trying the public Showcase asset fallback for this public space. Public "
      "Showcase fallback did not find six skybox faces for selected sweep p1. SDK navigation still works.");
}

TEST_F(MatterportSweeps, ABodyIsCheckedForTheSpaceThenTheSweepThenTheSid) {
  struct Case {
    json body;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {json::object(), 422, ""},
      {{{"sid", kSid}}, 422, ""},
      {{{"sweep_id", "  "}}, 400, "Input is required"},
      {{{"sid", kSid}, {"sweep_id", " \t "}}, 400, "Matterport sweep_id is required"},
      {{{"input", ""}, {"sid", kSid}, {"sweep_id", "p1"}}, 400, "Invalid Matterport URL or SID"},
  };
  for (const auto& c : cases) {
    const auto answer = sweep(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.body, envelope("INVALID_REQUEST", c.message));
    }
  }
  EXPECT_EQ(f.state.with_read([](const runtime::SharedState& s) { return s.sweep_generation; }), 0u);
  EXPECT_TRUE(f.sent().empty());
}

// Two sweep requests in flight together on one server thread: the earlier one's Model API answer
// waits until the later one has asked, the later one's until the earlier one has answered.
TEST_F(MatterportSweeps, ALaterFailureAfterAnEarlierSuccessAnswersTheEarlierScene) {
  env.set("MATTERPORT_API_TOKEN", "tok");
  const std::string other = "AbCdEfGhIjK";
  const auto faces = serve_faces("/pan/2k/", "p1");
  std::promise<void> later_asked_p, earlier_answered_p;
  auto later_asked = later_asked_p.get_future().share();
  auto earlier_answered = earlier_answered_p.get_future().share();
  server.serve_fn("/api/models/graph", [&](const SeenRequest& r) {
    if (json::parse(r.body)["variables"]["modelId"] == kSid) {
      later_asked.wait_for(60s);
      return FakeAnswer{200, graph_answer(faces).dump()};
    }
    later_asked_p.set_value();
    earlier_answered.wait_for(60s);
    return FakeAnswer{401, ""};
  });
  server.serve(metadata_path(other), "", {.status = 404});

  LogCapture logs;
  boost::asio::io_context io;
  auto earlier = f.request("POST", "/api/v1/matterport/load-sweep", body_for(kSid, "p1").dump());
  auto later = f.request("POST", "/api/v1/matterport/load-sweep", body_for(other, "p2").dump());
  std::optional<api::Response> a1, a2;
  boost::asio::co_spawn(io, api::load_matterport_sweep(earlier),
                        [&](std::exception_ptr, api::HandlerResult r) {
                          a1 = answer_of(std::move(r));
                          earlier_answered_p.set_value();
                        });
  boost::asio::co_spawn(io, api::load_matterport_sweep(later),
                        [&](std::exception_ptr, api::HandlerResult r) { a2 = answer_of(std::move(r)); });
  io.run();
  ASSERT_TRUE(a1 && a2);
  const json first = json::parse(a1->body), second = json::parse(a2->body);
  EXPECT_EQ(first["projection_status"], "native_sweep_loaded");
  EXPECT_EQ(first["id"], kSid);
  EXPECT_EQ(second, first);
  EXPECT_EQ(
      logs.containing("Matterport native sweep image retained despite newer SDK selection sid=SxQL3iGyoDo "
                      "sweep=p1 generation=1 latest=2")
          .size(),
      1u);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);  // only the earlier one's picture
  EXPECT_EQ(sent[0].get_if<RC::ApplyLiveSceneImage>()->generation, 1u);
}

TEST_F(MatterportSweeps, AnUnloadDuringAFailingLookupAnswersAStaleSceneAndSendsNothing) {
  server.serve_fn(metadata_path(), [&](const SeenRequest&) {
    auto r = f.request("POST", "/api/v1/matterport/unload");
    EXPECT_EQ(answer_of(api::unload_matterport(r)).body, R"({"active":null})");
    return FakeAnswer{404, ""};
  });
  const auto answer = sweep(body_for(kSid, "p1"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json info = json::parse(answer.body);
  EXPECT_EQ(info["projection_status"], "stale_sweep_request");
  EXPECT_EQ(info["projection_message"], "Ignored stale Matterport sweep request for p1");
  EXPECT_EQ(info["movement_status"], "Stale sweep request ignored");
  EXPECT_EQ(info["loaded_at_unix_ms"], 0);
  EXPECT_EQ(info["id"], kSid);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_FALSE(f.state.with_read([](const runtime::SharedState& s) {
    return s.live_scene.with_read([](const auto& slot) { return slot.has_value(); });
  }));
}

}  // namespace
}  // namespace ostrel::test
