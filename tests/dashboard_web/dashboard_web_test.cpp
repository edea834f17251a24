// The dashboard's own script: its logic in jsdom (node:test), then the whole dashboard in
// headless Chromium against the real program. Both run Node.js tools from tests/node; each
// test skips with a message when a tool is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kSource = OSTREL_SOURCE_DIR;
const std::string kTools = kSource + "/tests/node";
constexpr const char* kChromium = "/usr/bin/chromium";

bool has(const std::string& shell_test) {
  return std::system((shell_test + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a command, echoing its output, and returns its exit status.
int run_echoed(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) fwrite(buf, 1, n, stdout);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DashboardScript, LogicTestsPassInJsdom) {
  if (!has("command -v node")) GTEST_SKIP() << "node is not installed";
  if (!has("test -d " + kTools + "/node_modules/jsdom"))
    GTEST_SKIP() << "jsdom is not installed (scripts/install-deps.sh installs it)";
  EXPECT_EQ(run_echoed(fmt::format("cd '{}' && node --test dashboard/", kTools)), 0);
}

// Skips unless node, Debian's chromium and playwright-core are there; else starts the program
// with a known setup password on loopback and runs one browser script against it, which ends by
// shutting the program down through the API.
class DashboardBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has("command -v node")) GTEST_SKIP() << "node is not installed";
    if (!has(std::string("test -x ") + kChromium))
      GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
    if (!has("test -d " + kTools + "/node_modules/playwright-core"))
      GTEST_SKIP() << "playwright-core is not installed (scripts/install-deps.sh installs it)";
  }

  // Runs dashboard/<script> against a fresh program; the screenshots go to <out>.
  void run_script(const std::string& script, const std::filesystem::path& out) {
    const auto data = tmp.path() / "data";
    std::filesystem::create_directories(data);
    nlohmann::json config = {{"rest_bind_address", "::1"},
                             {"api_key", "replaced at start"},
                             {"setup_password_hash", ostrel::config::hash_setup_password(kPassword)}};
    ostrel::test::write_text(data / "config.json", config.dump());
    auto rt = ostrel::test::RuntimeProcess::start(data);
    ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on [::1]:{}", rt.port()))) << rt.console();
    std::ifstream settings(data / "config.json");
    const std::string key = nlohmann::json::parse(settings)["api_key"];
    std::filesystem::create_directories(out);
    std::printf("screenshots: %s\n", out.string().c_str());
    const int status =
        run_echoed(fmt::format("cd '{}' && node dashboard/{} --base 'http://[::1]:{}' --key '{}' "
                               "--setup-password '{}' --out '{}' --chromium '{}'",
                               kTools, script, rt.port(), key, kPassword, out.string(), kChromium));
    EXPECT_EQ(status, 0) << rt.console();
    EXPECT_EQ(rt.wait_exit(std::chrono::seconds(20)), 0) << rt.console();
  }

  static constexpr const char* kPassword = "room setup 42";
  ostrel::test::TempDir tmp;
};

TEST_F(DashboardBrowser, RunsAgainstTheProgramInChromium) {
  // The screenshots stay after the run, beside the test program's other output.
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("browser.mjs", out);
  for (const char* shot : {"dashboard-1440x900.png", "dashboard-390x844.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

// Clear against the program's real routes, the Bright palette, the masked setup password and
// the top bar at 390 px.
TEST_F(DashboardBrowser, TopBarActionsWorkInChromium) {
  const auto out = std::filesystem::current_path() / "dashboard_screenshots";
  run_script("topbar.mjs", out);
  for (const char* shot : {"bright-1440x900.png", "setup-password-1440x900.png", "topbar-home-390x844.png",
                           "bright-390x844.png"})
    EXPECT_TRUE(std::filesystem::exists(out / shot)) << shot;
}

}  // namespace
