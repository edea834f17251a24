// The YouTube search against a fake yt-dlp that prints JSON lines per query variant: the variants
// and their addresses, the entry reader, the collector's ends (every process finished, the limit
// with every process killed and reaped, a silent fake, a stop, no process at all), duplicates,
// exclusions, garbage and lines that are not UTF-8, and the cache file with its pruning.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "media_pipeline/media_pipeline.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace ostrel::media_pipeline {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace vt = video_stream::testing;

TEST(YoutubeQueryVariants, FollowTheThreeSixtyAndVrRules) {
  struct Case {
    std::string query;
    std::vector<std::string> variants;
  };
  const std::vector<Case> cases = {
      {"ocean",
       {"ocean", "ocean 360", "360 ocean", "ocean 360 video", "ocean vr 360", "virtual ocean 360",
        "ocean virtual reality 360"}},
      {"cats 360", {"cats 360"}},
      {"VR roller coaster", {"VR roller coaster"}},
      {"avril", {"avril"}},  // "vr" inside a word counts too
      {"ÉVRE", {"ÉVRE"}},
      // Blank: the query itself goes, and " 360" and "360 " both stay (stored ones are not trimmed).
      {"", {" 360", "360 ", " 360 video", " vr 360", "virtual  360", " virtual reality 360"}},
  };
  for (const Case& c : cases) EXPECT_EQ(build_query_variants(c.query), c.variants) << c.query;
}

TEST(YoutubeQueryVariants, PushComparesFullyLowerCasedKeys) {
  std::vector<std::string> v = {"Été"};
  push_query_variant(v, "ÉTÉ");    // the same words in other letters' case
  push_query_variant(v, "  ");     // nothing once trimmed
  push_query_variant(v, " été ");  // trimmed, the same key
  push_query_variant(v, "ÖL");
  EXPECT_EQ(v, (std::vector<std::string>{"Été", "ÖL"}));
  EXPECT_EQ(unicode_lower("ÀÉÎ İ ΣΑΣ"), "àéî i\u0307 σας");
  EXPECT_EQ(search_query_key(" \u3000Mixed ÉTÉ\n"), "mixed été");
}

TEST(YoutubeAddresses, SearchAndWatchPages) {
  EXPECT_EQ(youtube_search_url(" ocean 360 ", "www.youtube.com"),
            "https://www.youtube.com/results?search_query=ocean%20360&sp=EgJ4AQ%253D%253D");
  EXPECT_EQ(youtube_search_url("a/b&c=ü-._~", "video.test"),
            "https://video.test/results?search_query=a%2Fb%26c%3D%C3%BC-._~&sp=EgJ4AQ%253D%253D");
  EXPECT_EQ(youtube_watch_url("abc-_9", "www.youtube.com"), "https://www.youtube.com/watch?v=abc-_9");
  EXPECT_EQ(youtube_watch_url("a&b", "www.youtube.com"), "https://www.youtube.com/watch?v=a%26b");
}

TEST(YoutubeEntries, FieldsAreReadAsTheEntryGivesThem) {
  struct Case {
    std::string entry;
    std::string json;  // the result's JSON form; empty: no result
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","title":"T","duration":59.9,"view_count":12,"uploader":"U","is_live":true})",
       R"({"duration_secs":59,"is_live":true,"title":"T","uploader":"U","video_id":"a","view_count":12})"},
      {R"({"id":"a","duration":-5,"view_count":12.5,"channel":"C","is_live":false})",
       R"({"duration_secs":0,"title":"Unknown","uploader":"C","video_id":"a"})"},
      {R"({"id":"a","duration":1e12,"view_count":-3,"uploader":5,"channel":"C","is_live":"yes"})",
       R"({"duration_secs":4294967295,"title":"Unknown","uploader":"C","video_id":"a"})"},
      {R"({"id":"a","title":7,"duration":"61"})", R"({"title":"Unknown","video_id":"a"})"},
      {R"({"id":5,"title":"T"})", ""},
      {R"({"title":"T"})", ""},
      {R"(["id","a"])", ""},
      {R"("a")", ""},
  };
  for (const Case& c : cases) {
    const auto r = parse_youtube_search_entry(nlohmann::json::parse(c.entry));
    if (c.json.empty()) {
      EXPECT_FALSE(r) << c.entry;
    } else {
      ASSERT_TRUE(r) << c.entry;
      EXPECT_EQ(youtube_result_value(*r).dump(), c.json) << c.entry;
    }
  }
}

// A search of the fake in a folder of the test's own, its hits collected as the sink gets them.
class YoutubeSearchRun : public ::testing::Test {
 protected:
  void SetUp() override { ytdlp = vt::write_fake_ytdlp_search(dir.path()); }
  void answers(const std::string& case_body) { test::write_text(dir / "search.sh", case_body); }

  struct Outcome {
    std::vector<std::string> ids;
    int done = 0;
  };
  Outcome run(const std::string& query, std::size_t limit, YoutubeSearchTimings timings = {30s, 30s},
              std::set<std::string> excluded = {}, std::stop_token stop = {}) {
    Outcome out;
    YoutubeSearchJob job;
    job.query = query;
    job.ytdlp_path = ytdlp;
    job.limit = limit;
    job.timings = timings;
    job.excluded_ids = std::move(excluded);
    job.stop = stop;
    job.sink.deliver = [&](YoutubeSearchResult r) { out.ids.push_back(r.video_id); };
    job.sink.done = [&] { ++out.done; };
    run_youtube_search(std::move(job));
    return out;
  }
  // True once no recorded run of the fake is left, not even as a zombie.
  bool all_reaped() {
    for (int pid : vt::fake_search_pids(dir.path()))
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    return true;
  }

  test::TempDir dir;
  fs::path ytdlp;
};

TEST_F(YoutubeSearchRun, SevenRunsAndEachVideoOnceWhenEveryProcessHasFinished) {
  // Duplicates across variants, garbage, a warning, an entry without an id, a line that is not
  // UTF-8 (which ends that process's reading) and a last line without its line end.
  answers(
      "case \"$q\" in\n"
      "  ocean) echo '{\"id\":\"a1\",\"title\":\"A\"}'; echo 'WARNING: x'; echo '{\"title\":\"no id\"}';"
      "    printf '{\"id\":\"b2\"}\\r\\n' ;;\n"
      "  ocean%20360) sleep 0.2; echo '{\"id\":\"a1\"}'; echo '[1,2'; printf '{\"id\":\"c3\"}' ;;\n"
      "  360%20ocean) printf '\\377\\376\\n{\"id\":\"never\"}\\n' ;;\n"
      "  ocean%20vr%20360) echo; echo '  {\"id\":\"d4\"}  ' ;;\n"
      "esac\n");
  test::LogCapture logs;
  const Outcome out = run("ocean", 50);
  std::vector<std::string> ids = out.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b2", "c3", "d4"}));
  EXPECT_EQ(out.done, 1);
  EXPECT_TRUE(logs.containing("timed out").empty()) << "ended by the processes, not by a wait";
  EXPECT_EQ(logs.find("YouTube search done: 4 360° results found").size(), 1u);

  const auto runs = vt::fake_search_runs(dir.path());
  ASSERT_EQ(runs.size(), 7u);
  std::vector<std::string> addresses;
  for (const auto& args : runs) {
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"--dump-json", "--flat-playlist", "--lazy-playlist", "--playlist-end",
                                        "25", "--extractor-arg", "youtube:player_client=android_vr,web",
                                        "--no-warnings"}));
    addresses.push_back(args.back());
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses.front(),
            "https://www.youtube.com/results?search_query=360%20ocean&sp=EgJ4AQ%253D%253D");
  for (const auto& a : addresses) EXPECT_TRUE(a.ends_with("&sp=EgJ4AQ%253D%253D")) << a;
  EXPECT_TRUE(all_reaped());
}

TEST_F(YoutubeSearchRun, LimitEndsAtTheFirstHitWithEveryProcessKilledAndReaped) {
  // Each run prints its hit once all seven have started, then stays.
  answers("while [ $(wc -l < '" + dir.path().string() +
          "/pids') -lt 7 ]; do sleep 0.01; done\n"
          "echo \"{\\\"id\\\":\\\"$q\\\"}\"; exec sleep 30\n");
  const Outcome out = run("ocean", 1);
  EXPECT_EQ(out.ids.size(), 1u);
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(vt::fake_search_pids(dir.path()).size(), 7u);
  EXPECT_TRUE(all_reaped());
}

TEST_F(YoutubeSearchRun, ExcludedAndAlreadyDeliveredIdsAreNeverDelivered) {
  answers("echo '{\"id\":\"a\"}'; echo '{\"id\":\"B\"}'; echo '{\"id\":\"b\"}'\n");
  const Outcome out = run("cats 360", 50, {30s, 30s}, {"a", "B"});
  EXPECT_EQ(out.ids, (std::vector<std::string>{"b"}));
}

TEST_F(YoutubeSearchRun, SilentProcessesEndTheWaitWithTheTimeoutLine) {
  answers("exec sleep 30\n");
  test::LogCapture logs;
  const Outcome out = run("cats 360", 50, {200ms, 100ms});
  EXPECT_TRUE(out.ids.empty());
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(
      logs.find(R"(YouTube parallel search timed out waiting for first results for ["cats 360"])").size(),
      1u);
  EXPECT_TRUE(all_reaped());

  // After a first hit the shorter wait counts, and the line says "more".
  answers("echo '{\"id\":\"a\"}'; exec sleep 30\n");
  const Outcome more = run("dogs 360", 50, {30s, 100ms});
  EXPECT_EQ(more.ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(logs.find("timed out waiting for more results").size(), 1u);
}

TEST_F(YoutubeSearchRun, AStopEndsTheSearchAtOnce) {
  answers("exec sleep 30\n");
  std::stop_source stop;
  stop.request_stop();  // seen as soon as the processes have started
  test::LogCapture logs;
  const Outcome out = run("ocean", 50, {30s, 30s}, {}, stop.get_token());
  EXPECT_EQ(out.done, 1);
  EXPECT_TRUE(logs.containing("timed out").empty());
  EXPECT_TRUE(all_reaped());
}

TEST_F(YoutubeSearchRun, NoProcessStartsEndsAtOnceWithTheErrorLines) {
  test::LogCapture logs;
  ytdlp = dir / "absent" / "yt-dlp";
  const Outcome out = run("ocean", 50);
  EXPECT_TRUE(out.ids.empty());
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(logs.find("yt-dlp spawn failed", log::Level::Error).size(), 7u);
  EXPECT_EQ(logs.find("YouTube search done: 0 360° results found").size(), 1u);
}

TEST_F(YoutubeSearchRun, ApiTaskClampsTheLimitAndTrimsTheQuery) {
  answers("i=0; while [ $i -lt 30 ]; do echo \"{\\\"id\\\":\\\"$q-$i\\\"}\"; i=$((i+1)); done\n");
  EXPECT_EQ(youtube_parallel_search_task(ytdlp, "  cats 360 \t", {}, 0, "www.youtube.com").size(), 1u);
  const auto runs = vt::fake_search_runs(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].back().find("search_query=cats%20360&") != std::string::npos) << runs[0].back();
  // Seven variants of 30 hits each, 50 of them delivered.
  EXPECT_EQ(youtube_parallel_search_task(ytdlp, "ocean", {}, 500, "www.youtube.com").size(), 50u);
  EXPECT_TRUE(all_reaped());
}

TEST(YoutubeSearchCache, WritesCompactQueryThenResultsAndKeepsTheNewestHundred) {
  test::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 100; ++i) {
    const fs::path p = dir / ("old" + std::to_string(i) + ".json");
    test::write_text(p, "{}");
    fs::last_write_time(p, now - std::chrono::hours(200 - i));
  }
  test::write_text(dir / "notes.txt", "x");
  fs::last_write_time(dir / "notes.txt", now - std::chrono::hours(500));
  test::write_text(dir / "upper.JSON", "x");

  YoutubeSearchResult r;
  r.video_id = "v1";
  r.title = "Tram";
  r.duration_secs = 61;
  write_search_results_cache(dir.path(), "lisbon trams", {r});
  const fs::path file = dir / (util::sha256_hex("lisbon trams") + ".json");
  EXPECT_EQ(file, search_cache_file(dir.path(), "lisbon trams"));
  EXPECT_EQ(test::read_text(file),
            R"({"query":"lisbon trams","results":[{"duration_secs":61,"title":"Tram","video_id":"v1"}]})");
  EXPECT_FALSE(fs::exists(dir / "old0.json")) << "the oldest goes";
  EXPECT_TRUE(fs::exists(dir / "old1.json"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "upper.JSON"));
  std::size_t json_files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) json_files += e.path().extension() == ".json";
  EXPECT_EQ(json_files, 100u);
  // It reads back as the start-up cache.
  const SearchCache cache = load_search_cache(dir.path());
  ASSERT_TRUE(cache.contains("lisbon trams"));
  EXPECT_EQ(cache.at("lisbon trams"), (std::vector<YoutubeSearchResult>{r}));

  // A missing folder is not made.
  write_search_results_cache(dir / "absent", "x", {r});
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
}  // namespace ostrel::media_pipeline
