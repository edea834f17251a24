// The experiences of the Intuiface account for the dashboard: the cloud's loosely shaped records
// read into IntuifaceExperience values, the query for the selected Player's experiences with its
// fallback to the account list, the list (marked "Downloaded" from the local staging scan,
// searchable by name) and the picture that the thumbnail proxy serves as a 16:9 JPEG. The browser
// only ever sees the proxy's address, never the cloud's picture address.
// Cloud requests, the scan and the picture work are blocking: the routes run them off the server
// thread. Called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intuiface/cloud.h"
#include "json/json.h"
#include "util/expected.h"

namespace ostrel::intuiface {

struct IntuifaceExperience {
  std::string id;
  std::string name;
  std::optional<std::string> snapshot_url;   // the cloud's picture address; never sent to clients
  std::optional<std::string> thumbnail_url;  // the proxy address once the list has set it
  bool downloaded = false;
  bool cloud_only = true;
  std::string source_label = "Cloud only";  // "Downloaded" or "Cloud only"
  nlohmann::json raw;                       // the whole cloud record, members sorted by name
};

// One cloud record as an experience; none for a non-object or a record without a usable id.
std::optional<IntuifaceExperience> parse_intuiface_experience(const nlohmann::json& item);
// The picture address of a record: the first present flat key decides, then the nested paths.
std::optional<std::string> find_snapshot_url(const nlohmann::json& item);
// Marks an experience downloaded (the cloud's mark is kept when the local scan does not find it).
void mark_downloaded(IntuifaceExperience& experience);

// "/api/v1/intuiface/cloud/experience-thumbnail?experience_id=" and the id percent-encoded.
std::string thumbnail_proxy_address(std::string_view experience_id);

// The largest centred 16:9 part of a width x height picture, in whole pixels.
struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropRect&) const = default;
};
CropRect centred_16_9_crop(std::uint32_t width, std::uint32_t height);

// The picture as served: decoded (at most 512 MiB of pixels), cropped to 16:9 and encoded as
// JPEG of quality 75; the decoder's or encoder's text otherwise.
[[nodiscard]] expected<std::vector<std::uint8_t>, IntuifaceError> thumbnail_jpeg(const std::string& picture);

// GET /experiences for the selected Player (playerID, status=all), then the account list without
// a query when that fails or holds no items; the fallback's answer or error is the result.
// Blocking.
[[nodiscard]] expected<nlohmann::json, IntuifaceError> fetch_intuiface_experiences(
    const IntuifaceCloud& cloud, const std::string& selected_id);

// One experience as the list answers it, members in this order; `raw` without the members that
// hold picture addresses, so the browser meets the proxy's address only.
struct IntuifaceExperienceEntry {
  std::string id;
  std::string name;
  std::optional<std::string> thumbnail_url;
  bool downloaded = false;
  bool cloud_only = true;
  std::string source_label;
  nlohmann::json raw;
};
struct IntuifaceExperienceList {
  std::vector<IntuifaceExperienceEntry> experiences;
};

// The selected Player's experiences, marked downloaded from the local scan, with the proxy's
// picture address, and only those whose name holds the trimmed search text (letter case ignored).
// Blocking.
[[nodiscard]] expected<IntuifaceExperienceList, IntuifaceError> list_intuiface_experiences(
    const IntuifaceCloud& cloud, const std::string& selected_id, const std::optional<std::string>& search);

// The picture of the experience with that id (ASCII letters compared without case) as the
// thumbnail proxy serves it. Blocking.
[[nodiscard]] expected<std::vector<std::uint8_t>, IntuifaceError> intuiface_experience_thumbnail(
    const IntuifaceCloud& cloud, const std::string& selected_id, const std::string& experience_id);

}  // namespace ostrel::intuiface

template <>
struct ostrel::json::Describe<ostrel::intuiface::IntuifaceExperienceEntry> {
  static const Record<ostrel::intuiface::IntuifaceExperienceEntry>& record();
};
template <>
struct ostrel::json::Describe<ostrel::intuiface::IntuifaceExperienceList> {
  static const Record<ostrel::intuiface::IntuifaceExperienceList>& record();
};
