// Where the helper tools are: the lookups of start-up, of the bootstrap and of the FBX import.
#include "tool_downloader/tool_downloader.h"

#include <system_error>

#include "platform/env.h"
#include "platform/process.h"
#include "tool_downloader/quiet_fs.h"

namespace ostrel::tool_downloader {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> program_folder() {
  if (auto exe = platform::current_executable_path()) return exe->parent_path();
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_tool(const std::string& name, const fs::path& tools_dir) {
  const std::string file = platform::executable_file_name(name);
  if (auto dir = program_folder()) {
    if (fs::path p = *dir / "tools" / file; is_file(p)) return p;
  }
  if (fs::path p = tools_dir / file; is_file(p)) return p;
  for (const fs::path& dir : platform::search_path_folders()) {
    if (fs::path p = dir / file; is_file(p)) return p;
    if (fs::path p = dir / name; is_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_local_tool_copy(const std::string& file_name) {
  const std::optional<fs::path> dir = program_folder();
  if (!dir) return std::nullopt;
  if (fs::path p = *dir / "tools" / file_name; is_file(p)) return p;
  if (fs::path p = *dir / file_name; is_file(p)) return p;
  // The working folder's tools are taken only when it is the program's own folder: any other
  // working folder (a download folder, a shared drive) could hand the runtime a program to install.
  std::error_code ec;
  if (const fs::path cwd = fs::current_path(ec); !ec && fs::equivalent(cwd, *dir, ec)) {
    if (fs::path p = cwd / "tools" / file_name; is_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_blender(const fs::path& tools_dir) {
  const std::string file = platform::executable_file_name("blender");
  if (auto dir = program_folder()) {
    if (fs::path p = *dir / "tools" / "blender" / file; is_file(p)) return p;
    if (fs::path p = *dir / "tools" / file; is_file(p)) return p;
  }
  if (fs::path p = tools_dir / "blender" / file; is_file(p)) return p;
  if (fs::path p = tools_dir / file; is_file(p)) return p;
  for (const fs::path& dir : platform::search_path_folders()) {
    if (fs::path p = dir / file; is_file(p)) return p;
    if (fs::path p = dir / "blender"; is_file(p)) return p;
  }
  return std::nullopt;
}

}  // namespace ostrel::tool_downloader
