#include "tool_downloader/tool_fixtures.h"

#include <algorithm>
#include <stdexcept>

#include "support/temp_dir.h"

namespace ostrel::test {
namespace fs = std::filesystem;

bool is_executable_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  const auto p = fs::status(file, ec).permissions();
  return (p & fs::perms::owner_exec) != fs::perms::none;
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ostrel::test
