// Model files by type, and ZIP archives on libzip: every entry is extracted into a fresh folder
// (names confined to it, sizes checked against what the archive declares and never read past
// it), one model is chosen and imported, and the folder is removed on every way out.
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "model_asset/import_support.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace ostrel::model_asset {
namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Removes the extraction folder and everything in it when the import ends, whatever its outcome.
struct FolderRemover {
  fs::path folder;
  ~FolderRemover() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Streams one entry's content into its target, a new owner-only file (an earlier entry of the
// same cleaned name is replaced), in pieces: never more than one piece is held, and the bytes
// are counted as they come, so an entry holding more than it declares is refused at the first
// byte past its declared size, and the running total of the archive never passes its limit.
expected<void, ModelError> extract_entry(zip_file_t* entry, const std::string& name, std::uint64_t declared,
                                         const fs::path& target, std::uint64_t& extracted) {
  const auto write_error = [&](int code) {
    return unexpected(
        import_error(fmt::format("could not write {}", shown_path(target)), platform::os_error_text(code)));
  };
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(target, ec))) fs::remove(target, ec);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(platform::create_owner_only_file(target), &std::fclose);
  if (!out) return write_error(errno);
  static constexpr std::size_t kPiece = 256 * 1024;
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  std::uint64_t got_total = 0;
  for (;;) {
    // One byte past the declared size is asked for, so that an entry holding more is seen.
    const std::uint64_t room = declared + 1 - got_total;
    const zip_int64_t got = zip_fread(entry, piece.get(), std::min<std::uint64_t>(kPiece, room));
    if (got < 0) return unexpected(import_error(zip_file_strerror(entry)));
    if (got == 0) break;
    got_total += static_cast<std::uint64_t>(got);
    if (got_total > declared)
      return unexpected(import_error(
          fmt::format("ZIP entry {} is too large ({} bytes > max {} bytes)", name, got_total, declared)));
    extracted += static_cast<std::uint64_t>(got);
    if (extracted > kMaxZipTotalBytes)
      return unexpected(
          import_error(fmt::format("ZIP extraction exceeds {} bytes total", kMaxZipTotalBytes)));
    if (std::fwrite(piece.get(), 1, static_cast<std::size_t>(got), out.get()) !=
        static_cast<std::size_t>(got))
      return write_error(errno);
  }
  if (std::fflush(out.get()) != 0) return write_error(errno);
  return {};
}

}  // namespace

// The stored name as a relative path of its ordinary components: drive and share prefixes, root
// separators, "." and ".." are dropped (../../a/b.obj, /a/b.obj and C:\a\b.obj all give a/b.obj).
fs::path clean_zip_entry_name(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_separator(name[i])) ++i;
    const std::size_t start = i;
    while (i < name.size() && !is_separator(name[i])) ++i;
    if (i > start) parts.push_back(name.substr(start, i - start));
  }
  std::size_t skip = 0;
  // A share prefix (\\server\share\...) names a machine and a share, not folders of the archive.
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]))
    skip = std::min<std::size_t>(2, parts.size());
  fs::path out;
  for (std::size_t k = skip; k < parts.size(); ++k) {
    const std::string_view p = parts[k];
    if (p == "." || p == "..") continue;
    // A drive prefix ("C:") at the start of the name.
    if (k == skip && out.empty() && p.size() == 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
      continue;
    out /= std::string(p);
  }
  return out;
}

ModelResult<ArchiveCandidates> extract_model_archive(const fs::path& path, const fs::path& folder) {
  const std::string shown = shown_path(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return unexpected(import_error(fmt::format("could not open ZIP {}", shown),
                                   os_text(std::error_code(errno, std::generic_category()))));
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &zerr);
  if (source == nullptr) {
    std::fclose(file);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return unexpected(import_error(fmt::format("invalid ZIP {}", shown), std::move(text)));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &zerr));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return unexpected(import_error(fmt::format("invalid ZIP {}", shown), std::move(text)));
  }
  zip_error_fini(&zerr);
  zip_t* z = archive.get();

  const zip_int64_t entries = zip_get_num_entries(z, 0);
  if (entries < 0) return unexpected(import_error(fmt::format("invalid ZIP {}", shown), zip_strerror(z)));
  if (static_cast<std::uint64_t>(entries) > kMaxZipEntries)
    return unexpected(
        import_error(fmt::format("ZIP contains too many files ({} > max {})", entries, kMaxZipEntries)));

  // The folder lies in the system's shared temporary folder: owner-only, like all it holds.
  if (auto made = platform::create_owner_only_directories(folder); !made)
    return unexpected(import_error(fmt::format("could not create extract dir {}", shown_path(folder)),
                                   std::move(made.error())));

  std::uint64_t total = 0;
  std::uint64_t extracted = 0;  // bytes written so far, counted as they are read
  ArchiveCandidates found;
  auto& [gltf, glb, obj] = found;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0)
      return unexpected(import_error(fmt::format("could not read ZIP entry #{}", i), zip_strerror(z)));
    const std::string name = st.name != nullptr ? st.name : "";
    if (!name.empty() && is_separator(name.back())) continue;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, index, 0));
    if (!entry)
      return unexpected(import_error(fmt::format("could not read ZIP entry #{}", i), zip_strerror(z)));
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (declared > kMaxZipEntryBytes)
      return unexpected(import_error(fmt::format("ZIP entry {} is too large ({} bytes > max {} bytes)", name,
                                                 declared, kMaxZipEntryBytes)));
    total = declared > UINT64_MAX - total ? UINT64_MAX : total + declared;
    if (total > kMaxZipTotalBytes)
      return unexpected(
          import_error(fmt::format("ZIP extraction exceeds {} bytes total", kMaxZipTotalBytes)));
    const fs::path relative = clean_zip_entry_name(name);
    if (relative.empty()) continue;
    const fs::path target = folder / relative;
    if (auto made = platform::create_owner_only_directories(target.parent_path()); !made)
      return unexpected(import_error(fmt::format("could not create {}", shown_path(target.parent_path())),
                                     std::move(made.error())));

    auto written = extract_entry(entry.get(), name, declared, target, extracted);
    if (!written) return unexpected(std::move(written.error()));
    const auto ext = model_file_extension(relative);
    if (ext == "gltf" && !gltf) gltf = target;
    if (ext == "glb" && !glb) glb = target;
    if (ext == "obj" && !obj) obj = target;
  }
  return found;
}

ModelResult<ModelImport> import_zip_model(const fs::path& path, std::optional<std::string> source_name,
                                          const fs::path& temp_root) {
  const fs::path folder = temp_root / fmt::format("ostrel-zip-model-{}", Uuid::new_v4().to_string());
  // Whatever happens from here on, the folder goes (nothing to do before it is made).
  const FolderRemover remover{folder};
  auto found = extract_model_archive(path, folder);
  if (!found) return unexpected(std::move(found.error()));
  const auto& [gltf, glb, obj] = *found;
  const std::optional<fs::path> chosen = gltf ? gltf : glb ? glb : obj;
  if (!chosen) return unexpected(import_error("ZIP does not contain any .glb/.gltf/.obj model file"));
  if (!source_name) {
    const std::string file_name = chosen->filename().string();
    if (util::is_valid_utf8(file_name)) source_name = file_name;
  }
  if (chosen == obj) return import_obj_model(*chosen, std::move(source_name));
  return import_gltf_archive_member(*chosen, std::move(source_name), folder);
}

ModelResult<ModelImport> import_model_file(const fs::path& path, std::optional<std::string> source_name) {
  const auto ext = model_file_extension(path);
  if (ext == "gltf" || ext == "glb") return import_gltf_model(path, std::move(source_name));
  if (ext == "obj") return import_obj_model(path, std::move(source_name));
  if (ext == "zip") {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    return import_zip_model(path, std::move(source_name), ec ? fs::path("/tmp") : temp);
  }
  if (ext == "fbx") return unexpected(import_error("FBX files need conversion to GLB before import"));
  return unexpected(import_error("only .glb, .gltf, .obj, .zip, and converted .fbx files are supported"));
}

}  // namespace ostrel::model_asset
