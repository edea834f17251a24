// The real program on a data folder whose disk fills up: an edit that cannot be saved is
// answered as a failure and changes nothing; once there is room again, edits are saved.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/content.h"
#include "data_safety/stored_room.h"
#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;

// A small tmpfs mounted on a folder for the life of the object (root only).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    auto r =
        platform::run_process("mount", {"-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", dir.string()});
    if (!r) {
      error_ = r.error();
    } else if (!r->success()) {
      error_ = r->stderr_text.empty() ? "mount failed" : r->stderr_text;
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    if (mounted_) (void)platform::run_process("umount", {"-l", dir_.string()});
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes a filler file until the disk refuses even a single byte.
  void fill() {
    std::FILE* f = std::fopen((dir_ / "filler").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string chunk(64 * 1024, 'f');
    for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}})
      while (std::fwrite(chunk.data(), 1, size, f) == size) {
      }
    std::fclose(f);
  }
  void free_space() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FullDisk, EditThatCannotBeSavedIsAFailureAndChangesNothing) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  SmallDisk disk(data);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.error();
  const auto stored = test::stock_data_folder(data, 1);
  auto room = test::start_room(data);
  ASSERT_FALSE(room.key.empty());
  const auto port = room.process.port();
  const std::string path = "/api/v1/content/" + stored.item.id.to_string();
  const std::string file_before = test::read_text(data / "library.json");

  disk.fill();
  const auto refused = test::http_call(port, "PUT", path, room.key, R"({"title":"lost on a full disk"})");
  EXPECT_EQ(refused.status, 500u) << refused.body;
  const auto envelope = nlohmann::json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << refused.body;
  EXPECT_EQ(envelope["error"]["code"], "DISK_FULL");
  EXPECT_EQ(envelope["error"]["message"],
            "Could not save the media library: No space left on device (os error 28)");
  EXPECT_EQ(test::item_title(room, stored.item), "original");  // memory as before the request
  EXPECT_EQ(test::read_text(data / "library.json"), file_before);

  disk.free_space();
  const auto saved = test::http_call(port, "PUT", path, room.key, R"({"title":"saved"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const auto on_disk = content::media_library_from_text(test::read_text(data / "library.json"));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->items.at(0).title, "saved");
  room.process.terminate();
  EXPECT_EQ(room.process.wait_exit(), 0);
  EXPECT_EQ(test::temporary_files(data), std::vector<fs::path>{});
}

}  // namespace
}  // namespace ostrel
