// Readers of the members of Sketchfab's JSON documents that the search, the checks and the
// download share: each gives nothing for a member that is missing or of another kind.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace ostrel::sketchfab {

// The member of an object, or null (not an object, no such member).
inline const nlohmann::json* sketchfab_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member that is a string.
inline const std::string* sketchfab_string(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = sketchfab_member(value, key);
  return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// A member of members, e.g. {"archives", "glb", "size"}.
inline const nlohmann::json* sketchfab_path(const nlohmann::json& value,
                                            std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &value;
  for (const char* key : keys) {
    at = sketchfab_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A non-negative integer (never a fraction, however whole).
inline std::optional<std::uint64_t> sketchfab_non_negative(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Whether the member is the boolean true.
inline bool sketchfab_is_true(const nlohmann::json& value, const char* key) {
  const nlohmann::json* member = sketchfab_member(value, key);
  return member && member->is_boolean() && member->get<bool>();
}

// `price` absent, null, a string blank or "0" after trimming, or the integer 0.
inline bool sketchfab_price_is_free(const nlohmann::json& model) {
  const nlohmann::json* price = sketchfab_member(model, "price");
  if (price == nullptr || price->is_null()) return true;
  if (price->is_string()) {
    const std::string_view trimmed = trim_unicode(price->get_ref<const std::string&>());
    return trimmed.empty() || trimmed == "0";
  }
  const auto whole = sketchfab_non_negative(price);
  return whole && *whole == 0;
}

// user.displayName, else user.username.
inline const std::string* sketchfab_creator(const nlohmann::json& model) {
  const nlohmann::json* user = sketchfab_member(model, "user");
  if (user == nullptr) return nullptr;
  if (const std::string* shown = sketchfab_string(*user, "displayName")) return shown;
  return sketchfab_string(*user, "username");
}

}  // namespace ostrel::sketchfab
