// Handler tests of the playback and seek routes, called directly with a built context: the
// checks and their order, what each route posts, the state answer's exact text for each source,
// the placeholder while a writer holds a lock, and the seek's hand-over and watch against a
// worker handle whose far end the test plays itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/playback/playback.h"
#include "diagnostics/diagnostics.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"
#include "video_stream/video_stream.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::answer_of;
using test::AsyncHandler;
using test::envelope;
using test::run_sync;
using video_stream::StreamState;
using video_stream::VideoCommand;
using video_stream::VideoStatus;

constexpr std::string_view kIdle =
    R"({"state":"idle","title":null,"source_url":null,"is_live":false,"can_seek":false,)"
    R"("position_seconds":0.0,"duration_seconds":0.0,"progress_percent":null,"buffer_state":"none",)"
    R"("audio_available":false,"volume":1.0,"is_360":true,"fps":0.0,"width":0,"height":0})";

content::ContentItem item_of(content::ContentType type) {
  content::ContentItem i;
  i.id = Uuid::new_v4();
  i.type = type;
  i.title = type == content::ContentType::Video360 ? "Dive" : "Courtyard";
  i.local_path = "/media/x";
  return i;
}

struct Fixture : test::ApiFixture {
  test::TempDir tmp;
  std::optional<video_stream::VideoCommandChannel::Receiver> worker_rx;
  std::shared_ptr<video_stream::VideoWorkerHandle> worker;

  void tools(bool ffmpeg, bool ytdlp = true) {
    state.with_write([&](runtime::SharedState& s) {
      s.tools.ffmpeg = ffmpeg ? std::optional<fs::path>("/usr/bin/ffmpeg") : std::nullopt;
      s.tools.ytdlp = ytdlp ? std::optional<fs::path>("/usr/bin/yt-dlp") : std::nullopt;
    });
  }
  void content(std::optional<content::ContentType> type,
               runtime::PlaybackState playback = runtime::PlaybackState::Stopped) {
    state.with_write([&](runtime::SharedState& s) {
      s.current_content.reset();
      if (type) s.current_content = item_of(*type);
      s.playback_state = playback;
    });
  }
  // A worker handle without a thread: the test reads what reaches it and writes its status.
  void add_worker(const std::function<void(VideoStatus&)>& set) {
    auto [handle, rx] = video_stream::make_video_worker_handle();
    worker = std::make_shared<video_stream::VideoWorkerHandle>(std::move(handle));
    worker_rx.emplace(std::move(rx));
    worker->status.with_write(set);
    state.with_write([&](runtime::SharedState& s) {
      s.video_worker = worker;
      s.video_frame_active = true;
    });
  }
  // A local file being played, `duration` seconds long.
  void playing_local(StreamState stream, double position, std::optional<double> duration) {
    const fs::path file = tmp / "clip.mkv";
    test::write_text(file, "x");
    add_worker([&](VideoStatus& s) {
      s.state = stream;
      s.position_secs = position;
      s.duration_secs = duration;
      s.local_file_path = file.string();
      s.webpage_url = file.string();
      s.title = "clip";
    });
  }
  std::vector<VideoCommand> worker_got() {
    std::vector<VideoCommand> out;
    while (worker_rx)
      if (auto c = worker_rx->try_recv())
        out.push_back(std::move(*c));
      else
        break;
    return out;
  }
  Response post(AsyncHandler h, std::string_view path, std::string body = {}) {
    return call(h, "POST", std::string(path), std::move(body));
  }
  Response seek(std::string body) { return post(post_seek, "/api/v1/seek", std::move(body)); }
  Response playback_state() { return call(get_playback_state, "GET", "/api/v1/playback/state"); }
};

template <class T>
bool sent_one(Fixture& f) {
  const auto sent = f.sent();
  return sent.size() == 1 && std::holds_alternative<T>(sent[0].value);
}

// ---- The command routes -------------------------------------------------------------------------

TEST(PlaybackCommands, PlayChecksContentThenBothTools) {
  Fixture f;
  EXPECT_EQ(f.post(post_play, "/api/v1/play").body, envelope("NO_CONTENT_LOADED", "No content loaded"));
  EXPECT_TRUE(f.sent().empty());

  f.content(content::ContentType::Video360);
  Response r = f.post(post_play, "/api/v1/play");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, envelope("FFMPEG_NOT_FOUND", "Video playback requires ffmpeg"));  // ffmpeg first
  f.tools(true, false);
  EXPECT_EQ(f.post(post_play, "/api/v1/play").body,
            envelope("YTDLP_NOT_FOUND", "Video playback requires yt-dlp"));
  EXPECT_TRUE(f.sent().empty());
  f.tools(true, true);
  r = f.post(post_play, "/api/v1/play", "not json at all");  // the body is not read
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Play>(f));

  // An image needs no tools.
  f.tools(false, false);
  f.content(content::ContentType::PanoramicImage);
  EXPECT_EQ(f.post(post_play, "/api/v1/play").status, 204u);
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Play>(f));

  // No content but a worker busy with a stream: play goes through.
  f.content(std::nullopt);
  f.add_worker([](VideoStatus& s) { s.state = StreamState::Paused; });
  EXPECT_EQ(f.post(post_play, "/api/v1/play").status, 204u);
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Play>(f));
}

TEST(PlaybackCommands, PauseFollowsTheWorkerBeforeThePlaybackState) {
  Fixture f;
  f.content(content::ContentType::PanoramicImage, runtime::PlaybackState::Playing);
  EXPECT_EQ(f.post(post_pause, "/api/v1/pause").body, envelope("IMAGE_NO_SEEK", "Cannot pause an image"));
  f.content(content::ContentType::PanoramicImage, runtime::PlaybackState::Stopped);
  EXPECT_EQ(f.post(post_pause, "/api/v1/pause").body, envelope("NOT_PLAYING", "Not currently playing"));
  EXPECT_TRUE(f.sent().empty());
  f.content(content::ContentType::Video360, runtime::PlaybackState::Playing);
  EXPECT_EQ(f.post(post_pause, "/api/v1/pause").status, 204u);
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Pause>(f));
  // A worker resolving a stream is paused whatever the playback state says.
  f.content(std::nullopt, runtime::PlaybackState::Stopped);
  f.add_worker([](VideoStatus& s) { s.state = StreamState::Resolving; });
  EXPECT_EQ(f.post(post_pause, "/api/v1/pause").status, 204u);
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Pause>(f));
}

TEST(PlaybackCommands, StopAlwaysAnswers204) {
  Fixture f;
  auto r = f.request("POST", "/api/v1/stop");
  EXPECT_EQ(answer_of(post_stop(r)).status, 204u);
  EXPECT_TRUE(sent_one<runtime::RuntimeCommand::Stop>(f));
  f.inbox = runtime::RuntimeCommandReceiver{};  // the loop is gone: still 204
  EXPECT_EQ(answer_of(post_stop(r)).status, 204u);
  EXPECT_EQ(f.playback_state().body, kIdle);
}

TEST(PlaybackCommands, RateAndVolumeRanges) {
  struct Case {
    AsyncHandler handler;
    std::string path, body;
    unsigned status;
    std::string answer;  // empty: 204
  };
  const std::string bad_speed = envelope("INVALID_SEEK", "Speed must be between 0.25 and 4.0");
  const std::string bad_volume = envelope("INVALID_REQUEST", "Volume must be between 0.0 and 1.0");
  const std::vector<Case> cases = {
      {post_rate, "/api/v1/rate", R"({"speed":0.25})", 204, ""},
      {post_rate, "/api/v1/rate", R"({"speed":4.0})", 204, ""},
      {post_rate, "/api/v1/rate", R"({"speed":4.01})", 400, bad_speed},
      {post_rate, "/api/v1/rate", R"({"speed":0.2})", 400, bad_speed},
      {post_rate, "/api/v1/rate", R"({"speed":1e39})", 400, bad_speed},  // beyond f32: infinity
      {post_rate, "/api/v1/rate", R"({"rate":1})", 422, ""},
      {post_playback_volume, "/api/v1/playback/volume", R"({"volume":0})", 204, ""},
      {post_playback_volume, "/api/v1/playback/volume", R"({"volume":1})", 204, ""},
      {post_playback_volume, "/api/v1/playback/volume", R"({"volume":1.5})", 400, bad_volume},
      {post_playback_volume, "/api/v1/playback/volume", R"({"volume":-0.01})", 400, bad_volume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.tools(true);
    const Response r = f.post(c.handler, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 204) {
      EXPECT_EQ(f.sent().size(), 1u);
    } else {
      EXPECT_TRUE(f.sent().empty());
      if (!c.answer.empty()) {
        EXPECT_EQ(r.body, c.answer);
      }
    }
  }
}

TEST(PlaybackCommands, RateRefusesImagesAfterTheRangeThenNeedsFfmpeg) {
  Fixture f;
  f.tools(true);
  f.content(content::ContentType::PanoramicImage);
  EXPECT_EQ(f.post(post_rate, "/api/v1/rate", R"({"speed":4.01})").status, 400u);
  EXPECT_EQ(f.post(post_rate, "/api/v1/rate", R"({"speed":2})").body,
            envelope("IMAGE_NO_SEEK", "Cannot set rate on an image"));
  f.content(std::nullopt);
  f.tools(false);
  const Response r = f.post(post_rate, "/api/v1/rate", R"({"speed":2})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, envelope("VIDEO_NOT_AVAILABLE",
                             "Video seek/rate requires video decode support (not yet available)"));
  f.tools(true);
  EXPECT_EQ(f.post(post_rate, "/api/v1/rate", R"({"speed":2})").status, 204u);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<runtime::RuntimeCommand::SetRate>(sent[0].value).speed, 2.0f);
}

// ---- The state route -----------------------------------------------------------------------------

TEST(PlaybackStateRoute, IdleAnswerByteForByte) {
  Fixture f;
  const Response r = f.playback_state();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.first("content-type").value_or(""), "application/json");
  EXPECT_EQ(r.body, kIdle);
}

TEST(PlaybackStateRoute, RuntimeSourceUsesTheItemAndTheRuntimeProgress) {
  Fixture f;
  f.state.with_write([](runtime::SharedState& s) {
    auto item = item_of(content::ContentType::PanoramicImage);
    item.source_url = "https://example.org/p.jpg";
    item.duration_seconds = 50.0;
    s.current_content = item;
    s.playback_state = runtime::PlaybackState::Paused;
    s.playback_position_secs = 5.0;
    s.playback_duration_secs = 20.0;
  });
  EXPECT_EQ(
      f.playback_state().body,
      R"({"state":"paused","title":"Courtyard","source_url":"https://example.org/p.jpg","is_live":false,)"
      R"("can_seek":false,"position_seconds":5.0,"duration_seconds":50.0,"progress_percent":25.0,)"
      R"("buffer_state":"none","audio_available":false,"volume":1.0,"is_360":true,"fps":0.0,"width":0,)"
      R"("height":0})");
  // Playing with nothing loaded reads as idle.
  f.state.with_write([](runtime::SharedState& s) {
    s.current_content.reset();
    s.playback_state = runtime::PlaybackState::Playing;
  });
  EXPECT_NE(f.playback_state().body.find(R"({"state":"idle","title":null,)"), std::string::npos);
}

TEST(PlaybackStateRoute, WorkerSourceWithItsSeekability) {
  Fixture f;
  f.playing_local(StreamState::Playing, 30.0, 120.0);
  f.worker->status.with_write([](VideoStatus& s) {
    s.fps = 30.0f;
    s.width = 128;
    s.height = 64;
    s.volume = 0.5f;
  });
  const std::string file = (f.tmp / "clip.mkv").string();
  EXPECT_EQ(f.playback_state().body,
            R"({"state":"playing","title":"clip","source_url":")" + file +
                R"(","is_live":false,"can_seek":true,"position_seconds":30.0,"duration_seconds":120.0,)"
                R"("progress_percent":25.0,"buffer_state":"healthy","audio_available":false,"volume":0.5,)"
                R"("is_360":false,"fps":30.0,"width":128,"height":64})");

  // The file gone, or a copy still downloading: not seekable.
  fs::remove(file);
  EXPECT_NE(f.playback_state().body.find(R"("can_seek":false)"), std::string::npos);

  // A live stream without a duration: no progress.
  f.worker->status.with_write([](VideoStatus& s) {
    s.state = StreamState::Buffering;
    s.is_live = true;
    s.duration_secs.reset();
    s.local_file_path.reset();
  });
  const auto doc = nlohmann::json::parse(f.playback_state().body);
  EXPECT_EQ(doc["state"], "buffering");
  EXPECT_EQ(doc["buffer_state"], "buffering");
  EXPECT_EQ(doc["can_seek"], false);
  EXPECT_TRUE(doc["progress_percent"].is_null());
  EXPECT_EQ(doc["duration_seconds"], 0.0);

  // An idle worker, or a flag that is clear, gives the runtime's answer, with the volume the
  // stopped worker keeps for the next video (not 1).
  f.worker->status.with_write([](VideoStatus& s) { s.state = StreamState::Idle; });
  std::string idle_at_half(kIdle);
  idle_at_half.replace(idle_at_half.find(R"("volume":1.0)"), 12, R"("volume":0.5)");
  EXPECT_EQ(f.playback_state().body, idle_at_half);
}

// Holds a lock on another thread until released.
class HeldLock {
 public:
  template <class Lock>
  explicit HeldLock(Lock lock) {
    auto held_f = held_.get_future();
    auto release_f = release_.get_future();
    thread_ = std::thread([this, lock, release_f = std::move(release_f)]() mutable {
      lock([&] {
        held_.set_value();
        release_f.wait();
      });
    });
    held_f.wait();
  }
  ~HeldLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

TEST(PlaybackStateRoute, PlaceholderWhileAWriterHoldsEitherLock) {
  const std::string placeholder =
      R"({"state":"buffering","title":null,"source_url":null,"is_live":false,"can_seek":false,)"
      R"("position_seconds":0.0,"duration_seconds":0.0,"progress_percent":null,"buffer_state":"buffering",)"
      R"("audio_available":false,"volume":1.0,"is_360":true,"fps":0.0,"width":0,"height":0})";
  Fixture f;
  f.playing_local(StreamState::Playing, 30.0, 120.0);
  {
    HeldLock held(
        [&](const std::function<void()>& in) { f.worker->status.with_write([&](VideoStatus&) { in(); }); });
    EXPECT_EQ(f.playback_state().body, placeholder);
  }
  {
    HeldLock held(
        [&](const std::function<void()>& in) { f.state.with_write([&](runtime::SharedState&) { in(); }); });
    EXPECT_EQ(f.playback_state().body, placeholder);
  }
  EXPECT_NE(f.playback_state().body, placeholder);
}

// ---- Seeking ----------------------------------------------------------------------------------------

std::vector<diagnostics::DiagnosticEvent> seek_events() {
  std::vector<diagnostics::DiagnosticEvent> out;
  for (auto& e : diagnostics::diagnostics_snapshot().events)
    if (e.component == "api.seek") out.push_back(std::move(e));
  return out;
}

std::vector<std::string> event_names() {
  std::vector<std::string> out;
  for (const auto& e : seek_events()) out.push_back(e.event);
  return out;
}

TEST(SeekRoute, TargetTexts) {
  EXPECT_EQ(seek_target_text(-5.0), "-5");
  EXPECT_EQ(seek_target_text(12.5), "12.5");
  EXPECT_EQ(seek_target_text(-0.1), "-0.1");
  EXPECT_EQ(seek_target_text(HUGE_VAL), "inf");
  EXPECT_EQ(seek_target_text(-HUGE_VAL), "-inf");
}

TEST(SeekRoute, RefusalsBeforeTheWorker) {
  diagnostics::reset_for_testing();
  Fixture f;
  f.tools(true);
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"seconds":-0.1})", 400, envelope("INVALID_SEEK", "Seek position -0.1 out of range")},
      {R"({"seconds":-5})", 400, envelope("INVALID_SEEK", "Seek position -5 out of range")},
      {R"({"seconds":1e400})", 400, envelope("INVALID_SEEK", "Seek position inf out of range")},
      {"{\n  \"seconds\": -1e400\n}", 400, envelope("INVALID_SEEK", "Seek position -inf out of range")},
      {R"({"seconds":1e400,"seconds":1})", 422, ""},  // still read strictly
      {R"({"seconds":1e400)", 400, ""},
      {R"({"secs":1})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = f.seek(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_TRUE(f.sent().empty());
  // Only bodies that were read took a seek id.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"request_received", "reject_negative_target", "request_received",
                                      "reject_negative_target", "request_received", "reject_out_of_range",
                                      "request_received", "reject_negative_target"}));

  f.tools(false);
  EXPECT_EQ(f.seek(R"({"seconds":1})").status, 503u);
  f.tools(true);
  f.content(content::ContentType::PanoramicImage);
  EXPECT_EQ(f.seek(R"({"seconds":1})").body, envelope("IMAGE_NO_SEEK", "Cannot seek an image"));
  EXPECT_TRUE(f.sent().empty());
}

TEST(SeekRoute, NothingLoadedIsQueuedForTheLoop) {
  Fixture f;
  f.tools(true);
  const Response r = f.seek(R"({"seconds":0})");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"status":"queued","target_seconds":0.0,"position_seconds":null,"retrying":true,)"
                    R"("message":"Seek queued for playback."})");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<runtime::RuntimeCommand::Seek>(sent[0].value).seconds, 0.0);
  // The runtime's duration bounds the target.
  f.state.with_write([](runtime::SharedState& s) { s.playback_duration_secs = 10.0; });
  EXPECT_EQ(f.seek(R"({"seconds":10.5})").body, envelope("INVALID_SEEK", "Seek position 10.5 out of range"));
}

TEST(SeekRoute, ActiveWorkerChecks) {
  Fixture f;
  f.tools(true);
  // A target equal to the duration is sent; the position already near it is observed at once.
  f.playing_local(StreamState::Playing, 9.0, 10.0);
  Response r = f.seek(R"({"seconds":10})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"applied","target_seconds":10.0,"position_seconds":9.0,"retrying":false,)"
                    R"("message":"Seek applied."})");
  auto got = f.worker_got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].get_if<VideoCommand::Seek>(), nullptr);
  EXPECT_EQ(video_stream::take_pending_seek(f.worker->pending_seek), 10.0);
  r = f.seek(R"({"seconds":10.001})");
  EXPECT_EQ(r.body, envelope("INVALID_SEEK", "Seek position 10.001 out of range"));
  EXPECT_TRUE(f.worker_got().empty());
  EXPECT_TRUE(f.sent().empty());

  // A stream with no copy on disk, and a live one.
  f.worker->status.with_write([](VideoStatus& s) { s.local_file_path.reset(); });
  EXPECT_EQ(
      f.seek(R"({"seconds":1})").body,
      envelope("INVALID_SEEK", "Video is still preparing seek support; try again when buffering finishes"));
  f.worker->status.with_write([](VideoStatus& s) { s.is_live = true; });
  EXPECT_EQ(f.seek(R"({"seconds":1})").body, envelope("INVALID_SEEK", "Cannot seek a live video"));
  EXPECT_TRUE(f.worker_got().empty());

  // A write-locked status: the target goes to the worker without any other check.
  {
    HeldLock held(
        [&](const std::function<void()>& in) { f.worker->status.with_write([&](VideoStatus&) { in(); }); });
    r = f.seek(R"({"seconds":3})");
  }
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body,
            R"({"status":"retrying","target_seconds":3.0,"position_seconds":null,"retrying":true,)"
            R"("message":"Seek queued while the playback worker is busy restarting; latest target will )"
            R"(be retried."})");
  EXPECT_EQ(f.worker_got().size(), 1u);
}

TEST(SeekRoute, PausedWorkerThatReachesTheTargetIsApplied) {
  diagnostics::reset_for_testing();
  Fixture f;
  f.tools(true);
  f.playing_local(StreamState::Paused, 2.0, 60.0);
  // The worker's side: the seek signal restarts it at the target, paused tolerance 1 s.
  std::thread far_end([&] {
    auto cmd = f.worker_rx->recv_for(10s);
    ASSERT_TRUE(cmd && cmd->get_if<VideoCommand::Seek>());
    const auto target = video_stream::take_pending_seek(f.worker->pending_seek);
    f.worker->status.with_write([&](VideoStatus& s) { s.position_secs = target.value_or(-100) + 0.5; });
  });
  const Response r = f.seek(R"({"seconds":40})");
  far_end.join();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["position_seconds"], 40.5);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"request_received", "active_worker_status",
                                                     "send_worker_seek", "observed_applied"}));
  const auto events = seek_events();
  EXPECT_EQ(events[1].details["state"], "paused");
  EXPECT_EQ(events[1].details["temp_file_path"], nullptr);
  for (const auto& e : events) EXPECT_EQ(e.details["seek_id"], events[0].details["seek_id"]);
}

TEST(SeekRoute, ConcurrentSeeksWaitSideBySideWithIncreasingIds) {
  diagnostics::reset_for_testing();
  Fixture f;
  f.tools(true);
  // Never near either target: both watch their whole window, then answer "retrying".
  f.playing_local(StreamState::Playing, 0.0, 600.0);
  auto first = f.request("POST", "/api/v1/seek", R"({"seconds":100})");
  auto second = f.request("POST", "/api/v1/seek", R"({"seconds":200})");
  const auto sends_so_far = [] {
    int n = 0;
    for (const auto& e : seek_events()) n += e.event == "send_worker_seek";
    return n;
  };
  boost::asio::io_context io;
  std::vector<Response> answers;
  std::vector<int> sends_at_answer;
  for (auto* r : {&first, &second})
    boost::asio::co_spawn(io, post_seek(*r), [&](std::exception_ptr e, HandlerResult v) {
      ASSERT_FALSE(e);
      answers.push_back(answer_of(std::move(v)));
      sends_at_answer.push_back(sends_so_far());
    });
  io.run();
  // Both were sent before either answered: a waiting seek does not hold the server thread.
  EXPECT_EQ(sends_at_answer, (std::vector<int>{2, 2}));
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 202u);
    EXPECT_EQ(nlohmann::json::parse(a.body)["position_seconds"], 0.0);
    EXPECT_EQ(nlohmann::json::parse(a.body)["message"],
              "Seek queued; playback worker is still retrying the latest target.");
  }
  const auto events = seek_events();
  std::vector<std::string> sends;
  std::vector<std::uint64_t> ids;
  for (const auto& e : events) {
    if (e.event == "request_received") ids.push_back(e.details["seek_id"].get<std::uint64_t>());
    if (e.event == "send_worker_seek") sends.push_back(e.details["target_seconds"].dump());
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_EQ(sends, (std::vector<std::string>{"100.0", "200.0"}));
  // One signal for both targets; the slot holds the newer one.
  EXPECT_EQ(f.worker_got().size(), 1u);
  EXPECT_EQ(video_stream::take_pending_seek(f.worker->pending_seek), 200.0);
}

TEST(SeekRoute, SeekableDuration) {
  EXPECT_EQ(seekable_duration(nullptr), std::nullopt);
  auto [handle, rx] = video_stream::make_video_worker_handle();
  EXPECT_EQ(seekable_duration(&handle), std::nullopt);  // idle
  handle.status.with_write([](VideoStatus& s) {
    s.state = StreamState::Playing;
    s.duration_secs = 42.0;
  });
  EXPECT_EQ(seekable_duration(&handle), 42.0);
  handle.status.with_write([](VideoStatus& s) { s.is_live = true; });
  EXPECT_EQ(seekable_duration(&handle), std::nullopt);
}

}  // namespace
}  // namespace ostrel::api
