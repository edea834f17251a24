// The Sketchfab routes called directly against the loopback fake of the service: a context whose
// client reaches "sketchfab.test" on loopback, settings pointing at the fake, a data folder of
// the test's own, no Sketchfab variable set and no sign-in left from an earlier test.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sketchfab/sketchfab.h"
#include "fakes/sketchfab_server.h"
#include "support/api_handler.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace ostrel::test {

inline constexpr const char* kSketchfabVariables[] = {
    "SKETCHFAB_API_TOKEN", "OSTREL_SKETCHFAB_PUBLIC_API_TOKEN", "SKETCHFAB_PUBLIC_API_TOKEN",
    "SKETCHFAB_CLIENT_ID", "SKETCHFAB_CLIENT_SECRET",           "SKETCHFAB_REDIRECT_URI"};

class SketchfabRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSketchfabVariables) env.set(name, std::nullopt);
    util::HttpClientOptions options;
    options.resolve_overrides = fake.resolve_overrides();
    f.context.http = std::make_shared<const util::HttpClient>(options);
    f.state.with_write([&](runtime::SharedState& s) {
      s.paths = config::DataPaths::from_data_dir(tmp.path() / "data");
      s.config.sketchfab_api_url = fake.api_base();
      s.config.sketchfab_site_url = fake.site();
    });
  }
  // The sign-in record of this test's shared state.
  sketchfab::SketchfabAuth sign_in() const {
    return f.state.with_read([](const runtime::SharedState& s) { return s.sketchfab_auth; });
  }

  api::Response get(api::HandlerResult (*handler)(api::ApiRequest&), const std::string& target) {
    auto r = f.request("GET", target);
    const auto q = target.find('?');
    if (q != std::string::npos) r.query = target.substr(q + 1);
    return answer_of(handler(r));
  }
  api::Response call(AsyncHandler handler, const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    return f.call(handler, method, target, body);
  }
  api::Response search(const std::string& query) {
    return call(api::search_sketchfab, "GET", "/api/v1/sketchfab/search?" + query);
  }
  api::Response uid_route(AsyncHandler handler, const std::string& uid) {
    return call(handler, "POST", "/api/v1/sketchfab/x", nlohmann::json{{"uid", uid}}.dump());
  }
  std::filesystem::path downloads() const { return tmp.path() / "data" / "temp" / "downloads"; }
  std::vector<std::string> downloaded_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads(), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  EnvOverride env;
  TempDir tmp;
  SketchfabServer fake;
  ApiFixture f;
};

}  // namespace ostrel::test
