// The built-in curated index: a few public Matterport spaces, used when no index file on disk
// yields a space. The same document format as the installed scene catalog.
#include "matterport/curated_index.h"

namespace ostrel::matterport {

namespace {

constexpr std::string_view kSeed = R"json({
  "version": 1,
  "generated_at": "2026-05-21T00:00:00Z",
  "source": "built-in seed",
  "spaces": [
    {
      "sid": "SxQL3iGyoDo",
      "title": "Matterport space SxQL3iGyoDo",
      "name": "Matterport SDK Demo Home",
      "url": "https://my.matterport.com/show?m=SxQL3iGyoDo",
      "show_url": "https://my.matterport.com/show?m=SxQL3iGyoDo",
      "keywords": ["home", "house", "residential", "demo", "sdk"],
      "summary": "A furnished family home that Matterport publishes as the demonstration space of its Showcase SDK.",
      "thumbnail_url": null,
      "query_terms": ["matterport demo home"],
      "source": "seed",
      "verified_at": "2026-05-21"
    },
    {
      "sid": "JGPnGQ6hosj",
      "title": "Curated home Matterport space JGPnGQ6hosj",
      "name": "Explore Modern Residence in 3D",
      "url": "https://my.matterport.com/show?m=JGPnGQ6hosj",
      "keywords": ["home", "residence", "modern", "interior"],
      "summary": "A modern residence with an open living area, kitchen and bedrooms, used in Matterport's embed examples.",
      "thumbnail_url": null,
      "source": "seed",
      "verified_at": "2026-05-21"
    },
    {
      "sid": "22Ub5eknCVx",
      "title": "Matterport space 22Ub5eknCVx",
      "name": "Office Floor Showcase",
      "url": "https://my.matterport.com/show?m=22Ub5eknCVx",
      "keywords": ["office", "commercial", "workplace"],
      "summary": "A commercial office floor with meeting rooms and open work areas, a public Matterport example space.",
      "address": "United States",
      "thumbnail_url": null,
      "source": "seed",
      "verified_at": "2026-05-21"
    }
  ]
})json";

}  // namespace

std::string_view matterport_seed_document() { return kSeed; }

}  // namespace ostrel::matterport
