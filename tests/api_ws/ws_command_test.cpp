#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/streetview/ws_street_view.h"
#include "api/ws/ws_command.h"
#include "runtime/shared_state.h"
#include "streetview/streetview.h"

using namespace ostrel;
using namespace ostrel::api;

namespace {

const std::string kAll =
    "`Yaw`, `yaw`, `YawDelta`, `yaw_delta`, `SplatMove`, `splat_move`, `Play`, `play`, `Pause`, "
    "`pause`, `Stop`, `stop`, `Seek`, `seek`, `Volume`, `volume`, `Youtube`, `youtube`, `Maps`, "
    "`maps`, `MapsUrl`, `maps_url`, `Nav`, `nav`";

struct Fixture {
  runtime::RuntimeCommandReceiver rx;
  ApiContext ctx;
  WsReplySender reply;
  WsReplyChannel::Receiver replies;

  Fixture() {
    auto [tx, r] = runtime::make_runtime_command_channel();
    rx = std::move(r);
    auto state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                                            config::RuntimeMode::Standalone);
    ctx = ApiContext{std::move(tx), std::move(state), StatusBroadcast(128), nullptr, nullptr};
    auto [s, rr] = WsReplyChannel::create();
    reply = std::move(s);
    replies = std::move(rr);
  }
  std::vector<runtime::RuntimeCommand> commands() {
    std::vector<runtime::RuntimeCommand> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<std::string> reply_texts() {
    std::vector<std::string> out;
    while (auto t = replies.try_recv()) out.push_back(std::move(*t));
    return out;
  }
};

std::string err(std::string_view text) {
  auto r = parse_ws_command(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace

TEST(WsCommandParse, ErrorTexts) {
  struct Case {
    const char* text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"PLAY"})", "unknown variant `PLAY`, expected one of " + kAll + " at line 1 column 13"},
      {R"({"cmd":"yawDelta"})",
       "unknown variant `yawDelta`, expected one of " + kAll + " at line 1 column 17"},
      {R"({"cmd":"seek","value":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"cmd":"yaw","value":true})", "invalid type: boolean `true`, expected f32"},
      {R"({"cmd":"youtube","url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"seek"})", "missing field `value`"},
      {R"({"cmd":"seek","value":1,"value":2})", "duplicate field `value`"},
      {R"(["seek"])", "invalid length 0, expected struct variant WsCommand::Seek with 1 element"},
      {R"({"cmd":"play"} {})", "trailing characters at line 1 column 16"},
      {R"({"value":1})", "missing field `cmd` at line 1 column 11"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum WsCommand at line 1 column 1"},
      {R"({"cmd":"play","cmd":"play"})", "duplicate field `cmd` at line 1 column 19"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.error) << c.text;
}

TEST(WsCommandParse, AcceptedForms) {
  auto yaw = parse_ws_command(R"({"value":90,"extra":[1],"cmd":"yaw"})");
  ASSERT_TRUE(yaw);
  EXPECT_EQ(std::get<WsCommand::Yaw>(yaw->value).value, 90.0f);
  auto seek = parse_ws_command(R"(["seek",12])");
  ASSERT_TRUE(seek);
  EXPECT_EQ(std::get<WsCommand::Seek>(seek->value).value, 12.0);
  auto splat = parse_ws_command(R"({"cmd":"splat_move","forward_m":0.5})");
  ASSERT_TRUE(splat);
  const auto& m = std::get<WsCommand::SplatMove>(splat->value);
  EXPECT_EQ(m.forward_m, 0.5f);
  EXPECT_EQ(m.strafe_m, 0.0f);
  EXPECT_EQ(m.lift_m, 0.0f);
  EXPECT_TRUE(parse_ws_command(" {\"cmd\":\"Play\",\"x\":1} \r\n\t"));
  auto nav = parse_ws_command(R"({"cmd":"nav","direction":"\u0046orward"})");
  ASSERT_TRUE(nav);
  EXPECT_EQ(std::get<WsCommand::Nav>(nav->value).direction, "Forward");
}

TEST(WsCommandParse, TagMatching) {
  EXPECT_EQ(match_ws_command_tag("maps_url").value(), 10u);
  EXPECT_EQ(match_ws_command_tag("Nav").value(), 11u);
  EXPECT_EQ(match_ws_command_tag("yaw-delta").error(),
            "unknown variant `yaw-delta`, expected one of " + kAll);
}

TEST(WsCommandDispatch, SendsCommandsAndErrorReplies) {
  Fixture f;
  dispatch_ws_command(R"({"cmd":"yaw","value":90})", f.reply, f.ctx);
  dispatch_ws_command(R"(["seek",12])", f.reply, f.ctx);
  dispatch_ws_command(R"({"cmd":"play"})", f.reply, f.ctx);
  dispatch_ws_command(R"({"cmd":"youtube","url":"https://example.com/v"})", f.reply, f.ctx);
  auto cmds = f.commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].get_if<runtime::RuntimeCommand::SetYaw>()->degrees, 90.0f);
  EXPECT_EQ(cmds[1].get_if<runtime::RuntimeCommand::Seek>()->seconds, 12.0);
  EXPECT_TRUE(cmds[2].is<runtime::RuntimeCommand::Play>());
  EXPECT_EQ(cmds[3].get_if<runtime::RuntimeCommand::StreamYoutube>()->url, "https://example.com/v");
  EXPECT_TRUE(f.reply_texts().empty());

  dispatch_ws_command(R"({"cmd":"PLAY"})", f.reply, f.ctx);
  auto replies = f.reply_texts();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "{\"msg\":\"unknown variant `PLAY`, expected one of " + kAll +
                            " at line 1 column 13\",\"type\":\"error\"}");
  EXPECT_TRUE(f.commands().empty());
}

TEST(WsCommandDispatch, OutOfRangeValuesAreClampedOrDropped) {
  Fixture f;
  dispatch_ws_command(R"({"cmd":"volume","value":5})", f.reply, f.ctx);
  dispatch_ws_command(R"({"cmd":"volume","value":-1})", f.reply, f.ctx);
  dispatch_ws_command(R"({"cmd":"seek","value":-3})", f.reply, f.ctx);
  dispatch_ws_command(R"({"cmd":"yaw","value":1e300})", f.reply, f.ctx);  // inf as f32
  dispatch_ws_command(R"({"cmd":"splat_move","lift_m":1e40})", f.reply, f.ctx);
  auto cmds = f.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].get_if<runtime::RuntimeCommand::SetVolume>()->volume, 1.0f);
  EXPECT_EQ(cmds[1].get_if<runtime::RuntimeCommand::SetVolume>()->volume, 0.0f);
  EXPECT_EQ(cmds[2].get_if<runtime::RuntimeCommand::Seek>()->seconds, 0.0);
}

TEST(WsCommandDispatch, StreetViewCommandsStopVideoAndHonourTheLoadingFlag) {
  Fixture f;
  f.ctx.state.with_write([](runtime::SharedState& s) { s.video_frame_active = true; });
  auto loading = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::vector<std::string>>();
  WsStreetViewTasks tasks;
  tasks.try_claim_loading = [loading](const runtime::SharedStateHandle&) { return !loading->exchange(true); };
  tasks.maps_lookup = [started](std::string t, runtime::SharedStateHandle, WsReplySender) {
    started->push_back("maps:" + t);
  };
  tasks.maps_url = [started](std::string t, runtime::SharedStateHandle, WsReplySender) {
    started->push_back("url:" + t);
  };
  tasks.nav = [started](std::string t, runtime::SharedStateHandle, WsReplySender) {
    started->push_back("nav:" + t);
  };

  dispatch_ws_command(R"({"cmd":"maps","address":" Main St "})", f.reply, f.ctx, &tasks);
  dispatch_ws_command(R"({"cmd":"maps","address":"Second"})", f.reply, f.ctx, &tasks);  // dropped
  dispatch_ws_command(R"({"cmd":"nav","direction":"  Forward \t"})", f.reply, f.ctx, &tasks);
  EXPECT_EQ(*started, (std::vector<std::string>{"maps: Main St ", "nav:forward"}));
  auto cmds = f.commands();
  ASSERT_EQ(cmds.size(), 3u);  // the dropped command still stops the video
  for (const auto& c : cmds) EXPECT_TRUE(c.is<runtime::RuntimeCommand::StopYoutube>());
  EXPECT_TRUE(f.reply_texts().empty());
}

TEST(WsReplyChannel, FullChannelWaitsAndClosedChannelDrops) {
  auto [tx, rx] = WsReplyChannel::create(1);
  ASSERT_TRUE(tx.send("a"));
  std::atomic<bool> sent{false};
  std::thread t([&, s = tx] { sent = s.send("b"); });
  // The second send waits for room; taking "a" lets it through.
  EXPECT_EQ(rx.try_recv().value(), "a");
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_recv().value(), "b");
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("c"));
}

namespace {

// A map link that ends in an error frees the Street View load before its error is queued: a link
// the client sends on hearing the error finds the load free. The reply channel is full, so the
// task waits inside its reply while the test looks.
TEST(WsMapsUrl, AnErrorFreesTheLoadBeforeTheClientHearsOfIt) {
  auto state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                                          config::RuntimeMode::Standalone);
  ASSERT_TRUE(try_claim_loading(state));
  const auto street_view = state.with_read([](const runtime::SharedState& s) { return s.street_view; });
  const auto loading = [&] {
    return street_view.with_read([](const streetview::StreetViewState& sv) { return sv.loading; });
  };
  auto [tx, rx] = WsReplyChannel::create(1);
  ASSERT_TRUE(tx.send("earlier"));
  auto [commands, commands_rx] = runtime::make_runtime_command_channel();
  std::thread task([&, reply = tx] { ws_maps_url_task(state, reply, commands, "no position at all"); });
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    freed = !loading();
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed) << "the load was still claimed while its error waited to be sent";
  EXPECT_EQ(rx.try_recv().value_or(""), "earlier");
  task.join();
  EXPECT_EQ(rx.try_recv().value_or(""),
            ws_error_reply("Maps URL must contain a Street View pano or coordinates"));
  EXPECT_TRUE(try_claim_loading(state));
}

}  // namespace
