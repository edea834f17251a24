// The live-scene records and their writers, the SuperSplat share input with the address parts,
// and the gallery page reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scenes/scenes.h"

namespace ostrel::scenes {
namespace {

using namespace std::chrono_literals;

LiveSceneRef ref(std::string id, LiveSceneProvider provider = LiveSceneProvider::SuperSplat) {
  return LiveSceneRef{id, "T " + id, "https://x/" + id, "", provider};
}

std::string text_of(const LiveSceneInfo& info) {
  std::string out;
  serialize_live_scene_info(info, out);
  return out;
}

// ---- Records -----------------------------------------------------------------------------------

TEST(LiveSceneRecord, AFreshRecordHasTheNineMembersInOrderAndReplacesEitherProvider) {
  std::optional<LiveSceneInfo> slot;
  make_live_scene_info(slot, ref("sid", LiveSceneProvider::Matterport), false, "sdk_preview", "m",
                       std::chrono::system_clock::time_point(1'700'000'000'123'999us));
  ASSERT_TRUE(slot);
  slot->current_sweep_id = "sw";
  make_live_scene_info(slot, ref("a \"b\""), true, "native_loaded", "Active.",
                       std::chrono::system_clock::time_point(1'700'000'000'123'999us));
  EXPECT_EQ(
      text_of(*slot),
      R"({"provider":"super_splat","id":"a \"b\"","title":"T a \"b\"","source_url":"https://x/a \"b\"",)"
      R"("embed_url":"","native_projection_available":true,"projection_status":"native_loaded",)"
      R"("projection_message":"Active.","loaded_at_unix_ms":1700000000123})");
  EXPECT_FALSE(slot->current_sweep_id);  // the Matterport record is gone whole
  EXPECT_EQ(live_scene_provider_debug(slot->provider), "SuperSplat");
}

TEST(LiveSceneRecord, OptionalMembersKeepTheirPlaceAndAClockBefore1970GivesZero) {
  std::optional<LiveSceneInfo> slot;
  make_live_scene_info(slot, ref("m", LiveSceneProvider::Matterport), false, "s", "p",
                       std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(slot->loaded_at_unix_ms, 0u);
  slot->graph_source = "g";
  slot->movement_available = false;
  slot->current_sweep_id = "c";
  const std::string t = text_of(*slot);
  EXPECT_NE(t.find(R"("projection_message":"p","graph_source":"g","movement_available":false,)"
                   R"("current_sweep_id":"c","loaded_at_unix_ms":0})"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("null"), std::string::npos);
  EXPECT_EQ(live_scene_state_text(std::nullopt), R"({"active":null})");
  EXPECT_EQ(live_scene_state_text(slot), R"({"active":)" + t + "}");
}

TEST(LiveSceneRecord, ASummaryWithoutCreatorAndThumbnailSkipsBoth) {
  LiveSceneSummary s;
  s.provider = LiveSceneProvider::SuperSplat;
  s.id = "i";
  s.title = "t";
  s.source_url = "u";
  s.embed_url = "e";
  s.native_projection_available = true;
  s.projection_status = "st";
  s.projection_message = "msg";
  std::string out;
  serialize_live_scene_summary(s, out);
  EXPECT_EQ(out,
            R"({"provider":"super_splat","id":"i","title":"t","source_url":"u","embed_url":"e",)"
            R"("native_projection_available":true,"projection_status":"st","projection_message":"msg"})");
  s.creator = "c";
  s.thumbnail_url = "th";
  out.clear();
  serialize_live_scene_summary(s, out);
  EXPECT_NE(out.find(R"("embed_url":"e","creator":"c","thumbnail_url":"th","native_projection_available")"),
            std::string::npos);
}

// ---- Share input --------------------------------------------------------------------------------

TEST(SuperSplatInput, ReferencesInEveryShapeGiveTheirIdOrNothing) {
  const std::string max_id(128, 'a');
  struct Case {
    std::string input;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"abc123", "abc123"},
      {"a-b.c_9", "a-b.c_9"},
      {"abcde", std::nullopt},
      {max_id, max_id},
      {max_id + "a", std::nullopt},
      {"abc 123", std::nullopt},
      {"abc+123", std::nullopt},
      {"  ##abc123   ", "abc123"},
      {"   ", std::nullopt},
      {"###", std::nullopt},
      {"https://superspl.at/scene/x1y", "x1y"},  // the pair rule has no length test
      {"x1y", std::nullopt},
      {"superspl.at/scene/room42", "room42"},
      {"/scene/abc", std::nullopt},  // host "scene": only the last piece, which is too short
      {"/scene/abcdef", "abcdef"},
      {"https://superspl.at/view?id=%23%23abc123", "abc123"},
      {"https://superspl.at/scene/pathid?id=%FF", "pathid"},  // a value that is not UTF-8 is skipped
      {"https://superspl.at/scene/#/x", ""},                  // a piece of only "#" gives an empty id
      {"https://elsewhere.example/gallery/roomid", "roomid"},
      {"https://elsewhere.example/", std::nullopt},
      {"www.superspl.at/s/?id=q1", "q1"},
  };
  for (const auto& c : cases) {
    const auto got = parse_supersplat_input(c.input);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.id) << c.input;
  }
}

TEST(SuperSplatInput, TheTitleShowsTheIdAndTheAddressesEncodeIt) {
  const auto r = parse_supersplat_input("https://superspl.at/v?id=a%20b", "site.test:8080");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a b");
  EXPECT_EQ(r->title, "SuperSplat scene a b");
  EXPECT_EQ(r->source_url, "https://site.test:8080/scene/a%20b");
  EXPECT_EQ(r->embed_url, r->source_url);
  EXPECT_EQ(r->provider, LiveSceneProvider::SuperSplat);
  // The configured host takes part in the prefix tests: with it, a bare "host/..." is an address.
  EXPECT_EQ(parse_supersplat_input("site.test:8080/scene/xy", "site.test:8080")->id, "xy");
}

TEST(SuperSplatInput, AddressParts) {
  EXPECT_EQ(url_host("nothing"), "/");
  EXPECT_EQ(url_host("https://h///scene/abc?x=1"), "/scene/abc");
  EXPECT_EQ(url_host("h/a/b"), "/a/b");
  EXPECT_EQ(url_query_value("a?x=1&id=%41%zz+&id=2", "id"), "A%zz+");
  EXPECT_EQ(url_query_value("a?flag&id=1", "flag"), "");
  EXPECT_EQ(url_query_value("a?ID=1", "id"), std::nullopt);
  EXPECT_EQ(url_query_value("a?x=1?id=2", "id"), std::nullopt);  // only up to the next "?"
  EXPECT_EQ(url_query_value("a?id=%C3&id=ok", "id"), "ok");
  EXPECT_EQ(url_query_value("no-query", "id"), std::nullopt);
  EXPECT_TRUE(url_path_extension("https://h/x.PLY?sig=1"));
  EXPECT_TRUE(url_path_extension("x.ssog"));
  EXPECT_TRUE(url_path_extension("x.compressed.ply"));
  EXPECT_FALSE(url_path_extension("https://h/x.ply.zip"));
  EXPECT_FALSE(url_path_extension("https://h/x.ply "));
  EXPECT_FALSE(url_path_extension("?x.ply"));
}

// ---- The gallery page ----------------------------------------------------------------------------

TEST(GalleryPage, EntitiesAndDisplayText) {
  EXPECT_EQ(decode_html_entities("&#x41;&#66;"), "AB");
  EXPECT_EQ(decode_html_entities("Caf&eacute; &amp; bar"), "Caf&eacute; & bar");
  EXPECT_EQ(decode_html_entities("&lt;&gt;&quot;&apos;&#39;&nbsp;&#X+42;&#+67;"), "<>\"'' BC");
  EXPECT_EQ(decode_html_entities("&#xD800;&#1114112;x"), "&#xD800;&#1114112;x");
  EXPECT_EQ(decode_html_entities("a & b"), "a & b");  // no semicolon: copied as it is
  EXPECT_EQ(decode_html_entities("&#x1F600;"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(normalize_display_text(
                "  \xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s\n\n  ok\x01\xEF\xBF\xBD "),
            "\"Hi\" - it's ok");
}

TEST(GalleryPage, CardsAreReadOncePerSceneWithTitleCreatorAndThumbnail) {
  const std::string page =
      R"(<a href="/scene/">none</a><a href="/scene/"x">q</a>)"
      R"(<a href="/scene/aaa111" title="Old &amp; New &eacute;"><img src="https://cdn/splat/aaa111/t.webp?a=1&amp;b=2">)"
      R"(<a href="/user?id=maker.one">by</a></a>)"
      R"(<a href="/scene/aaa111">again</a>)"
      R"(<a href="/scene/bbb222"><img alt="&#x41;&#66;"></a>)"
      R"(<a href="/scene/ccc333"><h3>  <b>Line</b>
   two  </h3></a>)"
      R"(<a href="/scene/ddd444"></a>)";
  // Each card's window reaches into the next cards; keep them apart.
  std::string spaced;
  for (std::size_t i = 0; i < page.size(); ++i) {
    spaced += page[i];
    if (page.compare(i, 4, "</a>") == 0) spaced += std::string(2000, ' ');
  }
  const auto cards = scrape_gallery_page(spaced, 20);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0], (GalleryScene{"aaa111", "Old & New &eacute;", "maker.one",
                                    "https://cdn/splat/aaa111/t.webp?a=1&b=2"}));
  EXPECT_EQ(cards[1].title, "AB");
  EXPECT_EQ(cards[2].title, "Line two");
  EXPECT_EQ(cards[3].title, "SuperSplat scene ddd444");
  EXPECT_FALSE(cards[3].creator);
  EXPECT_FALSE(cards[3].thumbnail_url);
  // The limit counts distinct scenes.
  const auto two = scrape_gallery_page(spaced, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, "bbb222");
  EXPECT_TRUE(scrape_gallery_page("<html>no scenes</html>", 8).empty());
}

TEST(GalleryPage, TheWindowEndsOnACharacterBoundary) {
  // The 1,800th byte of the window falls inside a two-byte character.
  std::string page = "/scene/abcdef\"" + std::string(1800 - 6 - 1 - 1, 'x') + "\xC3\xA9" + R"( title="late")";
  const auto cards = scrape_gallery_page(page, 1);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "SuperSplat scene abcdef");
}

}  // namespace
}  // namespace ostrel::scenes
