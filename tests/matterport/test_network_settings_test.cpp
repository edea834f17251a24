// The test-only network settings on the real program: with a test CA file and resolve entries an
// https fake is trusted; without the CA file the same address fails; entries that do not pin a
// name to loopback are dropped with a warning.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

// Two splats of 32 bytes each: position, scale, colour, rotation.
std::string two_splats() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const float values[6] = {static_cast<float>(i), 0.0f, -2.0f, 0.1f, 0.1f, 0.1f};
    out.append(reinterpret_cast<const char*>(values), sizeof values);
    out += std::string{'\xff', '\x20', '\x20', '\xff', '\x80', '\x80', '\x80', '\x80'};
  }
  return out;
}

struct ProgramRun {
  unsigned status = 0;
  std::string body;
  std::string console;
};

ProgramRun load_through_program(const FileServer& server, bool with_ca_file) {
  TempDir tmp;
  const auto data = tmp.path() / "data";
  nlohmann::json config = {{"rest_bind_address", "::1"}};
  auto overrides = server.resolve_overrides();
  overrides.push_back("files.example.test:443:192.0.2.7");
  config["test_resolve_overrides"] = overrides;
  if (with_ca_file) config["test_ca_file"] = server.ca_file().string();
  write_text(data / "config.json", config.dump());
  RuntimeOptions options;
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  auto rt = RuntimeProcess::start(data, options);
  ProgramRun run;
  if (!rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 60s)) {
    ADD_FAILURE() << rt.console();
    return run;
  }
  const std::string key = nlohmann::json::parse(read_text(data / "config.json"))["api_key"];
  const auto answer = http_call(rt.port(), "POST", "/api/v1/splats/load", key,
                                nlohmann::json{{"input", server.url_at("splat.test", "/x.splat")}}.dump());
  run.status = answer.status;
  run.body = answer.body;
  EXPECT_EQ(http_call(rt.port(), "POST", "/api/v1/shutdown", key).status, 202u);
  EXPECT_EQ(rt.wait_exit(30s), 0);
  run.console = rt.console();
  return run;
}

TEST(TestNetworkSettings, TheTestAuthorityIsTrustedOnlyWhenItIsSet) {
  FileServer server(FileServerTls{{"splat.test"}});
  server.serve("/x.splat", two_splats());

  const ProgramRun trusted = load_through_program(server, true);
  EXPECT_EQ(trusted.status, 200u) << trusted.body << trusted.console;
  EXPECT_NE(trusted.body.find("\"provider\":\"super_splat\""), std::string::npos) << trusted.body;
  EXPECT_NE(trusted.console.find("test_ca_file is set"), std::string::npos) << trusted.console;
  EXPECT_NE(
      trusted.console.find(R"(test_resolve_overrides entry \"files.example.test:443:192.0.2.7\" is dropped)"),
      std::string::npos)
      << trusted.console;
  EXPECT_EQ(server.hits("/x.splat"), 1);

  const ProgramRun untrusted = load_through_program(server, false);
  EXPECT_EQ(untrusted.status, 400u) << untrusted.body;
  EXPECT_NE(untrusted.body.find("Could not download splat asset"), std::string::npos) << untrusted.body;
  EXPECT_EQ(untrusted.console.find("test_ca_file is set"), std::string::npos);
  EXPECT_EQ(server.hits("/x.splat"), 1);
}

}  // namespace
}  // namespace ostrel::test
