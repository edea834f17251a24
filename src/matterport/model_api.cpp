// Matterport Model API: the credential forms and their Authorization header, the two GraphQL
// operations, and the readers of the answers (errors, the model object, the sweep's pano and its
// six skybox face addresses in face order). Pure functions; malformed answers give nothing.
#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "matterport/matterport.h"
#include "util/ascii.h"
#include "util/text.h"

namespace ostrel::matterport {

namespace {

bool is_credential_quote(char c) { return c == '"' || c == '\'' || c == ',' || c == ';'; }

std::string base64_encode(std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                   static_cast<unsigned char>(data[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += alphabet[n >> 6 & 63];
    out += alphabet[n & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string basic_authorization(std::string_view id, std::string_view secret) {
  std::string pair(id);
  pair += ':';
  pair += secret;
  return "Basic " + base64_encode(pair);
}

bool is_face_image(std::string_view lower_value) {
  const std::string_view cut = lower_value.substr(0, lower_value.find('?'));
  return cut.ends_with(".jpg") || cut.ends_with(".jpeg") || cut.ends_with(".png") || cut.ends_with(".webp");
}

bool is_skybox_place(std::string_view lower_path, std::string_view lower_value) {
  return lower_path.find("skybox") != std::string_view::npos ||
         lower_value.find("skybox") != std::string_view::npos || lower_path.ends_with(".children") ||
         lower_path.find(".skybox.children") != std::string_view::npos;
}

std::string child_path(const std::string& path, const std::string& key) {
  const std::string lower = util::ascii_lower(key);
  return path.empty() ? lower : path + "." + lower;
}

}  // namespace

// The documents as the Model API receives them: one member per line, indented as written in
// the request, with a line feed before the first line and eight blanks after the last.
const std::string_view kSweepAssetsOperation =
    "\n"
    "            query OstrelMatterportSweepAssets($modelId: ID!) {\n"
    "              model(id: $modelId) {\n"
    "                id\n"
    "                name\n"
    "                locations {\n"
    "                  id\n"
    "                  panos {\n"
    "                    id\n"
    "                    skybox(resolution: \"2k\") {\n"
    "                      id\n"
    "                      status\n"
    "                      format\n"
    "                      children\n"
    "                    }\n"
    "                  }\n"
    "                }\n"
    "              }\n"
    "            }\n"
    "        ";
const std::string_view kModelOperation =
    "\n"
    "            query OstrelMatterportModel($modelId: ID!) {\n"
    "              model(id: $modelId) {\n"
    "                id\n"
    "                name\n"
    "              }\n"
    "            }\n"
    "        ";

std::string model_api_request_body(std::string_view operation, std::string_view sid) {
  nlohmann::json body = {{"query", std::string(operation)}, {"variables", {{"modelId", std::string(sid)}}}};
  return body.dump();
}

std::string clean_credential_part(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (!t.empty() && is_credential_quote(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_credential_quote(t.back())) t.remove_suffix(1);
  return std::string(trim_unicode(t));
}

std::vector<std::string> credential_line_values(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= text.size() && out.size() < limit;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode(text.substr(start, end - start));
    start = end + 1;
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      line = line.substr(eq + 1);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      line = line.substr(colon + 1);
    }
    std::string value = clean_credential_part(line);
    if (!value.empty()) out.push_back(std::move(value));
  }
  return out;
}

std::string model_api_authorization_value(std::string_view token) {
  const std::string_view t = trim_unicode(token);
  if (const auto colon = t.find(':'); colon != std::string_view::npos) {
    const std::string id = clean_credential_part(t.substr(0, colon));
    const std::string secret = clean_credential_part(t.substr(colon + 1));
    if (!id.empty() && !secret.empty()) return basic_authorization(id, secret);
  }
  if (const auto lines = credential_line_values(t, 2); lines.size() == 2)
    return basic_authorization(lines[0], lines[1]);
  return "Bearer " + clean_credential_part(token);
}

std::vector<std::string> graphql_error_messages(const nlohmann::json& answer) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  const auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_array()) return out;
  for (const auto& e : *errors) {
    if (!e.is_object()) continue;
    const auto message = e.find("message");
    if (message != e.end() && message->is_string()) out.push_back(message->get<std::string>());
  }
  return out;
}

bool object_id_matches(const nlohmann::json& object, std::string_view id) {
  if (!object.is_object()) return false;
  for (const char* name : {"id", "sid", "uuid"}) {
    const auto member = object.find(name);
    if (member != object.end() && member->is_string() &&
        util::ascii_iequals(member->get_ref<const std::string&>(), id))
      return true;
  }
  return false;
}

const nlohmann::json* find_object_by_id(const nlohmann::json& value, std::string_view id) {
  if (value.is_object()) {
    if (object_id_matches(value, id)) return &value;
    for (const auto& [key, member] : value.items())
      if (const auto* hit = find_object_by_id(member, id)) return hit;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (const auto* hit = find_object_by_id(element, id)) return hit;
  }
  return nullptr;
}

const nlohmann::json* find_sweep_pano(const nlohmann::json& model, std::string_view sweep) {
  if (!model.is_object()) return nullptr;
  const auto locations = model.find("locations");
  if (locations == model.end() || !locations->is_array()) return nullptr;
  for (const auto& location : *locations) {
    if (!location.is_object()) continue;
    std::vector<const nlohmann::json*> panos;
    if (const auto list = location.find("panos"); list != location.end() && list->is_array())
      for (const auto& pano : *list)
        if (pano.is_object()) panos.push_back(&pano);
    for (const auto* pano : panos)
      if (object_id_matches(*pano, sweep)) return pano;
    if (!object_id_matches(location, sweep) || panos.empty()) continue;
    for (const auto* pano : panos)
      if (!pano_face_urls(*pano).empty()) return pano;
    return panos.front();
  }
  return nullptr;
}

std::vector<std::string> pano_face_urls(const nlohmann::json& pano) {
  std::vector<std::string> list;
  if (pano.is_object())
    for (const auto& [key, member] : pano.items())
      collect_absolute_face_urls(member, util::ascii_lower(key), list);
  return order_face_urls(list);
}

void collect_absolute_face_urls(const nlohmann::json& value, const std::string& path,
                                std::vector<std::string>& list) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::string v = util::ascii_lower(text);
    const std::string p = util::ascii_lower(path);
    if (v.size() >= 8 && v.starts_with("https://") && is_face_image(v) && is_skybox_place(p, v))
      list.push_back(text);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_absolute_face_urls(element, path, list);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      collect_absolute_face_urls(member, child_path(path, key), list);
  }
}

std::optional<int> skybox_face_index(std::string_view address) {
  const std::string lower = util::ascii_lower(address);
  for (int i = 0; i <= 5; ++i) {
    const char word[] = {'s', 'k', 'y', 'b', 'o', 'x', static_cast<char>('0' + i), '\0'};
    if (lower.find(word) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::vector<std::string> order_face_urls(const std::vector<std::string>& addresses) {
  std::vector<std::string> unique;
  std::set<std::string_view> seen;
  for (const auto& a : addresses)
    if (seen.insert(a).second) unique.push_back(a);
  std::array<std::optional<std::size_t>, 6> first{};
  for (std::size_t i = 0; i < unique.size(); ++i) {
    const auto face = skybox_face_index(unique[i]);
    if (!face) return unique;
    if (!first[static_cast<std::size_t>(*face)]) first[static_cast<std::size_t>(*face)] = i;
  }
  if (!std::all_of(first.begin(), first.end(), [](const auto& f) { return f.has_value(); })) return unique;
  std::vector<std::string> ordered;
  for (const auto& f : first) ordered.push_back(unique[*f]);
  return ordered;
}

}  // namespace ostrel::matterport
