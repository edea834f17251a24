// A loopback stand-in for the native map's two tile services: street tiles under
// "/rastertiles/voyager/{zoom}/{column}/{row}.png" on the sub-hosts a-d of one name, satellite
// tiles under "/ArcGIS/rest/services/World_Imagery/MapServer/tile/{zoom}/{row}/{column}". Each
// tile is a 256 x 256 PNG of its own colour; every request is logged with its Host and
// User-Agent, and a test can make every tile answer something else (a status, a body).
//
//   ostrel::test::MapTileServer tiles;
//   config.map_tiles_street_url = tiles.street_url();       // "http://{s}.tiles.test:<port>"
//   config.map_tiles_satellite_url = tiles.satellite_url();
//   config.test_resolve_overrides = tiles.resolve_overrides();
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/file_server.h"
#include "fakes/imagery_server.h"
#include "streetview/streetview.h"

namespace ostrel::test {

struct MapTileRequest {
  std::string target{};
  std::string host{};  // without the port
  std::string user_agent{};
};

class MapTileServer {
 public:
  MapTileServer();

  // "http://{s}.tiles.test:<port>" and "http://satellite.tiles.test:<port>".
  std::string street_url() const;
  std::string satellite_url() const;
  // The five host names pinned to loopback.
  std::vector<std::string> resolve_overrides() const;
  // Sources that reach this fake.
  streetview::MapTileSources sources() const;

  // The colour every pixel of a tile has (distinct per style, zoom, column and row).
  static Rgb colour(streetview::MapStyle style, std::uint32_t zoom, std::uint32_t column, std::uint32_t row);
  // Every tile request gets this answer from now on (nullopt: the tiles again).
  void answer_all(std::optional<FakeAnswer> answer);

  std::vector<MapTileRequest> requests() const;
  // Waits until at least `count` requests have been logged; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeAnswer answer(const SeenRequest& request, streetview::MapStyle style);

  FileServer server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::optional<FakeAnswer> fixed_answer_{};
  std::vector<MapTileRequest> log_{};
};

}  // namespace ostrel::test
