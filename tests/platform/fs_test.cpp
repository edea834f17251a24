// Data files: owner-only atomic writes, the clean-up of what interrupted writes leave, reads
// that never wait on a pipe, and owner-only folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace ostrel::platform {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The umask of the test process is left as it was.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, EveryDataFileIsOwnerOnlyWhateverTheUmask) {
  test::TempDir tmp;
  Umask open_umask(0);
  ASSERT_TRUE(write_file_atomic(tmp / "library.json", "{}").has_value());
  EXPECT_EQ(mode_of(tmp / "library.json"), 0600u);
  // Replacing a file that was readable by others narrows it too.
  test::write_text(tmp / "old.json", "x");
  ::chmod((tmp / "old.json").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(tmp / "old.json", "y").has_value());
  EXPECT_EQ(mode_of(tmp / "old.json"), 0600u);
  EXPECT_EQ(test::read_text(tmp / "old.json"), "y");
}

TEST(StaleTempFiles, OnlyUnheldLeftoversAreRemoved) {
  test::TempDir tmp;
  const std::string own_pid = std::to_string(::getpid());
  const char* dead[] = {".library.json.tmp-999999-0", ".config.json.tmp-12-345", "room.json.tmp",
                        "runtime-heartbeat.json.tmp"};
  const char* kept[] = {
      "library.json",            // the data file itself
      ".library.json.tmp-x-1",   // not the form of a temporary name
      ".library.json.tmp-12-",   // nor this
      "notes.tmp",               // nor this
      ".library.json.tmp-1-2x",  // nor this
  };
  for (const char* name : dead) test::write_text(tmp / name, "partial");
  for (const char* name : kept) test::write_text(tmp / name, "keep");
  // This process's own write in progress, and another process's that still holds its lock.
  const std::string own = ".profile.json.tmp-" + own_pid + "-7";
  test::write_text(tmp / own, "mine");
  test::write_text(tmp / ".schedules.json.tmp-1-1", "held");
  const int held = ::open((tmp / ".schedules.json.tmp-1-1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A leftover name on a folder or a link is not a file of ours.
  fs::create_directory(tmp / ".dir.json.tmp-5-5");
  fs::create_symlink(tmp / "library.json", tmp / ".link.json.tmp-5-6");

  const auto removed = remove_stale_temp_files(tmp.path());
  ::close(held);
  EXPECT_EQ(removed.size(), std::size(dead));
  for (const char* name : dead) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(tmp / name)) << name;
  for (const std::string& name : {own, std::string(".schedules.json.tmp-1-1"),
                                  std::string(".dir.json.tmp-5-5"), std::string(".link.json.tmp-5-6")})
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / name))) << name;
  EXPECT_TRUE(remove_stale_temp_files(tmp / "missing").empty());
}

TEST(ReadFile, PipeIsRefusedAtOnceAndFolderGivesTheSystemError) {
  test::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe.json").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return read_file(tmp / "pipe.json"); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck reader go before failing.
    const int w = ::open((tmp / "pipe.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    FAIL() << "reading a pipe waited for a writer";
  }
  const auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a regular file");
  const auto dir = read_file(tmp.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

TEST(OwnerOnlyFolder, CreatedOwnerOnlyWithItsParentsAndExistingOnesLeftAlone) {
  test::TempDir tmp;
  Umask open_umask(0);
  ASSERT_TRUE(create_owner_only_directories(tmp / "a" / "b" / "data").has_value());
  EXPECT_EQ(mode_of(tmp / "a" / "b" / "data"), 0700u);
  fs::create_directory(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0755);
  ASSERT_TRUE(create_owner_only_directories(tmp / "shared").has_value());
  EXPECT_EQ(mode_of(tmp / "shared"), 0755u);
  test::write_text(tmp / "file", "x");
  const auto r = create_owner_only_directories(tmp / "file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(OwnerOnlyAppend, NewFileIsOwnerOnlyAndAppends) {
  test::TempDir tmp;
  Umask open_umask(0);
  for (const char* text : {"one\n", "two\n"}) {
    std::FILE* f = open_owner_only_for_append(tmp / "run.log");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  EXPECT_EQ(mode_of(tmp / "run.log"), 0600u);
  EXPECT_EQ(test::read_text(tmp / "run.log"), "one\ntwo\n");
}

}  // namespace
}  // namespace ostrel::platform
