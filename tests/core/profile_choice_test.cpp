#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/profile_choice.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "wizard/wizard.h"

namespace ostrel::runtime {
namespace {
namespace fs = std::filesystem;

class ProfileChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "profiles");
    paths_ = config::DataPaths::from_data_dir(tmp_.path());
    log::set_console_enabled(false);
    log::set_capture([this](log::Level level, std::string_view, std::string_view msg) {
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(msg));
    });
  }
  void TearDown() override {
    log::set_capture({});
    log::set_console_enabled(true);
  }
  profile::RoomProfile write_profile(const std::string& name, std::int64_t updated_unix_s) {
    auto p = wizard::three_wall_room_profile();
    p.name = name;
    p.updated_at = UtcDateTime{updated_unix_s, 0};
    test::write_text(paths_.profiles_dir / (p.id.to_string() + ".json"), profile::write_room_profile_text(p));
    return p;
  }
  runtime::SharedStateHandle state(std::optional<std::string> last) {
    config::Config c;
    c.last_profile_id = std::move(last);
    return runtime::make_shared_state(c, paths_, config::RuntimeMode::Standalone);
  }
  bool logged(const std::string& prefix) const {
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  static void no_safe_mode(runtime::SharedStateHandle, fs::path, bool) { FAIL() << "safe mode not expected"; }

  test::TempDir tmp_;
  config::DataPaths paths_;
  std::vector<std::string> lines_;
};

TEST_F(ProfileChoiceTest, ValidLastProfileIsActiveWithoutWarning) {
  auto p = write_profile("Room", 1700000000);
  write_profile("Other", 1700000500);
  auto s = state(p.id.to_string());
  auto chosen =
      choose_startup_profile(s, paths_.profiles_dir, config::RuntimeMode::Standalone, false, no_safe_mode);
  EXPECT_EQ(chosen.profile.id, p.id);
  EXPECT_FALSE(chosen.open_wizard_on_start);
  EXPECT_FALSE(logged("WARN"));
  s.with_read([&](const runtime::SharedState& st) {
    ASSERT_TRUE(st.active_profile.has_value());
    EXPECT_EQ(st.active_profile->id, p.id);
    EXPECT_EQ(st.profile_summaries.size(), 2u);
  });
}

TEST_F(ProfileChoiceTest, DeletedLastProfileFallsBackToNewestAndPersistsIt) {
  const std::int64_t today = 1765700000;
  write_profile("Yesterday", today - 86400);
  auto newest = write_profile("Today", today);
  const std::string gone = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto s = state(gone);
  auto chosen =
      choose_startup_profile(s, paths_.profiles_dir, config::RuntimeMode::Standalone, false, no_safe_mode);
  EXPECT_EQ(chosen.profile.id, newest.id);
  EXPECT_TRUE(logged("WARN Failed to load last profile " + gone + ": "));
  EXPECT_TRUE(
      logged("INFO Loaded saved profile " + newest.id.to_string() + " after last_profile_id fallback"));
  auto file = nlohmann::json::parse(test::read_text(paths_.config_file));
  EXPECT_EQ(file["last_profile_id"], newest.id.to_string());
}

TEST_F(ProfileChoiceTest, LastProfileIdThatIsNotAUuidNeverBecomesAPath) {
  test::write_text(tmp_ / "escape.json", "{}");
  auto s = state("../escape");
  auto chosen =
      choose_startup_profile(s, paths_.profiles_dir, config::RuntimeMode::Standalone, false, no_safe_mode);
  EXPECT_TRUE(logged("WARN Failed to load last profile ../escape: "));
  EXPECT_TRUE(chosen.open_wizard_on_start);
}

TEST_F(ProfileChoiceTest, FirstLaunchUsesTheInMemoryRoomAndWritesNothing) {
  test::write_text(paths_.profiles_dir / "broken.json", "{");
  auto s = state(std::nullopt);
  auto chosen =
      choose_startup_profile(s, paths_.profiles_dir, config::RuntimeMode::Standalone, false, no_safe_mode);
  EXPECT_TRUE(chosen.open_wizard_on_start);
  EXPECT_EQ(chosen.profile.name, "Three Wall Room");
  EXPECT_TRUE(logged("INFO First launch — opening setup wizard"));
  EXPECT_FALSE(fs::exists(paths_.config_file));
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.profiles_dir), fs::directory_iterator()), 1);
}

TEST_F(ProfileChoiceTest, IntuifaceWithoutProfileVisitsSafeModeAndRetries) {
  auto s = state(std::nullopt);
  int visits = 0;
  profile::RoomProfile created;
  auto safe = [&](runtime::SharedStateHandle st, fs::path, bool intuiface) {
    ++visits;
    EXPECT_TRUE(intuiface);
    st.with_read([](const runtime::SharedState& x) { EXPECT_EQ(x.state, runtime::RuntimeState::SafeMode); });
    created = write_profile("Made in safe mode", 1765700000);
  };
  auto chosen = choose_startup_profile(s, paths_.profiles_dir, config::RuntimeMode::Intuiface, false, safe);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(chosen.profile.id, created.id);
  EXPECT_TRUE(logged("WARN Intuiface mode: no profile configured. Run in standalone mode to calibrate."));
  EXPECT_TRUE(logged("WARN No valid profile — entering safe mode"));
  s.with_read([](const runtime::SharedState& x) {
    EXPECT_EQ(x.last_error, "No profile configured. Run in standalone mode to calibrate.");
  });
}

TEST(SortNewestFirst, UpdateThenCreationTimeThenUndated) {
  auto summary = [](int n, std::optional<std::int64_t> upd, std::optional<std::int64_t> cre) {
    profile::RoomProfileSummary s;
    s.name = std::to_string(n);
    if (upd) s.updated_at = UtcDateTime{*upd, 0};
    if (cre) s.created_at = UtcDateTime{*cre, 0};
    return s;
  };
  std::vector<profile::RoomProfileSummary> v = {summary(1, std::nullopt, std::nullopt), summary(2, 100, 1),
                                                summary(3, std::nullopt, 300),
                                                summary(4, std::nullopt, std::nullopt), summary(5, 100, 9)};
  sort_newest_first(v);
  std::string order;
  for (auto& s : v) order += s.name;
  EXPECT_EQ(order, "32514");
}

}  // namespace
}  // namespace ostrel::runtime
