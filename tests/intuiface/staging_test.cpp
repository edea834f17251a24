// The local staging scan: which names count as experience ids (a table), and what a walk of a
// small Player data folder finds, with links listed but never entered and the root taken from
// LOCALAPPDATA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intuiface/staging.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace ostrel::intuiface {
namespace {

namespace fs = std::filesystem;

TEST(IntuifaceStaging, CandidatesAreTakenByTheIdTest) {
  const std::pair<std::string, bool> cases[] = {
      {"3731CDF8-8C8E-49DF-B447-9411AECFD01B", true},  // a GUID with digits
      {"abcdefghij-klmnopqrstuvwx", true},             // no digit, not GUID-shaped, a plain key of 24
      {"abcdefghij-klmnopqrstuvw", false},             // the same with a key of 23
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeffffaaaa", true},  // 36 bytes, four hyphens, letters only
      {"a-b-c-d-e-f-g-h-i-j-k-l-m-n-o-p-q-r-s-t-u-v-w-x-y-z", true},   // a key of 26, plain characters
      {"a-b-c-d-e-f-g-h-i-j-k-l-m.n-o-p-q-r-s-t-u-v-w-x-y-z", false},  // a dot is no plain character
      {"abc123", true},
      {"abc12", false},      // five bytes
      {"a-b-c-1-e", false},  // nine bytes, a key of five
      {"content", false},    // no digit, too short a key
      {"Players", false},
      {"PlayerJobs", false},
      {"DOWNLOADS", false},
      {"intuiface", false},
  };
  for (const auto& [text, taken] : cases) EXPECT_EQ(is_staging_id_candidate(text), taken) << text;
}

class StagingTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "Intuiface" / "player";
    fs::create_directories(root);
    env.set("LOCALAPPDATA", dir.path().string());
  }
  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  test::TempDir dir;
  test::EnvOverride env;
  fs::path root;
};

TEST_F(StagingTree, NamesAndStemsAnywhereBelowTheRootBecomeKeys) {
  fs::create_directories(root / "Downloads" / "cached" / "3731CDF8-8C8E-49DF-B447-9411AECFD01B");
  touch(root / "content" / "abc123.json");
  fs::create_directories(root / "Players" / "PlayerJobs");
  const LocalExperienceKeys keys = scan_local_experiences();
  EXPECT_EQ(keys, (LocalExperienceKeys{"3731cdf88c8e49dfb4479411aecfd01b", "abc123json", "abc123"}));
  for (const char* form : {"{3731cdf8-8c8e-49df-b447-9411aecfd01b}", "3731cdf88c8e49dfb4479411aecfd01b",
                           "3731CDF8-8C8E-49DF-B447-9411AECFD01B"})
    EXPECT_TRUE(is_experience_downloaded(form, keys)) << form;
  EXPECT_FALSE(is_experience_downloaded("abc12", keys));
  EXPECT_FALSE(is_experience_downloaded("abc123", {}));
}

TEST_F(StagingTree, LinksAreListedButNotEntered) {
  const fs::path outside = dir.path() / "elsewhere" / "link-target-111111";
  fs::create_directories(outside / "inside-222222");
  fs::create_directories(root / "real-333333" / "below-444444");
  fs::create_directory_symlink(outside, root / "linked-555555");
  fs::create_directory_symlink(root / "real-333333", root / "loop-666666");
  const LocalExperienceKeys keys = scan_local_experiences();
  EXPECT_TRUE(keys.contains("linked555555"));
  EXPECT_TRUE(keys.contains("loop666666"));
  EXPECT_TRUE(keys.contains("below444444"));
  EXPECT_FALSE(keys.contains("inside222222"));
  EXPECT_FALSE(keys.contains("linktarget111111"));
}

TEST_F(StagingTree, NoRootOrNoFolderGivesNothing) {
  env.set("LOCALAPPDATA", (dir.path() / "missing").string());
  EXPECT_TRUE(scan_local_experiences().empty());
  // Without LOCALAPPDATA the root is this user's local data folder (here an empty one).
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
  EXPECT_EQ(staging_scan_root(), dir.path() / "xdg" / "Intuiface" / "player");
  EXPECT_TRUE(scan_local_experiences().empty());
}

}  // namespace
}  // namespace ostrel::intuiface
