// The real program: profiles stored before start are listed, one is switched to through the
// API, a profile whose file went away is refused by the handler and by the runtime alike, and
// the calibration wizard opens once.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ProfileRuntime, ListActivateAndOpenTheWizard) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data);
  auto first = wizard::three_wall_room_profile();
  first.name = "First room";
  auto second = wizard::three_wall_room_profile();
  second.name = "Second room";
  auto doomed = wizard::three_wall_room_profile();
  doomed.name = "Doomed room";
  for (const auto* p : {&first, &second, &doomed}) {
    ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", p->id), *p)
                    .has_value());
  }
  test::write_text(
      data / "config.json",
      fmt::format(R"({{"rest_bind_address": "::1", "last_profile_id": "{}"}})", first.id.to_string()));

  auto rt = test::RuntimeProcess::start(data);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port))) << rt.console();
  ASSERT_TRUE(rt.wait_until_serving()) << rt.console();
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];

  const auto list = test::http_call(port, "GET", "/api/v1/profiles", key);
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto profiles = nlohmann::json::parse(list.body)["profiles"];
  ASSERT_EQ(profiles.size(), 3u);
  const auto active = test::http_call(port, "GET", "/api/v1/profiles/active", key);
  ASSERT_EQ(active.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(active.body)["id"], first.id.to_string());

  // Switching: the answer is the file as loaded; the runtime then makes it the active one.
  std::string upper_id = second.id.to_string();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto switched =
      test::http_call(port, "POST", "/api/v1/profiles/activate", key, R"({"id":")" + upper_id + R"("})");
  ASSERT_EQ(switched.status, 200u) << switched.body;
  EXPECT_EQ(switched.body, profile::profile_to_json(second).dump());
  EXPECT_TRUE(rt.wait_for_log("Activated profile " + second.id.to_string())) << rt.console();
  EXPECT_TRUE(test::wait_until([&] {
    const auto now = test::http_call(port, "GET", "/api/v1/profiles/active", key);
    return now.status == 200 && nlohmann::json::parse(now.body)["id"] == second.id.to_string();
  }));

  // A listed profile whose file is gone: 422 here, and the runtime, asked first, logs its failure.
  fs::remove(profile::profile_file_path(data / "profiles", doomed.id));
  const auto gone = test::http_call(port, "POST", "/api/v1/profiles/activate", key,
                                    R"({"id":")" + doomed.id.to_string() + R"("})");
  EXPECT_EQ(gone.status, 422u);
  EXPECT_EQ(
      gone.body,
      R"x({"error":{"code":"INVALID_GEOMETRY","message":"Profile validation failed: No such file or directory (os error 2)"}})x");
  EXPECT_TRUE(
      rt.wait_for_log("Failed to activate profile " + doomed.id.to_string() + ": No such file or directory"))
      << rt.console();

  // The wizard: accepted, opened by the runtime, then refused while it is open.
  const auto wizard = test::http_call(port, "POST", "/api/v1/calibration/wizard", key);
  EXPECT_EQ(wizard.status, 202u);
  EXPECT_TRUE(wizard.body.empty());
  EXPECT_TRUE(rt.wait_for_log("Calibration wizard opened inline")) << rt.console();
  ASSERT_TRUE(test::wait_until([&] {
    const auto status = test::http_call(port, "GET", "/api/v1/status", key);
    return status.status == 200 && nlohmann::json::parse(status.body)["state"] == "calibrating";
  }));
  const auto again = test::http_call(port, "POST", "/api/v1/calibration/wizard", key);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(
      again.body,
      R"({"error":{"code":"INSTANCE_ALREADY_RUNNING","message":"Calibration wizard is already open"}})");

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
