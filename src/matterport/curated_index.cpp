// Sections: records and reading, titles and scores, ranking, the index, SipHash, the search.
#include "matterport/curated_index.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "json/json.h"
#include "matterport/matterport.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace ostrel::matterport {

namespace {
struct CuratedDb {
  std::vector<MatterportCuratedSpace> spaces;
};
}  // namespace
}  // namespace ostrel::matterport

// ---- Records and reading -----------------------------------------------------------------------

namespace ostrel::json {

template <>
struct Describe<matterport::MatterportCuratedSpace> {
  static const Record<matterport::MatterportCuratedSpace>& record() {
    using S = matterport::MatterportCuratedSpace;
    static const auto r = make_record<S>("MatterportCuratedSpace",
                                         {
                                             field<&S::sid>("sid"),
                                             field<&S::title>("title"),
                                             field<&S::name>("name", defaulted),
                                             field<&S::url>("url"),
                                             field<&S::show_url>("show_url", defaulted),
                                             field<&S::keywords>("keywords", defaulted),
                                             field<&S::summary>("summary", defaulted),
                                             field<&S::description>("description", defaulted),
                                             field<&S::address>("address", defaulted),
                                             field<&S::location>("location", defaulted),
                                             field<&S::source_page_title>("source_page_title", defaulted),
                                             field<&S::source_page_url>("source_page_url", defaulted),
                                             field<&S::query_terms>("query_terms", defaulted),
                                             field<&S::creator>("creator", defaulted),
                                             field<&S::thumbnail_url>("thumbnail_url", defaulted),
                                             field<&S::metadata_status>("metadata_status", defaulted),
                                             field<&S::source>("source", defaulted),
                                             field<&S::sources>("sources", defaulted),
                                             field<&S::first_seen>("first_seen", defaulted),
                                             field<&S::last_seen>("last_seen", defaulted),
                                             field<&S::verified_at>("verified_at", defaulted),
                                         });
    return r;
  }
};

template <>
struct Describe<matterport::CuratedDb> {
  static const Record<matterport::CuratedDb>& record() {
    static const auto r = make_record<matterport::CuratedDb>(
        "MatterportCuratedDb", {
                                   field<&matterport::CuratedDb::spaces>("spaces"),
                               });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::matterport {

namespace {

constexpr std::string_view kPlaceholderText = "Matterport 3D Showcase.";
constexpr std::string_view kGenericPrefix = "Matterport space ";
constexpr std::string_view kCuratedPrefix = "Curated ";
constexpr std::string_view kGenericInfix = " Matterport space ";
constexpr std::string_view kProjectionMessage =
    "Local Matterport index result. Select to open the official SDK/iframe preview.";

bool not_blank(const std::optional<std::string>& text) { return text && !trim_unicode(*text).empty(); }

}  // namespace

expected<std::vector<MatterportCuratedSpace>, std::string> parse_matterport_curated_db(
    std::string_view text) {
  auto db = json::from_str<CuratedDb>(text);
  if (!db) return unexpected(db.error().to_string());
  return std::move(db->spaces);
}

// ---- Titles and scores -------------------------------------------------------------------------

std::optional<std::string> clean_space_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty() || util::ascii_iequals(t, kPlaceholderText)) return std::nullopt;
  return std::string(t);
}

bool is_generic_title(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.size() >= kGenericPrefix.size() && t.starts_with(kGenericPrefix)) return true;
  return t.starts_with(kCuratedPrefix) && t.find(kGenericInfix) != std::string_view::npos;
}

std::optional<std::string> space_display_title(const MatterportCuratedSpace& space) {
  const std::optional<std::string>* candidates[] = {&space.name, &space.source_page_title, nullptr};
  const std::optional<std::string> title = space.title;
  candidates[2] = &title;
  for (const auto* candidate : candidates) {
    auto cleaned = clean_space_text(*candidate);
    if (!cleaned) continue;
    std::string shown = std::move(*cleaned);
    if (shown.size() >= 14 && shown.starts_with("Explore ") && shown.ends_with(" in 3D")) {
      const std::string_view middle = trim_unicode(std::string_view(shown).substr(8, shown.size() - 8 - 6));
      if (!middle.empty()) shown = std::string(middle);
    }
    if (is_generic_title(shown)) continue;
    return shown;
  }
  return std::nullopt;
}

bool is_unavailable_space(const MatterportCuratedSpace& space) {
  return space.metadata_status && util::ascii_iequals(*space.metadata_status, "unavailable");
}

bool space_has_metadata(const MatterportCuratedSpace& space) {
  if (is_unavailable_space(space) || !space_display_title(space)) return false;
  return not_blank(space.description) || not_blank(space.summary) || not_blank(space.thumbnail_url) ||
         not_blank(space.address) || not_blank(space.location) || not_blank(space.verified_at);
}

std::uint32_t space_metadata_score(const MatterportCuratedSpace& space) {
  if (is_unavailable_space(space)) return 0;
  std::uint64_t score = 0;
  if (!is_generic_title(space.title)) score += 100;
  if (space_display_title(space)) score += 80;
  if (not_blank(space.summary)) score += 20;
  if (not_blank(space.description)) score += 20;
  if (not_blank(space.address)) score += 10;
  if (not_blank(space.location)) score += 10;
  score += 5 * (static_cast<std::uint64_t>(space.keywords.size()) + space.query_terms.size());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(score, UINT32_MAX));
}

// ---- Ranking -----------------------------------------------------------------------------------

std::vector<MatterportCuratedSpace> rank_matterport_index(std::vector<MatterportCuratedSpace> spaces) {
  std::vector<MatterportCuratedSpace> kept;
  std::vector<std::uint32_t> scores;
  std::unordered_map<std::string, std::size_t> slot_of;
  slot_of.reserve(spaces.size());
  for (auto& space : spaces) {
    const auto [it, fresh] = slot_of.try_emplace(space.sid, kept.size());
    if (fresh) {
      scores.push_back(std::numeric_limits<std::uint32_t>::max());  // scored only when repeated
      kept.push_back(std::move(space));
      continue;
    }
    // Scores are compared only when an identifier repeats.
    std::uint32_t& present = scores[it->second];
    if (present == std::numeric_limits<std::uint32_t>::max())
      present = space_metadata_score(kept[it->second]);
    const std::uint32_t challenger = space_metadata_score(space);
    if (present < challenger) {
      kept[it->second] = std::move(space);
      present = challenger;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) order.emplace_back(util::unicode_lower(kept[i].title), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MatterportCuratedSpace> out;
  out.reserve(kept.size());
  for (auto& [title, i] : order) out.push_back(std::move(kept[i]));
  return out;
}

// ---- The index ---------------------------------------------------------------------------------

std::string matterport_space_page(std::string_view discover_origin, std::string_view sid) {
  std::string out(discover_origin);
  out += "/space/";
  out += util::percent_encode(sid);
  return out;
}

LiveSceneSummary index_search_summary(const MatterportCuratedSpace& space, std::string_view id,
                                      const MatterportOrigins& origins) {
  LiveSceneSummary out;
  out.provider = LiveSceneProvider::Matterport;
  out.id = std::string(id);
  out.title = space_display_title(space).value_or("Matterport space " + out.id);
  const std::string_view url = trim_unicode(space.url);
  out.source_url = url.empty() ? matterport_space_page(origins.discover_origin, id) : std::string(url);
  out.embed_url = matterport_show_url(origins.viewer_origin, id);
  if (not_blank(space.creator)) out.creator = space.creator;
  if (not_blank(space.thumbnail_url)) out.thumbnail_url = space.thumbnail_url;
  out.summary = clean_space_text(space.summary);
  // Presence picks the field: a present but blank one gives nothing, without falling through.
  out.description = clean_space_text(space.description ? space.description
                                     : space.summary   ? space.summary
                                                       : space.source_page_title);
  out.address = clean_space_text(space.address);
  out.location = clean_space_text(space.location ? space.location : space.address);
  out.native_projection_available = false;
  out.projection_status = "preview_staged";
  out.projection_message = std::string(kProjectionMessage);
  return out;
}

namespace {

void append_piece(std::string& out, const std::string& piece) {
  out += ' ';
  out += piece;
}
void append_piece(std::string& out, const std::optional<std::string>& piece) {
  out += ' ';
  if (piece) out += *piece;
}
void append_piece(std::string& out, const std::vector<std::string>& list) {
  out += ' ';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
}

std::string search_text_of(const MatterportIndexEntry& e) {
  const MatterportCuratedSpace& s = e.space;
  std::string text = e.key;
  append_piece(text, s.title);
  append_piece(text, s.name);
  append_piece(text, e.page);
  append_piece(text, s.show_url);
  append_piece(text, s.keywords);
  append_piece(text, s.summary);
  append_piece(text, s.description);
  append_piece(text, s.address);
  append_piece(text, s.location);
  append_piece(text, s.source_page_title);
  append_piece(text, s.source_page_url);
  append_piece(text, s.creator);
  append_piece(text, s.query_terms);
  append_piece(text, s.source);
  append_piece(text, s.sources);
  append_piece(text, s.first_seen);
  append_piece(text, s.last_seen);
  append_piece(text, s.verified_at);
  return util::unicode_lower(text);
}

std::size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Two bits of a keyword's ASCII lower case: a row whose bits lack them has no such keyword.
std::uint64_t keyword_bits_of(std::string_view ascii_lower_text) {
  const std::size_t h = text_hash(ascii_lower_text);
  return (std::uint64_t{1} << (h & 63)) | (std::uint64_t{1} << ((h >> 6) & 63));
}

}  // namespace

MatterportIndex make_matterport_index(std::vector<MatterportCuratedSpace> ranked, MatterportOrigins origins) {
  MatterportIndex index;
  index.origins = std::move(origins);
  index.entries.reserve(ranked.size());
  index.rows.reserve(ranked.size());
  std::unordered_set<std::string> keys;
  for (auto& space : ranked) {
    MatterportIndexEntry e;
    e.key = std::string(trim_unicode(space.sid));
    e.first_of_key = !e.key.empty() && keys.insert(e.key).second;
    const std::string_view url = trim_unicode(space.url);
    e.page = url.empty() ? matterport_space_page(index.origins.discover_origin, e.key) : std::string(url);
    if (auto ref = matterport_summary_from_input(e.page, index.origins.viewer_origin)) e.page_sid = ref->id;
    e.has_metadata = space_has_metadata(space);
    e.sort_title = util::unicode_lower(space.title);
    e.lower_page = util::unicode_lower(e.page);
    e.space = std::move(space);
    MatterportSearchRow row;
    row.haystack = search_text_of(e);
    row.key_size = e.key.size();
    row.page_size = e.lower_page.size();
    row.key_hash = text_hash(util::ascii_lower(e.key));
    row.page_hash = text_hash(e.lower_page);
    for (const auto& k : e.space.keywords) row.keyword_bits |= keyword_bits_of(util::ascii_lower(k));
    row.searchable = e.first_of_key && e.page_sid && e.has_metadata;
    index.rows.push_back(std::move(row));
    index.entries.push_back(std::move(e));
  }
  // The search texts laid out one after another in row order (made while the first copies still
  // hold their memory), so that a search reads them as one stream rather than from all over.
  std::vector<std::string> laid_out;
  laid_out.reserve(index.rows.size());
  for (const auto& row : index.rows) laid_out.emplace_back(row.haystack);
  for (std::size_t i = 0; i < laid_out.size(); ++i) index.rows[i].haystack = std::move(laid_out[i]);
  // The order results of one score are put in, as integers a search compares without reading
  // the entries.
  std::vector<std::uint32_t> by_title(index.entries.size());
  for (std::uint32_t i = 0; i < by_title.size(); ++i) by_title[i] = i;
  std::stable_sort(by_title.begin(), by_title.end(), [&](std::uint32_t a, std::uint32_t b) {
    return index.entries[a].sort_title < index.entries[b].sort_title;
  });
  for (std::uint32_t rank = 0; rank < by_title.size(); ++rank) index.rows[by_title[rank]].title_rank = rank;
  return index;
}

// ---- SipHash -----------------------------------------------------------------------------------

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int C, int D>
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  auto absorb = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + b]);
    absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t b = 0; whole + b < bytes.size(); ++b)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + b])) << (8 * b);
  absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphash<1, 3>(bytes, k0, k1);
}
std::uint64_t siphash24(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  return siphash<2, 4>(bytes, k0, k1);
}

// ---- The search --------------------------------------------------------------------------------

IndexSearchState start_index_search(const MatterportIndex& index, std::string_view text) {
  IndexSearchState state;
  state.index = &index;
  state.query = util::unicode_lower(trim_unicode(text));
  // Split at Unicode white space (the lower case keeps every blank a blank); bytes that are not
  // UTF-8 count as one character each.
  const std::string_view q = state.query;
  auto char_at = [q](std::size_t at) {
    const auto c = util::decode_utf8(q, at);
    return c ? *c : util::Utf8Char{0xFFFD, 1};
  };
  std::size_t at = 0;
  while (at < q.size()) {
    while (at < q.size() && is_unicode_space(char_at(at).code_point)) at += char_at(at).length;
    const std::size_t start = at;
    while (at < q.size() && !is_unicode_space(char_at(at).code_point)) at += char_at(at).length;
    if (at - start > 1) state.tokens.emplace_back(q.substr(start, at - start));
  }
  const std::string ascii = util::ascii_lower(state.query);
  state.query_hash = text_hash(state.query);
  state.query_ascii_hash = text_hash(ascii);
  state.query_keyword_bits = keyword_bits_of(ascii);
  return state;
}

std::optional<MatterportSearchMatch> next_index_match(IndexSearchState& state) {
  const std::string_view query = state.query;
  const bool one_token_is_query = state.tokens.size() == 1 && state.tokens[0] == state.query;
  const auto& rows = state.index->rows;
  while (state.next < rows.size()) {
    const std::size_t at = state.next++;
    const MatterportSearchRow& row = rows[at];
    // Later entries of a key, pages without a SID and spaces without metadata never match.
    if (!row.searchable) continue;
    const MatterportIndexEntry& e = state.index->entries[at];
    // The entry itself is read only where its size and hash fit the query.
    const bool exact =
        (row.key_size == query.size() && row.key_hash == state.query_ascii_hash &&
         util::ascii_iequals(e.key, query)) ||
        (row.page_size == query.size() && row.page_hash == state.query_hash && e.lower_page == query);
    const std::string_view hay = row.haystack;
    // Every token is part of the query, so where the whole query occurs every token does: the
    // tokens are looked for one by one only where it does not.
    const bool phrase = hay.find(query) != std::string_view::npos;
    bool all_tokens = phrase;
    if (!phrase && !one_token_is_query) {
      all_tokens = true;
      for (const auto& token : state.tokens)
        if (hay.find(token) == std::string_view::npos) {
          all_tokens = false;
          break;
        }
    }
    if (!exact && !all_tokens && !phrase) continue;
    bool keyword = false;
    if ((row.keyword_bits & state.query_keyword_bits) == state.query_keyword_bits)
      for (const auto& k : e.space.keywords)
        keyword = keyword || (k.size() == query.size() && util::ascii_iequals(k, query));
    const std::uint32_t score =
        (exact ? 1000u : 0u) + (all_tokens ? 40u : 0u) + (phrase ? 80u : 0u) + (keyword ? 120u : 0u);
    return MatterportSearchMatch{&e, score};
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kResultsMessage =
    "Local Matterport index results. No Matterport website search was performed.";
constexpr std::string_view kNoIndexMessage =
    "No local Matterport index is available. Generate data/matterport_index.json with the Matterport "
    "indexer, or paste a selected public Matterport URL.";
constexpr std::string_view kNotIndexedMessage =
    "That Matterport space is not in the local metadata-backed scene catalog yet.";

MatterportSearchAnswer exact_lookup(const MatterportIndex& index, const std::string& sid) {
  const MatterportIndexEntry* found = nullptr;
  for (const auto& e : index.entries)
    if (e.space.sid.size() == sid.size() && util::ascii_iequals(e.space.sid, sid)) {
      found = &e;
      break;
    }
  if (!found) return {{}, std::string(kNotIndexedMessage)};
  const MatterportCuratedSpace& space = found->space;
  if (found->has_metadata)
    return {{index_search_summary(space, sid, index.origins)}, "Metadata-backed Matterport match"};
  if (space.metadata_status) {
    const std::string status = util::ascii_lower(trim_unicode(*space.metadata_status));
    const std::string_view key = trim_unicode(space.sid);
    if (status.find("cloudflare") != std::string::npos || status.find("challenge") != std::string::npos)
      return {
          {},
          "Matterport space " + std::string(key) +
              " is in the local scene catalog, but metadata refresh hit a Cloudflare/browser challenge. It "
              "was not treated as a missing model; open it in Matterport or use an account/SDK key with "
              "access if the space is private."};
    if (status.find("private") != std::string::npos || status.find("unavailable") != std::string::npos)
      return {{},
              "Matterport space " + std::string(key) +
                  " is in the local scene catalog, but Matterport marked it unavailable or private during "
                  "metadata refresh. It was not treated as a missing model; the owner may need to make the "
                  "space public or grant access."};
  }
  LiveSceneSummary summary = index_search_summary(space, sid, index.origins);
  summary.projection_status = "indexed_metadata_incomplete";
  summary.projection_message =
      "Exact SID found in the local Matterport index, but reusable metadata is incomplete. Try opening the "
      "official Matterport URL if this public space is still available.";
  return {{std::move(summary)}, "Exact Matterport SID found in the local index with limited metadata."};
}

// A fixed walk from a start that the query picks, for a text that matched nothing.
std::vector<LiveSceneSummary> selection(const MatterportIndex& index, const std::string& query,
                                        std::size_t limit) {
  std::vector<LiveSceneSummary> out;
  const std::size_t n = index.entries.size();
  if (n == 0) return out;
  std::string hashed = query;
  hashed += '\xff';
  const std::size_t start = static_cast<std::size_t>(siphash13(hashed) % n);
  std::unordered_set<std::string_view> seen;
  for (std::size_t step = 0; step < n && out.size() < limit; ++step) {
    const MatterportIndexEntry& e = index.entries[(start + step) % n];
    if (e.key.empty() || !seen.insert(e.key).second) continue;
    if (!e.has_metadata || !e.page_sid) continue;
    out.push_back(index_search_summary(e.space, *e.page_sid, index.origins));
  }
  return out;
}

}  // namespace

MatterportSearchAnswer search_matterport_index(const MatterportIndex& index, std::string_view text,
                                               std::optional<std::uint64_t> limit) {
  const std::string_view typed = trim_unicode(text);
  if (auto sid = parse_matterport_input(typed)) return exact_lookup(index, *sid);

  const std::size_t cut = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit.value_or(kDefaultMatterportSearchLimit), 1, kMaxMatterportSearchLimit));
  IndexSearchState state = start_index_search(index, typed);
  // Higher score first, then the lower-cased title, then index order (the title rank holds both):
  // only the first `cut` are put in order, the same ones a stable sort of all hits would put first.
  struct Hit {
    std::uint32_t score;
    std::uint32_t rank;
    const MatterportIndexEntry* entry;
  };
  std::vector<Hit> hits;
  while (auto hit = next_index_match(state)) {
    const auto at = static_cast<std::size_t>(hit->entry - index.entries.data());
    hits.push_back({hit->score, index.rows[at].title_rank, hit->entry});
  }
  const auto first = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.rank < b.rank;
  };
  const std::size_t kept = std::min(cut, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(), first);
  hits.resize(kept);
  MatterportSearchAnswer answer;
  if (!hits.empty()) {
    // Only the results sent are built.
    for (std::size_t i = 0; i < hits.size() && i < cut; ++i)
      answer.results.push_back(
          index_search_summary(hits[i].entry->space, *hits[i].entry->page_sid, index.origins));
    answer.message = std::string(kResultsMessage);
    return answer;
  }
  answer.results = selection(index, state.query, cut);
  if (!answer.results.empty()) {
    answer.message = "No title or keyword match for '" + std::string(typed) +
                     "'. Showing entries from the collated local Matterport index instead; no Matterport "
                     "website search was performed.";
    return answer;
  }
  answer.message = std::string(kNoIndexMessage);
  return answer;
}

}  // namespace ostrel::matterport
