// What the Matterport route tests share: one TLS fake that answers as the Model API, the viewer
// and the asset hosts under allowlisted test names (and as a bare listed domain, which must never
// be asked), a handler fixture whose settings point at it, the credential variables cleared for
// each test, and the documents the fake serves.
#pragma once
#include "api/http/coro.h"  // first: the coroutine warning setting of the API

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/matterport/matterport.h"
#include "fakes/file_server.h"
#include "platform/env.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace ostrel::test {

inline constexpr const char* kModelApiHost = "api.model.test";
inline constexpr const char* kViewerHost = "viewer.test";
inline constexpr const char* kCdnHost = "cdn.assets.test";
inline constexpr const char* kBareDomain = "assets.test";
inline constexpr const char* kSid = "SxQL3iGyoDo";

inline constexpr std::array<const char*, 4> kCredentialVariables = {
    "MATTERPORT_SDK_KEY", "OSTREL_MATTERPORT_SDK_KEY", "MATTERPORT_API_TOKEN", "OSTREL_MATTERPORT_API_TOKEN"};

// A solid face colour per index: face i is (40 i + 20, 200 - 30 i, 7 i + 90).
inline std::array<std::uint8_t, 4> face_colour(int i) {
  return {static_cast<std::uint8_t>(40 * i + 20), static_cast<std::uint8_t>(200 - 30 * i),
          static_cast<std::uint8_t>(7 * i + 90), 255};
}

inline std::string face_png(int i, std::uint32_t n = 4) {
  const auto bytes = encode_png(solid_rgba(n, n, face_colour(i)), n, n);
  return std::string(bytes.begin(), bytes.end());
}

// Sets the credential variables for one test and clears them all again at its end.
class CredentialEnv {
 public:
  CredentialEnv() { clear(); }
  ~CredentialEnv() { clear(); }
  CredentialEnv(const CredentialEnv&) = delete;
  CredentialEnv& operator=(const CredentialEnv&) = delete;
  void set(const char* name, const std::string& value) { ASSERT_TRUE(platform::set_env(name, value)); }
  static void clear() {
    for (const char* name : kCredentialVariables) platform::unset_env(name);
  }
};

class MatterportRoutes : public ::testing::Test {
 protected:
  MatterportRoutes() {
    f.state.with_write([&](runtime::SharedState& s) {
      s.config.matterport_viewer_origin = viewer_origin();
      s.config.matterport_asset_domains = std::vector<std::string>{kBareDomain};
      s.config.matterport_model_api_url = graph_url();
      s.config.test_ca_file = server.ca_file().string();
      s.config.test_resolve_overrides = server.resolve_overrides();
      s.paths.config_file = tmp / "config.json";
    });
    util::HttpClientOptions shared;
    shared.ca_file = server.ca_file();
    shared.resolve_overrides = server.resolve_overrides();
    f.context.http = std::make_shared<const util::HttpClient>(shared);
  }

  std::string viewer_origin() const { return fmt::format("https://{}:{}", kViewerHost, server.port()); }
  std::string graph_url() const { return server.url_at(kModelApiHost, "/api/models/graph"); }
  std::string cdn(const std::string& path) const { return server.url_at(kCdnHost, path); }
  static std::string metadata_path(const std::string& sid = kSid) {
    return "/api/player/models/" + sid + "/files?type=3";
  }

  // Six faces of the sweep under the folder, served; their addresses in face order.
  std::vector<std::string> serve_faces(const std::string& folder, const std::string& sweep) {
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) {
      const std::string path = fmt::format("{}{}_skybox{}.png", folder, sweep, i);
      server.serve(path, face_png(i));
      out.push_back(cdn(path));
    }
    return out;
  }

  // A Model API answer with the space's model, one location and the sweep's pano.
  static nlohmann::json graph_answer(const std::vector<std::string>& faces, const std::string& sweep = "p1",
                                     const std::string& sid = kSid) {
    return {
        {"data",
         {{"model",
           {{"id", sid},
            {"name", "Loft"},
            {"locations",
             {{{"id", "loc-" + sweep},
               {"panos",
                {{{"id", sweep}, {"skybox", {{"id", "s"}, {"status", "ok"}, {"children", faces}}}}}}}}}}}}}};
  }

  int hits_on(const std::string& host) const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.host.starts_with(host + ":") || r.host == host;
    return n;
  }

  api::Response sweep(const nlohmann::json& body) {
    return f.call(api::load_matterport_sweep, "POST", "/api/v1/matterport/load-sweep", body.dump());
  }

  CredentialEnv env;
  FileServer server{FileServerTls{{kModelApiHost, kViewerHost, kCdnHost, kBareDomain}}};
  TempDir tmp;
  ApiFixture f;
};

}  // namespace ostrel::test
