// SSPROJ projects: a ZIP archive whose "document.json" lists the splat layers and whose
// "splat_{k}.ply" members hold them. Each layer is decoded from memory by the PLY reader, so a
// load never writes a file of its own.
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "gaussian_splat/readers.h"
#include "json/json.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {
namespace {
namespace ssproj_detail {

// One layer entry of "splats": its content is checked as JSON but never kept.
struct SkippedValue {};

struct SsprojDocument {
  std::vector<SkippedValue> splats;
};

}  // namespace ssproj_detail
}  // namespace
}  // namespace ostrel::gaussian_splat

template <>
struct ostrel::json::Codec<ostrel::gaussian_splat::ssproj_detail::SkippedValue> {
  using T = ostrel::gaussian_splat::ssproj_detail::SkippedValue;
  static std::string_view expecting() { return "any valid JSON value"; }
  static bool read(Reader& r, T&) { return r.skip_value(); }
  static void write(Writer& w, const T&) { w.null(); }
  static nlohmann::json to_value(const T&) { return nullptr; }
};

template <>
struct ostrel::json::Describe<ostrel::gaussian_splat::ssproj_detail::SsprojDocument> {
  using T = ostrel::gaussian_splat::ssproj_detail::SsprojDocument;
  static const Record<T>& record() {
    static const auto r = make_record<T>("SsprojDocument", {field<&T::splats>("splats")});
    return r;
  }
};

namespace ostrel::gaussian_splat {

SplatResult<SplatList> decode_ssproj_project(ZipArchive& archive) {
  using ssproj_detail::SsprojDocument;
  std::size_t layers = 0;
  {
    auto text = read_zip_member(archive, "document.json", MAX_BUNDLE_JSON_BYTES);
    if (!text) return unexpected(std::move(text.error()));
    auto document = json::from_str<SsprojDocument>(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!document) return unexpected(SplatError{"parse SSPROJ document.json", document.error().to_string()});
    layers = document->splats.size();
  }
  if (layers == 0) return unexpected(SplatError{"SSPROJ document contains no splats", {}});

  std::uint64_t embedded = 0;
  SplatList out;
  for (std::size_t k = 0; k < layers; ++k) {
    const std::string name = fmt::format("splat_{}.ply", k);
    auto member = read_zip_member(archive, name, MAX_SPLAT_FILE_BYTES);
    if (!member) return unexpected(std::move(member.error()));
    embedded += member->size();
    if (embedded > MAX_SPLAT_FILE_BYTES)
      return unexpected(
          SplatError{fmt::format("SSPROJ embedded PLY data is too large ({} bytes, max {} bytes)", embedded,
                                 MAX_SPLAT_FILE_BYTES),
                     {}});
    PlySource source(std::as_bytes(std::span(*member)));
    auto layer = parse_splat_ply(source);
    if (!layer)
      return unexpected(SplatError{fmt::format("decode SSPROJ member {}", name), layer.error().text()});
    const std::uint64_t total = out.size() + layer->size();
    if (total > MAX_SPLAT_COUNT)
      return unexpected(SplatError{
          fmt::format("SSPROJ contains too many splats ({} splats, max {})", total, MAX_SPLAT_COUNT), {}});
    if (out.empty())
      out = std::move(*layer);
    else
      out.insert(out.end(), layer->begin(), layer->end());
  }
  if (out.empty()) return unexpected(SplatError{"SSPROJ decoded no splats", {}});
  return out;
}

SplatResult<SplatList> read_ssproj_project(const std::filesystem::path& path) {
  const std::string shown = util::lossy_utf8(path.string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return unexpected(SplatError{fmt::format("stat {}", shown), platform::os_error_text(ec.value())});
  if (size > MAX_SPLAT_FILE_BYTES)
    return unexpected(SplatError{
        fmt::format("SSPROJ file is too large ({} bytes, max {} bytes)", size, MAX_SPLAT_FILE_BYTES), {}});
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return unexpected(
        SplatError{fmt::format("open {}", shown), platform::os_error_text(errno ? errno : ENOENT)});
  auto archive = ZipArchive::open(file);
  if (!archive) return unexpected(SplatError{fmt::format("read SSPROJ bundle {}", shown), archive.error()});
  return decode_ssproj_project(*archive);
}

}  // namespace ostrel::gaussian_splat
