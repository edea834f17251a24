// The rules Sketchfab model documents are judged by, as tables: the licence classes, the
// visibility test and the environment words with the hint texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sketchfab/sketchfab.h"

namespace ostrel::sketchfab {
namespace {

using nlohmann::json;

TEST(SketchfabLicense, ClassesOfLabelsSlugsAndTexts) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"label", "CC Attribution-ShareAlike"}}, "by-sa"},
      {{{"label", "CC Attribution-NonCommercial-NoDerivs"}}, "by-nc-nd"},
      {{{"label", "CC BY-NC-SA 4.0"}}, "by-nc-sa"},
      {{{"label", "CC0 Public Domain"}}, "cc0"},
      {{{"label", "Creative Commons Attribution Non-Commercial Share Alike"}}, "by-nc-sa"},
      {{{"label", "Attribution by"}}, "by"},
      {{{"label", "Standard"}}, std::nullopt},
      {{{"label", "Editorial"}}, std::nullopt},
      {{{"slug", "ST"}, {"label", "CC Attribution"}}, "st"},
      {{{"label", 5}}, std::nullopt},
      {json::object(), std::nullopt},
      {json("CC-BY"), "cc-by"},
      {json(5), std::nullopt},
  };
  for (const auto& [license, expected] : cases)
    EXPECT_EQ(classify_sketchfab_license(json{{"license", license}}), expected) << license.dump();
  EXPECT_TRUE(is_allowed_sketchfab_license("BY-NC"));
  EXPECT_FALSE(is_allowed_sketchfab_license("st"));
  EXPECT_FALSE(is_allowed_sketchfab_license("cc-by"));
  for (const json& restricted :
       {json{{"isPublished", false}}, json{{"isPrivate", true}}, json{{"private", true}},
        json{{"visibility", "UNLISTED"}}, json{{"visibility", "restricted"}}})
    EXPECT_TRUE(sketchfab_model_is_restricted(restricted)) << restricted.dump();
  for (const json& open : {json{{"isPublished", true}}, json{{"isPrivate", "true"}},
                           json{{"visibility", "public"}}, json::array({json{{"private", true}}})})
    EXPECT_FALSE(sketchfab_model_is_restricted(open)) << open.dump();
}

TEST(SketchfabEnvironment, TheWordTest) {
  struct Case {
    std::optional<std::string> name;
    std::vector<std::string> tags, hints;
    bool candidate;
  };
  const Case cases[] = {
      {"Old Town Square", {}, {}, true}, {"Office Chair", {}, {}, true},
      {"City Car", {}, {}, true},        {"Mushroom Cluster", {}, {}, true},
      {"Wooden Chair", {}, {}, false},   {std::nullopt, {}, {}, false},
      {"Chair", {"INTERIOR"}, {}, true}, {"Chair", {}, {"a Gallery piece"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_sketchfab_environment(c.name, c.tags, c.hints), c.candidate)
        << c.name.value_or("(none)");
  // Hints: four texts unchanged, then the first eight elements of each list.
  json model = {
      {"description", " Desc "},
      {"slug", ""},
      {"publishedAt", 5},
      {"categories", json::array({"c1", json{{"slug", "c2"}}, json{{"title", "c3"}, {"name", 4}}, 9})}};
  json collections = json::array();
  for (int i = 0; i < 10; ++i) collections.push_back(json{{"name", "k" + std::to_string(i)}});
  model["collections"] = collections;
  EXPECT_EQ(sketchfab_hint_texts(model), (std::vector<std::string>{" Desc ", "", "c1", "c2", "c3", "k0", "k1",
                                                                   "k2", "k3", "k4", "k5", "k6", "k7"}));
}

}  // namespace
}  // namespace ostrel::sketchfab
