// The Intuiface mode on the real program without a display: frames drawn offscreen are published
// into the two shared buffers, which a consumer process of the tests reads through their headers
// and keyed locks; the consumer routes attach, detach and time out, each loss bringing a new pair;
// the shutdown leaves no buffer behind, and a crashed run's buffers are removed by the next one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/content.h"
#include "platform/process.h"
#include "platform/shared_frames.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/mount_namespace.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "support/ws_support.h"
#include "util/rfc3339.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kTimeoutWarning = "Shared frame keyed mutex acquire timed out; frame not published";

// One consumer run: the buffer's header and pixel summary, or {"ok": false, ...}.
nlohmann::json consume(std::uint64_t handle, bool take = false) {
  std::vector<std::string> args{std::to_string(handle)};
  if (take) args.insert(args.end(), {"take", "1", "0", "5000"});
  platform::ProcessOptions options;
  options.timeout = 20s;
  auto run = platform::run_process(OSTREL_FRAME_CONSUMER_EXE, args, options);
  if (!run) return {{"ok", false}, {"error", run.error()}};
  const auto json = nlohmann::json::parse(run->stdout_text, nullptr, false);
  return json.is_discarded() ? nlohmann::json{{"ok", false}, {"error", run->stdout_text}} : json;
}

struct Pair {
  std::uint64_t a = 0, b = 0, generation = 0;
};

struct OffscreenRuntime {
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::string picture_id;
  std::optional<RuntimeProcess> rt;
  std::string key;

  void start() {
    fs::create_directories(data / "media");
    write_text(data / "config.json",
               R"({"rest_bind_address": "::1", "shared_texture_width": 320, "shared_texture_height": 180})");
    const auto room = wizard::three_wall_room_profile();
    ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                    .has_value());
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = "Red";
    item.local_path = (data / "media" / "red.png").string();
    item.width = 64;
    item.height = 32;
    item.added_at = parse_rfc3339("2026-12-01T10:00:00Z").value();
    write_bytes(item.local_path, encode_png(solid_rgba(64, 32, {255, 0, 0, 255}), 64, 32));
    ASSERT_TRUE(content::save_media_library(data, std::vector<content::ContentItem>{item}).has_value());
    picture_id = item.id.to_string();

    RuntimeOptions options;
    options.args = {"--mode", "intuiface"};
    options.env = {{"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    rt.emplace(RuntimeProcess::start(data, options));
    ASSERT_TRUE(rt->wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt->port()), 30s))
        << rt->console();
    key = nlohmann::json::parse(read_text(data / "config.json"))["api_key"];
  }

  HttpAnswer call(std::string_view method, std::string_view path,
                  std::optional<std::string> body = std::nullopt) {
    return http_call(rt->port(), method, path, key, std::move(body));
  }
  nlohmann::json state() { return nlohmann::json::parse(call("GET", "/api/v1/intuiface/state").body); }
  // Waits until the pair of `generation` is published; its handles.
  std::optional<Pair> published(std::uint64_t generation) {
    Pair p;
    const bool ok = wait_until(
        [&] {
          const auto s = state();
          if (s["shared_texture_state"] != "published" || s["handle_generation"] != generation) return false;
          p = {s["handle_a"], s["handle_b"], generation};
          return true;
        },
        30s);
    return ok ? std::optional(p) : std::nullopt;
  }
  std::size_t count(std::string_view text) const {
    const std::string console = rt->console();
    std::size_t n = 0;
    for (auto at = console.find(text); at != std::string::npos; at = console.find(text, at + 1)) ++n;
    return n;
  }
};

// The buffer holding the newest frame of the pair, read without the lock.
nlohmann::json newest(const Pair& p) {
  auto a = consume(p.a), b = consume(p.b);
  if (!a["ok"].get<bool>()) return a;
  if (!b["ok"].get<bool>()) return b;
  return a["sequence"].get<std::uint64_t>() >= b["sequence"].get<std::uint64_t>() ? a : b;
}

bool centre_is(const nlohmann::json& frame, int b, int g, int r, int a) {
  if (!frame.value("ok", false)) return false;
  const auto& c = frame["centre"];
  const auto close = [](int got, int want) { return std::abs(got - want) <= 40; };
  return close(c[0], b) && close(c[1], g) && close(c[2], r) && c[3] == a;
}

TEST(IntuifaceOffscreen, PublishesToAConsumerAndRenewsThePairAfterEveryLoss) {
  OffscreenRuntime o;
  ASSERT_NO_FATAL_FAILURE(o.start());
  RuntimeProcess& rt = *o.rt;
  ASSERT_TRUE(rt.wait_for_log(msg("Offscreen renderer ready (320x180)"), 30s)) << rt.console();
  ASSERT_TRUE(rt.wait_for_log("generation=1, LUID=0/0", 30s)) << rt.console();
  ASSERT_TRUE(rt.wait_for_log(msg("Shared frames published after first frame (generation=1)"), 30s))
      << rt.console();

  // The state report, in its order.
  const auto report = nlohmann::ordered_json::parse(o.call("GET", "/api/v1/intuiface/state").body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"shared_texture_state", "handle_a", "handle_b", "handle_generation",
                                      "texture_width", "texture_height", "texture_format", "adapter_luid_low",
                                      "adapter_luid_high", "runtime_pid"}));
  EXPECT_EQ(report["shared_texture_state"], "published");
  EXPECT_EQ(report["texture_width"], 320);
  EXPECT_EQ(report["texture_height"], 180);
  EXPECT_EQ(report["texture_format"], "bgra8_unorm");
  EXPECT_EQ(report["adapter_luid_low"], 0);
  EXPECT_EQ(report["adapter_luid_high"], 0);
  EXPECT_EQ(report["runtime_pid"], rt.pid());
  const Pair first{report["handle_a"], report["handle_b"], 1};
  EXPECT_NE(first.a, 0u);
  EXPECT_NE(first.b, 0u);
  EXPECT_LT(first.a, 1ull << 32);
  EXPECT_TRUE(rt.wait_for_log(fmt::format("handle_a={:#x}, handle_b={:#x}, generation=1", first.a, first.b)));

  std::string status_text;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto status = nlohmann::json::parse(o.call("GET", "/api/v1/status").body);
        status_text = status.dump();
        return status["shared_texture_state"] == "published" && status["fps"].get<double>() > 0.0;
      },
      20s))
      << status_text;

  // Both headers; the test pattern in A, the first frame.
  const auto a = consume(first.a), b = consume(first.b);
  ASSERT_TRUE(a["ok"].get<bool>()) << a;
  ASSERT_TRUE(b["ok"].get<bool>()) << b;
  for (const auto& [h, index] : {std::pair{a, 0}, std::pair{b, 1}}) {
    EXPECT_EQ(h["version"], 1);
    EXPECT_EQ(h["header_bytes"], 4096);
    EXPECT_EQ(h["width"], 320);
    EXPECT_EQ(h["height"], 180);
    EXPECT_EQ(h["row_bytes"], 1280);
    EXPECT_EQ(h["format"], 87);
    EXPECT_EQ(h["generation"], 1);
    EXPECT_EQ(h["creator_pid"], rt.pid());
    EXPECT_EQ(h["index"], index);
  }
  EXPECT_EQ(a["handle"], first.a);
  EXPECT_EQ(b["handle"], first.b);
  EXPECT_EQ(a["sequence"], 1);
  EXPECT_GE(a["sampled_colours"].get<int>(), 3) << a;  // the pattern, not one colour
  EXPECT_EQ(a["centre"][3], 255);

  // A loaded picture is staged: opaque black, and no status push for the load itself.
  api::wstest::WsClient ws(rt.port(), {{"Authorization", "Bearer " + o.key}});
  ASSERT_TRUE(ws.ok()) << ws.handshake_error().message();
  ASSERT_EQ(o.call("POST", "/api/v1/content/load", R"({"id":")" + o.picture_id + R"("})").status, 200u);
  EXPECT_TRUE(rt.wait_for_log(msg("Applied decoded image to renderer (offscreen, event-driven)."), 30s))
      << rt.console();
  EXPECT_TRUE(wait_until([&] { return centre_is(newest(first), 0, 0, 0, 255); }, 20s)) << newest(first);
  EXPECT_FALSE(ws.read(1500ms).has_value());
  ASSERT_EQ(o.call("POST", "/api/v1/view/yaw", R"({"degrees":5})").status, 204u);
  const auto push = ws.read(10s);
  ASSERT_TRUE(push.has_value());
  EXPECT_EQ(nlohmann::json::parse(*push)["state"], "stopped") << *push;

  // Played: red, R in byte 2; A always holds odd frame numbers, B even ones.
  ASSERT_EQ(o.call("POST", "/api/v1/play", "{}").status, 204u);
  EXPECT_TRUE(wait_until([&] { return centre_is(newest(first), 0, 0, 255, 255); }, 20s)) << newest(first);
  for (const auto& [handle, parity] : {std::pair{first.a, 1u}, std::pair{first.b, 0u}}) {
    const auto h = consume(handle);
    EXPECT_EQ(h["sequence"].get<std::uint64_t>() % 2, parity) << h;
  }

  // Attached: the frames go through the locks, A and B in turn, taken with key 1, given back
  // with key 0.
  ASSERT_EQ(o.call("POST", "/api/v1/intuiface/attach").status, 204u);
  const auto again = o.call("POST", "/api/v1/intuiface/attach");
  EXPECT_EQ(again.status, 409u);
  EXPECT_NE(again.body.find("A consumer is already attached"), std::string::npos) << again.body;
  EXPECT_EQ(o.state()["shared_texture_state"], "connected");
  EXPECT_EQ(o.call("POST", "/api/v1/intuiface/heartbeat").status, 204u);
  // A heartbeat every few seconds, as a consumer sends them, however slowly the machine runs.
  auto last_beat = std::chrono::steady_clock::now();
  const auto keep_alive = [&] {
    if (std::chrono::steady_clock::now() - last_beat < 4s) return;
    EXPECT_EQ(o.call("POST", "/api/v1/intuiface/heartbeat").status, 204u);
    last_beat = std::chrono::steady_clock::now();
  };
  const auto written = [&](std::uint64_t handle) {
    keep_alive();
    return consume(handle)["lock_word"] == 1;
  };
  const auto sequence = [&](std::uint64_t handle) {
    keep_alive();
    return consume(handle).value("sequence", std::uint64_t{0});
  };
  float yaw = 10.0f;
  const auto turn = [&] {
    yaw += 10.0f;
    keep_alive();
    ASSERT_EQ(o.call("POST", "/api/v1/view/yaw", fmt::format(R"({{"degrees":{}}})", yaw)).status, 204u);
  };
  turn();
  ASSERT_TRUE(wait_until([&] { return written(first.a) || written(first.b); }, 20s));
  // The older frame first, when both are waiting already.
  std::uint64_t next =
      written(first.a) && (!written(first.b) || sequence(first.a) < sequence(first.b)) ? first.a : first.b;
  std::uint64_t last_sequence = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) turn();
    ASSERT_TRUE(wait_until([&] { return written(next); }, 20s)) << i;
    const auto taken = consume(next, true);
    ASSERT_TRUE(taken["ok"].get<bool>()) << taken;
    EXPECT_GT(taken["sequence"].get<std::uint64_t>(), last_sequence) << i;
    EXPECT_EQ(taken["sequence"].get<std::uint64_t>() % 2, next == first.a ? 1u : 0u) << i;
    last_sequence = taken["sequence"];
    next = next == first.a ? first.b : first.a;
  }
  // Left unread, the frames wait: the runtime retries the buffer whose turn it is with a
  // warning every turn, and neither sequence moves.
  turn();
  turn();
  ASSERT_TRUE(wait_until([&] { return written(first.a) && written(first.b); }, 20s));
  const std::size_t warnings = o.count(kTimeoutWarning);
  turn();
  ASSERT_TRUE(wait_until(
      [&] {
        keep_alive();
        return o.count(kTimeoutWarning) >= warnings + 2;
      },
      20s))
      << rt.console();
  const std::uint64_t held_next = sequence(next), held_other = sequence(next == first.a ? first.b : first.a);
  const std::size_t more = o.count(kTimeoutWarning);
  ASSERT_TRUE(wait_until(
      [&] {
        keep_alive();
        return o.count(kTimeoutWarning) >= more + 2;
      },
      20s))
      << rt.console();
  EXPECT_EQ(sequence(next), held_next);
  EXPECT_EQ(sequence(next == first.a ? first.b : first.a), held_other);
  EXPECT_LT(held_next, held_other);  // the older one is the one waited for
  // Once it is read, the frame kept back goes into it.
  ASSERT_TRUE(consume(next, true)["ok"].get<bool>());
  EXPECT_TRUE(wait_until([&] { return sequence(next) > held_other; }, 20s));

  // Detach: the next pair, new handles, the old names gone.
  ASSERT_EQ(o.call("POST", "/api/v1/intuiface/detach").status, 204u);
  const auto late = o.call("POST", "/api/v1/intuiface/heartbeat");
  EXPECT_EQ(late.status, 409u);
  EXPECT_NE(late.body.find("No consumer attached"), std::string::npos) << late.body;
  const auto second = o.published(2);
  ASSERT_TRUE(second) << rt.console();
  EXPECT_NE(second->a, first.a);
  EXPECT_NE(second->b, first.b);
  EXPECT_FALSE(platform::shared_frame_exists(first.a));
  EXPECT_FALSE(platform::shared_frame_exists(first.b));
  EXPECT_EQ(consume(second->a)["generation"], 2);

  // Attached and then silent for 16 s: timed out, the next pair.
  ASSERT_EQ(o.call("POST", "/api/v1/intuiface/attach").status, 204u);
  EXPECT_TRUE(rt.wait_for_log(msg("Intuiface consumer heartbeat timeout — disconnecting"), 30s))
      << rt.console();
  const auto third = o.published(3);
  ASSERT_TRUE(third) << rt.console();
  EXPECT_FALSE(platform::shared_frame_exists(second->a));
  EXPECT_FALSE(platform::shared_frame_exists(second->b));

  // Shut down through the API within the watchdog's time, leaving no buffer.
  EXPECT_EQ(o.call("POST", "/api/v1/shutdown").status, 202u);
  EXPECT_EQ(rt.wait_exit(10s), 0) << rt.console();
  EXPECT_FALSE(platform::shared_frame_exists(third->a));
  EXPECT_FALSE(platform::shared_frame_exists(third->b));
}

// A consumer that attaches while nothing on screen changes is still handed the frame shown, and
// so is one that attaches again to the pair made after its detach.
TEST(IntuifaceOffscreen, AConsumerThatAttachesToAStillFrameIsHandedIt) {
  OffscreenRuntime o;
  ASSERT_NO_FATAL_FAILURE(o.start());
  std::optional<Pair> pair = o.published(1);
  ASSERT_TRUE(pair) << o.rt->console();
  for (const std::uint64_t generation : {1u, 2u}) {
    SCOPED_TRACE(generation);
    ASSERT_EQ(o.call("POST", "/api/v1/intuiface/attach").status, 204u);
    std::uint64_t handed = 0;
    const bool ok = wait_until(
        [&] {
          for (const std::uint64_t h : {pair->a, pair->b})
            if (consume(h)["lock_word"] == 1) handed = h;
          return handed != 0;
        },
        10s);
    ASSERT_TRUE(ok) << o.rt->console();
    const auto taken = consume(handed, true);
    ASSERT_TRUE(taken["ok"].get<bool>()) << taken;
    EXPECT_EQ(taken["generation"], generation);
    EXPECT_GE(taken["sampled_colours"].get<int>(), 3) << taken;  // the test pattern
    if (generation == 2) break;
    ASSERT_EQ(o.call("POST", "/api/v1/intuiface/detach").status, 204u);
    pair = o.published(2);
    ASSERT_TRUE(pair) << o.rt->console();
  }
  EXPECT_EQ(o.call("POST", "/api/v1/shutdown").status, 202u);
  EXPECT_EQ(o.rt->wait_exit(10s), 0) << o.rt->console();
}

// Every run in this mode removes the buffers of runs that are gone, whichever test or user
// started them: a run of another test starting between the kill and the next run here would
// take the buffers first, and one that crashed elsewhere would add its own to the count. So the
// runs here get a /dev/shm of their own where mount namespaces may be made (root), and share the
// machine's elsewhere.
TEST(IntuifaceOffscreen, BuffersOfACrashedRunAreRemovedByTheNextRun) {
  const auto crash_and_restart = [] {
    OffscreenRuntime o;
    ASSERT_NO_FATAL_FAILURE(o.start());
    const auto left = o.published(1);
    ASSERT_TRUE(left) << o.rt->console();
    o.rt->kill();
    // Reaped: the creator no longer runs, not even as a zombie.
    ASSERT_TRUE(o.rt->wait_exit(10s).has_value());
    EXPECT_TRUE(platform::shared_frame_exists(left->a));
    EXPECT_TRUE(platform::shared_frame_exists(left->b));

    auto next = RuntimeProcess::start(o.data, {.args = {"--mode", "intuiface"},
                                               .env = {{"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", ""}},
                                               .name = "next"});
    ASSERT_TRUE(next.wait_for_log("Removed 2 shared frame object(s) left by an earlier run", 30s))
        << next.console();
    EXPECT_FALSE(platform::shared_frame_exists(left->a));
    EXPECT_FALSE(platform::shared_frame_exists(left->b));
    next.terminate();
    EXPECT_EQ(next.wait_exit(15s), 0) << next.console();
  };
  if (const auto isolated = with_private_shared_memory(crash_and_restart); !isolated) {
    std::printf("the runs share the machine's /dev/shm (%s)\n", isolated.error().c_str());
    crash_and_restart();
  }
}

}  // namespace
}  // namespace ostrel::test
