// The real program killed without warning (SIGKILL): what it acknowledged is there after the
// restart, and what an interrupted save left behind is cleared away at start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_safety/stored_room.h"
#include "support/loopback_http.h"
#include "support/private_display.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string activate_body(const std::string& id) { return R"({"id":")" + id + R"("})"; }

// The activation is saved as it is made, so a crash right after it brings it back; it is not
// waiting for an orderly shutdown.
TEST(CrashRecovery, ActivatedProfileComesBackAfterAKill) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const auto stored = test::stock_data_folder(data, 2);
  const auto& older = stored.profiles[0];
  {
    auto room = test::start_room(data, "first");
    ASSERT_FALSE(room.key.empty());
    ASSERT_EQ(test::active_profile_id(room), stored.profiles[1].id.to_string());  // the newest
    const auto answer = test::http_call(room.process.port(), "POST", "/api/v1/profiles/activate", room.key,
                                        activate_body(older.id.to_string()));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    ASSERT_TRUE(test::wait_until([&] { return test::active_profile_id(room) == older.id.to_string(); }, 30s));
    room.process.kill();
    ASSERT_TRUE(room.process.wait_exit().has_value());
  }
  EXPECT_EQ(nlohmann::json::parse(test::read_text(data / "config.json"))["last_profile_id"],
            older.id.to_string());
  auto room = test::start_room(data, "second");
  EXPECT_EQ(test::active_profile_id(room), older.id.to_string());
  EXPECT_EQ(room.process.console().find("Failed to load last profile"), std::string::npos)
      << room.process.console();
  room.process.terminate();
  EXPECT_EQ(room.process.wait_exit(), 0);
}

TEST(CrashRecovery, LeftoverTemporaryFilesAreRemovedAtStart) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const auto stored = test::stock_data_folder(data, 1);
  const std::string library_before = test::read_text(data / "library.json");
  const fs::path leftovers[] = {data / ".library.json.tmp-999999-3", data / ".config.json.tmp-999999-0",
                                data / "profiles" / ".room.json.tmp-999999-1",
                                data / "logs" / ".runtime-heartbeat.json.tmp-999999-2"};
  for (const fs::path& f : leftovers) test::write_text(f, "half a save");
  auto room = test::start_room(data);
  for (const fs::path& f : leftovers) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(
        room.process.console().find("Removed temporary file left by an interrupted save: " + f.string()),
        std::string::npos)
        << f;
  }
  EXPECT_EQ(test::read_text(data / "library.json"), library_before);
  EXPECT_EQ(test::item_title(room, stored.item), "original");
  room.process.terminate();
  EXPECT_EQ(room.process.wait_exit(), 0);
}

// Edits and activations go on while the program is killed again and again, each time while a
// request is under way. After each restart every acknowledged edit is there (or the one in
// flight at the kill, which may or may not have been saved), and no temporary file is left. An
// activation counts as acknowledged once the active-profile route shows it. What each cycle
// acknowledges before the kill is counted in operations, not in time, so a loaded machine
// changes only how long a cycle takes.
TEST(CrashRecovery, RepeatedKillsDuringEditsAndActivationsLoseNothingAcknowledged) {
  int cycles = 30;
  if (const char* n = std::getenv("OSTREL_KILL_CYCLES")) cycles = std::max(1, std::atoi(n));
  test::PrivateDisplay display;  // one X server for every run
  ASSERT_TRUE(display.ok()) << display.error();
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const auto stored = test::stock_data_folder(data, 3);
  std::mt19937 random(20261215);

  std::string acked_title = "original";
  std::optional<std::string> title_in_flight;
  std::string acked_profile = stored.profiles.back().id.to_string();
  std::optional<std::string> profile_in_flight;
  int edits = 0, activations = 0;
  const auto started = std::chrono::steady_clock::now();

  for (int cycle = 0; cycle <= cycles; ++cycle) {
    SCOPED_TRACE(fmt::format("start {}", cycle));
    auto room = test::start_room(data, fmt::format("run{}", cycle));
    ASSERT_FALSE(room.key.empty());
    const auto port = room.process.port();

    // What this start found.
    const std::string title = test::item_title(room, stored.item);
    EXPECT_TRUE(title == acked_title || (title_in_flight && title == *title_in_flight))
        << "title " << title << ", acknowledged " << acked_title << ", in flight "
        << title_in_flight.value_or("-");
    const std::string active = test::active_profile_id(room);
    EXPECT_TRUE(active == acked_profile || (profile_in_flight && active == *profile_in_flight))
        << "profile " << active << ", acknowledged " << acked_profile;
    // Nothing is left of the killed program's saves; the saves this one has under way are its own.
    EXPECT_EQ(test::temporary_files(data, room.process.pid()), std::vector<fs::path>{});
    acked_title = title;
    acked_profile = active;
    title_in_flight.reset();
    profile_in_flight.reset();
    if (cycle == cycles) {
      room.process.terminate();
      EXPECT_EQ(room.process.wait_exit(), 0);
      break;
    }

    // Operations 0, 1 and 2 of every four are edits, operation 3 an activation; each cycle
    // acknowledges at least four before the one under way at the kill.
    const int acknowledged_ops = std::uniform_int_distribution<int>(4, 9)(random);
    // An operation's request, and for an acknowledged activation the wait until it applies.
    const auto operation = [&](int op, bool acknowledged) {
      if (op % 4 == 3) {
        const auto& next = stored.profiles[static_cast<std::size_t>(op / 4 + cycle) % stored.profiles.size()];
        const std::string id = next.id.to_string();
        profile_in_flight = id;
        return std::function<bool()>([&, id, acknowledged] {
          const auto answer =
              test::http_call(port, "POST", "/api/v1/profiles/activate", room.key, activate_body(id), 30s);
          if (answer.status != 200 || !acknowledged) return false;
          return test::wait_until([&] { return test::active_profile_id(room) == id; }, 60s);
        });
      }
      const std::string next_title = fmt::format("edit {}.{}", cycle, op);
      title_in_flight = next_title;
      return std::function<bool()>([&, next_title] {
        const auto answer = test::http_call(port, "PUT", "/api/v1/content/" + stored.item.id.to_string(),
                                            room.key, nlohmann::json{{"title", next_title}}.dump(), 30s);
        return answer.status == 200;
      });
    };
    for (int op = 0; op < acknowledged_ops; ++op) {
      const bool activation = op % 4 == 3;
      const bool acked = operation(op, true)();
      ASSERT_TRUE(acked) << (activation ? "activation" : "edit") << " " << op << " not acknowledged";
      if (activation) {
        acked_profile = *std::exchange(profile_in_flight, std::nullopt);
        ++activations;
      } else {
        acked_title = *std::exchange(title_in_flight, std::nullopt);
        ++edits;
      }
    }
    // The kill comes while the next request is under way: a few milliseconds of jitter put it
    // before, during or after that request's save.
    const auto in_flight = operation(acknowledged_ops, false);
    std::thread request([&] { (void)in_flight(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random)));
    room.process.kill();
    request.join();
    ASSERT_TRUE(room.process.wait_exit().has_value());
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d kills, %d acknowledged edits, %d acknowledged activations, %.1f s\n", cycles, edits,
              activations, seconds);
  EXPECT_GE(edits, 3 * cycles);
  EXPECT_GE(activations, cycles);
}

}  // namespace
}  // namespace ostrel
