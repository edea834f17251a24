#include "fakes/imagery_server.h"

#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "image/image.h"
#include "util/percent.h"

namespace ostrel::test {

namespace {

constexpr const char* kMetadataPath =
    "/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/GetMetadata";
constexpr const char* kNearestPath =
    "/$rpc/google.internal.maps.mapsjs.v1.MapsJsInternalService/SingleImageSearch";

double distance_m(double lat1, double lng1, double lat2, double lng2) {
  constexpr double k = 3.14159265358979323846 / 180.0;
  const double dp = (lat2 - lat1) * k;
  const double dl = (lng2 - lng1) * k;
  const double a = std::sin(dp / 2) * std::sin(dp / 2) +
                   std::cos(lat1 * k) * std::cos(lat2 * k) * std::sin(dl / 2) * std::sin(dl / 2);
  return 12'742'000.0 * std::asin(std::sqrt(a));
}

std::string jpeg_of(Rgb c, std::uint32_t side = 512) {
  image::PixelBytes px(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = 255;
  }
  auto jpeg = image::encode_jpeg(px, {side, side}, 95);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// [null, null, lat, lng]: the position as the service nests it.
nlohmann::json position(double lat, double lng) {
  return nlohmann::json::array({nullptr, nullptr, lat, lng});
}

nlohmann::json node(const std::string& id, const nlohmann::json& place) {
  return nlohmann::json::array({nlohmann::json::array({2, id}), nullptr, place});
}

}  // namespace

ImageryServer::ImageryServer() {
  // As the real service does: tiles of one panorama come over a few kept connections.
  server_.set_keep_alive(true);
  server_.serve_fn(kMetadataPath, [this](const SeenRequest& r) { return metadata(r); });
  server_.serve_fn(kNearestPath, [this](const SeenRequest& r) { return nearest(r); });
  server_.serve_prefix_fn("/search?", [this](const SeenRequest& r) { return geocoder(r); });
  server_.serve_prefix_fn("/v1/tile?", [this](const SeenRequest& r) { return street_tile(r); });
  server_.serve_prefix_fn("/p/", [this](const SeenRequest& r) { return photo_tile(r); });
  server_.serve_prefix_fn("/", [this](const SeenRequest& r) {
    log(r);
    return FakeAnswer{404, "not found"};
  });
}

void ImageryServer::add_pano(FakePano pano) {
  std::lock_guard lock(mutex_);
  if (!panos_.contains(pano.pano_id)) pano_order_.push_back(pano.pano_id);
  panos_[pano.pano_id] = std::move(pano);
}

FakeNeighbour ImageryServer::neighbour(const FakePano& pano) {
  return FakeNeighbour{pano.pano_id, std::pair{pano.lat, pano.lng}, std::nullopt, std::nullopt, true};
}

void ImageryServer::set_metadata_answer(const std::string& pano_id, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  metadata_answers_[pano_id] = std::move(answer);
}

void ImageryServer::set_tile(const std::string& pano_id, std::uint32_t zoom, std::uint32_t x, std::uint32_t y,
                             FakeTile tile) {
  std::lock_guard lock(mutex_);
  tiles_[{pano_id, zoom, x, y}] = std::move(tile);
  tile_hits_.erase({pano_id, zoom, x, y});
}

void ImageryServer::set_nearest_id(std::optional<std::string> pano_id, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  nearest_id_ = std::move(pano_id);
  nearest_delay_ = delay;
}

void ImageryServer::set_geocoder_answer(FakeAnswer answer) { set_geocoder_answers({std::move(answer)}); }

void ImageryServer::set_geocoder_answers(std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  geocoder_answers_ = answers.empty() ? std::vector<FakeAnswer>{{200, "[]"}} : std::move(answers);
}

std::string ImageryServer::jpeg(Rgb colour, std::uint32_t side) { return jpeg_of(colour, side); }

FakeAnswer ImageryServer::geocoder(const SeenRequest& request) {
  log(request);
  std::lock_guard lock(mutex_);
  FakeAnswer answer = geocoder_answers_.front();
  if (geocoder_answers_.size() > 1) geocoder_answers_.erase(geocoder_answers_.begin());
  return answer;
}

Rgb ImageryServer::default_colour(std::uint32_t x, std::uint32_t y, std::uint32_t zoom) {
  return Rgb{static_cast<std::uint8_t>(40 + (x * 37) % 200), static_cast<std::uint8_t>(40 + (y * 53) % 200),
             static_cast<std::uint8_t>(40 + (zoom * 29) % 200)};
}

std::string ImageryServer::base_url() const { return fmt::format("http://imagery.test:{}", server_.port()); }

streetview::StreetViewEndpoints ImageryServer::endpoints() const {
  return {base_url(), base_url(), base_url(), base_url(), base_url()};
}

util::HttpClientOptions ImageryServer::client_options() const {
  util::HttpClientOptions o;
  o.resolve_overrides = {fmt::format("imagery.test:{}:127.0.0.1", server_.port())};
  return o;
}

streetview::StreetViewClient ImageryServer::client() const {
  auto c = streetview::make_streetview_client(endpoints(), client_options());
  return c ? *c : streetview::StreetViewClient{};
}

std::vector<LoggedRequest> ImageryServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool ImageryServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void ImageryServer::log(const SeenRequest& r) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back({r.method, r.target, r.body, r.head, std::chrono::steady_clock::now()});
  }
  logged_.notify_all();
}

FakeAnswer ImageryServer::metadata(const SeenRequest& request) {
  log(request);
  std::string id;
  try {
    id = nlohmann::json::parse(request.body).at(2).at(0).at(0).at(1).get<std::string>();
  } catch (const std::exception&) {
    return {400, "bad request body"};
  }
  std::lock_guard lock(mutex_);
  if (auto it = metadata_answers_.find(id); it != metadata_answers_.end()) return it->second;
  auto it = panos_.find(id);
  if (it == panos_.end()) return {200, R"([[5,"generic","Image not found."]])"};
  const FakePano& p = it->second;

  nlohmann::json sizes = nlohmann::json::array();
  for (const auto& s : p.tile_sizes)
    sizes.push_back(nlohmann::json::array({nlohmann::json::array({s.height, s.width})}));
  nlohmann::json nodes = nlohmann::json::array();
  nlohmann::json links = nlohmann::json::array();
  if (p.self_node)
    nodes.push_back(node(p.pano_id, nlohmann::json::array({position(p.lat, p.lng), nullptr,
                                                           nlohmann::json::array({p.heading})})));
  for (const FakeNeighbour& n : p.neighbours) {
    nlohmann::json place = nlohmann::json::array();
    if (n.position || n.node_heading)
      place.push_back(n.position ? position(n.position->first, n.position->second) : nullptr);
    if (n.node_heading) {
      place.push_back(nullptr);
      place.push_back(nlohmann::json::array({*n.node_heading}));
    }
    if (n.linked) {
      nlohmann::json entry = nlohmann::json::array({nodes.size()});
      if (n.link_heading)
        entry.push_back(nlohmann::json::array({nullptr, nullptr, nullptr, *n.link_heading}));
      links.push_back(std::move(entry));
    }
    nodes.push_back(node(n.pano_id, place));
  }
  nlohmann::json where = nlohmann::json::array(
      {nullptr, nlohmann::json::array({position(p.lat, p.lng), nullptr, nlohmann::json::array({p.heading})}),
       nullptr, nlohmann::json::array({nodes})});
  if (p.link_list) {
    where.push_back(nullptr);
    where.push_back(nullptr);
    where.push_back(links);
  }
  nlohmann::json info =
      nlohmann::json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  info.push_back(p.date ? nlohmann::json(*p.date) : nlohmann::json(nullptr));
  nlohmann::json m = nlohmann::json::array(
      {nlohmann::json::array({1}), p.pano_id,
       nlohmann::json::array({nullptr, nullptr, nullptr, nlohmann::json::array({sizes})}), nullptr, nullptr,
       nlohmann::json::array({where}), info});
  return {200, nlohmann::json::array({nlohmann::json::array({0}), nlohmann::json::array({m})}).dump()};
}

FakeAnswer ImageryServer::nearest(const SeenRequest& request) {
  log(request);
  double lat = 0, lng = 0, radius = 0;
  try {
    const auto j = nlohmann::json::parse(request.body);
    lat = j.at(1).at(0).at(2).get<double>();
    lng = j.at(1).at(0).at(3).get<double>();
    radius = j.at(1).at(1).get<double>();
  } catch (const std::exception&) {
    return {400, "bad request body"};
  }
  std::unique_lock lock(mutex_);
  if (nearest_id_) {
    const std::string id = *nearest_id_;
    const auto delay = nearest_delay_;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    return {200, nlohmann::json::array(
                     {nlohmann::json::array({0, nlohmann::json::array({0, nlohmann::json::array({2, id})})})})
                     .dump()};
  }
  const FakePano* best = nullptr;
  double best_d = 0;
  for (const auto& id : pano_order_) {
    const FakePano& p = panos_.at(id);
    const double d = distance_m(lat, lng, p.lat, p.lng);
    if (d <= radius && (!best || d < best_d)) {
      best = &p;
      best_d = d;
    }
  }
  if (!best) return {200, R"([[5,"generic","Search returned no images."]])"};
  return {
      200,
      nlohmann::json::array(
          {nlohmann::json::array({0, nlohmann::json::array({0, nlohmann::json::array({2, best->pano_id})})})})
          .dump()};
}

FakeAnswer ImageryServer::tile(const std::string& pano_id, std::uint32_t x, std::uint32_t y,
                               std::uint32_t zoom) {
  FakeTile wanted;
  std::size_t hit = 0;
  {
    std::lock_guard lock(mutex_);
    auto p = panos_.find(pano_id);
    if (p == panos_.end()) return {404, "no such panorama"};
    if (zoom < p->second.tile_sizes.size()) {
      const auto& s = p->second.tile_sizes[zoom];
      if (x >= (s.width + 511) / 512 || y >= (s.height + 511) / 512) return {404, "no such tile"};
    }
    const auto key = std::tuple{pano_id, zoom, x, y};
    if (auto t = tiles_.find(key); t != tiles_.end()) wanted = t->second;
    hit = tile_hits_[key]++;
  }
  if (wanted.delay.count() > 0) std::this_thread::sleep_for(wanted.delay);
  if (!wanted.statuses.empty()) {
    const unsigned status = hit < wanted.statuses.size() ? wanted.statuses[hit] : wanted.statuses.back();
    if (status != 200) return {status, fmt::format("status {}", status)};
  }
  // The copy taken under the lock is the answer's: a stand-in for a remote service should cost the
  // machine little.
  std::string body =
      wanted.body ? std::move(*wanted.body) : jpeg_of(wanted.colour.value_or(default_colour(x, y, zoom)));
  if (hit < wanted.cut_bodies) {
    const std::uint64_t whole = body.size();
    body.resize(body.size() / 2);
    return {.status = 200, .body = std::move(body), .announced_length = whole};
  }
  return {200, std::move(body)};
}

FakeAnswer ImageryServer::street_tile(const SeenRequest& request) {
  log(request);
  std::string id;
  std::uint32_t x = 0, y = 0, zoom = 0;
  for (const auto& [k, v] :
       util::query_pairs(std::string_view(request.target).substr(request.target.find('?') + 1))) {
    if (k == "panoid") id = v;
    if (k == "x") x = static_cast<std::uint32_t>(std::stoul(v));
    if (k == "y") y = static_cast<std::uint32_t>(std::stoul(v));
    if (k == "zoom") zoom = static_cast<std::uint32_t>(std::stoul(v));
  }
  return tile(id, x, y, zoom);
}

FakeAnswer ImageryServer::photo_tile(const SeenRequest& request) {
  log(request);
  const std::string rest = request.target.substr(3);
  const auto eq = rest.rfind('=');
  unsigned x = 0, y = 0, zoom = 0;
  if (eq == std::string::npos || std::sscanf(rest.c_str() + eq + 1, "x%u-y%u-z%u", &x, &y, &zoom) != 3)
    return {404, "no such tile"};
  return tile(util::percent_decode(rest.substr(0, eq)), x, y, zoom);
}

}  // namespace ostrel::test
