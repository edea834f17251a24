// Handler tests of the schedule routes, called directly with a built context over a temporary
// data folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/playlists/schedules.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using test::answer_of;
using test::envelope;
using test::run_sync;
using RC = runtime::RuntimeCommand;

struct Fixture : test::ApiFixture {
  test::TempDir tmp;
  Fixture() {
    state.with_write(
        [&](runtime::SharedState& s) { s.paths = config::DataPaths::from_data_dir(tmp.path() / "data"); });
  }
  fs::path file(const char* name) const { return tmp.path() / "data" / "schedules" / name; }
  std::vector<playlist::ScheduleEntry> entries() const {
    return state.with_read([](const runtime::SharedState& s) { return s.schedules; });
  }
  Response post(const std::string& body) { return call(post_schedules, "POST", "/api/v1/schedules", body); }
  Response put(const std::string& id, const std::string& body) {
    auto r = request("PUT", "/api/v1/schedules/" + id, body);
    r.params.emplace_back("id", id);
    return answer_of(run_sync(put_schedule(r)));
  }
  static std::string body(const std::string& extra = {}, const std::string& start = "08:00",
                          const std::string& end = "17:00") {
    return R"({"target_type":"content","target_id":"00000000-0000-4000-8000-000000000001","start_time":")" +
           start + R"(","end_time":")" + end + R"(","days_of_week":["mon","fri"])" + extra + "}";
  }
};

TEST(ScheduleCreate, ChecksTimesThenDatesAndKeepsMemoryOnlyEntriesOutOfTheFile) {
  Fixture f;
  ASSERT_EQ(f.post(Fixture::body(R"(,"persist":true)")).status, 201u);
  const std::string before = test::read_text(f.file("schedules.json"));

  struct Case {
    std::string start, end, extra;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"25:00", "x", "", "start_time must use HH:MM"},
           {"08:00", "17:60", "", "end_time must use HH:MM"},
           {"08:00", "17:00", R"(,"start_date":"2025-02-30","end_date":"x")",
            "start_date must use YYYY-MM-DD"},
           {"08:00", "17:00", R"(,"end_date":"tomorrow")", "end_date must use YYYY-MM-DD"},
       }) {
    const Response res = f.post(Fixture::body(c.extra, c.start, c.end));
    EXPECT_EQ(res.status, 400u) << c.message;
    EXPECT_EQ(res.body, envelope("INVALID_REQUEST", c.message));
  }
  EXPECT_EQ(f.entries().size(), 1u);

  const Response res = f.post(Fixture::body());
  ASSERT_EQ(res.status, 201u) << res.body;
  const auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["persist"], false);
  EXPECT_TRUE(doc["start_date"].is_null());
  EXPECT_EQ(doc["created_at"], doc["updated_at"]);
  ASSERT_EQ(f.entries().size(), 2u);
  EXPECT_EQ(test::read_text(f.file("schedules.json")), before) << "the memory-only entry is not written";
  const Response list = f.call(get_schedules, "GET", "/api/v1/schedules");
  EXPECT_EQ(list.body, "{\"entries\":" + playlist::schedule_entries_to_json(f.entries()) + "}");
  EXPECT_NE(list.body.find(doc["id"].get<std::string>()), std::string::npos);
}

TEST(ScheduleUpdate, KeysAreCheckedFirstAndARefusalChangesNothing) {
  Fixture f;
  ASSERT_EQ(f.post(Fixture::body(R"(,"start_date":"2025-01-01","persist":true)")).status, 201u);
  const auto stored = f.entries()[0];
  const std::string id = stored.id.to_string();
  struct Case {
    std::string body;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"foo":1,"persist":"x"})", "Unknown schedule field: foo"},
           {R"({"start_time":"09:00","persist":"x"})", "persist must be a boolean"},
           {R"({"target_type":"none"})", "target_type must be content or playlist"},
           {R"({"target_id":5})", "target_id must be a string"},
           {R"({"target_id":"abc"})", "target_id must be a UUID"},
           {R"({"days_of_week":["Mon"]})", "days_of_week must be an array of weekday names"},
           {R"({"start_time":900})", "start_time must be a string"},
           {R"({"end_time":"9"})", "end_time must use HH:MM"},
           {R"({"end_date":"2025-1-32"})", "end_date must use YYYY-MM-DD"},
           {"[1]", "Schedule update must be an object"},
       }) {
    const Response res = f.put(id, c.body);
    EXPECT_EQ(res.body, envelope("INVALID_REQUEST", c.message)) << c.body;
    EXPECT_EQ(f.entries()[0], stored) << c.body << ": nothing of a refused update is kept";
  }
  EXPECT_EQ(f.put("abc", "{}").body, envelope("CONTENT_NOT_FOUND", "Invalid schedule ID"));
  EXPECT_EQ(f.put(Uuid::new_v4().to_string(), "{}").body,
            envelope("CONTENT_NOT_FOUND", "Schedule entry not found"));

  const Response res = f.put(id, R"({"start_date":null,"days_of_week":[],"persist":false})");
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto now = f.entries()[0];
  EXPECT_FALSE(now.start_date.has_value());
  EXPECT_TRUE(now.days_of_week.empty());
  EXPECT_GE(now.updated_at, stored.updated_at);
  EXPECT_EQ(test::read_text(f.file("schedules.json")), "[]");

  auto r = f.request("DELETE", "/api/v1/schedules/" + id);
  r.params.emplace_back("id", id);
  EXPECT_EQ(answer_of(run_sync(delete_schedule(r))).status, 204u);
  EXPECT_TRUE(f.entries().empty());
}

TEST(ScheduleConfig, EmptyObjectGivesTheDefaultsAndThePrettyFile) {
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) { s.schedule_config.override_timeout_seconds = 3; });
  const Response res = f.call(put_schedules_config, "PUT", "/api/v1/schedules/config", "{}");
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(res.body,
            R"({"default_target_type":null,"default_target_id":null,"override_timeout_seconds":300})");
  EXPECT_EQ(
      test::read_text(f.file("schedule_config.json")),
      "{\n  \"default_target_type\": null,\n  \"default_target_id\": null,\n  \"override_timeout_seconds\": "
      "300\n}");
  EXPECT_EQ(
      f.call(put_schedules_config, "PUT", "/api/v1/schedules/config", R"({"override_timeout_seconds":2.5})")
          .status,
      422u);
}

TEST(ScheduleResumeAndStatus, IdleRefusesAndAnOverrideCountsDown) {
  Fixture f;
  EXPECT_EQ(f.call(post_schedules_resume, "POST", "/api/v1/schedules/resume").body,
            envelope("NO_SCHEDULE_ACTIVE", "No schedule active"));
  EXPECT_EQ(f.call(get_schedules_status, "GET", "/api/v1/schedules/status").body,
            R"({"state":"idle","active_entry_id":null,"override_remaining_seconds":null})");
  const Uuid followed = Uuid::new_v4();
  f.state.with_write([&](runtime::SharedState& s) {
    s.schedule_status = playlist::ScheduleStatus::Overridden;
    s.active_schedule_entry_id = followed;
    s.last_manual_action_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(12500);
  });
  const auto doc =
      nlohmann::json::parse(f.call(get_schedules_status, "GET", "/api/v1/schedules/status").body);
  EXPECT_EQ(doc["state"], "overridden");
  EXPECT_EQ(doc["active_entry_id"], followed.to_string());
  EXPECT_NEAR(doc["override_remaining_seconds"].get<double>(), 287.5, 0.5);

  // Nothing applies any more: resuming leaves the schedule idle and asks the loop to re-apply.
  EXPECT_EQ(f.call(post_schedules_resume, "POST", "/api/v1/schedules/resume").status, 204u);
  EXPECT_EQ(f.call(get_schedules_status, "GET", "/api/v1/schedules/status").body,
            R"({"state":"idle","active_entry_id":null,"override_remaining_seconds":null})");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<RC::ResumeSchedule>());
}

}  // namespace
}  // namespace ostrel::api
