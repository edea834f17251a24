#include "image/decode_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "image/image_fixtures.h"

namespace ostrel::image {
namespace {

namespace fs = std::filesystem;

class DecodeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("ostrel-decode-job-" + std::to_string(rd()));
    fs::create_directories(dir_);
    png_ = dir_ / "pano.png";
    testing::write_file(png_, testing::encode_png(testing::test_card(8, 4), 8, 4));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Seen {
    std::promise<image::SharedEquirectImage> image;
    std::promise<std::string> failure;
    int delivered = 0;
    int failed = 0;
  };

  MediaDecodeJob job_for(const fs::path& path, Seen& seen) {
    MediaDecodeJob job;
    job.path = path.string();
    job.initial_yaw_offset = 12.5f;
    job.auto_play = true;
    job.deliver = [&seen](image::SharedEquirectImage img, const MediaDecodeJob& j) {
      EXPECT_EQ(j.initial_yaw_offset, 12.5f);
      EXPECT_TRUE(j.auto_play);
      ++seen.delivered;
      seen.image.set_value(std::move(img));
    };
    job.report_failure = [&seen](const std::string& text) {
      ++seen.failed;
      seen.failure.set_value(text);
    };
    return job;
  }

  fs::path dir_;
  fs::path png_;
};

TEST_F(DecodeJobTest, DeliversThePictureFromABackgroundThread) {
  Seen seen;
  auto fut = seen.image.get_future();
  std::thread(run_media_decode, job_for(png_, seen)).detach();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto img = fut.get();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 4u);
  EXPECT_EQ(img->rgba.size(), 8u * 4u * 4u);
  EXPECT_EQ(seen.failed, 0);
}

TEST_F(DecodeJobTest, MissingFileReportsTheCannotLoadText) {
  Seen seen;
  const auto path = dir_ / "missing.jpg";
  run_media_decode(job_for(path, seen));
  EXPECT_EQ(seen.delivered, 0);
  ASSERT_EQ(seen.failed, 1);
  EXPECT_EQ(seen.failure.get_future().get(),
            "Cannot load " + path.string() + ": No such file or directory (os error 2)");
}

TEST_F(DecodeJobTest, OlderLoadNeverReplacesANewerOne) {
  auto seq = std::make_shared<LoadSequence>();
  Seen first;
  Seen second;
  MediaDecodeJob a = job_for(png_, first);
  a.sequence = seq;
  a.load_sequence = seq->begin_load();
  MediaDecodeJob b = job_for(png_, second);
  b.sequence = seq;
  b.load_sequence = seq->begin_load();
  // The newer load finishes first, the older one afterwards: only the newer one is delivered.
  run_media_decode(b);
  run_media_decode(a);
  EXPECT_EQ(second.delivered, 1);
  EXPECT_EQ(first.delivered, 0);
  EXPECT_FALSE(seq->is_latest(a.load_sequence));
  EXPECT_TRUE(seq->is_latest(b.load_sequence));

  // A stale failure is dropped too: it must not overwrite the state of the newer load.
  Seen stale_fail;
  MediaDecodeJob c = job_for(dir_ / "gone.png", stale_fail);
  c.sequence = seq;
  c.load_sequence = seq->latest() - 1;
  run_media_decode(c);
  EXPECT_EQ(stale_fail.failed, 0);

  // A clear of the projection also supersedes a running decode.
  Seen cleared;
  MediaDecodeJob d = job_for(png_, cleared);
  d.sequence = seq;
  d.load_sequence = seq->begin_load();
  seq->begin_load();
  EXPECT_EQ(decode_media_job(d).kind, MediaDecodeOutcome::Kind::Superseded);
  run_media_decode(d);
  EXPECT_EQ(cleared.delivered, 0);
}

TEST_F(DecodeJobTest, WithoutASenderThePictureIsDropped) {
  MediaDecodeJob job;
  job.path = png_.string();
  const auto out = decode_media_job(job);
  EXPECT_EQ(out.kind, MediaDecodeOutcome::Kind::Decoded);
  run_media_decode(job);  // logs the warning, no crash
}

TEST_F(DecodeJobTest, ScalesToTheTextureLimit) {
  const auto big = dir_ / "big.png";
  testing::write_file(big, testing::encode_png(testing::test_card(64, 32), 64, 32));
  MediaDecodeJob job;
  job.path = big.string();
  job.max_texture_size = 32;
  const auto out = decode_media_job(job);
  ASSERT_EQ(out.kind, MediaDecodeOutcome::Kind::Decoded) << out.error;
  EXPECT_EQ(out.image->width, 32u);
  EXPECT_EQ(out.image->height, 16u);
}

}  // namespace
}  // namespace ostrel::image
