// The record writer's layout and number forms, and the generic form of records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"

namespace json = ostrel::json;

namespace {
struct Leaf {
  std::string name;
  float v = 0;
};
struct Tree {
  std::uint32_t id = 0;
  std::optional<std::string> label;
  std::optional<std::uint32_t> group;  // left out when absent
  std::vector<Leaf> leaves;
  std::vector<std::uint32_t> empty;
  nlohmann::json params;
  double d = 0;
  std::int64_t neg = 0;
};
}  // namespace

namespace ostrel::json {
template <>
struct Describe<Leaf> {
  static const Record<Leaf>& record() {
    static const auto r = make_record<Leaf>("Leaf", {field<&Leaf::name>("name"), field<&Leaf::v>("v")});
    return r;
  }
};
template <>
struct Describe<Tree> {
  static const Record<Tree>& record() {
    static const auto r = make_record<Tree>(
        "Tree", {field<&Tree::id>("id"), field<&Tree::label>("label"),
                 field<&Tree::group>("group", defaulted, [](const Tree& t) { return !t.group.has_value(); }),
                 field<&Tree::leaves>("leaves"), field<&Tree::empty>("empty"), field<&Tree::params>("params"),
                 field<&Tree::d>("d"), field<&Tree::neg>("neg")});
    return r;
  }
};
}  // namespace ostrel::json

TEST(JsonWriter, FloatForms) {
  const std::pair<float, const char*> f32[] = {
      {360.0f, "360.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.01f, "0.01"},
      {-1.2f, "-1.2"},
      {1e30f, "1e+30"},
      {2.5e-8f, "2.5e-08"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& [v, want] : f32) EXPECT_EQ(json::f32_text(v), want) << v;
  EXPECT_EQ(json::f64_text(0.1), "0.1");
  EXPECT_EQ(json::f64_text(100.0), "100.0");
  EXPECT_EQ(json::f64_text(static_cast<double>(0.01f)), "0.009999999776482582");
}

TEST(JsonWriter, RecordLayout) {
  Tree t;
  t.id = 3;
  t.leaves = {{"a\u00e9\x01", 1.5f}, {"b", 2.0f}};
  t.params = nlohmann::json::parse(R"({"z":[1,2],"a":{},"m":[]})");
  t.d = 0.25;
  t.neg = -5;
  EXPECT_EQ(json::to_text(t), R"({
  "id": 3,
  "label": null,
  "leaves": [
    {
      "name": "aé\u0001",
      "v": 1.5
    },
    {
      "name": "b",
      "v": 2.0
    }
  ],
  "empty": [],
  "params": {
    "a": {},
    "m": [],
    "z": [
      1,
      2
    ]
  },
  "d": 0.25,
  "neg": -5
})");
  t.group = 9;
  t.params = nullptr;
  const std::string text = json::to_text(t);
  EXPECT_NE(text.find("  \"label\": null,\n  \"group\": 9,\n  \"leaves\""), std::string::npos) << text;
  auto back = json::from_str<Tree>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->group, 9u);
  EXPECT_EQ(back->leaves[0].name, "a\u00e9\x01");
}

TEST(JsonWriter, GenericFormOfARecord) {
  Tree t;
  t.id = 1;
  t.leaves = {{"x", 0.01f}};
  t.d = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      json::write_value(json::to_value(t)),
      R"({"d":null,"empty":[],"id":1,"label":null,"leaves":[{"name":"x","v":0.009999999776482582}],"neg":0,"params":null})");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  json::append_quoted(out, std::string("\"\\/\b\f\n\r\t\x1f\x7f", 10));
  EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\x7f\"");
}

// The record writer and the log share one escaper: text that is not valid UTF-8 is written with
// U+FFFD in place of each bad byte, so the reader takes the file back; valid sequences pass.
TEST(JsonWriter, InvalidUtf8IsReplacedSoTheTextReadsBack) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                    // a cut sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                    // an overlong form
      {"\xED\xA0\x80!", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!\""},  // a surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(json::from_str<std::string>(out).has_value()) << out;
  }
}
