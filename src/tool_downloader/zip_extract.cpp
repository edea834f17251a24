// ZIP extraction for the tool archives (ffmpeg, Blender): every entry stays below the
// destination, whatever its name or its links say, and the recorded permission bits survive.
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tool_downloader/tool_downloader.h"

namespace ostrel::tool_downloader {
namespace fs = std::filesystem;

namespace {

// The file-type and permission bits of a Unix mode, as ZIP archives made on Unix record them in
// the upper half of an entry's external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeLink = 0120000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::size_t kMaxLinkTarget = 4096;
constexpr std::size_t kZipPiece = 1u << 20;

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// True when `path` (normalised) lies at or below `root` (normalised).
bool is_within(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// The entry's name as components below the destination, or an error for a name that is
// absolute, carries a drive, climbs with ".." or holds a NUL. Back slashes count as separators.
expected<fs::path, std::string> entry_relative_path(std::string_view raw) {
  std::string name(raw);
  for (char& c : name)
    if (c == '\\') c = '/';
  auto refuse = [&] {
    return unexpected(fmt::format("archive entry '{}' would land outside its folder", raw));
  };
  if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/') return refuse();
  if (name.size() >= 2 && name[1] == ':') return refuse();
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return refuse();
    if (!part.empty() && part != ".") out /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (out.empty()) return refuse();
  return out;
}

// The folder `dir` (below root) after resolving links must still be below root.
expected<void, std::string> check_resolved_within(const fs::path& canonical_root, const fs::path& dir,
                                                  std::string_view entry) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(dir, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));
  if (!is_within(canonical_root, real))
    return unexpected(
        fmt::format("archive entry '{}' would be written through a link leading outside its folder", entry));
  return {};
}

std::string archive_error(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

}  // namespace

expected<void, std::string> extract_zip_archive(const fs::path& archive, const fs::path& destination,
                                                std::uint64_t max_total_bytes) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected(fmt::format("Cannot open the archive {}: {}", archive.string(), text));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(destination, ec);
  if (ec) return unexpected(platform::os_error_text(ec.value()));

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::uint64_t total = 0;
  std::vector<char> buf(kZipPiece);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return unexpected(fmt::format("Cannot read archive entry {}: {}", i, archive_error(zip.get())));
    const std::string_view name(st.name);
    auto rel = entry_relative_path(name);
    if (!rel) return unexpected(rel.error());
    const fs::path target = root / *rel;

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    std::uint32_t mode = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX)
      mode = attributes >> 16;
    const bool is_dir = name.ends_with('/') || name.ends_with('\\') || (mode & kTypeMask) == kTypeDir;
    const bool is_link = (mode & kTypeMask) == kTypeLink;

    fs::create_directories(is_dir ? target : target.parent_path(), ec);
    if (ec) return unexpected(platform::os_error_text(ec.value()));
    if (auto ok = check_resolved_within(root, is_dir ? target : target.parent_path(), name); !ok) return ok;
    if (is_dir) continue;

    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > max_total_bytes - std::min(total, max_total_bytes))
      return unexpected(fmt::format("The archive unpacks to more than {} bytes", max_total_bytes));
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry)
      return unexpected(fmt::format("Cannot read archive entry '{}': {}", name, archive_error(zip.get())));

    // Whatever is in the way goes first, so that nothing is ever written through an old link.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
      if (fs::is_directory(fs::symlink_status(target, ec))) {
        return unexpected(fmt::format("archive entry '{}' names a folder of the archive", name));
      }
      fs::remove(target, ec);
      if (ec) return unexpected(platform::os_error_text(ec.value()));
    }

    if (is_link) {
      if (declared > kMaxLinkTarget) return unexpected(fmt::format("archive link '{}' is too long", name));
      std::string link(declared, '\0');
      const zip_int64_t n = zip_fread(entry.get(), link.data(), link.size());
      if (n < 0 || static_cast<std::uint64_t>(n) != declared)
        return unexpected(fmt::format("Cannot read archive entry '{}': {}", name, archive_error(zip.get())));
      // A link may only lead down from its own folder: with no absolute target and no "..", every
      // chain of links resolves below the destination, whatever order the entries come in.
      const fs::path link_target(link);
      bool climbs = false;
      for (const auto& part : link_target) climbs = climbs || part == "..";
      if (link.empty() || link.find('\0') != std::string::npos || link_target.is_absolute() || climbs)
        return unexpected(fmt::format("archive link '{}' points outside its folder ({})", name, link));
      fs::create_symlink(link_target, target, ec);
      if (ec) return unexpected(platform::os_error_text(ec.value()));
      total += declared;
      continue;
    }

    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return unexpected(platform::os_error_text(errno ? errno : EIO));
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
      if (n < 0)
        return unexpected(fmt::format("Cannot read archive entry '{}': {}", name, archive_error(zip.get())));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      if (written > declared)
        return unexpected(fmt::format("archive entry '{}' holds more than its declared size", name));
      if (!out.write(buf.data(), static_cast<std::streamsize>(n)))
        return unexpected(platform::os_error_text(errno ? errno : EIO));
    }
    out.close();
    if (!out) return unexpected(platform::os_error_text(errno ? errno : EIO));
    total += written;
    if (mode & 0777) {
      // The recorded bits, with the owner always able to read and replace the file.
      const auto perms = static_cast<fs::perms>(mode & 0777) | fs::perms::owner_read | fs::perms::owner_write;
      fs::permissions(target, perms, fs::perm_options::replace, ec);
      if (ec) return unexpected(platform::os_error_text(ec.value()));
    }
  }
  return {};
}

}  // namespace ostrel::tool_downloader
