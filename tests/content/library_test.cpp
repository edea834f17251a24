#include "content/content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include "platform/fs.h"
#include "support/log_capture.h"
#include "support/unwritable_folder.h"

namespace ostrel::content {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("ostrel-library-test-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

constexpr const char* kMinimal = R"({"id": "67E55044-10B1-426F-9247-BB680E5FE0C8", "type": "panoramic_image",
  "title": "Lobby", "local_path": "/media/lobby.jpg", "added_at": "2024-05-01T12:00:00+02:00"})";

ContentItem sample_item() {
  ContentItem item;
  item.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  item.title = "Lobby";
  item.local_path = "/media/lobby.jpg";
  item.added_at = *parse_rfc3339("2024-05-01T10:00:00Z");
  return item;
}

TEST(ContentJson, EmptyLibraryIsExactly17Characters) {
  const std::string text = media_library_to_text(MediaLibrary{});
  EXPECT_EQ(text, "{\n  \"items\": []\n}");
  EXPECT_EQ(text.size(), 17u);
}

TEST(ContentJson, RequiredKeysOnlyWriteBackAllKeysWithDefaults) {
  const auto item = content_item_from_text(kMinimal);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(
      content_item_to_json(*item),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"panoramic_image","title":"Lobby","tags":[],)"
      R"("initial_yaw_offset":0.0,"source_url":null,"local_path":"/media/lobby.jpg","thumbnail_path":null,)"
      R"("file_size_bytes":0,"duration_seconds":null,"width":0,"height":0,"codec":null,"quality":"original",)"
      R"("loop":false,"added_at":"2024-05-01T10:00:00Z","source_id":null})");
}

TEST(ContentJson, PrettyFileFormAndRoundTrip) {
  ContentItem item = sample_item();
  item.type = ContentType::Video360;
  item.tags = {"a", "b \"q\""};
  item.initial_yaw_offset = 0.1f;
  item.source_url = "https://example.com/v";
  item.duration_seconds = 12.0;
  item.width = 3840;
  item.height = 1920;
  item.title = "Tab\there ünï \x01";
  item.added_at = *parse_rfc3339("2024-05-01T10:00:00.5Z");
  item.source_id = "abc";
  MediaLibrary lib{{item, sample_item()}};
  const std::string text = media_library_to_text(lib);
  EXPECT_NE(text.find("{\n  \"items\": [\n    {\n      \"id\": \"67e55044"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tags\": [\n        \"a\",\n        \"b \\\"q\\\"\"\n      ],"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"tags\": []"), std::string::npos);
  EXPECT_NE(text.find("\"initial_yaw_offset\": 0.1,"), std::string::npos);
  EXPECT_NE(text.find("\"duration_seconds\": 12.0,"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"Tab\\there ünï \\u0001\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"added_at\": \"2024-05-01T10:00:00.500Z\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  const auto back = media_library_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, lib);
}

TEST(ContentJson, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string head = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":"t","local_path":"p",)"
                           R"("added_at":"2024-05-01T10:00:00Z")";
  const Case cases[] = {
      {"tags null", "{" + head + R"(,"type":"video360","tags":null})", false},
      {"type CamelCase", "{" + head + R"(,"type":"Video360"})", false},
      {"type unknown", "{" + head + R"(,"type":"video"})", false},
      {"type map form", "{" + head + R"(,"type":{"web_content":null}})", true},
      {"type map with value", "{" + head + R"(,"type":{"web_content":1}})", false},
      {"type map two keys", "{" + head + R"(,"type":{"web_content":null,"video360":null}})", false},
      {"type number", "{" + head + R"(,"type":1})", false},
      {"optional null", "{" + head + R"(,"type":"video360","codec":null,"source_id":null})", true},
      {"quality null", "{" + head + R"(,"type":"video360","quality":null})", false},
      {"loop null", "{" + head + R"(,"type":"video360","loop":null})", false},
      {"unknown key", "{" + head + R"(,"type":"video360","extra":[1,2]})", true},
      {"duplicate key", "{" + head + R"(,"type":"video360","title":"again"})", false},
      {"missing id", R"({"type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})",
       false},
      {"integer yaw", "{" + head + R"(,"type":"video360","initial_yaw_offset":90})", true},
      {"yaw beyond f32", "{" + head + R"(,"type":"video360","initial_yaw_offset":1e39})", false},
      {"negative size", "{" + head + R"(,"type":"video360","file_size_bytes":-1})", false},
      {"width beyond u32", "{" + head + R"(,"type":"video360","width":4294967296})", false},
      {"fractional height", "{" + head + R"(,"type":"video360","height":1.5})", false},
      {"bad uuid",
       R"({"id":"xyz","type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})",
       false},
      {"braced uuid",
       R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})",
       true},
      {"urn uuid",
       R"({"id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})",
       true},
      {"simple uuid",
       R"({"id":"67e5504410b1426f9247bb680e5fe0c8","type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})",
       true},
      {"bad time",
       "{" +
           std::string(
               R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","title":"t","local_path":"p","added_at":"yesterday","type":"video360"})"),
       false},
      {"array up to added_at",
       R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","web_content","t",[],0.0,null,"p",null,0,null,0,0,null,"original",false,"2024-05-01T10:00:00Z"])",
       true},
      {"array too short", R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","web_content","t"])", false},
  };
  for (const Case& c : cases) {
    const auto r = content_item_from_text(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? std::string("ok") : r.error());
  }
  const auto e = content_item_from_text("{" + head + R"(,"type":"Video360"})");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find(
                "unknown variant `Video360`, expected one of `panoramic_image`, `video360`, `web_content`"),
            std::string::npos)
      << e.error();
  const auto m = content_item_from_text(
      R"({"type":"video360","title":"t","local_path":"p","added_at":"2024-05-01T10:00:00Z"})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("missing field `id`"), std::string::npos) << m.error();
}

TEST(ContentJson, OffsetTimesAndUuidFormsAreNormalised) {
  const auto item = content_item_from_text(kMinimal);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(format_rfc3339(item->added_at), "2024-05-01T10:00:00Z");
}

TEST(ContentJson, LibraryFileRules) {
  EXPECT_FALSE(media_library_from_text("{}"));                              // items required
  EXPECT_TRUE(media_library_from_text("{\"items\": [], \"v\": 2} \n\t "));  // other keys, blanks
  EXPECT_FALSE(media_library_from_text("{\"items\": []} x"));               // trailing characters
  // One bad item rejects the whole file.
  const std::string one_bad = std::string("{\"items\": [") + kMinimal + ", {\"id\": 1}]}";
  EXPECT_FALSE(media_library_from_text(one_bad));
  // Two items with the same id are both kept; lookups find the first.
  std::string dup = std::string("{\"items\": [") + kMinimal + ", " + kMinimal + "]}";
  dup.replace(dup.rfind("Lobby"), 5, "Other");
  auto lib = media_library_from_text(dup);
  ASSERT_TRUE(lib) << lib.error();
  ASSERT_EQ(lib->items.size(), 2u);
  const auto* first = find_content_item(lib->items, lib->items[1].id);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->title, "Lobby");
  EXPECT_EQ(find_content_item(lib->items, Uuid::new_v4()), nullptr);
}

TEST(DuplicateRule, SourceIdTypeAndQuality) {
  std::vector<ContentItem> items;
  ContentItem a = sample_item();
  a.source_id = "sha";
  ASSERT_FALSE(insert_content_item(items, a));

  ContentItem same = a;
  same.id = Uuid::new_v4();
  same.title = "different title and path";
  same.local_path = "/elsewhere";
  const auto back = insert_content_item(items, same);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, same);
  EXPECT_EQ(items.size(), 1u);

  ContentItem other_quality = same;
  other_quality.quality = "1080p";
  EXPECT_FALSE(insert_content_item(items, other_quality));
  ContentItem other_type = same;
  other_type.type = ContentType::WebContent;
  EXPECT_FALSE(insert_content_item(items, other_type));
  ContentItem case_differs = same;
  case_differs.source_id = "SHA";
  EXPECT_FALSE(insert_content_item(items, case_differs));
  ContentItem no_source = a;  // identical except for the missing source id: always appended
  no_source.source_id.reset();
  EXPECT_FALSE(insert_content_item(items, no_source));
  EXPECT_FALSE(insert_content_item(items, no_source));
  EXPECT_EQ(items.size(), 6u);
  EXPECT_EQ(find_duplicate_content(items, std::nullopt, ContentType::PanoramicImage, "original"), nullptr);
  EXPECT_EQ(find_duplicate_content(items, std::string("sha"), ContentType::PanoramicImage, "original"),
            &items[0]);
}

TEST(LibraryFile, SaveThenLoad) {
  TempDir dir;
  const fs::path data = dir.path() / "data" / "nested";  // missing folders are made
  std::vector<ContentItem> items = {sample_item()};
  ASSERT_TRUE(save_media_library(data, items));
  EXPECT_TRUE(fs::exists(data / "library.json"));
  const MediaLibrary lib = load_media_library(data);
  ASSERT_EQ(lib.items.size(), 1u);
  EXPECT_EQ(lib.items[0], items[0]);
  // Only the library file is there: no temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(save_media_library(data, {}));
  EXPECT_EQ(slurp(data / "library.json"), "{\n  \"items\": []\n}");
}

TEST(LibraryFile, NonFiniteYawIsSavedReadably) {
  TempDir dir;
  ContentItem item = sample_item();
  item.initial_yaw_offset = std::numeric_limits<float>::infinity();
  EXPECT_NE(content_item_to_json(item).find("\"initial_yaw_offset\":null"), std::string::npos);
  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{item}));
  const MediaLibrary lib = load_media_library(dir.path());
  ASSERT_EQ(lib.items.size(), 1u);
  EXPECT_EQ(lib.items[0].initial_yaw_offset, 0.0f);
}

TEST(LibraryFile, MissingFileGivesEmptyLibrarySilently) {
  TempDir dir;
  EXPECT_TRUE(load_media_library(dir.path()).items.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LibraryFile, UnreadableFileIsMovedAsideBeforeTheEmptyLibraryIsUsed) {
  TempDir dir;
  const std::string bad = std::string("{\"items\": [") + kMinimal + ", {\"tags\": null}]}";
  spit(dir.path() / "library.json", bad);
  EXPECT_TRUE(load_media_library(dir.path()).items.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "library.json"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().rfind("library.json.corrupt-", 0), 0u) << aside[0];
  EXPECT_EQ(slurp(aside[0]), bad);  // kept byte for byte
  // The next save writes the new library and leaves the moved copy alone.
  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{sample_item()}));
  EXPECT_EQ(slurp(aside[0]), bad);
}

// A link whose target is gone is not "no library": it is unreadable, moved aside with a
// warning, and the first save cannot silently replace it.
TEST(LibraryFile, DanglingLinkIsMovedAsideWithAWarning) {
  TempDir dir;
  fs::create_symlink(dir.path() / "gone" / "library.json", dir.path() / "library.json");
  test::LogCapture logs("warn");
  EXPECT_TRUE(load_media_library(dir.path()).items.empty());
  const auto warned = logs.find("Media library", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("moved aside"), std::string::npos) << warned[0];
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().rfind("library.json.corrupt-", 0), 0u) << aside[0];
  EXPECT_TRUE(fs::is_symlink(aside[0]));
}

TEST(LibraryFile, SaveIntoAFileInsteadOfAFolderFails) {
  TempDir dir;
  spit(dir.path() / "plain", "x");
  const auto r = save_media_library(dir.path() / "plain" / "data", std::vector<ContentItem>{sample_item()});
  EXPECT_FALSE(r);
  EXPECT_EQ(slurp(dir.path() / "plain"), "x");
}

TEST(LibraryFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{sample_item()}));
  const std::string before = slurp(dir.path() / "library.json");
  std::optional<bool> saved;
  const auto ran = test::with_unwritable_folder(
      dir.path(), [&] { saved = save_media_library(dir.path(), {}).has_value(); });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(saved, false) << "a save into a folder that takes no writes reports success";
  EXPECT_EQ(slurp(dir.path() / "library.json"), before);
  ASSERT_TRUE(save_media_library(dir.path(), {}));  // the next successful save writes it out
  EXPECT_EQ(slurp(dir.path() / "library.json").size(), 17u);
}

}  // namespace
}  // namespace ostrel::content
