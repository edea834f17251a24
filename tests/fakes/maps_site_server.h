// A loopback stand-in for the web map site of the place search's fallback: the search page
// ("/maps/search/<query>") and the map data ("/maps/preview..."), each answered as the test
// sets it, with builders for a page of link tags and for map data holding places at the
// positions the site puts them. Every request is kept (FileServer::requests).
//
//   ostrel::test::MapsSiteServer maps;
//   maps.set_search_page({200, MapsSiteServer::page_with_links({"/maps/preview?pb=1&amp;tbm=map"})});
//   maps.set_map_data({200, MapsSiteServer::map_data({{.name = "Cafe", .lat = 1, .lng = 2}})});
//   endpoints.maps_site_url = maps.base_url();  // options.resolve_overrides += maps.resolve_override()
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/file_server.h"

namespace ostrel::test {

// One place of the map data; each member absent leaves its position null.
struct FakeMapPlace {
  std::optional<std::string> name{};                          // P[11]
  std::optional<double> lat{};                                // P[9][2]
  std::optional<double> lng{};                                // P[9][3]
  std::optional<std::string> type{};                          // P[13][0]
  std::optional<std::string> address{};                       // P[39]
  std::vector<std::string> address_lines{};                   // P[2]
  std::optional<std::string> street{};                        // P[18]
  std::optional<std::string> other_name{};                    // P[88][3]
  std::optional<std::pair<double, double>> other_position{};  // P[208][0][2], P[208][0][3]
};

class MapsSiteServer {
 public:
  MapsSiteServer();

  // The answer of every search page request, and of every map data request (404 until set).
  void set_search_page(FakeAnswer answer);
  void set_map_data(FakeAnswer answer);

  // An HTML page holding one `<link href="...">` per entry, in order, written as given.
  static std::string page_with_links(const std::vector<std::string>& hrefs);
  // Map data: `guard` (the site's ")]}'" and a line feed), then a root array of 65 elements whose
  // last holds one entry per place.
  static std::string map_data(const std::vector<FakeMapPlace>& places, std::string_view guard = ")]}'\n");

  // "http://maps.test:<port>", and the resolve entry that sends that name to loopback.
  std::string base_url() const;
  std::string resolve_override() const;
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  FileServer& server() { return server_; }

  struct Answers;

 private:
  std::shared_ptr<Answers> answers_;  // shared with the handlers, which run on connection threads
  FileServer server_;
};

}  // namespace ostrel::test
