#include "support/offscreen_dispatch.h"

#include <chrono>

#include "support/test_pictures.h"
#include "wizard/wizard.h"

namespace ostrel::test {

using namespace std::chrono_literals;

void OffscreenDispatchTest::SetUp() {
  auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(), width, height);
  if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
  renderer.emplace(std::move(*created));
  shared = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir(dir.path()),
                                      config::RuntimeMode::Standalone);
  auto [tx, rx] = runtime::make_runtime_command_channel();
  receiver.emplace(std::move(rx));
  shared.with_write([&](runtime::SharedState& s) { s.loop_command_sender = tx; });
  if (start_in_setup_) start();
}

void OffscreenDispatchTest::start() {
  services = base;
  ctx.emplace(app::DispatchContext{shared, *renderer, services, exit_requested, nullptr});
}

bool OffscreenDispatchTest::pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (auto c = receiver->recv_for(10ms)) app::handle_runtime_command(std::move(*c), *ctx);
  }
  return true;
}

content::ContentItem OffscreenDispatchTest::add_bmp_item(const std::string& name, std::uint32_t w,
                                                         std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  content::ContentItem item;
  item.id = Uuid::new_v4();
  item.title = name;
  item.local_path = (dir.path() / (name + ".bmp")).string();
  if (w > 0) write_bmp(item.local_path, w, h, rgb);
  shared.with_write([&](runtime::SharedState& s) { s.library.push_back(item); });
  return item;
}

}  // namespace ostrel::test
