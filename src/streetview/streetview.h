// Street View: panoramas found by place, address, id or map link, fetched, stitched, cached and
// shown; the navigation between linked panoramas.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::streetview {

struct StreetViewState {
  std::optional<std::string> pano_id;
  double lat = 0.0;      // degrees
  double lng = 0.0;      // degrees
  double heading = 0.0;  // degrees
};

// FIXME: opaque until Street View exists; the HTTP client with its image cache.
struct StreetViewClient;

// The client with its image cache folder (created by the client); null when Street View is not
// part of the build.
std::shared_ptr<StreetViewClient> make_streetview_client(const std::filesystem::path& cache_dir);

}  // namespace ostrel::streetview
