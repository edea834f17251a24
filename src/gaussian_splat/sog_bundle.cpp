// SOG and SSOG bundles: a ZIP archive holding "meta.json" and five images whose pixels carry
// the splat attributes (16-bit quantised log positions split over two images, codebook indices
// for log scales and colours, packed quaternions). Also the bounded, name-checked member read that
// the project reader shares.
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "gaussian_splat/readers.h"
#include "json/json.h"
#include "platform/fs.h"
#include "util/utf8.h"

// ---- meta.json ---------------------------------------------------------------------------------

namespace ostrel::gaussian_splat {
namespace {

struct SogMeansMeta {
  std::array<float, 3> mins{};
  std::array<float, 3> maxs{};
  std::vector<std::string> files;  // the low bytes, then the high bytes
};

struct SogCodebookMeta {
  std::vector<float> codebook;
  std::vector<std::string> files;
};

struct SogFilesMeta {
  std::vector<std::string> files;
};

struct SogMeta {
  std::uint32_t version = 0;
  std::uint64_t count = 0;
  SogMeansMeta means;
  SogCodebookMeta scales;
  SogFilesMeta quats;
  SogCodebookMeta sh0;
};

}  // namespace
}  // namespace ostrel::gaussian_splat

template <>
struct ostrel::json::Describe<ostrel::gaussian_splat::SogMeansMeta> {
  using T = ostrel::gaussian_splat::SogMeansMeta;
  static const Record<T>& record() {
    static const auto r = make_record<T>(
        "SogMeansMeta", {field<&T::mins>("mins"), field<&T::maxs>("maxs"), field<&T::files>("files")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::gaussian_splat::SogCodebookMeta> {
  using T = ostrel::gaussian_splat::SogCodebookMeta;
  static const Record<T>& record() {
    static const auto r =
        make_record<T>("SogCodebookMeta", {field<&T::codebook>("codebook"), field<&T::files>("files")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::gaussian_splat::SogFilesMeta> {
  using T = ostrel::gaussian_splat::SogFilesMeta;
  static const Record<T>& record() {
    static const auto r = make_record<T>("SogFilesMeta", {field<&T::files>("files")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::gaussian_splat::SogMeta> {
  using T = ostrel::gaussian_splat::SogMeta;
  static const Record<T>& record() {
    static const auto r = make_record<T>(
        "SogMeta", {field<&T::version>("version"), field<&T::count>("count"), field<&T::means>("means"),
                    field<&T::scales>("scales"), field<&T::quats>("quats"), field<&T::sh0>("sh0")});
    return r;
  }
};

namespace ostrel::gaussian_splat {

// ---- The archive ---------------------------------------------------------------------------------

namespace {

// Decoding one image may take at most this much memory.
constexpr std::uint64_t kMaxSogDecodeBytes = 536'870'912;
// Members are read in pieces of this size (or less, near the cap).
constexpr std::uint64_t kReadPiece = 1u << 20;

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

SplatError plain(std::string message) { return SplatError{std::move(message), {}}; }

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

expected<ZipArchive, std::string> ZipArchive::open(std::FILE* file) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);  // closes the file
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

expected<ZipArchive, std::string> ZipArchive::open(std::span<const std::byte> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return unexpected(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

SplatResult<std::vector<std::uint8_t>> read_zip_member(ZipArchive& archive, std::string_view name,
                                                       std::uint64_t max_bytes) {
  if (name.find("..") != std::string_view::npos || name.starts_with('/') || name.starts_with('\\'))
    return unexpected(plain(fmt::format("SOG meta references unsafe archive path: {}", name)));
  const auto missing = [&](std::string cause) {
    return unexpected(SplatError{fmt::format("SOG archive missing {}", name), std::move(cause)});
  };
  zip_t* z = archive.get();
  // A member name never holds a NUL, so a name that does names no member (rather than the
  // member its first part would name as a C string).
  if (name.find('\0') != std::string_view::npos) return missing(zip_code_text(ZIP_ER_NOENT));
  const std::string c_name(name);
  const zip_int64_t index = zip_name_locate(z, c_name.c_str(), 0);
  if (index < 0) return missing(zip_strerror(z));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) return missing(zip_strerror(z));
  const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
  if (sized && st.size > max_bytes)
    return unexpected(plain(fmt::format("SOG archive member {} is too large ({} bytes, max {} bytes)", name,
                                        st.size, max_bytes)));
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!file) return missing(zip_strerror(z));

  // The recorded size is only a claim: the data is read to its end, one byte past the cap at
  // most, so a member that holds more than it declares is still caught without being read whole.
  const std::uint64_t limit = max_bytes + 1;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min(sized ? st.size + 1 : kReadPiece, limit)));
  while (out.size() < limit) {
    const std::size_t at = out.size();
    const std::uint64_t want = std::min<std::uint64_t>(limit - at, kReadPiece);
    out.resize(at + static_cast<std::size_t>(want));
    const zip_int64_t got = zip_fread(file.get(), out.data() + at, want);
    if (got < 0)
      return unexpected(SplatError{fmt::format("read SOG archive member {}", name),
                                   std::string(zip_file_strerror(file.get()))});
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (out.size() > max_bytes)
    return unexpected(plain(
        fmt::format("SOG archive member {} exceeded max size ({} bytes) while reading", name, max_bytes)));
  return out;
}

// ---- Images and packed values ---------------------------------------------------------------------

SplatResult<SogImage> load_sog_image(ZipArchive& archive, std::string_view name) {
  auto bytes = read_zip_member(archive, name, MAX_SOG_IMAGE_BYTES);
  if (!bytes) return unexpected(std::move(bytes.error()));
  const auto dimensions_failure = [&](std::string cause) {
    return unexpected(SplatError{fmt::format("read SOG image dimensions {}", name), std::move(cause)});
  };
  // The format comes from the signature in the leading bytes, never from the member's name.
  const auto format = image::sniff_image_format(*bytes);
  if (!format) return dimensions_failure("the data is not an image of a known format");
  const auto header = image::read_image_header(*bytes, *format);
  if (!header) return dimensions_failure(header.error());
  const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
  if (pixels > MAX_SOG_IMAGE_PIXELS)
    return unexpected(plain(fmt::format("SOG image {} is too large ({}x{} = {} pixels, max {} pixels)", name,
                                        header->width, header->height, pixels, MAX_SOG_IMAGE_PIXELS)));
  auto decoded =
      image::decode_image(*bytes, *format, {.max_dimension = 0, .max_decoded_bytes = kMaxSogDecodeBytes});
  if (!decoded) return unexpected(SplatError{fmt::format("decode SOG image {}", name), decoded.error()});
  return SogImage{decoded->width, decoded->height, std::move(decoded->rgba)};
}

SplatResult<void> check_sog_codebook(std::string_view name, std::size_t entries) {
  if (entries != 256)
    return unexpected(plain(fmt::format("SOG {} codebook has {} entries, expected 256", name, entries)));
  return {};
}

SplatResult<std::array<float, 4>> decode_sog_quaternion(std::uint32_t word) {
  const std::uint32_t mode = word >> 24;
  if (mode < 252) return unexpected(plain(fmt::format("Invalid SOG quaternion mode byte {}", mode)));
  const auto component = [](std::uint32_t byte) {
    return (static_cast<float>(byte) / 255.0f - 0.5f) * 2.0f / 1.4142135f;
  };
  const float others[3] = {component(word & 0xFFu), component(word >> 8 & 0xFFu),
                           component(word >> 16 & 0xFFu)};
  const float largest =
      std::sqrt(std::max(0.0f, 1.0f - others[0] * others[0] - others[1] * others[1] - others[2] * others[2]));
  // The writers pack the quaternion in the order the PLY files they read store it, (w, x, y, z):
  // the mode names an index of that order, and the three stored components fill the others.
  const std::uint32_t slot = mode - 252;
  std::array<float, 4> wxyz{};
  for (std::uint32_t i = 0, k = 0; i < 4; ++i) wxyz[i] = i == slot ? largest : others[k++];
  return normalize_quaternion({wxyz[1], wxyz[2], wxyz[3], wxyz[0]});
}

// ---- The bundle ------------------------------------------------------------------------------------

namespace {

// The first check of meta.json that fails, in the reader's order.
SplatResult<void> check_meta(const SogMeta& meta) {
  if (meta.version != 2)
    return unexpected(plain(fmt::format("Unsupported SOG version {}; expected version 2", meta.version)));
  if (meta.count == 0) return unexpected(plain("SOG bundle contains no splats"));
  if (meta.count > MAX_SPLAT_COUNT)
    return unexpected(plain(
        fmt::format("SOG bundle contains too many splats ({} splats, max {})", meta.count, MAX_SPLAT_COUNT)));
  const struct {
    std::string_view key;
    std::size_t given;
    std::size_t expected;
  } file_counts[] = {{"means", meta.means.files.size(), 2},
                     {"scales", meta.scales.files.size(), 1},
                     {"quats", meta.quats.files.size(), 1},
                     {"sh0", meta.sh0.files.size(), 1}};
  for (const auto& f : file_counts)
    if (f.given != f.expected)
      return unexpected(
          plain(fmt::format("SOG {} declares {} files, expected {}", f.key, f.given, f.expected)));
  if (auto ok = check_sog_codebook("scales", meta.scales.codebook.size()); !ok) return ok;
  return check_sog_codebook("sh0", meta.sh0.codebook.size());
}

// sign(t) (e^|t| - 1), by the sign bit of t; a NaN stays NaN.
float unlog(float t) { return std::copysign(std::expm1(std::fabs(t)), t); }

}  // namespace

SplatResult<SplatList> decode_sog_bundle(ZipArchive& archive) {
  SogMeta meta;
  {
    auto text = read_zip_member(archive, "meta.json", MAX_BUNDLE_JSON_BYTES);
    if (!text) return unexpected(std::move(text.error()));
    auto parsed =
        json::from_str<SogMeta>(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!parsed) return unexpected(SplatError{"parse SOG meta.json", parsed.error().to_string()});
    meta = std::move(*parsed);
  }
  if (auto ok = check_meta(meta); !ok) return unexpected(std::move(ok.error()));

  // The five images, in this order; each member's stored bytes are dropped once it is decoded.
  struct Slot {
    std::string_view label;  // in the dimension message
    const std::string* member;
    SogImage image;
  };
  Slot slots[] = {{"means_l", &meta.means.files[0], {}},
                  {"means_u", &meta.means.files[1], {}},
                  {"scales", &meta.scales.files[0], {}},
                  {"quats", &meta.quats.files[0], {}},
                  {"sh0", &meta.sh0.files[0], {}}};
  for (auto& slot : slots) {
    auto image = load_sog_image(archive, *slot.member);
    if (!image) return unexpected(std::move(image.error()));
    slot.image = std::move(*image);
  }
  const std::uint32_t width = slots[0].image.width;
  const std::uint32_t height = slots[0].image.height;
  for (const auto& slot : std::span(slots).subspan(1))
    if (slot.image.width != width || slot.image.height != height)
      return unexpected(plain(fmt::format("SOG image {} has dimensions ({}, {}), expected ({}, {})",
                                          slot.label, slot.image.width, slot.image.height, width, height)));
  const std::uint64_t capacity = std::uint64_t{width} * height;
  if (capacity < meta.count)
    return unexpected(
        plain(fmt::format("SOG meta count {} exceeds image capacity {}", meta.count, capacity)));

  const auto& low = slots[0].image.rgba;
  const auto& high = slots[1].image.rgba;
  const auto& scales = slots[2].image.rgba;
  const auto& quats = slots[3].image.rgba;
  const auto& sh0 = slots[4].image.rgba;
  const auto& mins = meta.means.mins;
  const auto& maxs = meta.means.maxs;
  // Splat i is pixel (i mod W, i div W) of every image: row-major from the top left, so its
  // bytes start at 4 i. Pixels beyond the count are never read.
  SplatList out(static_cast<std::size_t>(meta.count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t p = i * 4;
    auto& s = out[i];
    for (std::size_t a = 0; a < 3; ++a) {
      const float q = static_cast<float>(high[p + a] * 256u + low[p + a]);
      s.position[a] = unlog(q / 65535.0f * (maxs[a] - mins[a]) + mins[a]);
      // The codebook holds the natural logarithms of the scales, as the usual writers store them.
      s.scale[a] = exponential_scale(meta.scales.codebook[scales[p + a]]);
      s.color[a] = sh_dc_color(meta.sh0.codebook[sh0[p + a]]);
    }
    s.color[3] = byte_color(sh0[p + 3]);
    const std::uint32_t word = std::uint32_t{quats[p]} | std::uint32_t{quats[p + 1]} << 8 |
                               std::uint32_t{quats[p + 2]} << 16 | std::uint32_t{quats[p + 3]} << 24;
    auto rotation = decode_sog_quaternion(word);
    if (!rotation) return unexpected(std::move(rotation.error()));
    s.rotation = *rotation;
  }
  return out;
}

SplatResult<ZipArchive> open_splat_archive(const std::filesystem::path& path, std::string_view kind,
                                           std::string_view read_context) {
  const std::string shown = util::lossy_utf8(path.string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return unexpected(SplatError{fmt::format("stat {}", shown), platform::os_error_text(ec.value())});
  if (size > MAX_SPLAT_FILE_BYTES)
    return unexpected(plain(
        fmt::format("{} file is too large ({} bytes, max {} bytes)", kind, size, MAX_SPLAT_FILE_BYTES)));
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return unexpected(
        SplatError{fmt::format("open {}", shown), platform::os_error_text(errno ? errno : ENOENT)});
  auto archive = ZipArchive::open(file);
  if (!archive) return unexpected(SplatError{fmt::format("{} {}", read_context, shown), archive.error()});
  return std::move(*archive);
}

SplatResult<SplatList> read_sog_bundle(const std::filesystem::path& path) {
  auto archive = open_splat_archive(path, "SOG/SSOG", "read ZIP SOG bundle");
  if (!archive) return unexpected(std::move(archive.error()));
  return decode_sog_bundle(*archive);
}

}  // namespace ostrel::gaussian_splat
