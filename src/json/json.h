// API stable.
//
// The one place where records are read from and written to JSON.
//
// Reading is strict RFC 8259 (valid UTF-8, no lone surrogate escapes, nesting depth below 128)
// and streams straight into the record: no document tree is built. Errors use the wording of the
// usual Rust JSON stack ("missing field `x`", "invalid type: string \"5\", expected f64",
// "trailing characters at line 1 column 14", ...), each with the line and column where the
// reader stood when it found the problem.
//
// A record is described once, by a small table of fields:
//
//   struct Point { float x = 0; float y = 0; std::optional<std::string> label; };
//   template <> struct ostrel::json::Describe<Point> {
//     static const ostrel::json::Record<Point>& record() {
//       static const auto r = ostrel::json::make_record<Point>("Point", {
//           ostrel::json::field<&Point::x>("x"),                       // required
//           ostrel::json::field<&Point::y>("y", ostrel::json::defaulted),  // missing: keeps 0
//           ostrel::json::field<&Point::label>("label"),               // optional: null = absent
//       });
//       return r;
//     }
//   };
//
//   auto p = ostrel::json::from_str<Point>(R"({"x": 1, "y": 2})");   // expected<Point, Error>
//   std::string text = ostrel::json::to_text(*p);                     // pretty, declared order
//
// A record reads from a JSON object or from a JSON array holding its values in declared order
// (missing trailing values take their defaults; a missing required value is a length error).
// Fields start from the record's default-constructed value, so "defaulted" keeps the member's
// initialiser.
//
// Enums read by name (Describe<E>::names()), internally tagged enums (std::variant of records,
// Describe<V>::tagged()) read by a tag member such as "cmd". A type gets its own reading and
// writing (UUID, date-time text, ...) by specialising Codec<T>; a single field can use a codec of
// its own through field<&T::m, MyCodec>("name").
//
// Two writers: the record form (to_text: declared member order, two-space indent, 32-bit floats
// in their shortest form with ".0" for integral values, non-finite floats as null) and the
// generic form (nlohmann::json values: write_value gives compact text with keys in byte order and
// floats as 64-bit shortest; f32_value widens a 32-bit float so 0.01f shows 0.009999999776482582).
#pragma once
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/expected.h"

namespace ostrel::json {

// ---- Errors -----------------------------------------------------------------------------------

struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the error carries no position
  std::size_t column = 0;  // bytes since the start of the line

  bool has_position() const { return line != 0; }
  // "message at line L column C", or just the message without a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = expected<T, Error>;

// Texts for the parts of an error message, as the reader words them.
namespace text {
// Rust's {} of an f64: shortest digits, never an exponent, ".0" when integral ("60.0", "0.0001").
std::string float_display(double v);
// The shortest form the error texts use for a float in backticks ("60.0", "1e300", "1.5e-7").
std::string float_short(double v);
// Rust's {:?} of a text: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quoted(std::string_view s);
// A refused value as an error text quotes it: its first 200 characters, then "…" when it is
// longer, so that a huge bad value never comes back whole. Never splits a UTF-8 sequence.
inline constexpr std::size_t max_quoted_value_chars = 200;
std::string cut_value(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
inline std::string missing_field(std::string_view f) { return "missing field `" + std::string(f) + "`"; }
inline std::string duplicate_field(std::string_view f) { return "duplicate field `" + std::string(f) + "`"; }
}  // namespace text

// ---- Reader -----------------------------------------------------------------------------------

// A pull reader over one JSON text. Every reading call returns false on failure and leaves the
// error in error(); after a failure the reader must not be used further (except take_error()).
class Reader {
 public:
  explicit Reader(std::string_view text);

  // What the next value is, after skipping white space (nothing is consumed).
  enum class Next { Null, Bool, Number, String, Array, Object, End, Invalid };
  Next next();
  // The next byte after white space, or -1 at the end of the text (nothing consumed).
  int peek();
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Scalars. `expected` is the description used when the value has another type ("u16",
  // "a string", "struct Config", ...); the value is consumed in that case as well.
  bool read_null(std::string_view expected);
  // Consumes a null and sets was_null, or leaves a non-null value unread.
  bool read_null_if(bool& was_null);
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A view into the text or into an internal buffer, valid until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");

  // Numbers as the text gives them: a non-negative integer (u64), a negative integer (i64) or
  // anything else (f64: fractions, exponents, integers beyond 64 bits).
  struct Number {
    enum class Kind { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    double as_f64() const;
  };
  bool read_number(Number& out, std::string_view expected);
  // Integers with a width check ("invalid value: integer `70000`, expected u16") and no
  // fractions ("invalid type: floating point `60.0`, expected u32").
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number; f32 narrows the way a plain cast does (beyond the f32 range gives inf).
  bool read_f64(double& out, std::string_view expected = "f64");
  bool read_f32(float& out, std::string_view expected = "f32");

  // Skips one value of any kind (still fully checked).
  bool skip_value();

  // Containers. begin_* consumes the opening bracket (after checking the depth); it fails with
  // the type error when the next value is something else. next_* returns has=false at the
  // closing bracket without consuming it; end_* consumes the closing bracket.
  bool begin_object(std::string_view expected);
  bool next_key(bool& has, std::string_view& key);  // reads the key only
  bool colon();                                     // the ':' after a key
  bool end_object();
  bool begin_array(std::string_view expected);
  bool next_element(bool& has);
  bool end_array();
  // After a failure inside a container: consumes the closing bracket when it is next, so that a
  // data error reports the position the reader has after the whole value.
  void settle_object();
  void settle_array();

  // Only white space may remain.
  bool finish();

  // Failing. fail_here: an error about a value just read (position: after it). fail_syntax:
  // a syntax error at the position (after the last byte consumed) or the peek position (at the
  // next byte). invalid_type: reads the next value and fails with "invalid type: <what was
  // found>, expected <expected>".
  bool fail(Error e);
  bool fail_here(std::string message);
  bool fail_syntax(std::string_view message, bool at_next_byte);

  bool invalid_type(std::string_view expected);
  // Gives a position-less error the current position (unless positions are switched off).
  void fix_position(Error& e) const;

  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // Errors made while a value is rebuilt from text already checked carry no position.
  void set_positions(bool on) { positions_ = on; }
  bool positions() const { return positions_; }

  // Byte position to line and column as the error texts count them.
  static void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column);

 private:
  bool parse_string(std::string_view& out);
  bool parse_escape(std::string& buf);
  bool parse_unicode_escape(std::string& buf);
  bool parse_hex4(unsigned& out);
  bool parse_number_text(Number& out, bool convert);
  bool parse_ident(std::string_view rest);
  bool enter();
  // Shared steps of objects and arrays: the opening bracket, and the separator before the next
  // member or element (`ended` when the closing bracket comes next; `c` is the byte after).
  bool begin_container(char open, std::string_view expected);
  bool next_separator(char close, std::string_view eof_message, std::string_view expected_message,
                      bool& ended, int& c);
  Error make_error(std::string message, std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 128;
  std::uint64_t first_[3] = {0, 0, 0};  // per nesting level: no member read yet
  bool positions_ = true;
  std::string scratch_;
  Error error_;
};

// ---- Writer (record form) ---------------------------------------------------------------------

// Pretty printer: two spaces per level, `"key": value`, empty containers as {} and [].
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);   // shortest form, ".0" when it has no '.', 'e' or 'E'; non-finite: null
  void f64(double v);  // the same for 64-bit values
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void element();  // before each element
  void end_array();
  void value(const nlohmann::json& v);  // a generic value, pretty, at the current level

 private:
  void open(char c);
  void close(char c);
  void newline_indent();
  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

// JSON string with the standard escapes (\" \\ \b \f \n \r \t, \u00XX for other controls).
void append_quoted(std::string& out, std::string_view s);
// Shortest text of a float with ".0" added when it has no '.', 'e' or 'E'; "null" when not finite.
std::string f32_text(float v);
std::string f64_text(double v);

// The record form's pretty text without its layout blanks: the compact form in declared order
// (blanks inside strings are kept).
std::string compact_text(std::string_view pretty);

// ---- Generic values ---------------------------------------------------------------------------

// Reads any JSON value with the same strictness as records (duplicate keys refused with
// "duplicate field `k`", depth limit, UTF-8, trailing characters).
Result<nlohmann::json> parse_value(std::string_view text);
bool read_value(Reader& r, nlohmann::json& out);
// Compact text, object keys in byte order, floats as 64-bit shortest.
std::string write_value(const nlohmann::json& v);
// A 32-bit float as a generic number (its exact 64-bit value), null when not finite.
nlohmann::json f32_value(float v);
// A number as a generic value, null when not finite: the one way a number that may be NaN or
// infinite goes into a generic value (the record writer and f32_text/f64_text write null too).
nlohmann::json f64_value(double v);

// ---- Descriptions -----------------------------------------------------------------------------

// Specialised per record (record()), enum (names()) or internally tagged enum (tagged()).
template <class T>
struct Describe;

// Per type reading and writing. Specialise for types of your own:
//   static std::string_view expecting();          // "a string", "struct X", ...
//   static bool read(Reader&, T&);
//   static void write(Writer&, const T&);
//   static nlohmann::json to_value(const T&);
template <class T, class = void>
struct Codec;

enum class Presence {
  required,   // missing in an object: "missing field"; missing at the end of an array: length error
  defaulted,  // missing: keeps the default-constructed record's value
};
inline constexpr Presence required = Presence::required;
inline constexpr Presence defaulted = Presence::defaulted;

enum class Duplicates { error, last_wins };
enum class Unknown { ignore, error };
// What a positional array with more values than the record has fields gives.
enum class Surplus {
  trailing_characters,  // "trailing characters at ..." (reading straight from text)
  fewer_elements,       // "invalid length N, expected fewer elements in array"
};

struct RecordOptions {
  Duplicates duplicates = Duplicates::error;
  Unknown unknown = Unknown::ignore;
  Surplus surplus = Surplus::trailing_characters;
};

template <class T>
struct Field {
  std::string_view name;
  Presence presence = Presence::required;
  bool optional_type = false;  // std::optional member: missing in an object reads as absent
  bool (*read)(Reader&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
  void (*to_value)(nlohmann::json&, const T&) = nullptr;
  bool (*omit)(const T&) = nullptr;  // when set and true, the writers leave the member out
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using cls = C;
  using value = V;
};
template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
}  // namespace detail

// One field of a record: the member, its key and whether it is required.
template <auto Member, class C = Codec<typename detail::member_traits<decltype(Member)>::value>>
Field<typename detail::member_traits<decltype(Member)>::cls> field(
    std::string_view name, Presence presence = Presence::required,
    bool (*omit)(const typename detail::member_traits<decltype(Member)>::cls&) = nullptr) {
  using T = typename detail::member_traits<decltype(Member)>::cls;
  using V = typename detail::member_traits<decltype(Member)>::value;
  Field<T> f;
  f.name = name;
  f.presence = presence;
  f.optional_type = detail::is_optional<V>::value;
  f.read = [](Reader& r, T& t) { return C::read(r, t.*Member); };
  f.write = [](Writer& w, const T& t) { C::write(w, t.*Member); };
  f.to_value = [](nlohmann::json& j, const T& t) { j = C::to_value(t.*Member); };
  f.omit = omit;
  return f;
}

template <class T>
struct Record {
  std::string name;         // "Config"
  std::string expecting;    // "struct Config"
  std::string length_text;  // "struct Config with 40 elements" (empty: all fields defaulted)
  std::vector<Field<T>> fields;
  std::vector<std::string_view> names;  // the keys, for "unknown field" texts
  RecordOptions options;
};

template <class T>
Record<T> make_record(std::string_view name, std::initializer_list<Field<T>> fields,
                      RecordOptions options = {}) {
  Record<T> r;
  r.name = std::string(name);
  r.expecting = "struct " + r.name;
  r.fields = fields;
  r.options = options;
  bool all_default = true;
  for (const auto& f : r.fields) {
    r.names.push_back(f.name);
    if (f.presence == Presence::required) all_default = false;
  }
  if (!all_default)
    r.length_text = r.expecting + " with " + std::to_string(r.fields.size()) +
                    (r.fields.size() == 1 ? " element" : " elements");
  return r;
}

// How a record body is read in a particular place (variants of a tagged enum differ).
struct RecordContext {
  std::string_view expecting;
  std::string_view length_text;
  std::string_view skip_key;     // a member to pass over (the tag of a tagged enum)
  bool skip_first = false;       // array form: the first element is not a field (the tag)
  bool content_lengths = false;  // surplus: "invalid length N, expected M elements in sequence"
  bool ignore_surplus = false;   // array form: further values are passed over
};

// Reads the rest of a record whose opening bracket is next. Used by the record codec and by
// tagged enums.
template <class T>
bool read_record(Reader& r, T& out, const Record<T>& rec, const RecordContext& ctx);

// An enum read and written by name. The first entry of a value is the name written.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// An internally tagged enum over std::variant<A, B, ...>: each alternative is a record
// (Describe<A>::record()), reached by one or more accepted tag names.
template <class V>
struct TaggedVariant {
  std::vector<std::string_view> names;  // accepted tag values; names[0] is written
  std::string expecting;                // "struct variant WsCommand::Seek"
  std::string length_text;              // "struct variant WsCommand::Seek with 1 element"
  std::string record_name;              // "Seek"
  std::size_t field_count = 0;
  bool all_default = true;
  bool (*read)(Reader&, std::optional<V>&, const TaggedVariant&, std::string_view tag,
               bool array_form) = nullptr;
  void (*write)(Writer&, const V&, std::string_view tag, std::string_view name) = nullptr;
  void (*to_value)(nlohmann::json&, const V&, std::string_view tag, std::string_view name) = nullptr;
};

template <class V>
struct Tagged {
  std::string name;                         // "WsCommand"
  std::string tag;                          // "cmd"
  std::string expecting;                    // "internally tagged enum WsCommand"
  std::vector<TaggedVariant<V>> variants;   // in std::variant alternative order
  std::vector<std::string_view> all_names;  // every accepted tag value, in declaration order
};

// One alternative A of the variant V, accepted under the given tag names.
template <class V, class A>
TaggedVariant<V> variant(std::initializer_list<std::string_view> names);

template <class V>
Tagged<V> make_tagged(std::string_view name, std::string_view tag,
                      std::initializer_list<TaggedVariant<V>> variants);

// ---- Entry points -----------------------------------------------------------------------------

// Reads one value of type T from the whole text (only white space may follow).
template <class T>
Result<T> from_str(std::string_view text);
// Reads T from a generic value (errors carry no position).
template <class T>
Result<T> from_value(const nlohmann::json& value);
// The record form: pretty, declared order, no trailing line break.
template <class T>
std::string to_text(const T& value);
// The generic form of a record (objects keep their keys in byte order once written).
template <class T>
nlohmann::json to_value(const T& value);

}  // namespace ostrel::json

#include "json/json_impl.h"
