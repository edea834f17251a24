// What the Intuiface cloud tests share: the loopback fake of the cloud with the settings and the
// HTTP client pointed at it, a Player data folder under a temporary LOCALAPPDATA, and a server
// thread of its own for handlers whose tasks go on after they answer (the launch jobs).
#pragma once
#include "api/http/coro.h"  // first: the coroutine warning setting of the API

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/intuiface_cloud.h"
#include "support/api_handler.h"
#include "support/env_override.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel::test {

// An io_context on a thread of its own, as the control server's: handlers run on it and their
// detached tasks go on there after the answer.
class ServerThread {
 public:
  ServerThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ServerThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<T> done;
    boost::asio::co_spawn(io_, std::move(work), [&done](std::exception_ptr e, T value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value));
    });
    return done.get_future().get();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class IntuifaceCloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    player_root = dir.path() / "local" / "Intuiface" / "player";
    std::filesystem::create_directories(player_root);
    env.set("LOCALAPPDATA", (dir.path() / "local").string());
    // A Player on this machine, as a launch needs one.
    std::filesystem::create_directories(dir.path() / "player");
    player_exe = video_stream::testing::write_script(dir.path() / "player" / "intuiface-player", "exit 0\n");
    f.state.with_write([&](runtime::SharedState& s) {
      s.config.intuiface_player_path = player_exe.string();
      s.paths.config_file = dir.path() / "config.json";
      s.config.intuiface_api_base_url = cloud.base_url();
      s.config.test_ca_file = cloud.ca_file();
      s.config.test_resolve_overrides = cloud.resolve_overrides();
      s.config.intuiface_api_key = "k3y";
    });
    f.context.http = std::make_shared<const util::HttpClient>(
        util::with_test_network({}, cloud.ca_file(), cloud.resolve_overrides()));
  }
  void select_player(std::optional<std::string> id) {
    f.state.with_write([&](runtime::SharedState& s) { s.config.intuiface_player_id = std::move(id); });
  }
  void set_key(std::optional<std::string> key) {
    f.state.with_write([&](runtime::SharedState& s) { s.config.intuiface_api_key = std::move(key); });
  }
  // A folder of the Player's data named by the id.
  void stage(const std::string& name) { std::filesystem::create_directories(player_root / "cache" / name); }
  // The requests of one cloud path so far.
  std::vector<IntuifaceCloudFake::Request> requests_of(const std::string& path) const {
    std::vector<IntuifaceCloudFake::Request> out;
    for (auto& r : cloud.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  TempDir dir;
  EnvOverride env;
  std::filesystem::path player_root;
  std::filesystem::path player_exe;  // the Player the settings name
  ApiFixture f;
  ServerThread server;
  IntuifaceCloudFake cloud;  // last: gone (its held requests released) before the server stops
};

}  // namespace ostrel::test
