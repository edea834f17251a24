// yt-dlp's answers read as streams, the three command lines (each with "--" before the
// address), the metadata written only for the address it was asked for, the file-name stem, and
// the download's file discovery with its confinement to the job's own files; through a fake
// yt-dlp that answers from files.
#include <gtest/gtest.h>

#include <future>

#include "diagnostics/diagnostics.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "tool_args/tool_args.h"
#include "video_stream/ytdlp.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_ytdlp_runs;
// Where a test tells yt-dlp its egress filter is (the fake never connects).
const std::string kProxy = "http://127.0.0.1:9";
using testing::write_fake_ytdlp;

struct ParseCase {
  const char* name;
  const char* json;
  std::optional<ResolvedStream> expected;
};

TEST(YtdlpAnswer, FormatsAreReadAsTheStreamOrRefused) {
  const ParseCase cases[] = {
      {"separate video and audio",
       R"({"requested_formats":[{"url":"https://v.example/v","format_id":"313","format_note":"2160p",)"
       R"("stereo_layout":"left_right"},{"url":"http://a.example/a","format_id":"251"}],"url":"https://x"})",
       ResolvedStream{"https://v.example/v", "313", "http://a.example/a", "2160p", "left_right"}},
      {"one requested format has no audio", R"({"requested_formats":[{"url":"https://v/v"}]})",
       ResolvedStream{"https://v/v", "", std::nullopt, std::nullopt, std::nullopt}},
      {"audio without a url is left out", R"({"requested_formats":[{"url":"https://v/v"},{"url":""}]})",
       ResolvedStream{"https://v/v", "", std::nullopt, std::nullopt, std::nullopt}},
      {"null formats fall back to the top level",
       R"({"requested_formats":null,"url":"HTTPS://one/f","format_id":18,"format_note":"360p"})",
       ResolvedStream{"HTTPS://one/f", "", std::nullopt, "360p", std::nullopt}},
      {"empty formats", R"({"requested_formats":[],"url":"https://x"})", std::nullopt},
      {"empty video url", R"({"requested_formats":[{"url":""}]})", std::nullopt},
      {"missing top-level url", R"({"format_id":"18"})", std::nullopt},
      {"not an object", R"(["https://x"])", std::nullopt},
      {"file address", R"({"url":"file:///etc/passwd"})", std::nullopt},
      {"protocol address", R"({"url":"concat:https://a|https://b"})", std::nullopt},
      {"non-web audio address", R"({"requested_formats":[{"url":"https://v"},{"url":"/etc/passwd"}]})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolved_stream(c.json), c.expected) << c.name;
}

class FakeYtdlp : public ::testing::Test {
 protected:
  void SetUp() override {
    ytdlp_ = write_fake_ytdlp(dir_ / "fake");
    diagnostics::reset_for_testing();
  }
  void answer(const std::string& mode, const std::string& text) {
    test::write_text(dir_ / "fake" / (mode + ".json"), text);
  }
  void hook(const std::string& mode, const std::string& shell) {
    test::write_text(dir_ / "fake" / (mode + ".sh"), shell);
  }
  test::TempDir dir_;
  fs::path ytdlp_;
};

TEST_F(FakeYtdlp, ResolveRunsTheFormatChoiceAndLogsWhatWasChosen) {
  answer("resolve",
         R"({"requested_formats":[{"url":"https://v/v","format_id":"313"},{"url":"https://a/a"}]})");
  test::LogCapture log;
  const auto stream = resolve_stream_url(ytdlp_, "-dangerous", kProxy);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->audio_url, "https://a/a");
  EXPECT_EQ(log.find("yt-dlp format_note=None format_id=\"313\" stereo_layout=None").size(), 1u);
  const auto runs = fake_ytdlp_runs(dir_ / "fake");
  ASSERT_EQ(runs.size(), 1u);
  // Through the egress filter, choosing only among formats whose transfers go through it.
  const std::vector<std::string> expected{"--proxy",
                                          kProxy,
                                          "--user-agent",
                                          "",
                                          "-f",
                                          tool_args::proxied_formats_only(kYtdlpFormatSelector),
                                          "--dump-single-json",
                                          "--no-playlist",
                                          "--",
                                          "-dangerous"};
  EXPECT_EQ(runs[0], expected);
  EXPECT_EQ(kYtdlpFormatSelector.size(), 136u);
}

TEST_F(FakeYtdlp, ResolveFailuresAreLoggedAndGiveNothing) {
  struct Case {
    const char* shell;
    const char* log_line;
  } cases[] = {
      {"echo '  boom  ' >&2; exit 1", "yt-dlp error: boom"},
      {"echo 'not json'; exit 0", "yt-dlp JSON parse error: "},
  };
  for (const auto& c : cases) {
    hook("resolve", c.shell);
    test::LogCapture log;
    EXPECT_FALSE(resolve_stream_url(ytdlp_, "https://page", kProxy));
    const auto lines = log.containing("yt-dlp");
    ASSERT_EQ(lines.size(), 1u) << c.shell;
    EXPECT_TRUE(lines[0].starts_with(c.log_line)) << lines[0];
  }
  test::LogCapture log;
  EXPECT_FALSE(resolve_stream_url(dir_ / "missing" / "yt-dlp", "https://page", kProxy));
  EXPECT_EQ(log.find("yt-dlp failed to launch: ", log::Level::Error).size(), 1u);
}

TEST_F(FakeYtdlp, AResolveThatHangsIsEndedAtItsTimeLimit) {
  hook("resolve", "exec sleep 30");
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolve_stream_url(ytdlp_, "https://page", kProxy, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(log.containing("yt-dlp error: no answer within").size(), 1u);
}

TEST_F(FakeYtdlp, MetadataFillsTheStatusOnlyForItsOwnAddress) {
  answer("meta", R"({"title":"Reef","duration":125,"is_live":true})");
  StatusCell status = StatusCell::make();
  status.with_write([](VideoStatus& s) {
    s.webpage_url = "https://page";
    s.title = "old";
  });
  probe_ytdlp_metadata(ytdlp_, "https://page", status, {});
  auto s = status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.title, "Reef");
  EXPECT_EQ(s.duration_secs, 125.0);
  EXPECT_TRUE(s.is_live);
  // Through an egress filter of its own.
  const auto run = fake_ytdlp_runs(dir_ / "fake", "meta").at(0);
  ASSERT_EQ(run.size(), 6u);
  EXPECT_EQ(run[0], "--proxy");
  EXPECT_TRUE(run[1].starts_with("http://127.0.0.1:")) << run[1];
  const std::vector<std::string> expected{"--dump-single-json", "--no-playlist", "--", "https://page"};
  EXPECT_EQ(std::vector<std::string>(run.begin() + 2, run.end()), expected);

  // Values of other types clear the title and the live flag; a length measured on the finished
  // copy before yt-dlp answered stays.
  answer("meta", R"({"title":7,"duration":null})");
  status.with_write([](VideoStatus& v) { v.duration_secs = 30.04; });
  probe_ytdlp_metadata(ytdlp_, "https://page", status, {});
  s = status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.title, std::nullopt);
  EXPECT_EQ(s.duration_secs, 30.04);
  EXPECT_FALSE(s.is_live);

  // A newer playback took the status meanwhile.
  answer("meta", R"({"title":"Late"})");
  status.with_write([](VideoStatus& v) { v.webpage_url = "https://other"; });
  probe_ytdlp_metadata(ytdlp_, "https://page", status, {});
  EXPECT_EQ(status.with_read([](const VideoStatus& v) { return v.title; }), std::nullopt);
}

TEST(YtdlpStem, AddressesGiveShortNamesOfWholeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.youtube.com/watch?v=AbC-12_xy&t=5", "vAbC-12_xy"},
      {"https://host/path/video.mkv", "httpshostpathvideomk"},
      {"https://h/w?a=1?v=é漢字é漢字é漢字&x", "vé漢字é漢字é"},  // 19 bytes, never a part of a character
      {"https://h/w?v=%2F..%2F", "v2F2F"},
      {"https://h/w?&", ""},
  };
  for (const auto& [address, stem] : cases) {
    EXPECT_EQ(download_file_stem(address), stem) << address;
    EXPECT_LE(download_file_stem(address).size(), 20u);
  }
  // Jobs of one process, of two addresses, and the first jobs of two programs sharing a folder.
  EXPECT_NE(download_job_name("https://h/w?v=a", 7, 1), download_job_name("https://h/w?v=a", 7, 2));
  EXPECT_NE(download_job_name("https://h/w?v=a", 7, 1), download_job_name("https://h2/w?v=a", 7, 1));
  EXPECT_NE(download_job_name("https://h/w?v=a", 7, 1), download_job_name("https://h/w?v=a", 8, 1));
  EXPECT_TRUE(download_job_name("https://h/w?&", 7, 3).starts_with("video-"));
}

// The job name the next download uses is not known in advance, so the fake writes its files
// through the template it is given.
TEST_F(FakeYtdlp, DownloadFindsTheFinishedFileOfItsOwnJob) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const std::string made = "f=$(printf '%s' \"$out\" | sed 's/\\.%(ext)s//')\n";
  struct Case {
    const char* name;
    std::string shell;
    std::string expected_suffix;  // of the result; empty: an error
  } cases[] = {
      {"leftovers beside the finished file",
       made + "touch \"$f.mp4.part\" \"$f.webm.ytdl\"; touch -d '2001-01-01' \"$f.mp4\"; exit 0", ".mp4"},
      {"of two finished files the newer",
       made + "touch -d '2001-01-01' \"$f.mp4\"; touch -d '2002-01-01' \"$f.webm\"; exit 0", ".webm"},
      {"the last line that names the job's file",
       made + "touch \"$f.mp4\" \"$f.mkv\"; echo \"$f.mkv\"; echo \"$f.mp4\"; echo; exit 0", ".mp4"},
      {"a line naming a file elsewhere is not taken",
       made + "echo /etc/hostname; touch '" + (out / "someone-else.mp4").string() + "'; exit 0", ""},
      {"a link in the folder is not taken", made + "ln -s /etc/hostname \"$f.mp4\"; echo \"$f.mp4\"; exit 0",
       ""},
  };
  for (const auto& c : cases) {
    hook("download", c.shell);
    auto got = download_with_ytdlp(ytdlp_, "https://www.youtube.com/watch?v=AbC-12_xy&t=5", out, {});
    if (c.expected_suffix.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with("yt-dlp did not produce an output file (stdout: ")) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_TRUE(got->ends_with(c.expected_suffix)) << c.name << ": " << *got;
    EXPECT_TRUE(fs::path(*got).filename().string().starts_with("vAbC-12_xy-")) << *got;
    EXPECT_EQ(fs::path(*got).parent_path(), out);
  }
  const auto runs = fake_ytdlp_runs(dir_ / "fake", "download");
  ASSERT_FALSE(runs.empty());
  const auto& r = runs[0];
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[0], "--proxy");
  EXPECT_TRUE(r[1].starts_with("http://127.0.0.1:")) << r[1];
  EXPECT_EQ(std::vector<std::string>(r.begin() + 2, r.begin() + 8),
            (std::vector<std::string>{"--user-agent", "", "-f",
                                      tool_args::proxied_formats_only(kYtdlpFormatSelector), "--print",
                                      "after_move:filepath"}));
  EXPECT_EQ(r[8], "--output");
  EXPECT_TRUE(r[9].starts_with((out / "vAbC-12_xy-").string()) && r[9].ends_with(".%(ext)s")) << r[9];
  EXPECT_EQ(
      std::vector<std::string>(r.begin() + 10, r.end()),
      (std::vector<std::string>{"--no-playlist", "--", "https://www.youtube.com/watch?v=AbC-12_xy&t=5"}));
}

TEST_F(FakeYtdlp, DownloadErrorsNameTheirCause) {
  hook("download", "echo 'half' ; echo ' no network ' >&2; exit 2");
  auto failed = download_with_ytdlp(ytdlp_, "https://page", dir_ / "out", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "yt-dlp download error: no network");
  hook("download", "echo 'done'; echo 'last words' >&2; exit 0");
  auto nothing = download_with_ytdlp(ytdlp_, "https://page", dir_ / "out", {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "yt-dlp did not produce an output file (stdout: done; stderr: last words)");
  auto unstartable = download_with_ytdlp(dir_ / "none" / "yt-dlp", "https://page", dir_ / "out", {});
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().starts_with("yt-dlp failed to launch: ")) << unstartable.error();
}

TEST_F(FakeYtdlp, OneAddressIsNeverDownloadedTwiceAtOnce) {
  const fs::path gate = dir_ / "gate";
  hook("download", "touch '" + (dir_ / "started").string() + "'; while [ ! -e '" + gate.string() +
                       "' ]; do sleep 0.05; done\n");
  test::write_text(dir_ / "fake" / "download.mkv", "video");
  auto first = std::async(std::launch::async,
                          [&] { return download_with_ytdlp(ytdlp_, "https://page", dir_.path(), {}); });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir_ / "started"); }, 20s));
  auto second = download_with_ytdlp(ytdlp_, "https://page", dir_.path(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a download of this address is already running");
  // Another address is not held up.
  hook("download", "");
  EXPECT_TRUE(download_with_ytdlp(ytdlp_, "https://other", dir_.path(), {}));
  test::write_text(gate, "");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  // Once it has finished the address can be fetched again.
  EXPECT_TRUE(download_with_ytdlp(ytdlp_, "https://page", dir_.path(), {}));
}

}  // namespace
}  // namespace ostrel::video_stream
