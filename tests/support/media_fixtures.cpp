#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/env.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "tool_args/media_input.h"

namespace ostrel::video_stream::testing {
namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(const std::string& name) {
  for (const fs::path& dir : platform::search_path_folders()) {
    const fs::path p = dir / platform::executable_file_name(name);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_with_ffprobe() {
  auto ffmpeg = find_on_path("ffmpeg");
  if (!ffmpeg || !fs::exists(tool_args::ffprobe_path_for(*ffmpeg))) return std::nullopt;
  return ffmpeg;
}

bool make_video(const fs::path& ffmpeg, const std::string& source, const std::string& filter,
                const fs::path& out, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-pix_fmt", "yuv420p"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  auto r = platform::run_process(ffmpeg.string(), args);
  EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
  return r && r->success();
}

bool add_sine_track(const fs::path& ffmpeg, const fs::path& video, double seconds, const fs::path& out) {
  auto r = platform::run_process(
      ffmpeg.string(), {"-hide_banner", "-loglevel", "error", "-y", "-i", video.string(), "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds), "-map",
                        "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "flac", out.string()});
  EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error());
  return r && r->success();
}

bool make_spherical_mp4(const fs::path& ffmpeg, const fs::path& out, double seconds, const std::string& size,
                        bool sound) {
  if (!find_on_path("mkvpropedit")) return false;
  const fs::path mkv = out.string() + ".mkv";
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=" + size + ":r=25:d=" + d};
  if (sound)
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + d});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (sound) args.insert(args.end(), {"-c:a", "aac"});
  args.push_back(mkv.string());
  auto made = platform::run_process(ffmpeg.string(), args);
  EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  if (!made || !made->success() || !mark_mkv_projection(mkv, 1)) return false;
  auto copied =
      platform::run_process(ffmpeg.string(), {"-hide_banner", "-loglevel", "error", "-y", "-i", mkv.string(),
                                              "-c", "copy", "-strict", "unofficial", out.string()});
  EXPECT_TRUE(copied && copied->success()) << (copied ? copied->stderr_text : copied.error());
  std::error_code ec;
  fs::remove(mkv, ec);
  return copied && copied->success();
}

bool mark_mkv_projection(const fs::path& mkv, int type) {
  auto mkvpropedit = find_on_path("mkvpropedit");
  if (!mkvpropedit) return false;
  std::vector<std::string> args = {"-q",       mkv.string(), "--edit",
                                   "track:v1", "--set",      "projection-type=" + std::to_string(type)};
  // A cube map needs its private properties (version and flags, layout, padding: twelve bytes,
  // all zero for the plain 3 x 2 layout); without them ffmpeg refuses the whole file as invalid.
  if (type == 2) args.insert(args.end(), {"--set", "projection-private=" + std::string(24, '0')});
  auto r = platform::run_process(mkvpropedit->string(), args);
  EXPECT_TRUE(r && r->success()) << (r ? r->stdout_text + r->stderr_text : r.error());
  return true;
}

fs::path write_script(const fs::path& file, const std::string& body) {
  test::write_text(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::stringstream in(test::read_text(file));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

fs::path write_fake_ytdlp(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = "'" + dir.string() + "'";
  return write_script(dir / "yt-dlp",
                      "mode=meta; out=''; prev=''\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                          d +
                          "/calls.$$\n"
                          "  [ \"$a\" = -f ] && [ $mode = meta ] && mode=resolve\n"
                          "  [ \"$a\" = --print ] && mode=download\n"
                          "  [ \"$prev\" = --output ] && out=\"$a\"\n"
                          "  prev=\"$a\"\n"
                          "done\n"
                          "echo --- >> " +
                          d + "/calls.$$; cat " + d + "/calls.$$ >> " + d + "/calls; rm -f " + d +
                          "/calls.$$\n"
                          "[ -f " +
                          d + "/$mode.sh ] && . " + d +
                          "/$mode.sh\n"
                          "case $mode in\n"
                          "  resolve) cat " +
                          d +
                          "/resolve.json ;;\n"
                          "  meta) cat " +
                          d +
                          "/meta.json ;;\n"
                          "  download) f=$(printf '%s' \"$out\" | sed 's/%(ext)s/mkv/')\n"
                          "    cp " +
                          d +
                          "/download.mkv \"$f\" && echo \"$f\" ;;\n"
                          "esac\n");
}

std::vector<std::vector<std::string>> fake_ytdlp_runs(const fs::path& dir, const std::string& mode) {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> run;
  std::error_code ec;
  if (!fs::exists(dir / "calls", ec)) return runs;
  for (const auto& line : read_lines(dir / "calls")) {
    if (line != "---") {
      run.push_back(line);
      continue;
    }
    const bool download = std::find(run.begin(), run.end(), "--print") != run.end();
    const bool resolve = !download && std::find(run.begin(), run.end(), "-f") != run.end();
    const std::string kind = download ? "download" : resolve ? "resolve" : "meta";
    if (mode.empty() || mode == kind) runs.push_back(run);
    run.clear();
  }
  return runs;
}

fs::path write_fake_ytdlp_search(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string d = "'" + dir.string() + "'";
  return write_script(dir / "yt-dlp", "printf '%s\\n' \"$@\" > " + d + "/run.$$.part && mv " + d +
                                          "/run.$$.part " + d + "/run.$$\necho $$ >> " + d +
                                          "/pids\n"
                                          "[ \"$1\" = --dump-json ] || exit 1\n"
                                          "for a in \"$@\"; do url=\"$a\"; done\n"
                                          "q=\"${url#*search_query=}\"; q=\"${q%%&sp=*}\"\n"
                                          "[ -f " +
                                          d + "/search.sh ] && . " + d + "/search.sh\nexit 0\n");
}

std::vector<std::vector<std::string>> fake_search_runs(const fs::path& dir) {
  std::vector<std::vector<std::string>> runs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("run.", 0) == 0 && name.find(".part") == std::string::npos)
      runs.push_back(read_lines(it->path()));
  }
  return runs;
}

std::vector<int> fake_search_pids(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  if (!fs::exists(dir / "pids", ec)) return out;
  for (const std::string& line : read_lines(dir / "pids")) out.push_back(std::stoi(line));
  return out;
}

}  // namespace ostrel::video_stream::testing
