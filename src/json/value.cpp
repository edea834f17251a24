// Generic values: any JSON text read into an `nlohmann::json` with the strict reader's checks,
// and written back in the generic form.
#include <cmath>

#include "json/json.h"

namespace ostrel::json {

bool read_value(Reader& r, nlohmann::json& out) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      out = nullptr;
      return r.read_null("null");
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      std::string_view s;
      if (!r.read_string_view(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!r.begin_array("any valid JSON value")) return false;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (;;) {
        bool has = false;
        if (!r.next_element(has)) return false;
        if (!has) break;
        if (!read_value(r, arr.emplace_back())) return false;
      }
      return r.end_array();
    }
    case '{': {
      if (!r.begin_object("any valid JSON value")) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(has, key)) return false;
        if (!has) break;
        auto [it, inserted] = obj.try_emplace(std::string(key));
        if (!inserted) return detail::error_in_object(r, text::duplicate_field(it->first));
        if (!r.colon() || !read_value(r, it->second)) return false;
      }
      return r.end_object();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Reader::Number num;
        if (!r.read_number(num, "any valid JSON value")) return false;
        switch (num.kind) {
          case Reader::Number::Kind::U64:
            out = num.u;
            break;
          case Reader::Number::Kind::I64:
            out = num.i;
            break;
          case Reader::Number::Kind::F64:
            out = num.f;
            break;
        }
        return true;
      }
      if (c == -1) return r.fail_syntax("EOF while parsing a value", true);
      return r.fail_syntax("expected value", true);
  }
}

Result<nlohmann::json> parse_value(std::string_view text) {
  Reader r(text);
  nlohmann::json v;
  if (!read_value(r, v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json f32_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

nlohmann::json f64_value(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace ostrel::json
