// The results of a Sketchfab model search: the readers of a model document, the environment
// test, the listing filter that drops every model the runtime may not import, and the summaries.
// Sections: model readers, the environment test, the listing filter and summaries.
#include <array>
#include <string_view>

#include "sketchfab/json_members.h"
#include "sketchfab/sketchfab.h"
#include "util/ascii.h"
#include "util/text.h"

namespace ostrel::sketchfab {

// ---- Model readers ----------------------------------------------------------------------------------

std::vector<std::string> sketchfab_tag_names(const nlohmann::json& model) {
  std::vector<std::string> out;
  const nlohmann::json* tags = sketchfab_member(model, "tags");
  if (tags == nullptr || !tags->is_array()) return out;
  for (const nlohmann::json& tag : *tags) {
    const std::string* name =
        tag.is_string() ? tag.get_ptr<const std::string*>() : sketchfab_string(tag, "name");
    if (name == nullptr) continue;
    const std::string_view trimmed = trim_unicode(*name);
    if (trimmed.empty()) continue;
    out.emplace_back(trimmed);
    if (out.size() == 12) break;
  }
  return out;
}

std::vector<std::string> sketchfab_hint_texts(const nlohmann::json& model) {
  std::vector<std::string> out;
  for (const char* key : {"description", "slug", "staffpickedAt", "publishedAt"}) {
    if (const std::string* text = sketchfab_string(model, key)) out.push_back(*text);
  }
  for (const char* key : {"categories", "collections", "annotations"}) {
    const nlohmann::json* list = sketchfab_member(model, key);
    if (list == nullptr || !list->is_array()) continue;
    std::size_t taken = 0;
    for (const nlohmann::json& element : *list) {
      if (taken++ == 8) break;
      if (element.is_string()) {
        out.push_back(element.get<std::string>());
        continue;
      }
      for (const char* inner : {"name", "slug", "title"}) {
        if (const std::string* text = sketchfab_string(element, inner)) {
          out.push_back(*text);
          break;
        }
      }
    }
  }
  return out;
}

std::optional<std::uint64_t> sketchfab_glb_face_count(const nlohmann::json& model) {
  return sketchfab_non_negative(sketchfab_path(model, {"archives", "glb", "faceCount"}));
}

// ---- The environment test ---------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 26> kEnvironmentWords = {
    "environment", "room",    "interior", "house",  "home",     "apartment", "building", "street", "city",
    "town",        "world",   "scene",    "level",  "map",      "museum",    "gallery",  "cave",   "forest",
    "landscape",   "terrain", "castle",   "temple", "corridor", "hall",      "store",    "office"};

}  // namespace

bool classify_sketchfab_environment(const std::optional<std::string>& name,
                                    const std::vector<std::string>& tags,
                                    const std::vector<std::string>& hints) {
  // Every broad word is also an environment word, so a text with a broad word is a candidate
  // whatever object words it holds: the environment words alone decide.
  std::string text;
  const auto add = [&](const std::string& piece) {
    if (!text.empty()) text += ' ';
    text += util::ascii_lower(piece);
  };
  if (name) add(*name);
  for (const std::string& tag : tags) add(tag);
  for (const std::string& hint : hints) add(hint);
  for (std::string_view word : kEnvironmentWords) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// ---- The listing filter and summaries -------------------------------------------------------------

bool is_listable_result(const nlohmann::json& model, bool user_authenticated) {
  if (!model.is_object()) return false;
  const nlohmann::json* downloadable = sketchfab_member(model, "isDownloadable");
  if (downloadable == nullptr || !downloadable->is_boolean() || !downloadable->get<bool>()) return false;
  if (!sketchfab_price_is_free(model)) return false;
  if (sketchfab_is_true(model, "isAgeRestricted")) return false;
  const auto size = sketchfab_non_negative(sketchfab_path(model, {"archives", "glb", "size"}));
  if (!size || *size > kSketchfabMaxArchiveBytes) return false;
  const auto vertices = sketchfab_non_negative(sketchfab_path(model, {"archives", "glb", "vertexCount"}));
  if (!vertices || *vertices > kSketchfabMaxVertexCount) return false;
  const auto faces = sketchfab_glb_face_count(model);
  if (!faces || *faces > kSketchfabMaxFaceCount) return false;
  const std::optional<std::string> license = classify_sketchfab_license(model);
  if (license && is_allowed_sketchfab_license(*license)) return true;
  return user_authenticated && sketchfab_model_is_restricted(model);
}

nlohmann::ordered_json sketchfab_result_summary(const nlohmann::json& model) {
  const auto text_or_null = [](const std::string* text) -> nlohmann::ordered_json {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  const std::string* uid = sketchfab_string(model, "uid");
  out["uid"] = uid ? *uid : std::string();
  const std::string* name = sketchfab_string(model, "name");
  const std::string shown_name = name ? *name : std::string("Sketchfab model");
  out["name"] = shown_name;
  out["viewer_url"] = text_or_null(sketchfab_string(model, "viewerUrl"));
  out["creator"] = text_or_null(sketchfab_creator(model));
  const std::optional<std::string> license = classify_sketchfab_license(model);
  out["license"] =
      license && !license->empty() ? nlohmann::ordered_json(*license) : nlohmann::ordered_json(nullptr);
  const nlohmann::json* images = sketchfab_path(model, {"thumbnails", "images"});
  const std::string* thumbnail =
      images && images->is_array() && !images->empty() ? sketchfab_string((*images)[0], "url") : nullptr;
  out["thumbnail_url"] = text_or_null(thumbnail);
  out["vertex_count"] =
      sketchfab_non_negative(sketchfab_path(model, {"archives", "glb", "vertexCount"})).value_or(0);
  out["archive_size"] =
      sketchfab_non_negative(sketchfab_path(model, {"archives", "glb", "size"})).value_or(0);
  const std::vector<std::string> tags = sketchfab_tag_names(model);
  out["tags"] = tags;
  out["environment_candidate"] =
      classify_sketchfab_environment(shown_name, tags, sketchfab_hint_texts(model));
  return out;
}

}  // namespace ostrel::sketchfab
