// Inside the scenes area: the pieces of an address path, shared by the scene link readers.
#pragma once
#include <string_view>
#include <vector>

namespace ostrel::scenes {

// The non-empty pieces of a path between its "/", in order (views into `path`).
inline std::vector<std::string_view> url_path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace ostrel::scenes
