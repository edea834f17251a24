#include "window_harness.h"

#include <random>
#include <thread>

#include "platform/env.h"
#include "util/log.h"

namespace ostrel::test {

using namespace std::chrono_literals;

PrivateDisplay::PrivateDisplay() {
  previous_ = platform::get_env("DISPLAY");
  std::random_device rd;
  for (int attempt = 0; attempt < 10 && !server_; ++attempt) {
    const int number = 300 + static_cast<int>(rd() % 600);
    const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (std::filesystem::exists(socket)) continue;
    auto child = platform::ChildProcess::spawn(
        "Xvfb", {":" + std::to_string(number), "-screen", "0", "1920x1080x24", "+extension", "GLX", "+render",
                 "-noreset", "-nolisten", "tcp"});
    if (!child) {
      error_ = child.error();
      return;
    }
    if (!wait_until([&] { return std::filesystem::exists(socket); }, 10s)) {
      child->kill();
      continue;
    }
    name_ = ":" + std::to_string(number);
    server_.emplace(std::move(*child));
    (void)platform::set_env("DISPLAY", name_);
  }
  if (!server_ && error_.empty()) error_ = "no Xvfb display could be started";
}

PrivateDisplay::~PrivateDisplay() {
  if (previous_)
    (void)platform::set_env("DISPLAY", *previous_);
  else
    platform::unset_env("DISPLAY");
  if (server_) {
    server_->terminate();
    if (!server_->wait_for(5s)) server_->kill();
  }
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.timeout = 20s;
  auto r = platform::run_process(program, args, opts);
  if (!r || !r->success()) return std::nullopt;
  return r->stdout_text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::optional<std::string> find_projection_window(std::chrono::milliseconds timeout) {
  std::optional<std::string> id;
  wait_until(
      [&] {
        auto out = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^Ostrel Vuriduzev Irezeza$"});
        if (!out || out->empty()) return false;
        id = out->substr(0, out->find('\n'));
        return true;
      },
      timeout);
  return id;
}

LoopFixture::LoopFixture(std::uint32_t target_fps) {
  config::Config cfg;
  cfg.target_fps = target_fps;
  shared = app::make_shared_state(cfg, runtime::DataPaths{}, config::RuntimeMode::Standalone);
  auto [tx, rx] = app::make_runtime_command_channel();
  sender = tx;
  receiver.emplace(std::move(rx));
  profile = profile::three_wall_room_profile();
  shared.with_write([&](app::SharedState& s) { s.active_profile = profile; });
}

app::StandaloneWindowInputs LoopFixture::inputs(bool open_wizard_on_start) {
  app::StandaloneWindowInputs in;
  in.shared = shared;
  in.config = shared.with_read([](const app::SharedState& s) { return s.config; });
  in.commands = std::move(*receiver);
  receiver.reset();
  in.sender = sender;
  in.profile = profile;
  in.open_wizard_on_start = open_wizard_on_start;
  in.services.begin_shutdown = [this](const app::SharedStateHandle& st) {
    log::info("ostrel_runtime", "Shutting down...");
    st.with_write([](app::SharedState& s) {
      s.state = app::RuntimeState::ShuttingDown;
      s.shutdown_requested = true;
    });
    ++shutdowns;
  };
  in.on_frame_presented = [this] { ++frames; };
  return in;
}

}  // namespace ostrel::test
