// The strict reader: error texts and positions, record shapes, tagged enums, generic values and
// the conformance corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.h"
#include "json/nesting.h"

namespace json = ostrel::json;
namespace fs = std::filesystem;

namespace {

// A small zoo of records covering every field shape.
enum class Color { Red, Green, Blue };

struct Inner {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  Color color = Color::Red;
  std::array<float, 3> point{};
  nlohmann::json extra;
  bool operator==(const Sample&) const = default;
};

struct Strict {
  std::string a;
  std::uint32_t b = 7;
};

struct Pair {
  std::string key;
  float zoom = 1;
  std::uint64_t order = 0;
};

// Tagged enum alternatives.
struct Yaw {
  float value = 0;
};
struct Seek {
  double value = 0;
};
struct SplatMove {
  float forward_m = 0, strafe_m = 0, lift_m = 0;
};
struct Play {};
using Command = std::variant<Yaw, Seek, SplatMove, Play>;

struct Holder {
  std::vector<Command> commands;
};

}  // namespace

namespace ostrel::json {
template <>
struct Describe<Color> {
  static const Enum<Color>& enumeration() {
    static const auto e =
        make_enum<Color>("Color", {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}});
    return e;
  }
};
template <>
struct Describe<Inner> {
  static const Record<Inner>& record() {
    static const auto r = make_record<Inner>("Inner", {field<&Inner::x>("x"), field<&Inner::y>("y")});
    return r;
  }
};
template <>
struct Describe<Sample> {
  static const Record<Sample>& record() {
    static const auto r = make_record<Sample>("Sample", {
                                                            field<&Sample::u8>("u8", defaulted),
                                                            field<&Sample::u16>("u16", defaulted),
                                                            field<&Sample::i32>("i32", defaulted),
                                                            field<&Sample::i64>("i64", defaulted),
                                                            field<&Sample::u64>("u64", defaulted),
                                                            field<&Sample::f32>("f32", defaulted),
                                                            field<&Sample::f64>("f64", defaulted),
                                                            field<&Sample::flag>("flag", defaulted),
                                                            field<&Sample::name>("name", defaulted),
                                                            field<&Sample::note>("note", defaulted),
                                                            field<&Sample::items>("items", defaulted),
                                                            field<&Sample::inner>("inner", defaulted),
                                                            field<&Sample::color>("color", defaulted),
                                                            field<&Sample::point>("point", defaulted),
                                                            field<&Sample::extra>("extra", defaulted),
                                                        });
    return r;
  }
};
template <>
struct Describe<Strict> {
  static const Record<Strict>& record() {
    static const auto r =
        make_record<Strict>("Strict", {field<&Strict::a>("a"), field<&Strict::b>("b", defaulted)},
                            {Duplicates::error, Unknown::error});
    return r;
  }
};
template <>
struct Describe<Pair> {
  static const Record<Pair>& record() {
    static const auto r = make_record<Pair>("Pair", {field<&Pair::key>("key"), field<&Pair::zoom>("zoom"),
                                                     field<&Pair::order>("order", defaulted)});
    return r;
  }
};
template <>
struct Describe<Yaw> {
  static const Record<Yaw>& record() {
    static const auto r = make_record<Yaw>("Yaw", {field<&Yaw::value>("value")});
    return r;
  }
};
template <>
struct Describe<Seek> {
  static const Record<Seek>& record() {
    static const auto r = make_record<Seek>("Seek", {field<&Seek::value>("value")});
    return r;
  }
};
template <>
struct Describe<SplatMove> {
  static const Record<SplatMove>& record() {
    static const auto r =
        make_record<SplatMove>("SplatMove", {field<&SplatMove::forward_m>("forward_m", defaulted),
                                             field<&SplatMove::strafe_m>("strafe_m", defaulted),
                                             field<&SplatMove::lift_m>("lift_m", defaulted)});
    return r;
  }
};
template <>
struct Describe<Play> {
  static const Record<Play>& record() {
    static const auto r = make_record<Play>("Play", {});
    return r;
  }
};
template <>
struct Describe<Command> {
  static const Tagged<Command>& tagged() {
    static const auto t = make_tagged<Command>(
        "WsCommand", "cmd",
        {variant<Command, Yaw>({"Yaw", "yaw"}), variant<Command, Seek>({"Seek", "seek"}),
         variant<Command, SplatMove>({"SplatMove", "splat_move"}), variant<Command, Play>({"Play", "play"})});
    return t;
  }
};
template <>
struct Describe<Holder> {
  static const Record<Holder>& record() {
    static const auto r = make_record<Holder>("Holder", {field<&Holder::commands>("commands")});
    return r;
  }
};
}  // namespace ostrel::json

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_str<T>(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

std::string value_error(std::string_view text) {
  auto r = json::parse_value(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace

TEST(JsonSyntax, ErrorTextsAndPositions) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"{\"a\":1} \n x", "trailing characters at line 2 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83D\\uDE00\"", "<ok>"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e-400", "<ok>"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(value_error(text), want) << text;
}

TEST(JsonSyntax, DepthLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(value_error(ok), "<ok>");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(value_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(value_error(objects), "recursion limit exceeded at line 1 column 636");
  // Values passed over are held to the same limit.
  EXPECT_EQ(error_of<Inner>("{\"z\":" + deep + ",\"x\":1,\"y\":2}"),
            "recursion limit exceeded at line 1 column 132");
}

// The scan that guards library parsers stops where the reader stops, with the reader's text,
// and counts only brackets outside strings.
TEST(JsonSyntax, TheNestingCheckAgreesWithTheReader) {
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  const std::vector<std::string> refused = {
      std::string(128, '[') + std::string(128, ']'),
      objects,
      "{\"x\":1,\n \"deep\":" + std::string(200000, '['),
  };
  for (const std::string& text : refused) {
    const auto checked = json::check_nesting(text);
    ASSERT_FALSE(checked) << text.substr(0, 40);
    EXPECT_EQ(checked.error().to_string(), value_error(text));
  }
  const std::vector<std::string> passed = {
      std::string(127, '[') + std::string(127, ']'), "[\"" + std::string(300, '[') + "\"]",
      "[\"\\\"" + std::string(300, '{') + "\"]",  // an escaped quote does not end the string
      std::string(300, ']') + "[]",               // stray closers are the parser's to refuse
  };
  for (const std::string& text : passed) EXPECT_TRUE(json::check_nesting(text)) << text.substr(0, 40);
}

TEST(JsonValue, GenericReading) {
  auto v = json::parse_value(R"({"b":[1,-2,3.5,true,null,"s\u00e9"],"a":{"n":18446744073709551615}})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"][0].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*v)["b"][1].get<std::int64_t>(), -2);
  EXPECT_EQ((*v)["b"][2].get<double>(), 3.5);
  EXPECT_EQ((*v)["b"][5].get<std::string>(), "s\u00e9");
  EXPECT_EQ((*v)["a"]["n"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(value_error(R"({"a":1,"a":2})"), "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(value_error(R"([{"x":{"k":1,"k" :2}}])"), "duplicate field `k` at line 1 column 17");
}

TEST(JsonValue, GenericWriting) {
  nlohmann::json v = {{"z", 1},
                      {"a", json::f32_value(0.01f)},
                      {"m", json::f32_value(100.0f)},
                      {"n", json::f32_value(-1.2f)},
                      {"i", json::f32_value(NAN)},
                      {"s", "q\"\n"}};
  EXPECT_EQ(json::write_value(v),
            R"({"a":0.009999999776482582,"i":null,"m":100.0,"n":-1.2000000476837158,"s":"q\"\n","z":1})");
}

TEST(JsonRecord, ReadsObjectsAndPositionalArrays) {
  auto s = json::from_str<Sample>(R"({
    "u8": 255, "u16": 65535, "i32": -2147483648, "i64": -9223372036854775808,
    "u64": 18446744073709551615, "f32": 1e39, "f64": -0.5e-3, "flag": true, "name": "n\t",
    "note": null, "items": [{"x": 1, "y": 2}, [3, 4]], "inner": {"y": 6, "x": 5},
    "color": "blue", "point": [1, 2.5, -3], "extra": {"k": [1, {}]}, "unknown": {"deep": [1]}
  })");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->u8, 255);
  EXPECT_EQ(s->u16, 65535);
  EXPECT_EQ(s->i32, INT32_MIN);
  EXPECT_EQ(s->i64, INT64_MIN);
  EXPECT_EQ(s->u64, UINT64_MAX);
  EXPECT_TRUE(std::isinf(s->f32));  // beyond the f32 range, as a narrowing cast gives
  EXPECT_EQ(s->f64, -0.0005);
  EXPECT_EQ(s->name, "n\t");
  EXPECT_FALSE(s->note);
  EXPECT_EQ(s->items, (std::vector<Inner>{{1, 2}, {3, 4}}));
  EXPECT_EQ(s->inner, (Inner{5, 6}));
  EXPECT_EQ(s->color, Color::Blue);
  EXPECT_EQ(s->point, (std::array<float, 3>{1, 2.5f, -3}));
  EXPECT_EQ(s->extra, nlohmann::json::parse(R"({"k":[1,{}]})"));

  auto p = json::from_str<Pair>(R"(["k", 2])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "k");
  EXPECT_EQ(p->zoom, 2.0f);
  EXPECT_EQ(p->order, 0u);
  auto st = json::from_str<Strict>(R"(["x"])");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->b, 7u);
}

TEST(JsonRecord, DataErrors) {
  const std::pair<std::string_view, std::string_view> sample[] = {
      {R"({"u16": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"u8": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 9"},
      {R"({"i32": 3000000000})", "invalid value: integer `3000000000`, expected i32 at line 1 column 18"},
      {R"({"i32": -3000000000})", "invalid value: integer `-3000000000`, expected i32 at line 1 column 19"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"u16": 60.0})", "invalid type: floating point `60.0`, expected u16 at line 1 column 12"},
      {R"({"u16": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 11"},
      {R"({"u16": 1e300})", "invalid type: floating point `1e300`, expected u16 at line 1 column 13"},
      {R"({"u16": 1.5e-7})", "invalid type: floating point `1.5e-7`, expected u16 at line 1 column 14"},
      {R"({"f64": "5"})", "invalid type: string \"5\", expected f64 at line 1 column 11"},
      {R"({"f32": "a\"b\n"})", "invalid type: string \"a\\\"b\\n\", expected f32 at line 1 column 16"},
      {R"({"f32": null})", "invalid type: null, expected f32 at line 1 column 12"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": ["x"]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"items": {"x": 1}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"items": [{"x": 1}]})", "missing field `y` at line 1 column 19"},
      {R"({"items": [[1]]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 14"},
      {R"({"items": [[1, 2, 3]]})", "trailing characters at line 1 column 19"},
      {R"({"items": [[1, 2,]]})", "trailing comma at line 1 column 18"},
      {R"({"inner": 5})", "invalid type: integer `5`, expected struct Inner at line 1 column 11"},
      {R"({"inner": {"x": 1, "x": 2}})", "duplicate field `x` at line 1 column 22"},
      {R"({"color": "Blue"})",
       "unknown variant `Blue`, expected one of `red`, `green`, `blue` at line 1 column 16"},
      {R"({"color": 1})", "expected value at line 1 column 11"},
      {R"({"point": [1, 2]})", "invalid length 2, expected an array of length 3 at line 1 column 16"},
      {R"({"point": [1, 2, 3, 4]})", "trailing characters at line 1 column 21"},
      {R"({"extra": {"a": 1, "a": 2}})", "duplicate field `a` at line 1 column 22"},
      {R"({"u8": 1, "u8": 2})", "duplicate field `u8` at line 1 column 14"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"[true]", "invalid type: boolean `true`, expected u8 at line 1 column 5"},
  };
  for (const auto& [text, want] : sample) EXPECT_EQ(error_of<Sample>(text), want) << text;

  EXPECT_EQ(error_of<Strict>(R"({"a": "x", "c": 1})"),
            "unknown field `c`, expected `a` or `b` at line 1 column 14");
  EXPECT_EQ(error_of<Strict>(R"({"b": 1})"), "missing field `a` at line 1 column 8");
  EXPECT_EQ(error_of<Strict>("[]"),
            "invalid length 0, expected struct Strict with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of<Pair>("[\"k\"]"),
            "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
  EXPECT_EQ(error_of<Pair>("{\n  \"key\": \"k\"\n}"), "missing field `zoom` at line 3 column 1");
}

TEST(JsonTagged, Decoding) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"cmd":"play"})", ""},
      {R"({"cmd":"Play","extra":[1,2]})", ""},
      {R"({"value":90,"cmd":"yaw","x":{}})", ""},
      {R"(["seek",12])", ""},
      {R"(["splat_move",0.5])", ""},
      {R"(["play",1,2])", ""},
      {" {\"cmd\":\"play\"", "EOF while parsing an object at line 1 column 14"},
      {R"({"cmd":"PLAY"})",
       "unknown variant `PLAY`, expected one of `Yaw`, `yaw`, `Seek`, `seek`, `SplatMove`, `splat_move`, "
       "`Play`, `play` at line 1 column 13"},
      {R"({"cmd":"seek","value":"5"})", "invalid type: string \"5\", expected f64"},
      {R"({"cmd":"seek"})", "missing field `value`"},
      {R"({"cmd":"seek","value":1,"value":2})", "duplicate field `value`"},
      {R"({"cmd":"yaw","value":null})", "invalid type: null, expected f32"},
      {R"(["seek"])", "invalid length 0, expected struct variant WsCommand::Seek with 1 element"},
      {R"(["seek",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["splat_move",1,2,3,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"value":1})", "missing field `cmd` at line 1 column 11"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"play","cmd":"play"})", "duplicate field `cmd` at line 1 column 19"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"("play")",
       "invalid type: string \"play\", expected internally tagged enum WsCommand at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum WsCommand at line 1 column 4"},
      {R"({"cmd":"play"} {})", "trailing characters at line 1 column 16"},
      {"{\"cmd\":\"play\"} \n\t ", ""},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<Command>(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    else
      EXPECT_EQ(r ? std::string("<ok>") : r.error().to_string(), c.error) << c.text;
  }
  auto y = json::from_str<Command>(R"({"value":90,"cmd":"yaw"})");
  ASSERT_TRUE(y);
  EXPECT_EQ(std::get<Yaw>(*y).value, 90.0f);
  auto s = json::from_str<Command>(R"(["seek",12])");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<Seek>(*s).value, 12.0);
  auto m = json::from_str<Command>(R"({"cmd":"splat_move","forward_m":0.5})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<SplatMove>(*m).forward_m, 0.5f);
  EXPECT_EQ(std::get<SplatMove>(*m).strafe_m, 0.0f);
}

TEST(JsonTagged, NestedErrorsTakeThePositionOfTheEnclosingValue) {
  EXPECT_EQ(error_of<Holder>(R"({"commands":[{"cmd":"seek"}]})"),
            "missing field `value` at line 1 column 28");
  EXPECT_EQ(error_of<Holder>(R"({"commands":[{"cmd":"seek"}, 1]})"),
            "missing field `value` at line 1 column 27");
  auto h = json::from_str<Holder>(R"({"commands":[["yaw",1],{"cmd":"play"}]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->commands.size(), 2u);
  EXPECT_EQ(json::write_value(json::to_value(h->commands[0])), R"({"cmd":"Yaw","value":1.0})");
}

TEST(JsonConformance, Corpus) {
  const fs::path dir = "/work/shared/testdata/json-conformance/test_parsing";
  if (!fs::exists(dir)) GTEST_SKIP() << "conformance corpus not present";
  int y = 0, n = 0, i = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The plain syntax check: one value passed over, then only white space.
    json::Reader r(text);
    const bool syntax_ok = r.skip_value() && r.finish();
    auto v = json::parse_value(text);
    if (name[0] == 'y') {
      ++y;
      EXPECT_TRUE(syntax_ok) << name << ": " << r.error().to_string();
      // The generic reader refuses repeated keys on purpose; everything else must load.
      if (name.find("duplicated_key") == std::string::npos)
        EXPECT_TRUE(v) << name << ": " << v.error().to_string();
      else
        EXPECT_FALSE(v) << name;
    } else if (name[0] == 'n') {
      ++n;
      EXPECT_FALSE(syntax_ok) << name;
      EXPECT_FALSE(v) << name;
    } else {
      ++i;  // implementation-defined: either answer, but no crash
    }
  }
  EXPECT_GT(y, 90);
  EXPECT_GT(n, 150);
  EXPECT_GT(i, 20);
}
