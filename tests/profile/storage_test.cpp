#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include "diagnostics/diagnostics.h"
#include "json/json.h"
#include "profile/fixtures.h"
#include "profile/profile.h"
#include "util/log.h"

namespace ostrel::profile {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A fresh folder under the system temporary folder, removed afterwards.
class ProfileStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ostrel-profile-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_ / "profiles");
    diagnostics::reset_for_testing();
    log::set_console_enabled(false);
    log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lk(mutex_);
      if (level == log::Level::Warn) warnings_.push_back(std::string(target) + " " + std::string(message));
    });
  }
  void TearDown() override {
    log::set_capture({});
    log::set_console_enabled(true);
    diagnostics::reset_for_testing();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / "profiles" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::vector<std::string> warnings() {
    std::lock_guard lk(mutex_);
    return warnings_;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

RoomProfile valid_profile(int id) {
  auto p = profile_of({front_wall(1)});
  p.id = test_uuid(id);
  p.name = "Room " + std::to_string(id);
  p.created_at = UtcDateTime{1714558830, 0};
  return p;
}

TEST_F(ProfileStorage, ListsOnlyLoadableJsonFiles) {
  write("a.json", write_room_profile_text(valid_profile(10)));
  auto bad = valid_profile(11);
  bad.near_plane = 0;
  const fs::path b = write("b.json", write_room_profile_text(bad));
  write("notes.txt", write_room_profile_text(valid_profile(12)));
  write("c.JSON", write_room_profile_text(valid_profile(13)));
  write(".json", write_room_profile_text(valid_profile(14)));

  const auto list = load_profiles_dir(dir_ / "profiles");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, test_uuid(10));
  EXPECT_EQ(list[0].name, "Room 10");
  EXPECT_EQ(list[0].surface_count, 1u);
  EXPECT_EQ(list[0].created_at, (UtcDateTime{1714558830, 0}));
  EXPECT_FALSE(list[0].updated_at.has_value());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "ostrel_runtime::app Skipping invalid profile " + b.string() + ": near_plane must be > 0");
}

// Whatever makes one file unreadable, that file is passed over with a warning naming it and the
// others are listed: a pipe (which must not be waited on), a folder, a link to nothing, a link
// loop and, where permissions bind this user, a file it may not read.
TEST_F(ProfileStorage, UnreadableFilesArePassedOverAndTheOthersListed) {
  write("a.json", write_room_profile_text(valid_profile(20)));
  write("z.json", write_room_profile_text(valid_profile(21)));
  const fs::path dir = dir_ / "profiles";
  std::vector<fs::path> unreadable = {dir / "pipe.json", dir / "folder.json", dir / "dangling.json",
                                      dir / "loop.json"};
  ASSERT_EQ(::mkfifo(unreadable[0].c_str(), 0600), 0);
  fs::create_directory(unreadable[1]);
  fs::create_symlink(dir / "gone.json", unreadable[2]);
  fs::create_symlink(unreadable[3], unreadable[3]);
  const fs::path locked = write("locked.json", write_room_profile_text(valid_profile(22)));
  fs::permissions(locked, fs::perms::none);
  const bool permissions_bind = !std::ifstream(locked).is_open();
  if (permissions_bind) unreadable.push_back(locked);

  auto listing = std::async(std::launch::async, [&] { return load_profiles_dir(dir); });
  if (listing.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int w = ::open(unreadable[0].c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
    if (w >= 0) ::close(w);
    FAIL() << "the listing waited on a pipe";
  }
  const auto list = listing.get();
  std::vector<Uuid> ids;
  for (const auto& entry : list) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  std::vector<Uuid> want = {test_uuid(20), test_uuid(21)};
  if (!permissions_bind) want.push_back(test_uuid(22));
  EXPECT_EQ(ids, want);
  const auto w = warnings();
  EXPECT_EQ(w.size(), unreadable.size());
  for (const fs::path& file : unreadable) {
    const std::string prefix = "ostrel_runtime::app Skipping invalid profile " + file.string() + ": ";
    EXPECT_EQ(
        std::count_if(w.begin(), w.end(), [&](const std::string& line) { return line.starts_with(prefix); }),
        1)
        << file;
  }
}

TEST_F(ProfileStorage, MissingOrEmptyFolderGivesNothingQuietly) {
  EXPECT_TRUE(load_profiles_dir(dir_ / "profiles").empty());
  EXPECT_TRUE(load_profiles_dir(dir_ / "nowhere").empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ProfileStorage, IdComesFromInsideTheFileAndDuplicatesStay) {
  write("room.json", write_room_profile_text(valid_profile(42)));
  write("copy.json", write_room_profile_text(valid_profile(42)));
  const auto list = load_profiles_dir(dir_ / "profiles");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, test_uuid(42));
  EXPECT_EQ(list[1].id, test_uuid(42));
}

TEST_F(ProfileStorage, LoadErrors) {
  auto v2 = valid_profile(1);
  v2.schema_version = 2;
  v2.surfaces.clear();  // the version check comes before validation
  auto v0 = valid_profile(2);
  v0.schema_version = 0;
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty = loads
  };
  const Case cases[] = {
      {"v2.json", write_room_profile_text(v2), "Unsupported schema version 2 (max supported: 1)"},
      {"v0.json", write_room_profile_text(v0), ""},
      {"latin1.json", "{\"name\": \"caf\xe9\"}", "stream did not contain valid UTF-8"},
      {"trailing.json", write_room_profile_text(valid_profile(3)) + "\n,", "trailing characters at line "},
      {"empty.json", "", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = load_room_profile(write(c.name, c.content));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
  }
  auto missing = load_room_profile(dir_ / "profiles" / "gone.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = load_room_profile(dir_ / "profiles");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST_F(ProfileStorage, LoadRecordsTheMappingInTheHeartbeatFile) {
  diagnostics::init_heartbeat_file(dir_ / "logs");
  const fs::path path = write("room.json", write_room_profile_text(valid_profile(7)));
  ASSERT_TRUE(load_room_profile(path).has_value());

  std::ifstream in(dir_ / "logs" / "runtime-heartbeat.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const auto file = nlohmann::json::parse(ss.str());
  const nlohmann::json* found = nullptr;
  for (const auto& e : file["events"])
    if (e["component"] == "projection_mapping" && e["event"] == "profile_load") found = &e;
  ASSERT_NE(found, nullptr) << ss.str();
  const auto& d = (*found)["details"];
  EXPECT_EQ(d["context"], "profile_load");
  EXPECT_EQ(d["path"], path.string());
  EXPECT_EQ(d["profile_id"], test_uuid(7).to_string());
  EXPECT_EQ(d["eye_level_offset_m"], 0.0);
  EXPECT_EQ(d["surfaces"][0]["renderer_adjusted_corners"], d["surfaces"][0]["corners"]);
}

TEST_F(ProfileStorage, InMemoryMappingRecordNamesNoPath) {
  record_projection_mapping(valid_profile(8), "wizard_preview_apply", 0.0f, std::nullopt);
  const auto snap = diagnostics::diagnostics_snapshot();
  ASSERT_FALSE(snap.events.empty());
  const auto& e = snap.events.back();
  EXPECT_EQ(e.component, "projection_mapping");
  EXPECT_EQ(e.event, "wizard_preview_apply");
  EXPECT_EQ(e.details["path"], "<memory>");
  EXPECT_EQ(e.details["context"], "wizard_preview_apply");
}

}  // namespace
}  // namespace ostrel::profile

namespace ostrel::profile {
namespace {

TEST_F(ProfileStorage, WrittenFileLoadsBackWithoutLeftovers) {
  const auto p = valid_profile(9);
  const fs::path path = profile_file_path(dir_ / "new" / "deeper", p.id);
  EXPECT_EQ(path.filename().string(), p.id.to_string() + ".json");
  ASSERT_TRUE(write_room_profile_file(path, p).has_value());
  auto back = load_room_profile(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A folder where the file should go: the error is the operating system's, nothing is created.
  fs::create_directories(dir_ / "blocked.json");
  auto failed = write_room_profile_file(dir_ / "blocked.json", p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(fs::exists(dir_ / "blocked.json.tmp"));
}

}  // namespace
}  // namespace ostrel::profile
