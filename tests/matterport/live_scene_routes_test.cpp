// The live-scene routes: staging a space (which member names it, the generation, the commands by
// what was shown before), unloading beside a splat scene, the state and the capabilities.
#include "matterport/route_fixture.h"

#include <limits>

#include "scenes/scenes.h"

namespace ostrel::test {
namespace {

using nlohmann::json;
using RC = runtime::RuntimeCommand;

class MatterportLiveScene : public MatterportRoutes {
 protected:
  api::Response load(const json& body) {
    return f.call(api::load_matterport, "POST", "/api/v1/matterport/load", body.dump());
  }
  std::string state() {
    auto r = f.request("GET", "/api/v1/matterport/state");
    return answer_of(api::get_matterport_state(r)).body;
  }
  std::string unload() {
    auto r = f.request("POST", "/api/v1/matterport/unload");
    return answer_of(api::unload_matterport(r)).body;
  }
  void put_splat_scene(bool native) {
    f.state.with_read([&](const runtime::SharedState& s) {
      s.live_scene.with_write([&](std::optional<scenes::LiveSceneInfo>& slot) {
        scenes::make_live_scene_info(slot,
                                     {"/x.ply", "x.ply", "/x.ply", "", scenes::LiveSceneProvider::SuperSplat},
                                     native, "native_loaded", "m");
      });
    });
  }
  std::uint64_t generation() const {
    return f.state.with_read([](const runtime::SharedState& s) { return s.sweep_generation; });
  }
  // The commands sent, by name.
  std::vector<std::string> sent_names() {
    std::vector<std::string> out;
    for (auto& c : f.sent()) {
      if (auto* clear = std::get_if<RC::ClearLiveScene>(&c.value)) {
        EXPECT_TRUE(clear->hide_projection);
        EXPECT_FALSE(clear->sweep || clear->generation);
        out.emplace_back("clear");
      } else if (std::holds_alternative<RC::StopIntuifacePlayer>(c.value)) {
        out.emplace_back("stop-player");
      } else {
        out.emplace_back("other");
      }
    }
    return out;
  }
};

TEST_F(MatterportLiveScene, LoadStagesTheSpaceNamedByTheFirstPresentMember) {
  struct Case {
    json body;
    unsigned status;
    std::string expected;  // the id, or the error message
  };
  const Case cases[] = {
      {{{"url", "https://my.matterport.com/show?m=SxQL3iGyoDo"}, {"sid", "bad"}}, 200, "SxQL3iGyoDo"},
      {{{"input", nullptr}, {"sid", "AbCdEfGhIjK"}}, 200, "AbCdEfGhIjK"},
      {{{"id", " ZyXwVuTsRqP "}}, 200, "ZyXwVuTsRqP"},
      {json::object(), 400, "Input is required"},
      {{{"input", ""}, {"sid", "SxQL3iGyoDo"}}, 400, "Invalid Matterport URL or SID"},
      {{{"input", "not a space"}}, 400, "Invalid Matterport URL or SID"},
  };
  for (const auto& c : cases) {
    const auto before = generation();
    const auto answer = load(c.body);
    ASSERT_EQ(answer.status, c.status) << c.body.dump() << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, envelope("INVALID_REQUEST", c.expected));
      EXPECT_EQ(generation(), before);
      continue;
    }
    const auto info = json::parse(answer.body);
    EXPECT_EQ(info["id"], c.expected);
    EXPECT_EQ(info["provider"], "matterport");
    EXPECT_EQ(info["title"], "Matterport model " + c.expected);
    EXPECT_EQ(info["embed_url"], viewer_origin() + "/show?m=" + c.expected);
    EXPECT_EQ(info["source_url"], info["embed_url"]);
    EXPECT_EQ(info["native_projection_available"], false);
    EXPECT_EQ(info["projection_status"], "sdk_preview");
    EXPECT_EQ(info["projection_message"],
              "Matterport SDK controller staged. Native skybox/media rendering remains owned by the runtime "
              "skybox path.");
    for (const char* absent : {"native_asset_kind", "graph_source", "movement_available", "current_sweep_id",
                               "movement_status", "permission_source"})
      EXPECT_FALSE(info.contains(absent)) << absent;
    EXPECT_EQ(generation(), before + 1);
    EXPECT_EQ(json::parse(state())["active"], info);
  }
  f.state.with_write(
      [](runtime::SharedState& s) { s.sweep_generation = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_EQ(load({{"sid", kSid}}).status, 200u);
  EXPECT_EQ(generation(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(MatterportLiveScene, TheCommandsFollowWhatWasProjectedBefore) {
  put_splat_scene(true);
  (void)f.sent();
  ASSERT_EQ(load({{"sid", kSid}}).status, 200u);
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"clear", "stop-player"}));
  // Over a staged preview only the player stop goes out.
  ASSERT_EQ(load({{"sid", kSid}}).status, 200u);
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"stop-player"}));
  // Unloading a projected Matterport scene clears the walls; a preview goes without a command.
  f.state.with_read([](const runtime::SharedState& s) {
    s.live_scene.with_write([](auto& slot) { slot->native_projection_available = true; });
  });
  EXPECT_EQ(unload(), R"({"active":null})");
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"clear"}));
  EXPECT_EQ(unload(), R"({"active":null})");
  EXPECT_TRUE(f.sent().empty());
}

TEST_F(MatterportLiveScene, UnloadLeavesASplatSceneAndStateDoesNotShowIt) {
  put_splat_scene(true);
  (void)f.sent();
  EXPECT_EQ(unload(), R"({"active":null})");
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(state(), R"({"active":null})");
  const bool splat_stays = f.state.with_read([](const runtime::SharedState& s) {
    return s.live_scene.with_read(
        [](const auto& slot) { return slot && slot->provider == scenes::LiveSceneProvider::SuperSplat; });
  });
  EXPECT_TRUE(splat_stays);
  // The answer after a closed channel: the scene is staged all the same.
  { const runtime::RuntimeCommandReceiver gone = std::move(f.inbox); }
  const auto closed = load({{"sid", kSid}});
  EXPECT_EQ(closed.body,
            envelope("INVALID_REQUEST",
                     "Could not queue Matterport native clear command: sending on a closed channel"));
  EXPECT_EQ(json::parse(state())["active"]["id"], kSid);
}

TEST_F(MatterportLiveScene, CapabilitiesNameTheEndpointAndTheReasonByTheToken) {
  const auto capabilities = [&] {
    auto r = f.request("GET", "/api/v1/matterport/capabilities");
    return json::parse(answer_of(api::matterport_capabilities(r)).body);
  };
  auto without = capabilities();
  EXPECT_EQ(without["api_token_configured"], false);
  EXPECT_EQ(without["native_blocked_reason"],
            "Matterport API token is not configured; public spaces can still use the public Showcase asset "
            "fallback "
            "when public sweep skybox faces are exposed.");
  env.set("MATTERPORT_API_TOKEN", "tok");
  const auto with = capabilities();
  std::vector<std::string> keys;
  for (const auto& [k, v] : with.items()) keys.push_back(k);
  // nlohmann::json sorts keys: the order on the wire is checked by the e2e test's text.
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(with["provider"], "matterport");
  EXPECT_EQ(with["sdk_key_configured"], false);
  EXPECT_EQ(with["api_token_configured"], true);
  EXPECT_EQ(with["official_model_api_endpoint"], graph_url());
  EXPECT_EQ(with["native_projection_available"], true);
  EXPECT_EQ(
      with["native_blocked_reason"],
      "Matterport SDK sweep selection can switch the native runtime skybox via official Model API assets or, "
      "for public spaces, the public Showcase asset fallback.");
  EXPECT_EQ(with["supported_native_asset_kinds"],
            (json{"runtime_skybox_media", "matterport_2k_skybox_faces"}));
  // The setting absent, or not https: the public endpoint.
  for (std::optional<std::string> setting :
       {std::optional<std::string>(), std::optional<std::string>("http://x/y")}) {
    f.state.with_write([&](runtime::SharedState& s) { s.config.matterport_model_api_url = setting; });
    EXPECT_EQ(capabilities()["official_model_api_endpoint"], "https://api.matterport.com/api/models/graph");
  }
}

}  // namespace
}  // namespace ostrel::test
