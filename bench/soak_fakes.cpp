// The outside services of the soak run on loopback: the street-level imagery fake of the tests
// with a ring of linked panoramas, so that a goto and a step forward always have somewhere to go.
// Prints one JSON line with the addresses to put in config.json, then serves until its standard
// input closes (the soak script holds the pipe, so the fake never outlives it).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/imagery_server.h"
#include "streetview/streetview.h"

int main() {
  using ostrel::test::FakePano;
  using ostrel::test::ImageryServer;
  ImageryServer imagery;
  // Eight panoramas 15 m apart on a circle, each linked to the next and the previous one.
  constexpr double kLat = 10.0, kLng = 20.0;
  const std::vector<ostrel::streetview::TileSize> tiles(6, ostrel::streetview::TileSize{512, 256});
  std::vector<FakePano> ring;
  for (int i = 0; i < 8; ++i) {
    const auto [lat, lng] = ostrel::streetview::destination_point(kLat, kLng, i * 45.0, 20.0);
    ring.push_back(FakePano{.pano_id = "soakpano" + std::to_string(i),
                            .lat = lat,
                            .lng = lng,
                            .heading = i * 45.0 + 90.0,
                            .tile_sizes = tiles});
  }
  for (int i = 0; i < 8; ++i) {
    auto pano = ring[i];
    pano.neighbours.push_back(ImageryServer::neighbour(ring[(i + 1) % 8]));
    pano.neighbours.push_back(ImageryServer::neighbour(ring[(i + 7) % 8]));
    imagery.add_pano(pano);
  }
  const nlohmann::json out = {{"imagery_url", imagery.base_url()},
                              {"resolve", imagery.client_options().resolve_overrides.at(0)},
                              {"lat", ring[0].lat},
                              {"lng", ring[0].lng}};
  std::cout << out.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
