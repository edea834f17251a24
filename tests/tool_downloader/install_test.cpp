// Tool downloads and archives: the digest check before anything reaches its name, the progress
// reported, the client's errors, and ZIP entries that try to land outside their folder.
#include <gtest/gtest.h>

#include "fakes/file_server.h"
#include "support/temp_dir.h"
#include "tool_downloader/tool_downloader.h"
#include "tool_downloader/tool_fixtures.h"
#include "util/sha256.h"

namespace ostrel::tool_downloader {
namespace {
namespace fs = std::filesystem;
using test::ProgressLog;
using test::TempDir;
using Kind = ToolDownloadState::Kind;

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) & 0xFF);
  return s;
}

TEST(DownloadToolFile, ChecksTheDigestAndReportsProgressUpToTheAnnouncedLength) {
  TempDir tmp;
  test::FileServer server;
  const std::string body = bytes_of(3 * (1u << 20) + 77);
  server.serve("/yt-dlp", body);
  ProgressLog log;
  const fs::path target = tmp / "tools/yt-dlp";
  ASSERT_TRUE(
      download_tool_file({server.url("/yt-dlp"), util::sha256_hex(body)}, target, "yt-dlp", log.sink()));

  EXPECT_EQ(test::read_text(target), body);
  EXPECT_EQ(test::tree(tmp / "tools"), std::vector<std::string>{"yt-dlp"});
  EXPECT_EQ(server.last_user_agent(), "OstrelVuriduzevIrezeza/0.1 tool bootstrap");
  const auto states = log.states();
  ASSERT_GE(states.size(), 3u);
  float last = 0.f;
  for (const auto& s : states) {
    EXPECT_EQ(s.kind, Kind::Downloading);
    EXPECT_EQ(s.tool, "yt-dlp");
    EXPECT_GE(s.progress, last);
    last = s.progress;
  }
  EXPECT_FLOAT_EQ(states.back().progress, 1.0f);
}

TEST(DownloadToolFile, WithoutAnnouncedLengthTheProgressStaysZero) {
  TempDir tmp;
  test::FileServer server;
  const std::string body = bytes_of(2 * (1u << 20) + 5);
  server.serve("/f", body, {.content_length = false});
  ProgressLog log;
  ASSERT_TRUE(
      download_tool_file({server.url("/f"), util::sha256_hex(body)}, tmp / "f", "ffmpeg", log.sink()));
  EXPECT_EQ(test::read_text(tmp / "f"), body);
  ASSERT_FALSE(log.states().empty());
  for (const auto& s : log.states()) EXPECT_EQ(s.progress, 0.0f);
}

TEST(DownloadToolFile, FailuresLeaveNeitherTargetNorTemporaryFile) {
  TempDir tmp;
  test::FileServer server;
  server.serve("/yt-dlp", "not the release");
  server.serve("/gone", "missing", {.status = 404});
  struct Case {
    const char* name;
    ToolSource source;
    std::vector<std::string> error_parts;
  };
  const Case cases[] = {
      {"wrong digest", {server.url("/yt-dlp"), std::string(64, 'a')}, {"yt-dlp", "checksum"}},
      {"digest in upper case still compared", {server.url("/yt-dlp"), std::string(64, 'A')}, {"checksum"}},
      {"404", {server.url("/gone"), std::string(64, 'a')}, {"404"}},
      {"no digest", {server.url("/yt-dlp"), ""}, {"yt-dlp", "SHA-256"}},
      {"not http", {"file:///etc/passwd", std::string(64, 'a')}, {"http"}},
  };
  for (const auto& c : cases) {
    const fs::path target = tmp / "tools/yt-dlp";
    auto got = download_tool_file(c.source, target, "yt-dlp", {});
    ASSERT_FALSE(got) << c.name;
    for (const auto& part : c.error_parts)
      EXPECT_NE(got.error().find(part), std::string::npos) << c.name << ": " << got.error();
    EXPECT_TRUE(test::tree(tmp / "tools").empty()) << c.name;
  }
}

TEST(DownloadToolFile, ACorrectDigestInUpperCaseIsAccepted) {
  TempDir tmp;
  test::FileServer server;
  server.serve("/x", "payload");
  std::string digest = util::sha256_hex("payload");
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(download_tool_file({server.url("/x"), digest}, tmp / "x", "yt-dlp", {}));
}

TEST(InstallLocalToolCopy, CopiesThroughATemporaryFileAndMakesItExecutable) {
  TempDir tmp;
  const std::string body = bytes_of((1u << 20) + 10);
  test::write_text(tmp / "copy", body);
  ProgressLog log;
  ASSERT_TRUE(install_local_tool_copy(tmp / "copy", tmp / "tools/yt-dlp", "yt-dlp", log.sink()));
  EXPECT_EQ(test::read_text(tmp / "tools/yt-dlp"), body);
  EXPECT_TRUE(test::is_executable_file(tmp / "tools/yt-dlp"));
  EXPECT_EQ(test::tree(tmp / "tools"), std::vector<std::string>{"yt-dlp"});
  ASSERT_EQ(log.states().size(), 2u);
  EXPECT_FLOAT_EQ(log.states().back().progress, 1.0f);

  // An empty copy counts as complete at once.
  test::write_text(tmp / "empty", "");
  ProgressLog empty;
  ASSERT_TRUE(install_local_tool_copy(tmp / "empty", tmp / "tools/ffprobe", "ffprobe", empty.sink()));
  EXPECT_TRUE(empty.states().empty() || empty.states().back().progress == 1.0f);
}

TEST(ExtractZip, KeepsExecutableBitsAndLinksThatStayInside) {
  TempDir tmp;
  test::write_zip(tmp / "a.zip", {{"pkg/", ""},
                                  {"pkg/bin/ffmpeg", "ELF", 0100755},
                                  {"pkg/README", "text", 0100644},
                                  {"pkg/lib/libx.so.1", "lib", 0100644},
                                  {"pkg/lib/libx.so", "libx.so.1", 0120777},
                                  {"win\\style\\name.txt", "w", 0100644}});
  fs::create_directories(tmp / "out");
  ASSERT_TRUE(extract_zip_archive(tmp / "a.zip", tmp / "out"));
  EXPECT_TRUE(test::is_executable_file(tmp / "out/pkg/bin/ffmpeg"));
  EXPECT_FALSE(test::is_executable_file(tmp / "out/pkg/README"));
  EXPECT_TRUE(fs::is_symlink(tmp / "out/pkg/lib/libx.so"));
  EXPECT_EQ(test::read_text(tmp / "out/pkg/lib/libx.so"), "lib");
  EXPECT_EQ(test::read_text(tmp / "out/win/style/name.txt"), "w");
}

TEST(ExtractZip, RefusesEveryEntryThatWouldLandOutside) {
  struct Case {
    const char* name;
    std::vector<test::ZipEntry> entries;
  };
  const Case cases[] = {
      {"absolute name", {{"/abs/evil", "x"}}},
      {"climbing name", {{"../evil", "x"}}},
      {"climbing in the middle", {{"a/../../evil", "x"}}},
      {"back-slash climb", {{"a\\..\\..\\evil", "x"}}},
      {"drive letter", {{"C:/evil", "x"}}},
      {"link out", {{"l", "../", 0120777}}},
      {"absolute link", {{"l", "/tmp", 0120777}}},
      {"link climbing inside its own folder", {{"a/l", "../../x", 0120777}}},
      // A link to "." makes every ".." below it climb one folder more than its name says.
      {"link to itself, then a climbing link through it",
       {{"a/self", ".", 0120777}, {"a/self/up", "../x", 0120777}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    test::write_zip(tmp / "a.zip", c.entries);
    fs::create_directories(tmp / "box/out");
    auto got = extract_zip_archive(tmp / "a.zip", tmp / "box/out");
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find("outside"), std::string::npos) << c.name << ": " << got.error();
    for (const auto& entry : test::tree(tmp / "box"))
      EXPECT_TRUE(entry.starts_with("out")) << c.name << ": " << entry;
    EXPECT_FALSE(fs::exists(tmp / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "box/evil")) << c.name;
  }
}

TEST(ExtractZip, AnArchiveLargerThanTheCapIsRefused) {
  TempDir tmp;
  test::write_zip(tmp / "a.zip", {{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}});
  fs::create_directories(tmp / "out");
  auto got = extract_zip_archive(tmp / "a.zip", tmp / "out", 1500);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("1500"), std::string::npos) << got.error();
  test::write_text(tmp / "not.zip", "plain text");
  EXPECT_FALSE(extract_zip_archive(tmp / "not.zip", tmp / "out"));
}

}  // namespace
}  // namespace ostrel::tool_downloader
