// Street View: whether one panorama can be reached from another by following panorama links,
// for the moves that must stay on the road network the viewer is on.
#pragma once
#include <cstdint>
#include <string>

#include "streetview/streetview.h"

namespace ostrel::streetview {

// The link distance and the metadata fetches one reachability search may spend.
inline constexpr std::uint32_t kReachMaxHops = 8;
inline constexpr std::uint32_t kReachMaxFetches = 96;

// Blocks (no lock is held). Whether `candidate_id` can be reached from `current` by following
// panorama links: breadth first, at most `max_hops` links away, expanding at most `max_fetches`
// panoramas by their metadata (a failed fetch is logged at debug and passed over).
bool reachable_by_links(const StreetViewClient& client, const PanoMetadata& current,
                        const std::string& candidate_id, std::uint32_t max_hops = kReachMaxHops,
                        std::uint32_t max_fetches = kReachMaxFetches);

}  // namespace ostrel::streetview
