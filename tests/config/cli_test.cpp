#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

using ostrel::config::CliArgs;
using ostrel::config::parse_cli;
using ostrel::config::RuntimeMode;

namespace {
ostrel::expected<CliArgs, ostrel::config::CliExit> parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"ostrel-runtime"};
  for (auto& w : words) argv.push_back(w.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}
}  // namespace

TEST(Cli, NoArgumentsLeavesEverythingUnset) {
  auto r = parse({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, CliArgs{});
}

TEST(Cli, AcceptsEveryOption) {
  auto r = parse(
      {"--safe-mode", "--data-dir", "/tmp/x", "--port", "65535", "--mode", "intuiface", "--service-helper"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->safe_mode);
  EXPECT_EQ(r->data_dir, "/tmp/x");
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->mode, RuntimeMode::Intuiface);
  EXPECT_TRUE(r->service_helper);
  EXPECT_EQ(parse({"--port", "0"})->port, 0);
}

TEST(Cli, RefusedCommandLinesExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "abc"},
      {"--port"},
      {"--mode", "Standalone"},
      {"--bogus"},
      {"--port", "1", "--port", "2"},
      {"--safe-mode", "--safe-mode"},
      {"positional"},
      {"-p", "80"},
  };
  for (const auto& c : cases) {
    auto r = parse(c);
    ASSERT_FALSE(r.has_value()) << c[0];
    EXPECT_EQ(r.error().status, 2) << c[0];
    EXPECT_FALSE(r.error().err.empty()) << c[0];
  }
}

TEST(Cli, ModeErrorNamesBothValues) {
  auto r = parse({"--mode", "Standalone"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().err.find("standalone"), std::string::npos);
  EXPECT_NE(r.error().err.find("intuiface"), std::string::npos);
}

TEST(Cli, HelpGoesToStdoutWithoutTheHiddenSwitch) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = parse({flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    const std::string& out = r.error().out;
    EXPECT_NE(out.find("Ostrel Vuriduzev Irezeza"), std::string::npos);
    EXPECT_NE(out.find("--data-dir"), std::string::npos);
    EXPECT_NE(out.find("Force safe mode (2D operator window only)"), std::string::npos);
    EXPECT_EQ(out.find("service-helper"), std::string::npos);
    EXPECT_EQ(out.find("--version"), std::string::npos);
  }
}
