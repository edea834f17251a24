// SuperSplat scene references as operators paste them, and the address parts the scene parsers
// share. Pure text functions: no I/O.
#include <array>

#include "scenes/path_pieces.h"
#include "scenes/scenes.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/text.h"

namespace ostrel::scenes {

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// 6 to 128 bytes of the id alphabet.
bool is_bare_id(std::string_view text) {
  if (text.size() < 6 || text.size() > 128) return false;
  for (char c : text)
    if (!is_id_char(c)) return false;
  return true;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

LiveSceneRef scene_of(std::string id, std::string_view site_host) {
  LiveSceneRef ref;
  ref.title = "SuperSplat scene " + id;
  ref.source_url = supersplat_scene_page(site_host, id);
  ref.embed_url = ref.source_url;
  ref.id = std::move(id);
  ref.provider = LiveSceneProvider::SuperSplat;
  return ref;
}

}  // namespace

std::string supersplat_scene_page(std::string_view site_host, std::string_view id) {
  std::string out = "https://";
  out += site_host;
  out += "/scene/";
  out += util::percent_encode(id);
  return out;
}

std::optional<LiveSceneRef> parse_supersplat_input(std::string_view input, std::string_view site_host) {
  std::string_view text = strip_leading(trim_unicode(input), '#');
  if (text.empty()) return std::nullopt;

  const std::string host_slash = std::string(site_host) + "/";
  const std::string host_query = std::string(site_host) + "?";
  const bool bare = text.find("://") == std::string_view::npos && !text.starts_with("www.") &&
                    !text.starts_with(host_slash) && !text.starts_with(host_query) &&
                    !text.starts_with("/scene/") && text.find(host_slash) == std::string_view::npos;
  if (bare) {
    if (!is_bare_id(text)) return std::nullopt;
    return scene_of(std::string(text), site_host);
  }

  const std::string address = text.find("://") != std::string_view::npos || text.starts_with("www.")
                                  ? std::string(text)
                                  : "https://" + std::string(strip_leading(text, '/'));

  if (auto value = url_query_value(address, "id")) {
    const std::string_view id = strip_leading(trim_unicode(*value), '#');
    if (!id.empty()) return scene_of(std::string(id), site_host);
  }

  const std::string path = url_host(address);
  const std::vector<std::string_view> pieces = url_path_pieces(path);
  if (pieces.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "scene" && !trim_unicode(pieces[i + 1]).empty())
      return scene_of(std::string(strip_leading(pieces[i + 1], '#')), site_host);
  }
  if (!is_bare_id(pieces.back())) return std::nullopt;
  return scene_of(std::string(pieces.back()), site_host);
}

std::optional<std::string> url_query_value(std::string_view address, std::string_view key) {
  const std::size_t q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(q + 1);
  if (const std::size_t next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    if (name != key) continue;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string decoded = util::percent_decode(raw, util::PlusMeans::Plus);
    if (util::is_valid_utf8(decoded)) return decoded;
  }
  return std::nullopt;
}

std::string url_host(std::string_view address) {
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos)
    address.remove_prefix(scheme + 3);
  const std::size_t slash = address.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
  if (const std::size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  return "/" + std::string(strip_leading(path, '/'));
}

bool url_path_extension(std::string_view address) {
  const std::string path = util::ascii_lower(address.substr(0, address.find('?')));
  if (path.empty()) return false;
  static constexpr std::array<std::string_view, 10> suffixes = {
      ".ply", ".compressed.ply", ".splat", ".ksplat", ".spz", ".glb", ".gltf", ".ssproj", ".sog", ".ssog"};
  for (std::string_view s : suffixes)
    if (path.ends_with(s)) return true;
  return false;
}

}  // namespace ostrel::scenes
