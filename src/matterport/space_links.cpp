// Matterport space links as operators paste them (bare SIDs, viewer and page addresses), the
// show address of a space, and the sweep members of the active Matterport scene.
#include <utility>

#include "matterport/matterport.h"
#include "scenes/path_pieces.h"
#include "util/percent.h"
#include "util/text.h"

namespace ostrel::matterport {

using scenes::LiveSceneProvider;
using scenes::url_host;
using scenes::url_path_pieces;
using scenes::url_query_value;

bool is_matterport_sid(std::string_view text) {
  if (text.size() != 11) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> parse_matterport_input(std::string_view input) {
  const std::string_view t = trim_unicode(input);
  if (t.empty()) return std::nullopt;
  if (t.find("://") == std::string_view::npos) {
    if (t.size() <= 3) return std::nullopt;
    if (!t.starts_with("www.")) {
      if (is_matterport_sid(t)) return std::string(t);
      return std::nullopt;
    }
  }
  // An address, read as it is: "www." gets no scheme in front.
  if (auto m = url_query_value(t, "m")) {
    const std::string_view value = trim_unicode(*m);
    if (is_matterport_sid(value)) return std::string(value);
  }
  const std::string path = url_host(t);
  const std::vector<std::string_view> pieces = url_path_pieces(path);
  if (pieces.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view word = pieces[i];
    if ((word == "s" || word == "vr" || word == "show") && is_matterport_sid(pieces[i + 1]))
      return std::string(pieces[i + 1]);
  }
  if (is_matterport_sid(pieces.back())) return std::string(pieces.back());
  return std::nullopt;
}

std::string matterport_show_url(std::string_view viewer_origin, std::string_view sid) {
  std::string out(viewer_origin);
  out += "/show?m=";
  out += util::percent_encode(sid);
  return out;
}

std::optional<LiveSceneRef> matterport_summary_from_input(std::string_view input,
                                                          std::string_view viewer_origin) {
  const std::string_view t = trim_unicode(input);
  if (t.empty()) return std::nullopt;
  auto sid = parse_matterport_input(t);
  if (!sid) return std::nullopt;
  LiveSceneRef ref;
  ref.title = "Matterport model " + *sid;
  ref.source_url = matterport_show_url(viewer_origin, *sid);
  ref.embed_url = ref.source_url;
  ref.id = std::move(*sid);
  ref.provider = LiveSceneProvider::Matterport;
  return ref;
}

void set_matterport_sweep_fields(std::optional<LiveSceneInfo>& active,
                                 std::optional<std::string> native_asset_kind,
                                 std::optional<std::string> graph_source,
                                 std::optional<std::string> current_sweep_id,
                                 std::optional<std::string> movement_status,
                                 std::optional<std::string> permission_source) {
  if (!active) return;
  active->native_asset_kind = std::move(native_asset_kind);
  active->graph_source = std::move(graph_source);
  active->current_sweep_id = std::move(current_sweep_id);
  active->movement_status = std::move(movement_status);
  active->permission_source = std::move(permission_source);
  active->movement_available = true;
}

}  // namespace ostrel::matterport
