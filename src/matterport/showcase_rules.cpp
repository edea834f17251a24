// The public Showcase skybox rules: face file names made addresses through a template, the
// sweep object of a document, the sweep id of a face file name, and the ranking of groups of
// face addresses by quality. Pure functions over the documents the viewer loads.
#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "matterport/matterport.h"
#include "util/ascii.h"
#include "util/text.h"

namespace ostrel::matterport {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool is_https_prefixed(std::string_view text) { return text.size() >= 8 && text.starts_with("https://"); }

std::string member_path(const std::string& path, const std::string& key) {
  const std::string lower = util::ascii_lower(key);
  return path.empty() ? lower : path + "." + lower;
}

// The path of an address up to its last "/", or the whole text when it does not parse.
std::string face_directory(const std::string& address) {
  const auto parts = parse_absolute_url(address);
  if (!parts) return address;
  return parts->path.substr(0, std::min(parts->path.size(), parts->path.rfind('/')));
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view address) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(parsed->scheme());
  parts.has_host = parsed->has_authority() && !parsed->encoded_host().empty();
  parts.host = std::string(parsed->encoded_host());
  parts.path = std::string(parsed->encoded_path());
  return parts;
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
  const auto parsed_base = boost::urls::parse_uri(base);
  if (!parsed_base) return std::nullopt;
  const auto parsed_ref = boost::urls::parse_uri_reference(reference);
  if (!parsed_ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*parsed_base, *parsed_ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

std::optional<std::string> resolve_face_url(std::string_view name, std::string_view url_template) {
  const std::string t(trim_unicode(name));
  if (t.empty()) return std::nullopt;
  if (is_https_prefixed(t)) return t;
  std::string s(url_template);
  replace_all(s, "{{filename}}", t);
  replace_all(s, "{filename}", t);
  replace_all(s, "%s", t);
  if (s != url_template && is_https_prefixed(s)) return s;
  return resolve_url_reference(url_template, t);
}

void collect_template_face_urls(const nlohmann::json& value, const std::string& path,
                                std::string_view url_template, std::vector<std::string>& list) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const std::string v = util::ascii_lower(text);
    const std::string p = util::ascii_lower(path);
    const std::string_view cut = std::string_view(v).substr(0, v.find('?'));
    const bool image =
        cut.ends_with(".jpg") || cut.ends_with(".jpeg") || cut.ends_with(".png") || cut.ends_with(".webp");
    const bool skybox = p.find("skybox") != std::string::npos || v.find("skybox") != std::string::npos ||
                        p.ends_with(".children") || p.find(".skybox.children") != std::string::npos;
    if (image && skybox)
      if (auto address = resolve_face_url(text, url_template)) list.push_back(std::move(*address));
  } else if (value.is_array()) {
    for (const auto& element : value) collect_template_face_urls(element, path, url_template, list);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      collect_template_face_urls(member, member_path(path, key), url_template, list);
  }
}

std::vector<std::string> object_template_face_urls(const nlohmann::json& object,
                                                   std::string_view url_template) {
  std::vector<std::string> list;
  if (object.is_object())
    for (const auto& [key, member] : object.items())
      collect_template_face_urls(member, util::ascii_lower(key), url_template, list);
  return order_face_urls(list);
}

const nlohmann::json* find_sweep_object(const nlohmann::json& document, std::string_view sweep,
                                        std::string_view viewer_base) {
  if (document.is_object()) {
    if (object_id_matches(document, sweep) && object_template_face_urls(document, viewer_base).size() >= 6)
      return &document;
    for (const auto& [key, member] : document.items())
      if (const auto* hit = find_sweep_object(member, sweep, viewer_base)) return hit;
  } else if (document.is_array()) {
    for (const auto& element : document)
      if (const auto* hit = find_sweep_object(element, sweep, viewer_base)) return hit;
  }
  return nullptr;
}

std::optional<std::string> sweep_from_face_url(std::string_view address) {
  const auto parts = parse_absolute_url(address);
  if (!parts || !parts->path.starts_with('/')) return std::nullopt;
  const std::string segment =
      util::ascii_lower(std::string_view(parts->path).substr(parts->path.rfind('/') + 1));
  const auto at = segment.find("_skybox");
  if (at == std::string::npos) return std::nullopt;
  const std::string prefix = segment.substr(0, at);
  if (trim_unicode(prefix).empty()) return std::nullopt;
  return prefix;
}

void collect_json_strings(const nlohmann::json& value, std::vector<std::string>& list) {
  if (value.is_string()) {
    list.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& element : value) collect_json_strings(element, list);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) collect_json_strings(member, list);
  }
}

std::optional<RankedFaceGroup> rank_face_group(const std::vector<std::string>& addresses) {
  RankedFaceGroup group;
  group.addresses = order_face_urls(addresses);
  std::array<bool, 6> faces{};
  for (const auto& a : group.addresses)
    if (const auto face = skybox_face_index(a)) faces[static_cast<std::size_t>(*face)] = true;
  for (bool f : faces)
    if (!f) return std::nullopt;
  std::string path;
  if (!group.addresses.empty())
    if (const auto parts = parse_absolute_url(group.addresses.front())) path = util::ascii_lower(parts->path);
  const auto has = [&](std::string_view word) { return path.find(word) != std::string::npos; };
  group.rank = has("/overlay/") ? 0 : 1000;
  if (has("/pan/2k/")) {
    group.rank += 200;
  } else if (has("/pan/high/")) {
    group.rank += 120;
  } else if (has("/pan/4k/")) {
    group.rank += 80;
  } else if (has("/pan/low/")) {
    group.rank += 20;
  }
  return group;
}

std::vector<std::string> best_sweep_face_group(const nlohmann::json& document, std::string_view sweep,
                                               std::string_view url_template,
                                               const std::function<bool(const std::string&)>& allowed) {
  std::vector<std::string> strings;
  collect_json_strings(document, strings);
  std::map<std::string, std::vector<std::string>> sweeps;
  for (const auto& text : strings) {
    auto address = resolve_face_url(text, url_template);
    if (!address || !allowed(*address)) continue;
    auto key = sweep_from_face_url(*address);
    if (!key) continue;
    sweeps[*key].push_back(std::move(*address));
  }
  const std::string lowered = util::ascii_lower(trim_unicode(sweep));
  std::string undashed = lowered;
  std::erase(undashed, '-');
  auto found = sweeps.find(lowered);
  if (found == sweeps.end() && undashed != lowered) found = sweeps.find(undashed);
  if (found == sweeps.end()) return {};

  // Directories in the order first met, so that equal ranks always settle the same way.
  std::vector<std::pair<std::string, std::vector<std::string>>> directories;
  for (const auto& address : found->second) {
    const std::string directory = face_directory(address);
    auto it = std::find_if(directories.begin(), directories.end(),
                           [&](const auto& d) { return d.first == directory; });
    if (it == directories.end()) it = directories.insert(directories.end(), {directory, {}});
    it->second.push_back(address);
  }
  std::optional<RankedFaceGroup> best;
  for (const auto& [directory, addresses] : directories)
    if (auto ranked = rank_face_group(addresses); ranked && (!best || ranked->rank >= best->rank))
      best = std::move(ranked);
  return best ? std::move(best->addresses) : std::vector<std::string>{};
}

}  // namespace ostrel::matterport
