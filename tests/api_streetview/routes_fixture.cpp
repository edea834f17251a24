#include "api_streetview/routes_fixture.h"

#include <future>

#include "api/api.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "wizard/wizard.h"

namespace ostrel::api::svtest {

test::FakePano pano_from_start(const std::string& id, double bearing, double meters, double heading) {
  const auto [lat, lng] = streetview::destination_point(kStartLat, kStartLng, bearing, meters);
  return test::FakePano{.pano_id = id, .lat = lat, .lng = lng, .heading = heading, .tile_sizes = kOneTile};
}

void StreetViewRoutes::SetUp() {
  config::Config config;
  config.api_key = api_key;
  state = runtime::make_shared_state(config, config::DataPaths::from_data_dir(tmp.path() / "data"),
                                     config::RuntimeMode::Standalone);
  street_view =
      runtime::StreetViewHandle::make(streetview::make_street_view_state(imagery.client(), cache_dir()));
  state.with_write([&](runtime::SharedState& s) {
    s.street_view = street_view;
    s.active_profile = wizard::three_wall_room_profile();  // forward 0, 1920 wide: quality 1
  });
  auto [tx, rx] = runtime::make_runtime_command_channel();
  inbox = std::move(rx);
  context = ApiContext{std::move(tx), state, StatusBroadcast{128}, nullptr, nullptr};

  std::promise<std::uint16_t> bound;
  auto future = bound.get_future();
  server =
      std::thread([router = build_router(context), token = stop.get_token(), p = std::move(bound)]() mutable {
        ServeOptions options;
        bool set = false;
        options.stop = token;
        options.on_bound = [&](std::string_view, std::uint16_t bound_port) {
          if (!set) p.set_value(bound_port);
          set = true;
        };
        run_api_server(router, "127.0.0.1", 0, std::move(options));
      });
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the test server did not bind";
  port = future.get();
}

void StreetViewRoutes::TearDown() {
  stop.request_stop();
  if (server.joinable()) server.join();
}

void StreetViewRoutes::start_with(double heading, std::vector<test::FakePano> neighbours) {
  test::FakePano start{.pano_id = "startpano01",
                       .lat = kStartLat,
                       .lng = kStartLng,
                       .heading = heading,
                       .tile_sizes = kOneTile};
  for (const test::FakePano& n : neighbours) {
    start.neighbours.push_back(test::ImageryServer::neighbour(n));
    imagery.add_pano(n);
  }
  imagery.add_pano(start);
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  ASSERT_TRUE(streetview::goto_pano(street_view, "startpano01", 0));
}

void StreetViewRoutes::set_yaw(float yaw) {
  state.with_write([&](runtime::SharedState& s) { s.yaw_degrees = yaw; });
}

void StreetViewRoutes::set_mosaic_width(std::uint32_t width) {
  state.with_write([&](runtime::SharedState& s) {
    s.active_profile->reference_mosaic_width = width;
    s.active_profile->reference_mosaic_height = 1080;
  });
}

bool StreetViewRoutes::loading() const {
  return street_view.with_read([](const streetview::StreetViewState& sv) { return sv.loading; });
}

std::optional<std::string> StreetViewRoutes::current() const {
  return street_view.with_read([](const streetview::StreetViewState& sv) {
    return sv.current ? std::optional{sv.current->pano_id} : std::nullopt;
  });
}

std::vector<std::string> StreetViewRoutes::shown() {
  std::vector<std::string> out;
  while (auto cmd = inbox.try_recv()) {
    if (const auto* show = cmd->get_if<runtime::RuntimeCommand::ShowStreetViewPano>())
      out.push_back(show->pano_id);
  }
  return out;
}

std::size_t StreetViewRoutes::requests_to(std::string_view part, std::string_view body_part) const {
  std::size_t n = 0;
  for (const auto& r : imagery.requests())
    if (r.target.find(part) != std::string::npos && r.body.find(body_part) != std::string::npos) ++n;
  return n;
}

bool StreetViewRoutes::wait_for_request(std::string_view part, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (requests_to(part) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace ostrel::api::svtest
