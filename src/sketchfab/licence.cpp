// The checks of a Sketchfab model before its download: the licence classifier, the visibility test
// and the attribution. Sections: licences and visibility, the attribution.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "sketchfab/json_members.h"
#include "sketchfab/sketchfab.h"
#include "util/ascii.h"

namespace ostrel::sketchfab {

// ---- Licences and visibility ------------------------------------------------------------------------

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> classify_sketchfab_license(const nlohmann::json& model) {
  const nlohmann::json* license = sketchfab_member(model, "license");
  if (license == nullptr) return std::nullopt;
  if (license->is_string()) return util::ascii_lower(license->get_ref<const std::string&>());
  if (!license->is_object() || license->empty()) return std::nullopt;
  if (const std::string* slug = sketchfab_string(*license, "slug")) return util::ascii_lower(*slug);
  const std::string* label = sketchfab_string(*license, "label");
  if (label == nullptr) return std::nullopt;
  std::string text = util::ascii_lower(*label);
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"creative commons", "cc"}, {"attribution", "by"},    {"noncommercial", "nc"}, {"non-commercial", "nc"},
      {"noderivs", "nd"},         {"no derivatives", "nd"}, {"sharealike", "sa"},    {"share alike", "sa"}};
  for (const auto& [from, to] : kWords) replace_all(text, from, to);
  for (char& c : text) {
    if (c == '_' || c == ' ') c = '-';
  }
  replace_all(text, "cc-", "");
  if (text.find("public-domain") != std::string::npos || text.find("cc0") != std::string::npos) return "cc0";
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    const bool known = part == "by" || part == "nc" || part == "nd" || part == "sa";
    if (known && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '-';
    out += part;
  }
  return out;
}

bool is_allowed_sketchfab_license(std::string_view license_class) {
  static constexpr std::string_view kAllowed[] = {"by",       "by-sa",    "by-nd", "by-nc",
                                                  "by-nc-sa", "by-nc-nd", "cc0"};
  for (std::string_view allowed : kAllowed) {
    if (util::ascii_iequals(license_class, allowed)) return true;
  }
  return false;
}

bool sketchfab_model_is_restricted(const nlohmann::json& model) {
  if (!model.is_object()) return false;
  if (const nlohmann::json* published = sketchfab_member(model, "isPublished");
      published && published->is_boolean() && !published->get<bool>())
    return true;
  if (sketchfab_is_true(model, "isPrivate") || sketchfab_is_true(model, "private")) return true;
  if (const std::string* visibility = sketchfab_string(model, "visibility")) {
    const std::string lower = util::ascii_lower(*visibility);
    return lower == "restricted" || lower == "unlisted" || lower == "private";
  }
  return false;
}

// ---- The attribution ----------------------------------------------------------------------------------

namespace {

std::optional<std::string> text_of(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

SketchfabAttribution sketchfab_attribution_of(const nlohmann::json& detail) {
  SketchfabAttribution out;
  out.uid = text_of(sketchfab_string(detail, "uid")).value_or("");
  out.name = text_of(sketchfab_string(detail, "name")).value_or("Sketchfab model");
  out.viewer_url = text_of(sketchfab_string(detail, "viewerUrl"));
  out.creator = text_of(sketchfab_creator(detail));
  if (const nlohmann::json* user = sketchfab_member(detail, "user"))
    out.creator_url = text_of(sketchfab_string(*user, "profileUrl"));
  if (const nlohmann::json* license = sketchfab_member(detail, "license")) {
    if (license->is_string()) {
      out.license = license->get<std::string>();
    } else {
      out.license = text_of(sketchfab_string(*license, "label"));
      if (!out.license) out.license = text_of(sketchfab_string(*license, "slug"));
      out.license_url = text_of(sketchfab_string(*license, "url"));
    }
  }
  return out;
}

nlohmann::ordered_json serialize_sketchfab_attribution(const SketchfabAttribution& a) {
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["uid"] = a.uid;
  out["name"] = a.name;
  out["viewer_url"] = optional(a.viewer_url);
  out["creator"] = optional(a.creator);
  out["creator_url"] = optional(a.creator_url);
  out["license"] = optional(a.license);
  out["license_url"] = optional(a.license_url);
  out["provider"] = a.provider;
  return out;
}

}  // namespace ostrel::sketchfab
