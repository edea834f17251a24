// A loopback stand-in for the map tile services: street tiles under
// "/rastertiles/voyager/{zoom}/{column}/{row}.png" on the sub-hosts a-d of one name, satellite
// tiles under "/ArcGIS/rest/services/World_Imagery/MapServer/tile/{zoom}/{row}/{column}" on two
// hosts of the imagery service, and the query tile service's "/vt?lyrs=s&x=..&y=..&z=..". Each
// tile is a 256 x 256 PNG of its own colour; every request is logged with its Host, User-Agent
// and time, and a test can make every tile, or every tile of one host, answer something else (a
// status, a body).
//
//   ostrel::test::MapTileServer tiles;
//   config.map_tiles_street_url = tiles.street_url();       // "http://{s}.tiles.test:<port>"
//   config.map_tiles_satellite_url = tiles.satellite_url();
//   config.map_tiles_satellite_fallback_urls = tiles.satellite_fallback_urls();
//   config.test_resolve_overrides = tiles.resolve_overrides();
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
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
  std::chrono::steady_clock::time_point at{};
};

class MapTileServer {
 public:
  MapTileServer();

  // "http://{s}.tiles.test:<port>" and "http://satellite.tiles.test:<port>".
  std::string street_url() const;
  std::string satellite_url() const;
  // "http://satellite2.tiles.test:<port>" (the imagery service's second host) and
  // "http://query.tiles.test:<port>" (the query tile service).
  std::vector<std::string> satellite_fallback_urls() const;
  // The seven host names pinned to loopback, and the port they share.
  std::vector<std::string> resolve_overrides() const;
  std::uint16_t port() const;
  // Sources that reach this fake.
  streetview::MapTileSources sources() const;

  // The colour every pixel of a tile has (distinct per style, zoom, column and row).
  static Rgb colour(streetview::MapStyle style, std::uint32_t zoom, std::uint32_t column, std::uint32_t row);
  // Every tile request gets this answer from now on (nullopt: the tiles again).
  void answer_all(std::optional<FakeAnswer> answer);
  // Every tile request to this host name (without the port) gets this answer (nullopt: the tiles).
  void answer_host(const std::string& host, std::optional<FakeAnswer> answer);

  std::vector<MapTileRequest> requests() const;
  // Waits until at least `count` requests have been logged; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  FakeAnswer answer(const SeenRequest& request, streetview::MapStyle style);
  FakeAnswer query_answer(const SeenRequest& request);
  // Logs the request; the fixed answer that applies to it, if any.
  std::optional<FakeAnswer> log_request(const SeenRequest& request);

  FileServer server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::optional<FakeAnswer> fixed_answer_{};
  std::map<std::string, FakeAnswer> host_answers_{};
  std::vector<MapTileRequest> log_{};
};

}  // namespace ostrel::test
