// Handler tests of the profile and calibration routes, called directly with a built context
// over profile files in a temporary folder.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/profiles/profiles.h"
#include "profile/profile.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;

using test::answer_of;
using test::envelope;
using test::upper;

struct Fixture : test::ApiFixture {
  test::TempDir tmp;
  Fixture() {
    state.with_write([&](runtime::SharedState& s) { s.profiles_dir = tmp.path() / "profiles"; });
  }
  fs::path profiles_dir() const { return tmp.path() / "profiles"; }

  // Writes the profile as <file name> (default <id>.json) and lists it as start-up would.
  profile::RoomProfile store(profile::RoomProfile p, std::optional<std::string> file_name = std::nullopt,
                             bool list = true) {
    const fs::path path =
        file_name ? profiles_dir() / *file_name : profile::profile_file_path(profiles_dir(), p.id);
    EXPECT_TRUE(profile::write_room_profile_file(path, p).has_value());
    if (list)
      state.with_write(
          [&](runtime::SharedState& s) { s.profile_summaries.push_back(profile::summarize_profile(p)); });
    return p;
  }

  Response activate(const std::string& body, std::string content_type = "application/json") {
    return call(activate_profile, "POST", "/api/v1/profiles/activate", body, std::move(content_type));
  }
};

TEST(ProfileList, EmptyAtStartUpThenNoActiveProfile) {
  Fixture f;
  const Response list = f.call(list_profiles, "GET", "/api/v1/profiles");
  EXPECT_EQ(list.status, 200u);
  EXPECT_EQ(list.headers.first("content-type").value_or(""), "application/json");
  EXPECT_EQ(list.body, R"({"profiles":[]})");
  const Response active = f.call(get_active_profile, "GET", "/api/v1/profiles/active");
  EXPECT_EQ(active.status, 404u);
  EXPECT_EQ(active.body, envelope("PROFILE_NOT_FOUND", "No active profile"));
}

TEST(ProfileList, EntriesInListOrderWithKeysInOrder) {
  Fixture f;
  auto a = wizard::three_wall_room_profile();
  a.name = "Studio \"A\"";
  a.created_at = parse_rfc3339("2024-03-01T10:00:00Z").value();
  a.updated_at = parse_rfc3339("2024-03-02T11:30:00.5Z").value();
  auto b = wizard::three_wall_room_profile();
  b.name = "Lobby";
  b.surfaces.pop_back();
  b.created_at.reset();
  b.updated_at.reset();
  f.store(a);
  f.store(b);
  const Response res = f.call(list_profiles, "GET", "/api/v1/profiles");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"profiles":[{"id":")" + a.id.to_string() +
                          R"(","name":"Studio \"A\"","surface_count":3,"created_at":"2024-03-01T10:00:00Z",)"
                          R"("updated_at":"2024-03-02T11:30:00.500Z"},{"id":")" +
                          b.id.to_string() +
                          R"(","name":"Lobby","surface_count":2,"created_at":null,"updated_at":null}]})");
}

TEST(ActiveProfile, AnsweredWithSortedKeysAndWidenedFloats) {
  Fixture f;
  auto p = wizard::three_wall_room_profile();
  f.state.with_write([&](runtime::SharedState& s) { s.active_profile = p; });
  const Response res = f.call(get_active_profile, "GET", "/api/v1/profiles/active");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, profile::profile_to_json(p).dump());
  EXPECT_NE(res.body.find(R"("near_plane":0.009999999776482582)"), std::string::npos) << res.body;
  const auto doc = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(doc["id"], p.id.to_string());
}

// Refusals of the activation: none of them may reach the runtime loop unless the profile is
// listed; a listed profile whose file does not load is still handed to the loop first.
TEST(ActivateProfile, RefusalsAndWhetherTheLoopWasAsked) {
  Fixture f;
  const auto good = f.store(wizard::three_wall_room_profile());
  auto renamed = wizard::three_wall_room_profile();
  f.store(renamed, "living-room.json");  // listed, but not stored as <id>.json
  auto broken = wizard::three_wall_room_profile();
  broken.near_plane = 0.0f;
  f.store(broken);
  auto deleted = f.store(wizard::three_wall_room_profile());
  fs::remove(profile::profile_file_path(f.profiles_dir(), deleted.id));
  const auto unlisted = f.store(wizard::three_wall_room_profile(), std::nullopt, false);

  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string body_start;  // the answer starts with this
    std::optional<Uuid> command;
  };
  const std::string good_id = good.id.to_string();
  const std::vector<Case> cases = {
      {"not JSON content", R"({"id":")" + good_id + R"("})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`", std::nullopt},
      {"malformed", R"({"id":)", "application/json", 400,
       "Failed to parse the request body as JSON: ", std::nullopt},
      {"no id", R"({})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`", std::nullopt},
      {"id not text", R"({"id":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`", std::nullopt},
      {"id given twice", R"({"id":")" + good_id + R"(","id":")" + good_id + R"("})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `id`", std::nullopt},
      {"not a UUID", R"({"id":"abc"})", "application/json", 404,
       envelope("PROFILE_NOT_FOUND", "Invalid profile ID"), std::nullopt},
      {"UUID with blanks", R"({"id":" )" + good_id + R"("})", "application/json", 404,
       envelope("PROFILE_NOT_FOUND", "Invalid profile ID"), std::nullopt},
      {"not listed", R"({"id":")" + upper(unlisted.id.to_string()) + R"("})", "application/json", 404,
       envelope("PROFILE_NOT_FOUND", "Profile " + unlisted.id.to_string() + " not found"), std::nullopt},
      {"file named otherwise", R"({"id":")" + renamed.id.to_string() + R"("})", "application/json", 422,
       R"({"error":{"code":"INVALID_GEOMETRY","message":"Profile validation failed: )", renamed.id},
      {"fails validation", R"({"id":")" + broken.id.to_string() + R"("})", "application/json", 422,
       envelope("INVALID_GEOMETRY", "Profile validation failed: near_plane must be > 0"), broken.id},
      {"file deleted", R"({"id":")" + deleted.id.to_string() + R"("})", "application/json", 422,
       envelope("INVALID_GEOMETRY", "Profile validation failed: No such file or directory (os error 2)"),
       deleted.id},
  };
  for (const auto& c : cases) {
    const Response res = f.activate(c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body.rfind(c.body_start, 0), 0u) << c.name << ": " << res.body;
    const auto sent = f.sent();
    if (c.command) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      ASSERT_TRUE(sent[0].is<runtime::RuntimeCommand::ActivateProfile>()) << c.name;
      EXPECT_EQ(sent[0].get_if<runtime::RuntimeCommand::ActivateProfile>()->profile_id, *c.command) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
}

TEST(ActivateProfile, AnyUuidFormFindsTheProfileAndAnswersTheFile) {
  Fixture f;
  auto p = wizard::three_wall_room_profile();
  p.name = "Dome";
  f.store(p);
  const std::string id = p.id.to_string();
  std::string simple = id;
  simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
  for (const std::string& form : {id, upper(id), "{" + id + "}", "urn:uuid:" + upper(id), simple}) {
    const Response res = f.activate(R"({"id":")" + form + R"(","ignored":[1,2]})");
    ASSERT_EQ(res.status, 200u) << form << ": " << res.body;
    EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");
    EXPECT_EQ(res.body, profile::profile_to_json(p).dump()) << form;
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<runtime::RuntimeCommand::ActivateProfile>()->profile_id, p.id);
  }
  // The handler never changes the active profile itself; the runtime loop does.
  EXPECT_FALSE(f.state.with_read([](const runtime::SharedState& s) { return s.active_profile.has_value(); }));
}

TEST(ActivateProfile, AnswerStandsWhenTheLoopHasGone) {
  Fixture f;
  const auto p = f.store(wizard::three_wall_room_profile());
  { auto gone = std::move(f.inbox); }
  EXPECT_EQ(f.activate(R"({"id":")" + p.id.to_string() + R"("})").status, 200u);
}

TEST(CalibrationWizard, AcceptedOnlyInStandaloneWithoutAnOpenWizard) {
  struct Case {
    config::RuntimeMode mode;
    runtime::RuntimeState state;
    unsigned status;
    std::string body;
  };
  const std::string intuiface = envelope(
      "CALIBRATION_REQUIRES_STANDALONE",
      "Calibration is not available in Intuiface mode. Run the runtime in standalone mode to calibrate.");
  const std::string open = envelope("INSTANCE_ALREADY_RUNNING", "Calibration wizard is already open");
  const std::vector<Case> cases = {
      {config::RuntimeMode::Standalone, runtime::RuntimeState::Idle, 202, ""},
      {config::RuntimeMode::Standalone, runtime::RuntimeState::Playing, 202, ""},
      {config::RuntimeMode::Standalone, runtime::RuntimeState::Calibrating, 409, open},
      {config::RuntimeMode::Intuiface, runtime::RuntimeState::Idle, 409, intuiface},
      {config::RuntimeMode::Intuiface, runtime::RuntimeState::Calibrating, 409, intuiface},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.with_write([&](runtime::SharedState& s) {
      s.mode = c.mode;
      s.state = c.state;
    });
    const Response res =
        f.call(open_calibration_wizard, "POST", "/api/v1/calibration/wizard", "not even JSON", "text/plain");
    EXPECT_EQ(res.status, c.status) << static_cast<int>(c.state);
    EXPECT_EQ(res.body, c.body);
    const auto sent = f.sent();
    if (c.status == 202) {
      EXPECT_FALSE(res.headers.first("content-type").has_value());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_TRUE(sent[0].is<runtime::RuntimeCommand::OpenCalibrationWizard>());
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(CalibrationWizard, TwoQuickRequestsBothAcceptedBeforeTheLoopActs) {
  Fixture f;
  EXPECT_EQ(f.call(open_calibration_wizard, "POST", "/api/v1/calibration/wizard").status, 202u);
  EXPECT_EQ(f.call(open_calibration_wizard, "POST", "/api/v1/calibration/wizard").status, 202u);
  EXPECT_EQ(f.sent().size(), 2u);
}

// While the runtime loop holds the write lock, the handlers wait on the blocking pool: the
// server thread keeps serving other work and the answer comes once the writer is done.
TEST(ProfileRoutes, WaitingForTheLockDoesNotHoldUpTheServerThread) {
  Fixture f;
  const auto p = f.store(wizard::three_wall_room_profile());
  auto r = f.request("GET", "/api/v1/profiles/active", {}, {});
  const auto res =
      f.answer_behind_writer(get_active_profile(r), [&](runtime::SharedState& s) { s.active_profile = p; });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, profile::profile_to_json(p).dump());
}

}  // namespace
}  // namespace ostrel::api
