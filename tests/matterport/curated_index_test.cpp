// The curated index rules on documents made here: reading, display titles and scores, ranking
// of repeated spaces, search results, the scored text match, the exact lookup and the fixed
// selection offered when nothing matches.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "matterport/curated_index.h"

namespace ostrel::matterport {
namespace {

using nlohmann::json;

const MatterportOrigins kOrigins{"https://viewer.test", "https://discover.test"};

// A space with a display title and a summary under its own page; `extra` sets further members.
json space(const std::string& sid, const std::string& title, json extra = json::object()) {
  json s = {{"sid", sid},
            {"title", title},
            {"url", "https://viewer.test/show?m=" + sid},
            {"summary", "A space called " + title}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

MatterportIndex index_of(const json& spaces) {
  auto read = parse_matterport_curated_db(json{{"spaces", spaces}}.dump());
  EXPECT_TRUE(read) << read.error();
  return make_matterport_index(rank_matterport_index(read.value_or(std::vector<MatterportCuratedSpace>{})),
                               kOrigins);
}

std::vector<std::string> ids(const MatterportSearchAnswer& a) {
  std::vector<std::string> out;
  for (const auto& r : a.results) out.push_back(r.id);
  return out;
}

TEST(CuratedIndex, DocumentsAreReadWholeOrNotAtAll) {
  auto good = parse_matterport_curated_db(
      R"({"version":1,"spaces":[{"sid":"AAAAAAAAAAA","title":"T","url":"u","name":null,"keywords":["k"],"other":5}]})");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].keywords, std::vector<std::string>{"k"});
  EXPECT_FALSE((*good)[0].name);

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"spaces":[{"sid":"A","title":"T"}]})", "missing field `url`"},
      {R"({"spaces":[{"sid":"A","title":"T","url":"u","sid":"B"}]})", "duplicate field `sid`"},
      {R"({"spaces":[],"spaces":[]})", "duplicate field `spaces`"},
      {R"({"spaces":[{"sid":"A","title":"T","url":"u","keywords":[1]}]})", "invalid type"},
      {R"({"spaces":[]} x)", "trailing characters"},
      {R"({"version":1})", "missing field `spaces`"},
  };
  for (const auto& b : bad) {
    auto r = parse_matterport_curated_db(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << b.text << ": " << r.error();
  }
}

TEST(CuratedIndex, DisplayTitlesSkipPlaceholdersAndUnwrapExplore) {
  struct Case {
    json members;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {{{"name", "Harbour Loft"}}, "Harbour Loft"},
      {{{"name", " matterport 3d showcase. "}, {"source_page_title", "Old Mill"}}, "Old Mill"},
      {{{"name", "Explore Lisbon Flat in 3D"}}, "Lisbon Flat"},
      {{{"name", "Explore    in 3D"}}, "Explore    in 3D"},
      {{{"name", "Matterport space AAAAAAAAAAA"}, {"source_page_title", "Curated museum Matterport space X"}},
       std::nullopt},
      {{{"name", "Matterport Space AAAAAAAAAAA"}}, "Matterport Space AAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    json s = {{"sid", "AAAAAAAAAAA"}, {"title", "Matterport space AAAAAAAAAAA"}, {"url", "u"}};
    for (auto& [k, v] : c.members.items()) s[k] = v;
    auto read = parse_matterport_curated_db(json{{"spaces", {s}}}.dump());
    ASSERT_TRUE(read);
    EXPECT_EQ(space_display_title((*read)[0]), c.title) << s.dump();
  }
}

TEST(CuratedIndex, RepeatedSpacesKeepTheRicherRecordAndTheIndexIsSortedByLowerCaseTitle) {
  // "Ébène" lower-cases to bytes above "z"; equal scores keep the earlier record.
  const MatterportIndex index = index_of(json::array({
      {{"sid", "BBBBBBBBBBB"}, {"title", "zeta first"}, {"url", "u1"}},
      space("BBBBBBBBBBB", "zeta richer"),
      space("AAAAAAAAAAA", "Ébène"),
      space("CCCCCCCCCCC", "alpha"),
      space("CCCCCCCCCCC", "alpha tie"),
      {{"sid", "DDDDDDDDDDD"}, {"title", "Beta"}, {"url", "u"}, {"metadata_status", "UNAVAILABLE"}},
      space("DDDDDDDDDDD", "Beta later"),
  }));
  std::vector<std::string> titles;
  for (const auto& e : index.entries) titles.push_back(e.space.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "Beta later", "zeta richer", "Ébène"}));
  EXPECT_EQ(index.entries[1].sort_title, "beta later");
}

TEST(CuratedIndex, TheSearchResultCleansAndFallsBackField) {
  const MatterportIndex index = index_of(json::array({
      space("AAAAAAAAAAA", "Harbour Loft",
            {{"url", "  "},
             {"description", "  "},
             {"address", " 1 Quay Street "},
             {"creator", " "},
             {"thumbnail_url", "https://img.test/a.jpg"}}),
  }));
  const LiveSceneSummary r = index_search_summary(index.entries[0].space, "AAAAAAAAAAA", kOrigins);
  EXPECT_EQ(r.title, "Harbour Loft");
  EXPECT_EQ(r.source_url, "https://discover.test/space/AAAAAAAAAAA");
  EXPECT_EQ(r.embed_url, "https://viewer.test/show?m=AAAAAAAAAAA");
  EXPECT_EQ(r.summary, "A space called Harbour Loft");
  EXPECT_FALSE(r.description);  // present but blank: no fall-through to summary
  EXPECT_EQ(r.location, "1 Quay Street");
  EXPECT_FALSE(r.creator);
  EXPECT_EQ(r.thumbnail_url, "https://img.test/a.jpg");
  std::string text;
  serialize_live_scene_summary(r, text);
  EXPECT_EQ(
      text,
      R"({"provider":"matterport","id":"AAAAAAAAAAA","title":"Harbour Loft","source_url":"https://discover.test/space/AAAAAAAAAAA",)"
      R"("embed_url":"https://viewer.test/show?m=AAAAAAAAAAA","thumbnail_url":"https://img.test/a.jpg",)"
      R"("summary":"A space called Harbour Loft","address":"1 Quay Street","location":"1 Quay Street",)"
      R"("native_projection_available":false,"projection_status":"preview_staged",)"
      R"("projection_message":"Local Matterport index result. Select to open the official SDK/iframe preview."})");
}

// The fixture of the searches: phrase and token hits, a keyword, spaces that must never show,
// a blank address and two records whose SIDs differ only by blanks.
const json& search_spaces() {
  static const json spaces = json::array({
      space("AAAAAAAAAAA", "Harbour Loft", {{"keywords", {"loft", "harbour view"}}}),
      space("BBBBBBBBBBB", "Mill House", {{"summary", "stone walls by the river"}}),
      space("CCCCCCCCCCC", "Quiet Garden", {{"summary", "Quiet garden"}, {"description", "trees"}}),
      {{"sid", "DDDDDDDDDDD"}, {"title", "Matterport space DDDDDDDDDDD"}, {"url", "x"}, {"summary", "loft"}},
      space("EEEEEEEEEEE", "Gone Loft", {{"metadata_status", "Unavailable"}}),
      space("FFFFFFFFFFF", "Blank Address Loft", {{"url", " "}}),
      space(" GGGGGGGGGGG", "Twin Loft one"),
      space("GGGGGGGGGGG ", "Twin Loft two"),
      space("HHHHHHHHHHH", "Challenged",
            {{"summary", nullptr}, {"metadata_status", "Cloudflare challenge page"}}),
      space("IIIIIIIIIII", "Private one", {{"summary", nullptr}, {"metadata_status", "private"}}),
      space("JJJJJJJJJJJ", "Sparse", {{"summary", nullptr}}),
  });
  return spaces;
}

TEST(CuratedIndex, ExactLookupsAnswerByMetadataAndStatus) {
  const MatterportIndex index = index_of(search_spaces());
  struct Case {
    std::string q;
    std::vector<std::string> ids;
    std::string message_start;
    std::string status;
  };
  const Case cases[] = {
      {"aaaaaaaaaaa", {"aaaaaaaaaaa"}, "Metadata-backed Matterport match", "preview_staged"},
      {"https://viewer.test/show?m=BBBBBBBBBBB&x=1",
       {"BBBBBBBBBBB"},
       "Metadata-backed Matterport match",
       "preview_staged"},
      {"ZZZZZZZZZZZ", {}, "That Matterport space is not in the local metadata-backed scene catalog yet.", ""},
      {"HHHHHHHHHHH",
       {},
       "Matterport space HHHHHHHHHHH is in the local scene catalog, but metadata refresh hit a "
       "Cloudflare/browser challenge.",
       ""},
      {"IIIIIIIIIII",
       {},
       "Matterport space IIIIIIIIIII is in the local scene catalog, but Matterport marked it "
       "unavailable or private",
       ""},
      {"JJJJJJJJJJJ",
       {"JJJJJJJJJJJ"},
       "Exact Matterport SID found in the local index with limited metadata.",
       "indexed_metadata_incomplete"},
  };
  for (const auto& c : cases) {
    const auto a = search_matterport_index(index, c.q, 50);
    EXPECT_EQ(ids(a), c.ids) << c.q;
    EXPECT_TRUE(a.message.starts_with(c.message_start)) << c.q << ": " << a.message;
    if (!c.status.empty()) {
      ASSERT_EQ(a.results.size(), 1u);
      EXPECT_EQ(a.results[0].projection_status, c.status) << c.q;
    }
  }
}

TEST(CuratedIndex, TextSearchScoresSortsAndCuts) {
  const MatterportIndex index = index_of(search_spaces());
  // "loft": keyword + phrase + token for the first, phrase + token for the others; the generic-only
  // and unavailable spaces never show, the twins count once, the blank address is found.
  const auto loft = search_matterport_index(index, "  Loft ", std::nullopt);
  EXPECT_EQ(ids(loft), (std::vector<std::string>{"AAAAAAAAAAA", "FFFFFFFFFFF", "GGGGGGGGGGG"}));
  EXPECT_EQ(loft.message, "Local Matterport index results. No Matterport website search was performed.");
  EXPECT_EQ(loft.results[1].source_url, "https://discover.test/space/FFFFFFFFFFF");
  EXPECT_EQ(loft.results[2].title, "Twin Loft one");

  // One letter leaves no token: every usable space matches, those holding "q" first (120 against 40).
  const auto q = search_matterport_index(index, "q", 20);
  ASSERT_GE(q.results.size(), 3u);
  EXPECT_EQ(q.results[0].id, "CCCCCCCCCCC");
  const std::vector<std::string> q_ids = ids(q);
  const std::set<std::string> all(q_ids.begin(), q_ids.end());
  EXPECT_EQ(all.count("DDDDDDDDDDD") + all.count("EEEEEEEEEEE") + all.count("HHHHHHHHHHH"), 0u);

  // The limit: absent 8, 0 is 1, above 20 is 20.
  json many = json::array();
  for (int i = 0; i < 30; ++i)
    many.push_back(space(fmt::format("K{:010d}", i), fmt::format("room {:02d}", i)));
  const MatterportIndex rooms = index_of(many);
  EXPECT_EQ(search_matterport_index(rooms, "room", std::nullopt).results.size(), 8u);
  EXPECT_EQ(search_matterport_index(rooms, "room", 0).results.size(), 1u);
  EXPECT_EQ(search_matterport_index(rooms, "room", 50).results.size(), 20u);
  EXPECT_EQ(search_matterport_index(rooms, "room", 50).results[0].title, "room 00");  // equal scores by title
}

TEST(CuratedIndex, NothingMatchedOffersTheSameSelectionEachTime) {
  const MatterportIndex index = index_of(search_spaces());
  const auto first = search_matterport_index(index, "Volcano Crater", 3);
  EXPECT_EQ(first.results.size(), 3u);
  EXPECT_EQ(
      first.message,
      "No title or keyword match for 'Volcano Crater'. Showing entries from the collated local Matterport "
      "index instead; no Matterport website search was performed.");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(search_matterport_index(index, "Volcano Crater", 3).results, first.results);
  for (const auto& r : first.results) EXPECT_NE(r.id, "EEEEEEEEEEE");

  // The start is SipHash-1-3 of the lower-cased text and 0xFF, modulo the index size.
  std::string key = "volcano crater";
  key += '\xff';
  const std::size_t start = siphash13(key) % index.entries.size();
  std::size_t at = start;
  while (!index.entries[at].has_metadata) at = (at + 1) % index.entries.size();
  EXPECT_EQ(first.results[0].id, *index.entries[at].page_sid);

  const MatterportIndex empty = index_of(json::array());
  const auto none = search_matterport_index(empty, "anything", 3);
  EXPECT_TRUE(none.results.empty());
  EXPECT_TRUE(none.message.starts_with("No local Matterport index is available."));
}

TEST(CuratedIndex, SipHashMatchesPublishedVectors) {
  // SipHash-2-4 of the reference: key 00..0f, messages "" and 00..0e.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(siphash24("", k0, k1), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash24(fifteen, k0, k1), 0xa129ca6149be45e5ull);
  // SipHash-1-3 with zero keys over a text and 0xFF (the hash of a string in the runtime that
  // wrote the selection rule; also Python's bytes hash with PYTHONHASHSEED=0).
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  const Case cases[] = {{"", 0x30406ea523c53defull},
                        {"a", 0x719b50b9a4f0e9f3ull},
                        {"abcdefgh", 0x5cd7657fa7f96c16ull},
                        {"harbor loft", 0x7ab8b6261600ace1ull}};
  for (const auto& c : cases) EXPECT_EQ(siphash13(c.text + '\xff'), c.hash) << c.text;
}

}  // namespace
}  // namespace ostrel::matterport
