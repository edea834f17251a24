// Reading the public SuperSplat gallery page: scene cards found by their "/scene/{id}" links,
// with the title, creator and thumbnail the text near each link carries. The page's layout is
// outside the system: a page that does not match yields no results rather than an error.
#include <set>

#include "scenes/scenes.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::scenes {

namespace {

constexpr std::size_t kCardWindowBytes = 1800;

int digit_value(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < radix ? v : -1;
}

// The scalar value of "digits" (an optional leading "+", then at least one digit), when it is
// a valid Unicode scalar value.
std::optional<std::uint32_t> numeric_entity(std::string_view digits, int radix) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0x10FFFF) return std::nullopt;
  }
  if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> entity_text(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  std::optional<std::uint32_t> cp;
  if (name.starts_with("#x") || name.starts_with("#X")) {
    cp = numeric_entity(name.substr(2), 16);
  } else if (name.starts_with('#')) {
    cp = numeric_entity(name.substr(1), 10);
  }
  if (!cp) return std::nullopt;
  std::string out;
  util::append_utf8(out, *cp);
  return out;
}

bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_scene_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_user_char(char c) { return is_scene_id_char(c) || c == '.'; }

std::string clean(std::string_view text) { return normalize_display_text(decode_html_entities(text)); }

// The text between the first "<tag>" and the next "</tag>", tags removed, trimmed and cleaned.
std::optional<std::string> element_text(std::string_view window, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t a = window.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = window.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view inner = window.substr(from, b - from);
  std::string plain;
  for (std::size_t i = 0; i < inner.size();) {
    if (inner[i] == '<') {
      const std::size_t end = inner.find('>', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    plain += inner[i++];
  }
  return clean(trim_unicode(plain));
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    if (auto replaced = entity_text(text.substr(amp + 1, semi - amp - 1))) {
      out += *replaced;
    } else {
      out.append(text.substr(amp, semi + 1 - amp));
    }
    i = semi + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string normalize_display_text(std::string_view text) {
  std::string out;
  bool in_white = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = util::decode_utf8(text, i);
    if (!decoded) {  // not UTF-8: read as U+FFFD, which is dropped
      ++i;
      continue;
    }
    const std::uint32_t c = decoded->code_point;
    const std::string_view raw = text.substr(i, decoded->length);
    i += decoded->length;
    if (is_unicode_space(c)) {
      in_white = true;
      continue;
    }
    if (c == 0xFFFD || is_control(c)) continue;
    if (in_white && !out.empty()) out += ' ';
    in_white = false;
    if (c >= 0x2018 && c <= 0x201B) {
      out += '\'';
    } else if (c >= 0x201C && c <= 0x201F) {
      out += '"';
    } else if (c == 0x2013 || c == 0x2014 || c == 0x2212) {
      out += '-';
    } else {
      out.append(raw);
    }
  }
  return out;
}

std::optional<std::string> html_attribute_value(std::string_view window, std::string_view name) {
  const std::string marker = std::string(name) + "=\"";
  const std::size_t at = window.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + marker.size();
  const std::size_t end = window.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return clean(window.substr(from, end - from));
}

std::vector<GalleryScene> scrape_gallery_page(std::string_view page, std::size_t limit) {
  std::vector<GalleryScene> out;
  std::set<std::string, std::less<>> seen;
  static constexpr std::string_view kMarker = "/scene/";
  std::size_t pos = 0;
  while (out.size() < limit) {
    const std::size_t at = page.find(kMarker, pos);
    if (at == std::string_view::npos) break;
    pos = at + kMarker.size();
    std::size_t end = pos;
    while (end < page.size() && is_scene_id_char(page[end])) ++end;
    const std::string_view id = page.substr(pos, end - pos);
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);

    const std::string_view window = util::cut_utf8(page.substr(pos), kCardWindowBytes);

    GalleryScene scene;
    scene.id = std::string(id);
    std::optional<std::string> title = html_attribute_value(window, "title");
    if (!title) title = html_attribute_value(window, "alt");
    if (!title) title = element_text(window, "h3");
    scene.title = title ? std::move(*title) : "SuperSplat scene " + scene.id;

    static constexpr std::string_view kUser = "/user?id=";
    if (const std::size_t u = window.find(kUser); u != std::string_view::npos) {
      std::size_t e = u + kUser.size();
      while (e < window.size() && is_user_char(window[e])) ++e;
      if (e > u + kUser.size()) scene.creator = clean(window.substr(u + kUser.size(), e - u - kUser.size()));
    }

    const std::string splat_marker = "/splat/" + scene.id + "/";
    if (const std::size_t s = window.find(splat_marker); s != std::string_view::npos) {
      const std::size_t src = window.substr(0, s).rfind("src=\"");
      if (src != std::string_view::npos) {
        const std::size_t from = src + 5;
        const std::size_t close = window.find('"', from);
        if (close != std::string_view::npos)
          scene.thumbnail_url = decode_html_entities(window.substr(from, close - from));
      }
    }
    out.push_back(std::move(scene));
  }
  return out;
}

}  // namespace ostrel::scenes
