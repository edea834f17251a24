// The start-up bootstrap of yt-dlp and ffmpeg, the download sources the settings give, the tool
// lookups, and Blender on demand, against a file server on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/file_server.h"
#include "platform/env.h"
#include "support/log_capture.h"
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

const std::string kYtdlp = "#!/bin/sh\necho yt-dlp\n";

// A server with a yt-dlp file and an ffmpeg archive, and a bootstrap job pointed at it.
struct Served {
  test::FileServer server;
  TempDir tmp;
  ProgressLog progress;
  std::vector<fs::path> ytdlp_ready, ffmpeg_ready;

  ToolBootstrap job() {
    ToolBootstrap j;
    j.tools_dir = tmp / "tools";
    j.need_ytdlp = true;
    j.need_ffmpeg = true;
    j.ytdlp_source = ToolSource{server.url("/yt-dlp"), util::sha256_hex(kYtdlp)};
    j.progress = progress.sink();
    j.on_ytdlp_ready = [this](fs::path p) { ytdlp_ready.push_back(p); };
    j.on_ffmpeg_ready = [this](fs::path p) { ffmpeg_ready.push_back(p); };
    return j;
  }
  void serve_ffmpeg(const std::vector<test::ZipEntry>& entries, ToolBootstrap& j) {
    const std::string zip = test::make_zip_bytes(entries);
    server.serve("/ffmpeg.zip", zip);
    j.ffmpeg_source = ToolSource{server.url("/ffmpeg.zip"), util::sha256_hex(zip)};
  }
};

const std::vector<test::ZipEntry> kFfmpegZip = {
    {"ffmpeg-8.1/", ""},
    {"ffmpeg-8.1/bin/ffmpeg", "ffmpeg binary", 0100755},
    {"ffmpeg-8.1/bin/ffprobe", "ffprobe binary", 0100755},
    {"ffmpeg-8.1/doc/ffmpeg.html", "doc", 0100644},
};

TEST(ToolBootstrap, InstallsAllThreeToolsAndCleansUp) {
  Served s;
  s.server.serve("/yt-dlp", kYtdlp);
  auto job = s.job();
  // Archives made on other systems record no permission bits: the tools become executable anyway.
  auto entries = kFfmpegZip;
  entries[2].mode = 0;
  s.serve_ffmpeg(entries, job);
  test::LogCapture log;
  run_tool_bootstrap(std::move(job));

  const fs::path tools = s.tmp / "tools";
  EXPECT_EQ(test::tree(tools), (std::vector<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
  for (const char* name : {"yt-dlp", "ffmpeg", "ffprobe"})
    EXPECT_TRUE(test::is_executable_file(tools / name)) << name;
  EXPECT_EQ(test::read_text(tools / "ffprobe"), "ffprobe binary");
  EXPECT_EQ(s.ytdlp_ready, std::vector<fs::path>{tools / "yt-dlp"});
  EXPECT_EQ(s.ffmpeg_ready, std::vector<fs::path>{tools / "ffmpeg"});
  const auto states = s.progress.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), ToolDownloadState::extracting("yt-dlp"));
  EXPECT_EQ(states.back(), ToolDownloadState::done());
  for (const char* line : {"[tool_dl] extracting yt-dlp → ", "[tool_dl] yt-dlp ready at ",
                           "[tool_dl] extracting ffmpeg → ", "[tool_dl] ffmpeg ready at "})
    EXPECT_EQ(log.find(line).size(), 1u) << line;
}

TEST(ToolBootstrap, AWrongYtdlpDigestFailsOnlyYtdlp) {
  Served s;
  s.server.serve("/yt-dlp", "tampered");
  auto job = s.job();
  s.serve_ffmpeg(kFfmpegZip, job);
  test::LogCapture log;
  run_tool_bootstrap(std::move(job));

  const fs::path tools = s.tmp / "tools";
  EXPECT_EQ(test::tree(tools), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_TRUE(s.ytdlp_ready.empty());
  EXPECT_EQ(s.ffmpeg_ready.size(), 1u);
  const auto last = s.progress.states().back();
  EXPECT_EQ(last.kind, Kind::Failed);
  EXPECT_EQ(last.tool, "yt-dlp");
  EXPECT_NE(last.error.find("checksum"), std::string::npos) << last.error;
  EXPECT_EQ(log.find("[tool_dl] yt-dlp setup failed: ", log::Level::Error).size(), 1u);
}

TEST(ToolBootstrap, FailuresOfTheFfmpegArchive) {
  struct Case {
    const char* name;
    std::vector<test::ZipEntry> entries;
    bool serve_404;
    const char* error_part;
  };
  const Case cases[] = {
      {"no ffprobe", {{"bin/ffmpeg", "x", 0100755}}, false, "Failed to extract ffmpeg archive"},
      {"entry escaping", {{"bin/ffmpeg", "x"}, {"bin/ffprobe", "x"}, {"../../evil", "x"}}, false, "outside"},
      {"404", {}, true, "404"},
  };
  for (const auto& c : cases) {
    Served s;
    auto job = s.job();
    job.need_ytdlp = false;
    if (c.serve_404) {
      s.server.serve("/ffmpeg.zip", "", {.status = 404});
      job.ffmpeg_source = ToolSource{s.server.url("/ffmpeg.zip"), std::string(64, '0')};
    } else {
      s.serve_ffmpeg(c.entries, job);
    }
    run_tool_bootstrap(std::move(job));
    EXPECT_TRUE(test::tree(s.tmp / "tools").empty()) << c.name;  // no archive, no extraction folder
    EXPECT_FALSE(fs::exists(s.tmp / "evil")) << c.name;
    const auto last = s.progress.states().back();
    EXPECT_EQ(last.kind, Kind::Failed) << c.name;
    EXPECT_EQ(last.tool, "ffmpeg") << c.name;
    EXPECT_NE(last.error.find(c.error_part), std::string::npos) << c.name << ": " << last.error;
    EXPECT_TRUE(s.ffmpeg_ready.empty()) << c.name;
  }
}

TEST(ToolBootstrap, OnlyTheMissingToolIsInstalled) {
  Served s;
  auto job = s.job();
  job.need_ytdlp = false;
  s.serve_ffmpeg(kFfmpegZip, job);
  run_tool_bootstrap(std::move(job));
  EXPECT_EQ(s.server.hits("/yt-dlp"), 0);
  EXPECT_EQ(test::tree(s.tmp / "tools"), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(s.progress.states().back(), ToolDownloadState::done());
}

TEST(ToolSources, SettingsGiveAddressAndDigestTogether) {
  const std::string digest(64, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> url, sha;
    std::optional<ToolSource> expected;
    const char* error_part;
  };
  const Case cases[] = {
      {"address and digest", "https://x.test/yt", digest, ToolSource{"https://x.test/yt", digest}, ""},
      {"trimmed", " https://x.test/yt\n", " " + digest, ToolSource{"https://x.test/yt", digest}, ""},
      {"address without digest", "https://x.test/yt", std::nullopt, std::nullopt, "ytdlp_download_sha256"},
      {"blank digest", "https://x.test/yt", "  ", std::nullopt, "ytdlp_download_sha256"},
      {"malformed digest", "https://x.test/yt", "abc", std::nullopt, "64 hexadecimal"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ytdlp_download_url = c.url;
    cfg.ytdlp_download_sha256 = c.sha;
    auto got = ytdlp_source(cfg);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.name << ": " << got.error();
    }
  }
  // Nothing set: the built-in source where the platform has one, else an error naming the package.
  const config::Config none;
  if (auto builtin = builtin_ytdlp_source()) {
    EXPECT_EQ(ytdlp_source(none).value(), *builtin);
    EXPECT_TRUE(util::is_sha256_hex(builtin->sha256));
  }
  if (!builtin_ffmpeg_source()) {
    auto got = ffmpeg_source(none);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("install " + install_package_hint("ffmpeg")), std::string::npos)
        << got.error();
  }
}

TEST(ToolBootstrap, WithoutASourceForFfmpegTheLogSaysWhatToInstallAndStartsNothing) {
  if (builtin_ffmpeg_source()) GTEST_SKIP() << "this platform's builds have a built-in ffmpeg source";
  Served s;
  auto job = s.job();
  job.need_ytdlp = false;
  job.ffmpeg_source = ffmpeg_source(config::Config{});
  test::LogCapture log;
  run_tool_bootstrap(std::move(job));

  // No download or extraction is announced for what cannot be downloaded.
  EXPECT_TRUE(log.containing("downloading the official archive").empty());
  EXPECT_TRUE(log.containing("[tool_dl] extracting ffmpeg").empty());
  const auto failed = log.find("[tool_dl] ffmpeg setup failed: ", log::Level::Error);
  ASSERT_EQ(failed.size(), 1u);
  for (const std::string& part :
       {"install " + install_package_hint("ffmpeg"), std::string("ffmpeg_download_url"),
        std::string("ffmpeg_download_sha256"), std::string("ZIP archive")})
    EXPECT_NE(failed[0].find(part), std::string::npos) << part << " in " << failed[0];
  const auto states = s.progress.states();
  ASSERT_FALSE(states.empty());
  for (const auto& state : states) {  // the record never shows a download or an extraction
    EXPECT_EQ(state.kind, Kind::Failed);
    EXPECT_EQ(state.tool, "ffmpeg");
  }
  EXPECT_TRUE(test::tree(s.tmp / "tools").empty());
}

// PATH and OSTREL_BLENDER_* for one test, restored afterwards.
class ToolEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"PATH", "OSTREL_BLENDER_PATH", "OSTREL_BLENDER_DOWNLOAD_URL", "OSTREL_BLENDER_DOWNLOAD_SHA256"})
      saved_.emplace_back(name, platform::get_env(name));
    fs::create_directories(tmp_ / "empty-bin");
    (void)platform::set_env("PATH", (tmp_ / "empty-bin").string());
    for (const char* name :
         {"OSTREL_BLENDER_PATH", "OSTREL_BLENDER_DOWNLOAD_URL", "OSTREL_BLENDER_DOWNLOAD_SHA256"})
      platform::unset_env(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        (void)platform::set_env(name, *value);
      else
        platform::unset_env(name);
    }
  }
  void serve_blender(const std::vector<test::ZipEntry>& entries) {
    const std::string zip = test::make_zip_bytes(entries);
    server_.serve("/blender.zip", zip);
    (void)platform::set_env("OSTREL_BLENDER_DOWNLOAD_URL", server_.url("/blender.zip"));
    (void)platform::set_env("OSTREL_BLENDER_DOWNLOAD_SHA256", util::sha256_hex(zip));
  }
  TempDir tmp_;
  test::FileServer server_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using FindTool = ToolEnvironment;

TEST_F(FindTool, TakesFilesOnlyInItsOrder) {
  const fs::path tools = tmp_ / "tools";
  fs::create_directories(tools / "yt-dlp");  // a folder of that name is no tool
  fs::create_directories(tmp_ / "bin");
  test::write_text(tmp_ / "bin/yt-dlp", "x");
  test::write_text(tmp_ / "bin/ffmpeg", "x");
  (void)platform::set_env("PATH", "::" + (tmp_ / "empty-bin").string() + ":" + (tmp_ / "bin").string());
  EXPECT_EQ(find_tool("yt-dlp", tools), tmp_ / "bin/yt-dlp");
  test::write_text(tools / "ffmpeg", "x");
  EXPECT_EQ(find_tool("ffmpeg", tools), tools / "ffmpeg");
  EXPECT_EQ(find_tool("ffprobe", tools), std::nullopt);
  EXPECT_EQ(find_local_tool_copy("yt-dlp"), std::nullopt);

  // A working folder that is not the program's own is no source of tools to install.
  test::write_text(tmp_ / "cwd/tools/yt-dlp", "x");
  const fs::path before = fs::current_path();
  fs::current_path(tmp_ / "cwd");
  const auto found = find_local_tool_copy("yt-dlp");
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
}

using EnsureBlender = ToolEnvironment;

TEST_F(EnsureBlender, UnusableBlenderPathsArePassedOver) {
  const fs::path tools = tmp_ / "tools";
  fs::create_directories(tools / "blender");
  test::write_text(tools / "blender/blender", "installed");
  test::write_text(tmp_ / "mine", "blender of my own");
  for (const std::string& value : {std::string("  "), tmp_.path().string(), (tmp_ / "missing").string()}) {
    (void)platform::set_env("OSTREL_BLENDER_PATH", value);
    EXPECT_EQ(ensure_blender(tools).value(), tools / "blender/blender") << value;
  }
  (void)platform::set_env("OSTREL_BLENDER_PATH", " " + (tmp_ / "mine").string() + " ");
  EXPECT_EQ(ensure_blender(tools).value(), tmp_ / "mine");
}

TEST_F(EnsureBlender, InstallsFromTheServedArchiveOnce) {
  serve_blender({{"blender-4.2/", ""},
                 {"blender-4.2/blender", "blender binary", 0100755},
                 {"blender-4.2/4.2/scripts/x.py", "py"},
                 {"blender-4.2/lib/libcycles.so", "so.1", 0120777},
                 {"blender-4.2/lib/so.1", "lib"}});
  const fs::path tools = tmp_ / "tools";
  test::LogCapture log;
  ASSERT_EQ(ensure_blender(tools).value(), tools / "blender/blender");
  EXPECT_TRUE(test::is_executable_file(tools / "blender/blender"));
  EXPECT_EQ(test::read_text(tools / "blender/4.2/scripts/x.py"), "py");
  EXPECT_TRUE(fs::is_symlink(tools / "blender/lib/libcycles.so"));
  EXPECT_FALSE(fs::exists(tools / "blender.download.zip"));
  EXPECT_FALSE(fs::exists(tools / "_blender_extract"));
  EXPECT_EQ(log.find("[tool_dl] Blender not found; installing portable Blender into ").size(), 1u);

  EXPECT_EQ(ensure_blender(tools).value(), tools / "blender/blender");
  EXPECT_EQ(server_.hits("/blender.zip"), 1);
  EXPECT_EQ(log.find("[tool_dl] Blender not found").size(), 1u);
}

TEST_F(EnsureBlender, ConcurrentCallsInstallOnce) {
  serve_blender({{"b/blender", "blender binary", 0100755}});
  const fs::path tools = tmp_ / "tools";
  auto a = std::async(std::launch::async, [&] { return ensure_blender(tools); });
  auto b = std::async(std::launch::async, [&] { return ensure_blender(tools); });
  EXPECT_EQ(a.get().value(), tools / "blender/blender");
  EXPECT_EQ(b.get().value(), tools / "blender/blender");
  EXPECT_EQ(server_.hits("/blender.zip"), 1);
}

TEST_F(EnsureBlender, AnArchiveWithoutBlenderLeavesTheEarlierInstallation) {
  serve_blender({{"b/readme.txt", "no blender here"}});
  const fs::path tools = tmp_ / "tools";
  // An earlier installation that find_blender passes over (its executable went missing).
  fs::create_directories(tools / "blender/lib");
  test::write_text(tools / "blender/lib/keep", "earlier");
  auto got = ensure_blender(tools);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("Failed to extract Blender archive"), std::string::npos) << got.error();
  EXPECT_EQ(test::read_text(tools / "blender/lib/keep"), "earlier");
  EXPECT_FALSE(fs::exists(tools / "_blender_extract"));
}

TEST_F(EnsureBlender, AnAddressWithoutDigestDownloadsNothing) {
  server_.serve("/blender.zip", test::make_zip_bytes({{"b/blender", "x", 0100755}}));
  (void)platform::set_env("OSTREL_BLENDER_DOWNLOAD_URL", server_.url("/blender.zip"));
  test::LogCapture log;
  auto got = ensure_blender(tmp_ / "tools");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("OSTREL_BLENDER_DOWNLOAD_SHA256"), std::string::npos) << got.error();
  EXPECT_EQ(server_.hits("/blender.zip"), 0);
  EXPECT_EQ(log.find("cannot be checked", log::Level::Warn).size(), 1u);
}

TEST_F(EnsureBlender, BlenderOnPathNeedsNoDownload) {
  serve_blender({{"b/blender", "x", 0100755}});
  fs::create_directories(tmp_ / "bin");
  test::write_text(tmp_ / "bin/blender", "debian blender");
  (void)platform::set_env("PATH", (tmp_ / "bin").string());
  EXPECT_EQ(ensure_blender(tmp_ / "tools").value(), tmp_ / "bin/blender");
  EXPECT_EQ(server_.hits("/blender.zip"), 0);
}

}  // namespace
}  // namespace ostrel::tool_downloader
