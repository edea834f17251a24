// The curated Matterport index: the space records of its documents, the rules that judge a
// space's title and metadata, the ranking of all documents' spaces into one index, the search
// result of a space, and the search over the index (exact lookup by SID, the scored text match,
// and the selection offered when nothing matched). Pure functions of text in memory.
//
// Sections: records and reading, titles and scores, the index, the search.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenes/scenes.h"
#include "util/expected.h"

namespace ostrel::matterport {

using scenes::LiveSceneProvider;
using scenes::LiveSceneSummary;

// ---- Records and reading -----------------------------------------------------------------------

// One space of an index document. Texts stay exactly as read; the rules below trim where they
// say so. Absent lists are empty.
struct MatterportCuratedSpace {
  std::string sid;
  std::string title;
  std::optional<std::string> name;
  std::string url;
  std::optional<std::string> show_url;
  std::vector<std::string> keywords;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> address;
  std::optional<std::string> location;
  std::optional<std::string> source_page_title;
  std::optional<std::string> source_page_url;
  std::vector<std::string> query_terms;
  std::optional<std::string> creator;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> metadata_status;
  std::optional<std::string> source;
  std::vector<std::string> sources;
  std::optional<std::string> first_seen;
  std::optional<std::string> last_seen;
  std::optional<std::string> verified_at;
  bool operator==(const MatterportCuratedSpace&) const = default;
};

// The spaces of one document {"spaces":[...]} in file order. A repeated or missing required
// member, a wrong type anywhere or text after the document fails the whole document with the
// JSON reader's description (kind, line and column).
[[nodiscard]] expected<std::vector<MatterportCuratedSpace>, std::string> parse_matterport_curated_db(
    std::string_view text);

// The built-in document used when no index file yields a space.
std::string_view matterport_seed_document();

// ---- Titles and scores -------------------------------------------------------------------------

// Trimmed; nothing when absent, blank or "Matterport 3D Showcase." in any ASCII letter case.
std::optional<std::string> clean_space_text(const std::optional<std::string>& text);
// A generated placeholder: "Matterport space {id}", or "Curated ..." holding " Matterport space "
// (case-sensitive, after trimming).
bool is_generic_title(std::string_view text);
// The first of name, source_page_title and title that is cleaned, unwrapped from "Explore X in 3D"
// and not generic; nothing when none is.
std::optional<std::string> space_display_title(const MatterportCuratedSpace& space);
// metadata_status is exactly "unavailable" in any ASCII letter case (not trimmed).
bool is_unavailable_space(const MatterportCuratedSpace& space);
// Not unavailable, has a display title, and one of description, summary, thumbnail_url,
// address, location and verified_at is not blank.
bool space_has_metadata(const MatterportCuratedSpace& space);
// 0 for an unavailable space; else 100 for a non-generic title, 80 for a display title, 20 each
// for summary and description, 10 each for address and location, 5 per keyword and query term.
std::uint32_t space_metadata_score(const MatterportCuratedSpace& space);

// One space per sid (byte for byte): the first read, replaced by a later one only with a strictly
// higher metadata score; sorted by the Unicode lower case of title, byte by byte (stable: equal
// titles keep the order their sids were first met).
std::vector<MatterportCuratedSpace> rank_matterport_index(std::vector<MatterportCuratedSpace> spaces);

// ---- The index ---------------------------------------------------------------------------------

// Where a space's addresses point: the viewer ("https://host", the show address) and the public
// space pages ("https://host", "/space/{id}" below it). No trailing "/".
struct MatterportOrigins {
  std::string viewer_origin;
  std::string discover_origin;
};

// "{discover_origin}/space/{sid percent-encoded}".
std::string matterport_space_page(std::string_view discover_origin, std::string_view sid);

// The search result of a space for the identifier `id` (provider matterport, preview staged).
LiveSceneSummary index_search_summary(const MatterportCuratedSpace& space, std::string_view id,
                                      const MatterportOrigins& origins);

// A ranked space with what every search needs of it, worked out once when the index is made.
struct MatterportIndexEntry {
  MatterportCuratedSpace space;
  std::string key;                      // sid trimmed
  bool first_of_key = false;            // no earlier entry has the same non-blank key
  std::string page;                     // url trimmed, else the space page of the key
  std::optional<std::string> page_sid;  // the SID the page names
  bool has_metadata = false;            // space_has_metadata
  std::string sort_title;               // title in Unicode lower case
  std::string lower_page;               // page in Unicode lower case
};

// What the text match reads of every entry, kept side by side so a search walks one compact
// array and touches an entry only when it matches.
struct MatterportSearchRow {
  // The Unicode lower case of key, title, name, page, show_url, keywords, summary, description,
  // address, location, source_page_title, source_page_url, creator, query_terms, source, sources,
  // first_seen, last_seen and verified_at, joined by single blanks (lists by single blanks too).
  std::string haystack;
  std::size_t key_size = 0;
  std::size_t page_size = 0;  // of lower_page
  // Hashes (std::hash) of the key in ASCII lower case and of lower_page, and two bits per keyword
  // (of its ASCII lower case): an exact or keyword comparison reads the entry only when these fit.
  std::size_t key_hash = 0;
  std::size_t page_hash = 0;
  std::uint64_t keyword_bits = 0;
  // The entry's place in the order of sort_title, index order among equal titles.
  std::uint32_t title_rank = 0;
  bool searchable = false;  // first of its key, a page that names a SID, and metadata
};

// The process's index: the ranked entries and their search rows (same order), never changed
// once made.
struct MatterportIndex {
  std::vector<MatterportIndexEntry> entries;
  std::vector<MatterportSearchRow> rows;
  MatterportOrigins origins;
};

// The entries of ranked spaces (rank_matterport_index's order kept).
MatterportIndex make_matterport_index(std::vector<MatterportCuratedSpace> ranked, MatterportOrigins origins);

// ---- The search --------------------------------------------------------------------------------

// A text search under way: the entries not looked at yet, the query (trimmed, Unicode lower case)
// and its tokens (blank-separated parts longer than one byte).
struct IndexSearchState {
  const MatterportIndex* index = nullptr;
  std::size_t next = 0;
  std::string query;
  std::vector<std::string> tokens;
  // Made once for the whole walk: the hashes and keyword bits of the query and of its ASCII lower
  // case, as the rows keep theirs.
  std::size_t query_hash = 0;
  std::size_t query_ascii_hash = 0;
  std::uint64_t query_keyword_bits = 0;
};
IndexSearchState start_index_search(const MatterportIndex& index, std::string_view text);

// One entry that matched, with its score: 1000 exact identifier or page, 40 every token, 80 the
// whole query, 120 a keyword equal to the query.
struct MatterportSearchMatch {
  const MatterportIndexEntry* entry = nullptr;
  std::uint32_t score = 0;
};
// The next matching entry in index order; nothing when the entries have run out. An entry counts
// only as the first of its key, with a page that names a SID and with metadata.
std::optional<MatterportSearchMatch> next_index_match(IndexSearchState& state);

// SipHash-1-3 of the bytes under the two keys (the selection's start uses both keys zero).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-2-4, the reference form, for checking the shared rounds against published vectors.
std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);

inline constexpr std::uint64_t kDefaultMatterportSearchLimit = 8;
inline constexpr std::uint64_t kMaxMatterportSearchLimit = 20;

struct MatterportSearchAnswer {
  std::vector<LiveSceneSummary> results;
  std::string message;
};
// The search of a non-blank trimmed text: a Matterport SID or address is looked up exactly (the
// limit plays no part); any other text is matched, scored, sorted and cut to the limit (absent:
// 8; clamped to 1..20), and when nothing matches a fixed selection of the index is offered.
MatterportSearchAnswer search_matterport_index(const MatterportIndex& index, std::string_view text,
                                               std::optional<std::uint64_t> limit);

}  // namespace ostrel::matterport
