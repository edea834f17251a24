// A loopback stand-in for the street-level imagery service: the metadata call answered in the
// service's positional form, the nearest-panorama call answered by point and radius, the
// geocoder's place search ("/search", an empty list unless a test sets an answer), and the
// tiles of both hosts (street tiles under "/v1/tile", photo tiles under "/p/"), served by one
// FileServer. Each tile is a JPEG of its own colour unless a test sets it to a colour, to black,
// to a body of its own, to a sequence of statuses or to a delay. Connections are kept alive
// between requests, as the service keeps them. Every request is logged, and a test can wait for
// the log to reach a count.
//
//   ostrel::test::ImageryServer imagery;
//   imagery.add_pano({.pano_id = "pano-a", .lat = 48.85, .lng = 2.29, .tile_sizes = {{512, 256}}});
//   auto client = imagery.client();  // a StreetViewClient pointed at the fake
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/file_server.h"
#include "streetview/streetview.h"

namespace ostrel::test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// One entry of a panorama's neighbour list.
struct FakeNeighbour {
  std::string pano_id{};
  std::optional<std::pair<double, double>> position{};  // (lat, lng); absent: the node has none
  std::optional<double> node_heading{};                 // the node's own heading (N[2][2][0])
  std::optional<double> link_heading{};                 // the link list's heading for it
  bool linked = true;                                   // also listed in the link list
};

struct FakePano {
  std::string pano_id{};
  double lat = 0.0;
  double lng = 0.0;
  double heading = 0.0;
  std::optional<std::string> date{};
  std::vector<streetview::TileSize> tile_sizes{};  // (width, height) per zoom
  std::vector<FakeNeighbour> neighbours{};
  bool link_list = true;  // false: the reply has no link list (the reader's second pass)
  bool self_node = true;  // the panorama itself is the first node, as the service sends it
};

// What one tile answers; the default is a JPEG of the tile's own colour.
struct FakeTile {
  std::optional<Rgb> colour{};
  std::optional<std::string> body{};  // sent as it is (status 200) in place of a picture
  // Answered in order, one per request; after the last the tile is served, or, when the last is
  // not 200, that status keeps being answered.
  std::vector<unsigned> statuses{};
  std::chrono::milliseconds delay{0};  // before each answer
  // The first this many requests get half the picture, the whole of it announced, and the
  // connection closes (a body cut off mid-way).
  unsigned cut_bodies = 0;
};

struct LoggedRequest {
  std::string method{};
  std::string target{};
  std::string body{};
  std::string head{};
  std::chrono::steady_clock::time_point at{};
};

class ImageryServer {
 public:
  ImageryServer();

  void add_pano(FakePano pano);
  // A neighbour entry pointing at another fake panorama, placed at its position.
  static FakeNeighbour neighbour(const FakePano& pano);
  // The metadata call for this id answers this instead of the positional reply.
  void set_metadata_answer(const std::string& pano_id, FakeAnswer answer);
  void set_tile(const std::string& pano_id, std::uint32_t zoom, std::uint32_t x, std::uint32_t y,
                FakeTile tile);
  // Every nearest-panorama call answers this id (whatever the point and radius) after `delay`.
  void set_nearest_id(std::optional<std::string> pano_id, std::chrono::milliseconds delay = {});
  void set_geocoder_answer(FakeAnswer answer);
  // Answered in order, one per geocoder request; the last keeps being answered.
  void set_geocoder_answers(std::vector<FakeAnswer> answers);
  // A JPEG of one colour and size, as the fake serves its tiles.
  static std::string jpeg(Rgb colour, std::uint32_t side = 512);
  // The colour a tile has unless set: distinct per (x, y, zoom).
  static Rgb default_colour(std::uint32_t x, std::uint32_t y, std::uint32_t zoom);

  // Base address of all three services ("http://imagery.test:<port>", resolved to loopback).
  std::string base_url() const;
  streetview::StreetViewEndpoints endpoints() const;
  // The client options that reach the fake (its host resolved to 127.0.0.1).
  util::HttpClientOptions client_options() const;
  streetview::StreetViewClient client() const;

  std::vector<LoggedRequest> requests() const;
  // Waits until at least `count` requests have been logged; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  FileServer& server() { return server_; }

 private:
  FakeAnswer metadata(const SeenRequest& request);
  FakeAnswer nearest(const SeenRequest& request);
  FakeAnswer geocoder(const SeenRequest& request);
  FakeAnswer tile(const std::string& pano_id, std::uint32_t x, std::uint32_t y, std::uint32_t zoom);
  FakeAnswer street_tile(const SeenRequest& request);
  FakeAnswer photo_tile(const SeenRequest& request);
  void log(const SeenRequest& request);

  FileServer server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::map<std::string, FakePano> panos_{};
  std::vector<std::string> pano_order_{};
  std::map<std::string, FakeAnswer> metadata_answers_{};
  std::optional<std::string> nearest_id_{};
  std::chrono::milliseconds nearest_delay_{0};
  std::vector<FakeAnswer> geocoder_answers_{{200, "[]"}};
  std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>, FakeTile> tiles_{};
  std::map<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>, std::size_t> tile_hits_{};
  std::vector<LoggedRequest> log_{};
};

}  // namespace ostrel::test
