#include "support/window_harness.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/shutdown.h"
#include "support/runtime_process.h"
#include "support/test_pictures.h"
#include "util/log.h"
#include "wizard/wizard.h"

namespace ostrel::test {

using namespace std::chrono_literals;

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.timeout = 20s;
  auto r = platform::run_process(program, args, opts);
  if (!r || !r->success()) return std::nullopt;
  return r->stdout_text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + scaled_timeout(timeout);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::optional<std::string> find_window_named(const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<std::string> id;
  wait_until(
      [&] {
        auto out = run_tool("xdotool", {"search", "--onlyvisible", "--name", name});
        if (!out || out->empty()) return false;
        id = out->substr(0, out->find('\n'));
        return true;
      },
      timeout);
  return id;
}

std::optional<std::string> find_projection_window(std::chrono::milliseconds timeout) {
  return find_window_named("^Ostrel Vuriduzev Irezeza$", timeout);
}

LoopFixture::LoopFixture(std::uint32_t target_fps) {
  config::Config cfg;
  cfg.target_fps = target_fps;
  shared = runtime::make_shared_state(cfg, config::DataPaths::from_data_dir(data.path()),
                                      config::RuntimeMode::Standalone);
  auto [tx, rx] = runtime::make_runtime_command_channel();
  sender = tx;
  receiver.emplace(std::move(rx));
  profile = wizard::three_wall_room_profile();
  shared.with_write([&](runtime::SharedState& s) { s.active_profile = profile; });
  app::set_watchdog_for_testing(0ms, [count = shutdowns](int) { ++*count; });
}

LoopFixture::~LoopFixture() { app::set_watchdog_for_testing(app::kShutdownWatchdogDelay, {}); }

void LoopFixture::run(app::StandaloneWindowInputs in, const std::function<void()>& script) {
  std::thread controller([&] {
    if (wait_until([&] { return frames.load() > 0; }, 30s)) script();
    sender.send(runtime::RuntimeCommand::Shutdown{});
  });
  EXPECT_EQ(app::run_standalone_window(std::move(in)), 0);
  controller.join();
}

app::StandaloneWindowInputs LoopFixture::inputs(bool open_wizard_on_start) {
  app::StandaloneWindowInputs in;
  in.shared = shared;
  in.config = shared.with_read([](const runtime::SharedState& s) { return s.config; });
  in.commands = std::move(*receiver);
  receiver.reset();
  in.sender = sender;
  in.profile = profile;
  in.open_wizard_on_start = open_wizard_on_start;
  in.on_frame_presented = [this] {
    const Drawn now = shared.with_read([](const runtime::SharedState& s) {
      return Drawn{s.state, s.yaw_degrees, s.projection_window_visible};
    });
    {
      std::lock_guard lock(drawn_mutex_);
      drawn_ = now;
    }
    ++frames;
  };
  return in;
}

bool LoopFixture::wait_drawn(const std::function<bool(const Drawn&)>& shown,
                             std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        if (frames.load() == 0) return false;
        std::lock_guard lock(drawn_mutex_);
        return shown(drawn_);
      },
      timeout);
}

int LoopFixture::shutdowns_seen() const {
  wait_until([&] { return shutdowns->load() > 0; }, 10s);
  return shutdowns->load();
}

namespace {

std::uint32_t read_u32(const std::string& b, std::size_t at, bool big_endian) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
  };
  return big_endian ? (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3)
                    : (byte(3) << 24) | (byte(2) << 16) | (byte(1) << 8) | byte(0);
}

}  // namespace

std::optional<WindowImage> parse_xwd(const std::string& bytes) {
  // The header is 25 big-endian 32-bit fields, then the window name, the colour map entries
  // (12 bytes each) and the pixels.
  if (bytes.size() < 100) return std::nullopt;
  const auto field = [&](int i) { return read_u32(bytes, static_cast<std::size_t>(i) * 4, true); };
  const std::uint32_t header_size = field(0), format = field(2), depth = field(3), width = field(4),
                      height = field(5), byte_order = field(7), bits_per_pixel = field(11),
                      bytes_per_line = field(12), ncolors = field(19);
  if (format != 2 || bits_per_pixel != 32 || width == 0 || height == 0 || bytes_per_line < width * 4)
    return std::nullopt;
  const std::size_t offset = header_size + static_cast<std::size_t>(ncolors) * 12;
  if (bytes.size() < offset + static_cast<std::size_t>(bytes_per_line) * height) return std::nullopt;
  WindowImage img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.depth = static_cast<int>(depth);
  img.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      img.pixels[static_cast<std::size_t>(y) * width + x] =
          read_u32(bytes, offset + static_cast<std::size_t>(y) * bytes_per_line + x * 4, byte_order == 1);
  return img;
}

std::optional<WindowImage> capture_window(const std::string& id) {
  auto out = run_tool("xwd", {"-silent", "-id", id});
  if (!out) return std::nullopt;
  return parse_xwd(*out);
}

void save_window_picture(const WindowImage& image, const std::filesystem::path& file) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(image.pixels.size() * 4);
  for (const std::uint32_t p : image.pixels)
    for (const int c : {WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p),
                        image.depth == 32 ? WindowImage::alpha(p) : 255})
      rgba.push_back(static_cast<std::uint8_t>(c));
  write_bytes(file, encode_png(rgba, static_cast<std::uint32_t>(image.width),
                               static_cast<std::uint32_t>(image.height)));
}

std::optional<int> window_depth_of(const std::string& id) {
  auto info = run_tool("xwininfo", {"-id", id});
  if (!info) return std::nullopt;
  const auto at = info->find("Depth: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(info->substr(at + 7));
}

}  // namespace ostrel::test
