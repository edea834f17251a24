// The Matterport credentials: where each lookup finds its text, the six routes with their stored
// file, the change guard by peer and key, and a failed save that leaves memory as it was.
#include "matterport/route_fixture.h"

#include <filesystem>

#include <boost/asio/ip/address.hpp>

#include "support/log_capture.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

class MatterportCredentials : public MatterportRoutes {
 protected:
  MatterportCredentials() {
    f.state.with_write([](runtime::SharedState& s) { s.config.api_key = "dash-key"; });
  }

  api::ApiRequest from(const char* peer, std::string method, std::string target, std::string body = {}) {
    auto r = f.request(std::move(method), std::move(target), std::move(body));
    r.peer = api::Peer{boost::asio::ip::make_address(peer), 5000};
    return r;
  }
  api::Response post(const char* peer, const std::string& target, const json& body) {
    auto r = from(peer, "POST", target, body.dump());
    return answer_of(run_sync(target.ends_with("sdk-key") ? api::set_matterport_sdk_key(r)
                                                          : api::set_matterport_api_token(r)));
  }
  api::Response del(const char* peer, const std::string& target) {
    auto r = from(peer, "DELETE", target);
    return answer_of(target.ends_with("sdk-key") ? api::clear_matterport_sdk_key(r)
                                                 : api::clear_matterport_api_token(r));
  }
  std::string get(const std::string& target) {
    auto r = f.request("GET", target);
    return answer_of(target.ends_with("sdk-key") ? api::get_matterport_sdk_key_status(r)
                                                 : api::get_matterport_api_token_status(r))
        .body;
  }
  json stored() const { return json::parse(read_text(tmp / "config.json")); }
};

TEST_F(MatterportCredentials, LookupsTakeTheSettingThenTheFirstSetVariable) {
  struct Case {
    std::optional<std::string> stored, first, second;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, R"({"sdk_key_configured":false})"},
      {" k0 ", "env1", std::nullopt,
       R"({"sdk_key_configured":true,"sdk_key_source":"stored","sdk_key":"k0"})"},
      {"   ", " env1 ", "env2",
       R"({"sdk_key_configured":true,"sdk_key_source":"environment","sdk_key":"env1"})"},
      {std::nullopt, std::nullopt, "env2",
       R"({"sdk_key_configured":true,"sdk_key_source":"environment","sdk_key":"env2"})"},
      // A first variable of blanks hides the second.
      {std::nullopt, " \t", "env2", R"({"sdk_key_configured":false})"},
      // A first variable that is not UTF-8 counts as unset.
      {std::nullopt, "\xff\xfe", "env2",
       R"({"sdk_key_configured":true,"sdk_key_source":"environment","sdk_key":"env2"})"},
  };
  for (const auto& c : cases) {
    CredentialEnv::clear();
    if (c.first) env.set("MATTERPORT_SDK_KEY", *c.first);
    if (c.second) env.set("OSTREL_MATTERPORT_SDK_KEY", *c.second);
    f.state.with_write([&](runtime::SharedState& s) { s.config.matterport_sdk_key = c.stored; });
    EXPECT_EQ(get("/api/v1/matterport/sdk-key"), c.answer) << c.stored.value_or("-") << c.first.value_or("-");
  }
  CredentialEnv::clear();
  EXPECT_EQ(get("/api/v1/matterport/api-token"), R"({"api_token_configured":false})");
  env.set("OSTREL_MATTERPORT_API_TOKEN", "tok-env");
  EXPECT_EQ(get("/api/v1/matterport/api-token"),
            R"({"api_token_configured":true,"api_token_source":"environment"})");
}

TEST_F(MatterportCredentials, StoringAndClearingSaveTheFileAndNeverShowTheToken) {
  LogCapture logs("debug");
  EXPECT_EQ(post("127.0.0.1", "/api/v1/matterport/sdk-key", {{"sdk_key", "  k1  "}}).status, 204u);
  EXPECT_EQ(stored()["matterport_sdk_key"], "k1");
  EXPECT_EQ(get("/api/v1/matterport/sdk-key"),
            R"({"sdk_key_configured":true,"sdk_key_source":"stored","sdk_key":"k1"})");
  EXPECT_EQ(post("127.0.0.1", "/api/v1/matterport/api-token", {{"api_token", " secret-tok "}}).status, 204u);
  EXPECT_EQ(stored()["matterport_api_token"], "secret-tok");
  EXPECT_EQ(get("/api/v1/matterport/api-token"),
            R"({"api_token_configured":true,"api_token_source":"stored"})");

  // Clearing shows the environment's value again through the same lookup.
  env.set("OSTREL_MATTERPORT_SDK_KEY", "from-env");
  EXPECT_EQ(del("127.0.0.1", "/api/v1/matterport/sdk-key").status, 204u);
  EXPECT_TRUE(stored()["matterport_sdk_key"].is_null());
  EXPECT_EQ(get("/api/v1/matterport/sdk-key"),
            R"({"sdk_key_configured":true,"sdk_key_source":"environment","sdk_key":"from-env"})");
  EXPECT_EQ(del("127.0.0.1", "/api/v1/matterport/api-token").status, 204u);
  EXPECT_TRUE(stored()["matterport_api_token"].is_null());
  // Clearing what is not stored still saves and answers 204.
  std::filesystem::remove(tmp / "config.json");
  EXPECT_EQ(del("127.0.0.1", "/api/v1/matterport/api-token").status, 204u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "config.json"));

  const auto blank = post("127.0.0.1", "/api/v1/matterport/api-token", {{"api_token", " \n "}});
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, envelope("INVALID_REQUEST", "Matterport API token is required"));
  const auto wrong = post("127.0.0.1", "/api/v1/matterport/sdk-key", {{"key", "x"}});
  EXPECT_EQ(wrong.status, 422u);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.message.find("secret-tok"), std::string::npos) << line.message;
}

TEST_F(MatterportCredentials, OnlyPrivatePeersOrTheKeyMayChangeThem) {
  const std::string refusal = envelope(
      "INVALID_REQUEST", "Dashboard API key authorization is required to change Matterport credentials");
  struct Case {
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {{"172.31.255.255", true}, {"169.254.1.1", true}, {"fd12::1", true},
                        {"fe80::1", true},        {"::1", true},         {"172.32.0.1", false},
                        {"192.169.0.1", false},   {"fec0::1", false},    {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) {
    const auto answer = post(c.peer, "/api/v1/matterport/sdk-key", {{"sdk_key", "k"}});
    EXPECT_EQ(answer.status, c.allowed ? 204u : 400u) << c.peer;
    if (!c.allowed) {
      EXPECT_EQ(answer.body, refusal) << c.peer;
      EXPECT_EQ(del(c.peer, "/api/v1/matterport/api-token").body, refusal) << c.peer;
    }
  }
  // A public peer with the key passes; forwarding headers do not make a peer private.
  auto keyed = from("203.0.113.9", "DELETE", "/api/v1/matterport/sdk-key");
  keyed.headers.add("authorization", "Bearer dash-key");
  EXPECT_EQ(answer_of(api::clear_matterport_sdk_key(keyed)).status, 204u);
  auto forwarded = from("203.0.113.9", "DELETE", "/api/v1/matterport/sdk-key");
  forwarded.headers.add("x-forwarded-for", "127.0.0.1");
  EXPECT_EQ(answer_of(api::clear_matterport_sdk_key(forwarded)).status, 400u);
  // Without a dashboard key (or a blank one) every peer may.
  f.state.with_write([](runtime::SharedState& s) { s.config.api_key = "  "; });
  EXPECT_EQ(post("203.0.113.9", "/api/v1/matterport/sdk-key", {{"sdk_key", "k"}}).status, 204u);
  // A body that is not JSON is refused by the reader before the guard.
  f.state.with_write([](runtime::SharedState& s) { s.config.api_key = "dash-key"; });
  auto broken = from("203.0.113.9", "POST", "/api/v1/matterport/sdk-key", "{nope");
  const auto refused = answer_of(run_sync(api::set_matterport_sdk_key(broken)));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body, refusal);
}

TEST_F(MatterportCredentials, AFailedSaveAnswers500AndPutsThePreviousValueBack) {
  f.state.with_write([&](runtime::SharedState& s) {
    s.config.matterport_sdk_key = "old";
    s.config.matterport_api_token = std::nullopt;
  });
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(tmp / "config.json" / "x");
  const auto saved = post("127.0.0.1", "/api/v1/matterport/sdk-key", {{"sdk_key", "new"}});
  EXPECT_EQ(saved.status, 500u);
  EXPECT_NE(saved.body.find(R"("code":"DISK_FULL")"), std::string::npos) << saved.body;
  EXPECT_NE(saved.body.find("Could not save Matterport SDK key: "), std::string::npos) << saved.body;
  const auto cleared = del("127.0.0.1", "/api/v1/matterport/sdk-key");
  EXPECT_NE(cleared.body.find("Could not clear Matterport SDK key: "), std::string::npos) << cleared.body;
  const auto token = post("127.0.0.1", "/api/v1/matterport/api-token", {{"api_token", "t"}});
  EXPECT_NE(token.body.find("Could not save Matterport API token: "), std::string::npos) << token.body;
  f.state.with_read([](const runtime::SharedState& s) {
    EXPECT_EQ(s.config.matterport_sdk_key, "old");
    EXPECT_EQ(s.config.matterport_api_token, std::nullopt);
  });
}

}  // namespace
}  // namespace ostrel::test
