// Template part of json.h: the codecs of the built-in types and the record, enum and tagged-enum
// machinery. Include json/json.h, not this file.
#pragma once

namespace ostrel::json {

// ---- Scalars ----------------------------------------------------------------------------------

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  }
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string_view expecting() { return detail::int_name<T>(); }
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!r.read_u64(v, std::numeric_limits<T>::max(), expecting())) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!r.read_i64(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting()))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(Writer& w, const T& v) {
    if constexpr (std::is_unsigned_v<T>)
      w.u64(v);
    else
      w.i64(v);
  }
  static nlohmann::json to_value(const T& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string_view expecting() { return "a boolean"; }
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, const bool& v) { w.boolean(v); }
  static nlohmann::json to_value(const bool& v) { return v; }
};

template <>
struct Codec<float> {
  static std::string_view expecting() { return "f32"; }
  static bool read(Reader& r, float& out) { return r.read_f32(out); }
  static void write(Writer& w, const float& v) { w.f32(v); }
  static nlohmann::json to_value(const float& v) { return f32_value(v); }
};

template <>
struct Codec<double> {
  static std::string_view expecting() { return "f64"; }
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
  static void write(Writer& w, const double& v) { w.f64(v); }
  static nlohmann::json to_value(const double& v) { return f64_value(v); }
};

template <>
struct Codec<std::string> {
  static std::string_view expecting() { return "a string"; }
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
};

// Any JSON value, kept as a generic value (duplicate keys refused).
template <>
struct Codec<nlohmann::json> {
  static std::string_view expecting() { return "any valid JSON value"; }
  static bool read(Reader& r, nlohmann::json& out) { return read_value(r, out); }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v) { return v; }
};

// ---- Containers -------------------------------------------------------------------------------

// null reads as absent; absent writes as null.
template <class V>
struct Codec<std::optional<V>> {
  static std::string_view expecting() { return Codec<V>::expecting(); }
  static bool read(Reader& r, std::optional<V>& out) {
    bool was_null = false;
    if (!r.read_null_if(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return Codec<V>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<V>& v) {
    if (v)
      Codec<V>::write(w, *v);
    else
      w.null();
  }
  static nlohmann::json to_value(const std::optional<V>& v) {
    return v ? Codec<V>::to_value(*v) : nlohmann::json(nullptr);
  }
};

namespace detail {
// A failure inside a container: position-less errors get the position after the container.
inline bool fail_in_object(Reader& r) {
  if (!r.error().has_position() && r.positions()) {
    Error e = r.take_error();
    r.settle_object();
    r.fix_position(e);
    return r.fail(std::move(e));
  }
  return false;
}
inline bool fail_in_array(Reader& r) {
  if (!r.error().has_position() && r.positions()) {
    Error e = r.take_error();
    r.settle_array();
    r.fix_position(e);
    return r.fail(std::move(e));
  }
  return false;
}
inline bool error_in_object(Reader& r, std::string message) {
  r.fail(Error{std::move(message), 0, 0});
  return fail_in_object(r);
}
inline bool error_in_array(Reader& r, std::string message) {
  r.fail(Error{std::move(message), 0, 0});
  return fail_in_array(r);
}
}  // namespace detail

template <class V>
struct Codec<std::vector<V>> {
  static std::string_view expecting() { return "a sequence"; }
  static bool read(Reader& r, std::vector<V>& out) {
    out.clear();
    if (!r.begin_array(expecting())) return false;
    for (;;) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has) break;
      if (!Codec<V>::read(r, out.emplace_back())) return detail::fail_in_array(r);
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<V>::write(w, e);
    }
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<V>& v) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : v) j.push_back(Codec<V>::to_value(e));
    return j;
  }
};

// Exactly N values: fewer is "invalid length k, expected an array of length N".
template <class V, std::size_t N>
struct Codec<std::array<V, N>> {
  static const std::string& expecting_text() {
    static const std::string s = "an array of length " + std::to_string(N);
    return s;
  }
  static std::string_view expecting() { return expecting_text(); }
  static bool read(Reader& r, std::array<V, N>& out) {
    if (!r.begin_array(expecting())) return false;
    for (std::size_t i = 0; i < N; ++i) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has)
        return detail::error_in_array(
            r, "invalid length " + std::to_string(i) + ", expected " + expecting_text());
      out[i] = V{};
      if (!Codec<V>::read(r, out[i])) return detail::fail_in_array(r);
    }
    return r.end_array();
  }
  static void write(Writer& w, const std::array<V, N>& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      Codec<V>::write(w, e);
    }
    w.end_array();
  }
  static nlohmann::json to_value(const std::array<V, N>& v) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : v) j.push_back(Codec<V>::to_value(e));
    return j;
  }
};

// ---- Records ----------------------------------------------------------------------------------

template <class T>
concept DescribedRecord = requires {
  Describe<T>::record();
};

template <class T>
bool read_record(Reader& r, T& out, const Record<T>& rec, const RecordContext& ctx) {
  const std::size_t n = rec.fields.size();
  const Reader::Next next = r.next();
  if (next == Reader::Next::Object) {
    if (!r.begin_object(ctx.expecting)) return false;
    std::uint64_t seen[4] = {0, 0, 0, 0};  // up to 256 fields
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(has, key)) return false;
      if (!has) break;
      std::size_t i = 0;
      for (; i < n; ++i)
        if (rec.fields[i].name == key) break;
      if (i == n) {
        if (!ctx.skip_key.empty() && key == ctx.skip_key) {
          if (!r.colon() || !r.skip_value()) return false;
          continue;
        }
        if (rec.options.unknown == Unknown::error)
          return detail::error_in_object(r, text::unknown_field(key, rec.names));
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if ((seen[i / 64] & bit) && rec.options.duplicates == Duplicates::error)
        return detail::error_in_object(r, text::duplicate_field(rec.fields[i].name));
      seen[i / 64] |= bit;
      if (!r.colon()) return false;
      if (!rec.fields[i].read(r, out)) return detail::fail_in_object(r);
    }
    if (!r.end_object()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i / 64] & (std::uint64_t{1} << (i % 64))) continue;
      const auto& f = rec.fields[i];
      if (f.presence == Presence::required && !f.optional_type) {
        Error e{text::missing_field(f.name), 0, 0};
        r.fix_position(e);
        return r.fail(std::move(e));
      }
    }
    return true;
  }
  if (next == Reader::Next::Array) {
    if (!r.begin_array(ctx.expecting)) return false;
    if (ctx.skip_first) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (has && !r.skip_value()) return false;
    }
    std::size_t i = 0;
    bool ended = false;
    for (; i < n; ++i) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has) {
        ended = true;
        break;
      }
      if (!rec.fields[i].read(r, out)) return detail::fail_in_array(r);
    }
    if (ended) {
      for (std::size_t j = i; j < n; ++j)
        if (rec.fields[j].presence == Presence::required)
          return detail::error_in_array(
              r, "invalid length " + std::to_string(j) + ", expected " + std::string(ctx.length_text));
      return r.end_array();
    }
    if (ctx.ignore_surplus || ctx.content_lengths || rec.options.surplus == Surplus::fewer_elements) {
      std::size_t total = n;
      for (;;) {
        bool has = false;
        if (!r.next_element(has)) return false;
        if (!has) break;
        if (!r.skip_value()) return false;
        ++total;
      }
      if (total > n && !ctx.ignore_surplus) {
        std::string msg = "invalid length " + std::to_string(total) + ", expected ";
        if (ctx.content_lengths)
          msg += std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
        else
          msg += "fewer elements in array";
        return detail::error_in_array(r, std::move(msg));
      }
      return r.end_array();
    }
    return r.end_array();
  }
  return r.invalid_type(ctx.expecting);
}

template <class T>
void write_record_fields(Writer& w, const T& v, const Record<T>& rec) {
  for (const auto& f : rec.fields) {
    if (f.omit && f.omit(v)) continue;
    w.key(f.name);
    f.write(w, v);
  }
}

template <class T>
void record_fields_to_value(nlohmann::json& j, const T& v, const Record<T>& rec) {
  for (const auto& f : rec.fields) {
    if (f.omit && f.omit(v)) continue;
    f.to_value(j[std::string(f.name)], v);
  }
}

template <DescribedRecord T>
struct Codec<T> {
  static std::string_view expecting() { return Describe<T>::record().expecting; }
  static bool read(Reader& r, T& out) {
    const auto& rec = Describe<T>::record();
    RecordContext ctx;
    ctx.expecting = rec.expecting;
    ctx.length_text = rec.length_text;
    return read_record(r, out, rec, ctx);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_record_fields(w, v, Describe<T>::record());
    w.end_object();
  }
  static nlohmann::json to_value(const T& v) {
    nlohmann::json j = nlohmann::json::object();
    record_fields_to_value(j, v, Describe<T>::record());
    return j;
  }
};

// ---- Enums by name ----------------------------------------------------------------------------

template <class E>
struct Enum {
  std::string name;       // "RuntimeMode"
  std::string expecting;  // "enum RuntimeMode"
  std::vector<EnumName<E>> entries;
  std::vector<std::string_view> names;
};

template <class E>
Enum<E> make_enum(std::string_view name, std::initializer_list<EnumName<E>> entries) {
  Enum<E> e;
  e.name = std::string(name);
  e.expecting = "enum " + e.name;
  e.entries = entries;
  for (const auto& x : e.entries) e.names.push_back(x.name);
  return e;
}

template <class E>
concept DescribedEnum = requires {
  Describe<E>::enumeration();
};

// Reads a name from the list; the unknown-variant error lists every name in order.
bool read_enum_name(Reader& r, std::span<const std::string_view> names, std::size_t& index);

template <DescribedEnum E>
struct Codec<E> {
  static std::string_view expecting() { return Describe<E>::enumeration().expecting; }
  static bool read(Reader& r, E& out) {
    const auto& en = Describe<E>::enumeration();
    std::size_t index = 0;
    if (!read_enum_name(r, en.names, index)) return false;
    out = en.entries[index].value;
    return true;
  }
  static std::string_view name_of(const E& v) {
    for (const auto& x : Describe<E>::enumeration().entries)
      if (x.value == v) return x.name;
    return {};
  }
  static void write(Writer& w, const E& v) { w.string(name_of(v)); }
  static nlohmann::json to_value(const E& v) { return std::string(name_of(v)); }
};

// ---- Internally tagged enums ------------------------------------------------------------------

template <class V, class A>
TaggedVariant<V> variant(std::initializer_list<std::string_view> names) {
  TaggedVariant<V> tv;
  tv.names = names;
  const auto& rec = Describe<A>::record();
  tv.record_name = rec.name;
  tv.field_count = rec.fields.size();
  tv.all_default = rec.length_text.empty();
  tv.read = [](Reader& r, std::optional<V>& out, const TaggedVariant<V>& self, std::string_view tag,
               bool array_form) {
    const auto& rec = Describe<A>::record();
    RecordContext ctx;
    ctx.expecting = self.expecting;
    ctx.length_text = self.length_text;
    ctx.skip_key = tag;
    ctx.skip_first = array_form;
    ctx.content_lengths = true;
    ctx.ignore_surplus = rec.fields.empty();
    A a{};
    if (!read_record(r, a, rec, ctx)) return false;
    out.emplace(std::move(a));
    return true;
  };
  tv.write = [](Writer& w, const V& v, std::string_view tag, std::string_view name) {
    w.begin_object();
    w.key(tag);
    w.string(name);
    write_record_fields(w, std::get<A>(v), Describe<A>::record());
    w.end_object();
  };
  tv.to_value = [](nlohmann::json& j, const V& v, std::string_view tag, std::string_view name) {
    j = nlohmann::json::object();
    j[std::string(tag)] = std::string(name);
    record_fields_to_value(j, std::get<A>(v), Describe<A>::record());
  };
  return tv;
}

template <class V>
Tagged<V> make_tagged(std::string_view name, std::string_view tag,
                      std::initializer_list<TaggedVariant<V>> variants) {
  Tagged<V> t;
  t.name = std::string(name);
  t.tag = std::string(tag);
  t.expecting = "internally tagged enum " + t.name;
  t.variants = variants;
  for (auto& v : t.variants) {
    v.expecting = "struct variant " + t.name + "::" + v.record_name;
    if (!v.all_default)
      v.length_text = v.expecting + " with " + std::to_string(v.field_count) +
                      (v.field_count == 1 ? " element" : " elements");
  }
  for (const auto& v : t.variants)
    for (auto n : v.names) t.all_names.push_back(n);
  return t;
}

template <class V>
concept DescribedTagged = requires {
  Describe<V>::tagged();
};

namespace detail {
// First pass over a tagged value: checks the whole value and finds the tag. Gives the index into
// all_names and whether the value is an array.
bool scan_tagged(Reader& r, std::string_view tag, std::string_view expecting,
                 std::span<const std::string_view> names, std::size_t& name_index, bool& array_form,
                 std::size_t& start, std::size_t& end);
}  // namespace detail

template <DescribedTagged V>
struct Codec<V> {
  static std::string_view expecting() { return Describe<V>::tagged().expecting; }
  static bool read(Reader& r, V& out) {
    std::optional<V> v;
    if (!read_new(r, v)) return false;
    out = std::move(*v);
    return true;
  }
  // Reads without default-constructing V first.
  static bool read_new(Reader& r, std::optional<V>& out) {
    const auto& t = Describe<V>::tagged();
    std::size_t name_index = 0, start = 0, end = 0;
    bool array_form = false;
    if (!detail::scan_tagged(r, t.tag, t.expecting, t.all_names, name_index, array_form, start, end))
      return false;
    // Which variant owns the matched name.
    std::size_t k = 0;
    const TaggedVariant<V>* tv = nullptr;
    for (const auto& v : t.variants) {
      if (name_index < k + v.names.size()) {
        tv = &v;
        break;
      }
      k += v.names.size();
    }
    // The fields are built from the text already checked; such errors carry no position here
    // (an enclosing record or list gives them its own).
    Reader sub(r.text().substr(start, end - start));
    sub.set_positions(false);
    if (!tv->read(sub, out, *tv, t.tag, array_form)) {
      Error e = sub.take_error();
      e.line = e.column = 0;
      return r.fail(std::move(e));
    }
    return true;
  }
  static void write(Writer& w, const V& v) {
    const auto& t = Describe<V>::tagged();
    const auto& tv = t.variants[v.index()];
    tv.write(w, v, t.tag, tv.names[0]);
  }
  static nlohmann::json to_value(const V& v) {
    const auto& t = Describe<V>::tagged();
    const auto& tv = t.variants[v.index()];
    nlohmann::json j;
    tv.to_value(j, v, t.tag, tv.names[0]);
    return j;
  }
};

// ---- Entry points -----------------------------------------------------------------------------

template <class T>
Result<T> from_str(std::string_view text) {
  Reader r(text);
  if constexpr (requires(std::optional<T> & o) { Codec<T>::read_new(r, o); }) {
    std::optional<T> value;
    if (!Codec<T>::read_new(r, value) || !r.finish()) return unexpected(r.take_error());
    return std::move(*value);
  } else {
    T value{};
    if (!Codec<T>::read(r, value) || !r.finish()) return unexpected(r.take_error());
    return value;
  }
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
  auto r = from_str<T>(write_value(value));
  if (!r) {
    Error e = std::move(r.error());
    e.line = e.column = 0;
    return unexpected(std::move(e));
  }
  return r;
}

template <class T>
std::string to_text(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

template <class T>
nlohmann::json to_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace ostrel::json
