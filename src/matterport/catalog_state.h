// The curated Matterport index of this process and the lock that keeps scene catalog
// installations one at a time. One record per process, held by the API's context (copies share
// it).
#pragma once
#include <memory>
#include <mutex>

#include "util/guarded.h"

namespace ostrel::matterport {

struct MatterportIndex;  // matterport/curated_index.h

struct MatterportCatalogState {
  // Written once, by the blocking worker that builds the index while it holds build_mutex; read
  // by any thread. Null until the first local search built it; never replaced afterwards.
  Guarded<std::shared_ptr<const MatterportIndex>> index =
      Guarded<std::shared_ptr<const MatterportIndex>>::make();
  // Held by the one build: a search that comes while it runs waits for it.
  std::mutex build_mutex;
  // Held by the installation that runs (on the transfer pool): a second one waits for its end.
  std::mutex update_mutex;
};

}  // namespace ostrel::matterport
