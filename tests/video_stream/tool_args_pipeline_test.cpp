// The media pipeline's command lines for yt-dlp, ffprobe and ffmpeg, argument by argument.
#include <gtest/gtest.h>

#include "support/local_input_args.h"
#include "tool_args/tool_args.h"

namespace ostrel::video_stream {
namespace {

using Strings = std::vector<std::string>;
using tool_args::MediaInput;

TEST(ToolArgs, MediaPipelineCommandLines) {
  const auto clip = MediaInput::check("/m/in put.mp4").value();
  const auto dash = MediaInput::check("-clip.mp4").value();
  const auto audio = MediaInput::check("/j/abc.f140.m4a").value();
  struct Case {
    const char* name;
    Strings args, expected;
  };
  const Case cases[] = {
      {"search",
       tool_args::ytdlp_search("https://www.youtube.com/results?search_query=alps&sp=EgJ4AQ%253D%253D"),
       {"--dump-json", "--flat-playlist", "--lazy-playlist", "--playlist-end", "25", "--extractor-arg",
        "youtube:player_client=android_vr,web", "--no-warnings",
        "https://www.youtube.com/results?search_query=alps&sp=EgJ4AQ%253D%253D"}},
      {"download: the address after the end of the options, the empty user agent kept",
       tool_args::ytdlp_download("bestvideo[height<=2160]+bestaudio/best", "/d/job/%(id)s.%(ext)s",
                                 "-https://x.test/v", "http://127.0.0.1:9"),
       {"--proxy", "http://127.0.0.1:9", "--format",
        "(bestvideo[height<=2160]+bestaudio/best)[protocol~='^(https?|m3u8(_native)?|http_dash_segments(_"
        "generator)?)(\\+(https?|m3u8(_native)?|http_dash_segments(_generator)?))*$']",
        "--output", "/d/job/%(id)s.%(ext)s", "--no-playlist", "--merge-output-format", "mp4", "--user-agent",
        "", "-k", "--", "-https://x.test/v"}},
      {"video probe",
       tool_args::probe_video(clip),
       {"-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json", "LOCAL",
        "/m/in put.mp4"}},
      {"video probe of a name beginning with '-'",
       tool_args::probe_video(dash),
       {"-v", "error", "-select_streams", "v:0", "-show_streams", "-show_format", "-of", "json", "LOCAL",
        "./-clip.mp4"}},
      {"stream kind",
       tool_args::stream_kind(audio),
       {"-v", "error", "-show_entries", "stream=codec_type", "-of", "json", "LOCAL", "/j/abc.f140.m4a"}},
      {"thumbnail",
       tool_args::thumbnail(clip, "/d/media/thumbnails/1.jpg"),
       {"LOCAL", "-i", "/m/in put.mp4", "-ss", "00:00:01.000", "-vframes", "1", "-s", "512x256", "-y",
        "/d/media/thumbnails/1.jpg"}},
      {"thumbnail to a relative name beginning with '-'",
       tool_args::thumbnail(clip, "-t.jpg"),
       {"LOCAL", "-i", "/m/in put.mp4", "-ss", "00:00:01.000", "-vframes", "1", "-s", "512x256", "-y",
        "./-t.jpg"}},
      {"merge with audio",
       tool_args::merge(clip, audio, "/j/out.mp4"),
       {"-y", "LOCAL", "-i", "/m/in put.mp4", "LOCAL", "-i", "/j/abc.f140.m4a", "-map", "0:v:0", "-map",
        "1:a:0", "-c", "copy", "-strict", "unofficial", "/j/out.mp4"}},
      {"merge without a separate audio file keeps the video file's own sound",
       tool_args::merge(clip, std::nullopt, "/j/out.mp4"),
       {"-y", "LOCAL", "-i", "/m/in put.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-strict",
        "unofficial", "/j/out.mp4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, test::with_local_input_options(c.expected)) << c.name;
}

}  // namespace
}  // namespace ostrel::video_stream
