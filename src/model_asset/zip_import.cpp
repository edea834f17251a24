// Model files by type, and ZIP archives on libzip: every entry is extracted into a fresh folder
// (names confined to it, sizes checked against what the archive declares and never read past
// it), one model is chosen and imported, and the folder is removed on every way out.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "model_asset/import_support.h"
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

ModelResult<ModelImport> import_zip_model(const fs::path& path, std::optional<std::string> source_name,
                                          const fs::path& temp_root) {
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

  const fs::path folder = temp_root / fmt::format("ostrel-zip-model-{}", Uuid::new_v4().to_string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return unexpected(
        import_error(fmt::format("could not create extract dir {}", shown_path(folder)), os_text(ec)));
  const FolderRemover remover{folder};

  std::uint64_t total = 0;
  std::optional<fs::path> gltf, glb, obj;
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
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      return unexpected(
          import_error(fmt::format("could not create {}", shown_path(target.parent_path())), os_text(ec)));

    // The declared size is only a claim: at most one byte more is read, and an entry that holds
    // it is refused.
    std::vector<char> content(static_cast<std::size_t>(declared) + 1);
    std::uint64_t got_total = 0;
    while (got_total < content.size()) {
      const zip_int64_t got = zip_fread(entry.get(), content.data() + got_total, content.size() - got_total);
      if (got < 0) return unexpected(import_error(zip_file_strerror(entry.get())));
      if (got == 0) break;
      got_total += static_cast<std::uint64_t>(got);
    }
    if (got_total > declared)
      return unexpected(import_error(
          fmt::format("ZIP entry {} is too large ({} bytes > max {} bytes)", name, got_total, declared)));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
    if (!out)
      return unexpected(import_error(fmt::format("could not write {}", shown_path(target)),
                                     os_text(std::error_code(errno, std::generic_category()))));
    if (std::fwrite(content.data(), 1, got_total, out.get()) != got_total || std::fflush(out.get()) != 0)
      return unexpected(import_error(fmt::format("could not write {}", shown_path(target)),
                                     os_text(std::error_code(errno, std::generic_category()))));
    out.reset();
    const auto ext = model_file_extension(relative);
    if (ext == "gltf" && !gltf) gltf = target;
    if (ext == "glb" && !glb) glb = target;
    if (ext == "obj" && !obj) obj = target;
  }
  archive.reset();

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
