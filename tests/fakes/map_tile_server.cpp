#include "fakes/map_tile_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "support/test_pictures.h"
#include "util/ascii.h"

namespace ostrel::test {

namespace {

constexpr std::string_view kStreetPrefix = "/rastertiles/voyager/";
constexpr std::string_view kSatellitePrefix = "/ArcGIS/rest/services/World_Imagery/MapServer/tile/";
constexpr std::string_view kQueryPrefix = "/vt?";

// The value of one member of a query ("a=1&b=2"), or nothing.
std::optional<std::uint32_t> query_number(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(name) && piece.size() > name.size() && piece[name.size()] == '=') {
      const std::string_view digits = piece.substr(name.size() + 1);
      std::uint32_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeAnswer tile_png(const Rgb& c) {
  std::vector<std::uint8_t> rgba(256 * 256 * 4);
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    rgba[i * 4] = c.r;
    rgba[i * 4 + 1] = c.g;
    rgba[i * 4 + 2] = c.b;
    rgba[i * 4 + 3] = 255;
  }
  const auto png = encode_png(rgba, 256, 256);
  return {200, std::string(png.begin(), png.end()), {{"Content-Type", "image/png"}}};
}

// The three numbers of "a/b/c" (a ".png" suffix allowed), or nothing.
std::optional<std::array<std::uint32_t, 3>> three_numbers(std::string_view text) {
  if (text.ends_with(".png")) text.remove_suffix(4);
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t slash = i < 2 ? text.find('/') : text.size();
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, slash);
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) return std::nullopt;
    text.remove_prefix(std::min(slash + 1, text.size()));
  }
  return out;
}

std::string header_value(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string_view line(head.data() + at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && util::ascii_iequals(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    at = end + 2;
  }
  return {};
}

}  // namespace

MapTileServer::MapTileServer() {
  server_.serve_prefix_fn(std::string(kStreetPrefix),
                          [this](const SeenRequest& r) { return answer(r, streetview::MapStyle::Voyager); });
  server_.serve_prefix_fn(std::string(kSatellitePrefix), [this](const SeenRequest& r) {
    return answer(r, streetview::MapStyle::Satellite);
  });
  server_.serve_prefix_fn(std::string(kQueryPrefix),
                          [this](const SeenRequest& r) { return query_answer(r); });
}

std::string MapTileServer::street_url() const {
  return fmt::format("http://{{s}}.tiles.test:{}", server_.port());
}
std::string MapTileServer::satellite_url() const {
  return fmt::format("http://satellite.tiles.test:{}", server_.port());
}

std::vector<std::string> MapTileServer::satellite_fallback_urls() const {
  return {fmt::format("http://satellite2.tiles.test:{}", server_.port()),
          fmt::format("http://query.tiles.test:{}", server_.port())};
}

std::uint16_t MapTileServer::port() const { return server_.port(); }

std::vector<std::string> MapTileServer::resolve_overrides() const {
  std::vector<std::string> out;
  for (const char* host : {"a.tiles.test", "b.tiles.test", "c.tiles.test", "d.tiles.test",
                           "satellite.tiles.test", "satellite2.tiles.test", "query.tiles.test"})
    out.push_back(fmt::format("{}:{}:127.0.0.1", host, server_.port()));
  return out;
}

streetview::MapTileSources MapTileServer::sources() const {
  streetview::MapTileSources s;
  s.street_url = street_url();
  s.satellite_url = satellite_url();
  s.http.resolve_overrides = resolve_overrides();
  return s;
}

Rgb MapTileServer::colour(streetview::MapStyle style, std::uint32_t zoom, std::uint32_t column,
                          std::uint32_t row) {
  const bool satellite = style == streetview::MapStyle::Satellite;
  return {static_cast<std::uint8_t>((column * 37 + zoom * 11 + 20) % 200 + (satellite ? 40 : 10)),
          static_cast<std::uint8_t>((row * 53 + zoom * 7 + 30) % 200 + 10),
          static_cast<std::uint8_t>(satellite ? 20 : 240)};
}

void MapTileServer::answer_all(std::optional<FakeAnswer> answer) {
  std::lock_guard lock(mutex_);
  fixed_answer_ = std::move(answer);
}

void MapTileServer::answer_host(const std::string& host, std::optional<FakeAnswer> answer) {
  std::lock_guard lock(mutex_);
  if (answer)
    host_answers_[host] = std::move(*answer);
  else
    host_answers_.erase(host);
}

std::optional<FakeAnswer> MapTileServer::log_request(const SeenRequest& request) {
  std::optional<FakeAnswer> fixed;
  {
    std::lock_guard lock(mutex_);
    std::string host = request.host.substr(0, request.host.rfind(':'));
    if (const auto it = host_answers_.find(host); it != host_answers_.end()) fixed = it->second;
    if (fixed_answer_) fixed = fixed_answer_;
    log_.push_back({request.target, std::move(host), header_value(request.head, "User-Agent"),
                    std::chrono::steady_clock::now()});
  }
  logged_.notify_all();
  return fixed;
}

FakeAnswer MapTileServer::query_answer(const SeenRequest& request) {
  if (auto fixed = log_request(request)) return *fixed;
  const std::string_view query = std::string_view(request.target).substr(kQueryPrefix.size());
  const auto x = query_number(query, "x");
  const auto y = query_number(query, "y");
  const auto z = query_number(query, "z");
  if (!x || !y || !z || query.find("lyrs=s") == std::string_view::npos) return {404, "no such tile"};
  return tile_png(colour(streetview::MapStyle::Satellite, *z, *x, *y));
}

FakeAnswer MapTileServer::answer(const SeenRequest& request, streetview::MapStyle style) {
  if (auto fixed = log_request(request)) return *fixed;
  const std::string_view prefix = style == streetview::MapStyle::Voyager ? kStreetPrefix : kSatellitePrefix;
  const auto numbers = three_numbers(std::string_view(request.target).substr(prefix.size()));
  if (!numbers) return {404, "no such tile"};
  const std::uint32_t zoom = (*numbers)[0];
  const std::uint32_t column = style == streetview::MapStyle::Voyager ? (*numbers)[1] : (*numbers)[2];
  const std::uint32_t row = style == streetview::MapStyle::Voyager ? (*numbers)[2] : (*numbers)[1];
  return tile_png(colour(style, zoom, column, row));
}

std::vector<MapTileRequest> MapTileServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool MapTileServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

}  // namespace ostrel::test
