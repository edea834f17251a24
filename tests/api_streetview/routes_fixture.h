// The Street View routes served for real: the program's router over a context of its own, on a
// loopback port, with the imagery fake as every outside Street View service.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http/context.h"
#include "fakes/imagery_server.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "runtime/street_view_step.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace ostrel::api::svtest {

using namespace std::chrono_literals;

// Every zoom up to 5 is one tile, so a load at any quality is quick.
inline const std::vector<streetview::TileSize> kOneTile(6, streetview::TileSize{512, 256});

inline constexpr double kStartLat = 10.0, kStartLng = 20.0;

// A panorama `meters` from the start along `bearing`, facing `heading`.
test::FakePano pano_from_start(const std::string& id, double bearing, double meters, double heading = 0);

struct StreetViewRoutes : ::testing::Test {
  test::TempDir tmp;
  test::ImageryServer imagery;
  runtime::SharedStateHandle state;
  runtime::StreetViewHandle street_view;
  runtime::RuntimeCommandReceiver inbox;
  ApiContext context;
  std::uint16_t port = 0;
  // The API key the server checks callers from outside the machine against; set before SetUp.
  std::optional<std::string> api_key;
  std::stop_source stop;
  std::thread server;

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path cache_dir() const { return tmp.path() / "data" / "streetview_cache"; }
  test::HttpAnswer call(std::string_view method, std::string_view target,
                        std::optional<std::string> body = std::nullopt) const {
    return test::http_call(port, method, target, "", std::move(body), std::chrono::seconds(30));
  }
  static nlohmann::json json_of(const test::HttpAnswer& a) { return nlohmann::json::parse(a.body); }

  // The start panorama made current (straight through the core), with these linked neighbours.
  void start_with(double heading, std::vector<test::FakePano> neighbours);
  void set_yaw(float yaw);
  void set_mosaic_width(std::uint32_t width);
  bool loading() const;
  std::optional<std::string> current() const;
  // The panoramas the loop was asked to show so far, in order.
  std::vector<std::string> shown();
  // The imagery requests whose target holds `part` (and whose body holds `body_part`).
  std::size_t requests_to(std::string_view part, std::string_view body_part = {}) const;
  // Waits until the imagery fake has seen a request whose target holds `part`.
  bool wait_for_request(std::string_view part, std::chrono::milliseconds timeout = 10s) const;
};

}  // namespace ostrel::api::svtest
