// The decoder's pictures through the pipe in the layout a pass chooses, with the real ffmpeg and
// ffprobe on a small clip made here: the frames the frame reader makes of the decoder's own
// planar pictures are byte for byte the NV12 frames ffmpeg converts itself, for a plain
// equirectangular file and through the filters a planar pipe is chosen for.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>

#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "video_stream/pass.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;

// Every frame the frame reader cuts from `args`' output, one after another.
std::vector<std::uint8_t> frames_through_reader(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                                const FrameShape& shape, int& frames) {
  auto child = platform::ChildProcess::spawn_piped(ffmpeg.string(), args);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto [tx, rx] = FrameChannel::bounded(kFrameChannelCapacity);
  std::thread reader([tx = std::move(tx), pipe = std::move(child->stdout_pipe), shape]() mutable {
    read_raw_frames(std::move(tx), std::move(pipe), 0.0, 10.0f, shape);
  });
  std::vector<std::uint8_t> bytes;
  frames = 0;
  while (auto f = rx.recv_for(std::chrono::seconds(30))) {
    const auto data = (*f)->data();
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++frames;
  }
  reader.join();
  (void)child->process.wait_for(std::chrono::seconds(30));
  return bytes;
}

TEST(DecoderLayout, PlanarPicturesMakeTheFramesFfmpegConvertsToNv12) {
  const auto ffmpeg = testing::find_ffmpeg_with_ffprobe();
  if (!ffmpeg) GTEST_SKIP() << testing::kNoFfmpegReason;
  test::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  ASSERT_TRUE(testing::make_video(*ffmpeg, "testsrc2=d=1:r=10:s=256x128", "", clip));
  const auto input = tool_args::MediaInput::check(clip.string()).value();
  // The probe says what the decoder makes of the clip.
  const StreamDetails details = probe_stream_details(tool_args::ffprobe_path_for(*ffmpeg), clip.string());
  ASSERT_EQ(details.pixel_format, "yuv420p");

  struct Case {
    std::optional<std::string> filter;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {std::nullopt, 256, 128},
      {"v360=eac:e:w=256:h=128", 256, 128},
      {"crop=128:128:0:0,v360=eac:e:w=128:h=64", 128, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("no filter"));
    tool_args::LocalDecoder decoder =
        pass_decoder_args(*ffmpeg, 0.0, c.filter, std::nullopt, details.pixel_format);
    if (std::ranges::find(decoder.hwaccel, "cuda") != decoder.hwaccel.end())
      GTEST_SKIP() << "ffmpeg decodes on CUDA here, which keeps NV12";
    ASSERT_EQ(decoder.output, tool_args::RawPictureFormat::Yuv420p);
    FrameShape shape{c.width, c.height, 0.0f, 0, 0, decoder.output};
    int frames = 0;
    const auto planar =
        frames_through_reader(*ffmpeg, tool_args::local_decoder(input, decoder), shape, frames);
    EXPECT_EQ(frames, 10);

    // The frames as ffmpeg made them before: it converts to NV12 itself.
    decoder.output = tool_args::RawPictureFormat::Nv12;
    auto converted = platform::run_process(ffmpeg->string(), tool_args::local_decoder(input, decoder));
    ASSERT_TRUE(converted.has_value());
    ASSERT_TRUE(converted->success()) << converted->stderr_text;
    const auto& nv12 = converted->stdout_text;
    ASSERT_EQ(nv12.size(), shape.frame_bytes() * 10);
    ASSERT_EQ(planar.size(), nv12.size());
    const auto first_difference =
        std::mismatch(planar.begin(), planar.end(), reinterpret_cast<const std::uint8_t*>(nv12.data()));
    EXPECT_EQ(first_difference.first, planar.end())
        << "first different byte at " << (first_difference.first - planar.begin());
  }
}

}  // namespace
}  // namespace ostrel::video_stream
