// The plain .splat reader (32-byte records without a header) and the KSPLAT reader (a 4 KiB
// main header, a table of 1 KiB section headers, then the sections' buckets and records at
// compression levels 0 to 2).
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <system_error>

#include "gaussian_splat/readers.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {

namespace {

std::string shown(const std::filesystem::path& path) { return util::lossy_utf8(path.string()); }

// Little-endian reads at an offset the caller has checked.
template <class T>
T le(std::span<const std::byte> bytes, std::uint64_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
float le_f32(std::span<const std::byte> bytes, std::uint64_t at) {
  return std::bit_cast<float>(le<std::uint32_t>(bytes, at));
}
std::uint8_t byte_at(std::span<const std::byte> bytes, std::uint64_t at) {
  return std::to_integer<std::uint8_t>(bytes[at]);
}

constexpr std::uint64_t kPlainRecord = 32;
constexpr std::uint64_t kMaxPlainBytes = MAX_SPLAT_COUNT * kPlainRecord;

// The length checks of a .splat file, in the order the reader makes them.
std::optional<SplatError> plain_length_refusal(std::uint64_t length) {
  if (length % kPlainRecord != 0) return SplatError{".splat file size is not divisible by 32 bytes", {}};
  if (length > kMaxPlainBytes)
    return SplatError{fmt::format(".splat file contains too many splats ({} splats, max {})",
                                  length / kPlainRecord, MAX_SPLAT_COUNT),
                      {}};
  return std::nullopt;
}

// Rotation byte b is the component b / 255 x 2 - 1.
float rotation_byte(std::uint8_t b) { return static_cast<float>(b) / 255.0f * 2.0f - 1.0f; }

}  // namespace

SplatResult<SplatList> decode_plain_splat(std::span<const std::byte> file) {
  if (auto refused = plain_length_refusal(file.size())) return unexpected(std::move(*refused));
  SplatList out(file.size() / kPlainRecord);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = i * kPlainRecord;
    auto& s = out[i];
    for (int a = 0; a < 3; ++a) {
      s.position[a] = le_f32(file, at + 4 * a);
      s.scale[a] = scale_floor(le_f32(file, at + 12 + 4 * a));
      s.color[a] = byte_color(byte_at(file, at + 24 + a));
    }
    s.color[3] = byte_color(byte_at(file, at + 27));
    s.rotation =
        normalize_quaternion({rotation_byte(byte_at(file, at + 29)), rotation_byte(byte_at(file, at + 30)),
                              rotation_byte(byte_at(file, at + 31)), rotation_byte(byte_at(file, at + 28))});
  }
  return out;
}

SplatResult<SplatList> read_plain_splat(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return unexpected(SplatError{fmt::format("stat {}", shown(path)), platform::os_error_text(ec.value())});
  if (size > MAX_SPLAT_FILE_BYTES)
    return unexpected(SplatError{
        fmt::format(".splat file is too large ({} bytes, max {} bytes)", size, MAX_SPLAT_FILE_BYTES), {}});
  // The length checks run on the size first, so that a file they refuse is never read; the
  // bytes read are checked again below, as the file may have changed meanwhile.
  if (auto refused = plain_length_refusal(size)) return unexpected(std::move(*refused));
  auto bytes = platform::read_file(path);
  if (!bytes) return unexpected(SplatError{bytes.error(), {}});
  return decode_plain_splat(std::as_bytes(std::span(*bytes)));
}

// ---- KSPLAT ------------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kMainHeader = 4096;
constexpr std::uint64_t kSectionHeader = 1024;

struct Section {
  std::uint64_t splats = 0;      // decoded from this section
  std::uint64_t partial_at = 0;  // partially filled bucket lengths
  std::uint64_t partial_count = 0;
  std::uint64_t buckets_at = 0;  // bucket records
  std::uint64_t bucket_count = 0;
  std::uint64_t bucket_storage = 0;  // bytes per bucket record
  std::uint64_t bucket_size = 1;     // splats per full bucket
  std::uint64_t full_buckets = 0;
  std::uint64_t records_at = 0;
  std::uint64_t record_bytes = 0;
  float scale_range = 1.0f;
  float position_factor = 0.0f;
};

SplatError plain_error(std::string message) { return SplatError{std::move(message), {}}; }

// a + b and a * b refused on overflow.
bool add_to(std::uint64_t& a, std::uint64_t b) { return !__builtin_add_overflow(a, b, &a); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// What the main header says: how many section headers the table holds and how many are used,
// the splats the file claims and its compression level, each checked.
struct KsplatHeader {
  std::uint64_t max_sections = 0;
  std::uint64_t section_count = 0;
  std::uint64_t splat_count = 0;
  std::uint16_t level = 0;
};

expected<KsplatHeader, SplatError> read_ksplat_header(std::span<const std::byte> file) {
  const std::uint64_t length = file.size();
  if (length < kMainHeader) return unexpected(plain_error("KSPLAT file is too small for the 4KB header"));
  const auto major = byte_at(file, 0);
  const auto minor = byte_at(file, 1);
  if (major != 0 || minor == 0)
    return unexpected(
        plain_error(fmt::format("KSPLAT version {}.{} is not supported; expected 0.1+", major, minor)));
  KsplatHeader h;
  h.max_sections = le<std::uint32_t>(file, 4);
  h.section_count = le<std::uint32_t>(file, 8);
  h.splat_count = le<std::uint32_t>(file, 16);
  h.level = le<std::uint16_t>(file, 20);
  if (h.level > 2)
    return unexpected(plain_error(fmt::format("KSPLAT compression level {} is not supported", h.level)));
  if (h.splat_count == 0) return unexpected(plain_error("KSPLAT contains no splats"));
  if (h.splat_count > MAX_SPLAT_COUNT)
    return unexpected(plain_error(
        fmt::format("KSPLAT contains too many splats ({} splats, max {})", h.splat_count, MAX_SPLAT_COUNT)));
  const std::uint64_t table_end = kMainHeader + kSectionHeader * h.max_sections;  // at most 2^42: no overflow
  if (table_end > length) return unexpected(plain_error("KSPLAT section headers exceed file length"));
  return h;
}

// Lays out the sections, checking every one against the file before anything is decoded. The
// first section's data starts after the whole table of section headers.
expected<std::vector<Section>, SplatError> lay_out_sections(std::span<const std::byte> file,
                                                            const KsplatHeader& header) {
  const std::uint64_t length = file.size();
  const std::uint16_t level = header.level;
  std::vector<Section> sections;
  std::uint64_t offset = kMainHeader + kSectionHeader * header.max_sections;
  std::uint64_t remaining = header.splat_count;
  const std::uint64_t used = std::min(header.section_count, header.max_sections);
  for (std::uint64_t i = 0; i < used; ++i) {
    const std::uint64_t h = kMainHeader + kSectionHeader * i;
    const std::uint64_t count = le<std::uint32_t>(file, h);
    const std::uint64_t max_count = le<std::uint32_t>(file, h + 4);
    if (max_count == 0) continue;
    const std::uint16_t sh_degree = le<std::uint16_t>(file, h + 40);
    if (sh_degree > 2)
      return unexpected(plain_error(fmt::format("KSPLAT SH degree {} is not supported", sh_degree)));
    Section s;
    s.splats = count == 0 ? std::min(max_count, remaining) : std::min(count, max_count);
    s.bucket_size = std::max<std::uint64_t>(le<std::uint32_t>(file, h + 8), 1);
    s.bucket_count = le<std::uint32_t>(file, h + 12);
    const float block_size = le_f32(file, h + 16);
    s.bucket_storage = level == 0 ? 0 : std::max<std::uint64_t>(le<std::uint16_t>(file, h + 20), 12);
    const std::uint32_t range = le<std::uint32_t>(file, h + 24);
    s.scale_range = range != 0 ? static_cast<float>(range) : (level == 0 ? 1.0f : 32767.0f);
    s.full_buckets = le<std::uint32_t>(file, h + 32);
    s.partial_count = le<std::uint32_t>(file, h + 36);
    const std::uint64_t coefficients = sh_degree == 0 ? 0 : (sh_degree == 1 ? 9 : 24);
    s.record_bytes =
        level == 0 ? 44 + 4 * coefficients : (level == 1 ? 24 + 2 * coefficients : 24 + coefficients);

    std::uint64_t bucket_bytes = 0;
    std::uint64_t record_area = 0;
    s.partial_at = offset;
    s.buckets_at = offset;
    bool fits =
        add_to(s.buckets_at, 4 * s.partial_count) && mul(s.bucket_count, s.bucket_storage, bucket_bytes);
    s.records_at = s.buckets_at;
    fits = fits && add_to(s.records_at, bucket_bytes) && mul(max_count, s.record_bytes, record_area);
    std::uint64_t end = s.records_at;
    fits = fits && add_to(end, record_area);
    if (!fits) return unexpected(plain_error("KSPLAT section size overflow"));
    if (end > length) return unexpected(plain_error(fmt::format("KSPLAT section {} exceeds file length", i)));
    if (level != 0) s.position_factor = block_size * 0.5f / std::max(s.scale_range, 1.0f);
    remaining -= std::min(remaining, s.splats);
    offset = end;
    sections.push_back(s);
  }
  return sections;
}

// Finds the bucket of each splat of one section in turn. The partially filled bucket ranges
// follow one another, and the splat index only grows, so one cursor walks them once per section
// (the first range that holds the index, as a fresh walk would find).
class BucketCursor {
 public:
  explicit BucketCursor(const Section& s) : s_(s) {
    if (!mul(s.bucket_size, s.full_buckets, partial_start_))
      partial_start_ = std::numeric_limits<std::uint64_t>::max();
    full_end_ = partial_start_;
  }

  // The centre of the bucket that holds splat `j` of the section; (0, 0, 0) without buckets.
  expected<Vec3, SplatError> centre(std::span<const std::byte> file, std::uint64_t j) {
    if (s_.bucket_count == 0) return Vec3{0.0f, 0.0f, 0.0f};
    std::uint64_t index = 0;
    if (j < full_end_) {
      index = j / s_.bucket_size;
    } else {
      for (;;) {
        if (partial_ == s_.partial_count) {
          index = s_.full_buckets + s_.partial_count;
          break;
        }
        const std::uint64_t len_at = s_.partial_at + 4 * partial_;
        if (len_at + 4 > file.size()) return unexpected(plain_error("read past end of buffer"));
        const std::uint64_t len = le<std::uint32_t>(file, len_at);
        if (j >= partial_start_ && j - partial_start_ < len) {
          index = s_.full_buckets + partial_;
          break;
        }
        partial_start_ = partial_start_ > std::numeric_limits<std::uint64_t>::max() - len
                             ? std::numeric_limits<std::uint64_t>::max()
                             : partial_start_ + len;
        ++partial_;
      }
    }
    index = std::min(index, s_.bucket_count - 1);
    const std::uint64_t b = s_.buckets_at + index * s_.bucket_storage;
    return Vec3{le_f32(file, b), le_f32(file, b + 4), le_f32(file, b + 8)};
  }

 private:
  const Section& s_;
  std::uint64_t partial_ = 0;
  std::uint64_t partial_start_ = 0;
  std::uint64_t full_end_ = 0;
};

// One uncompressed record: float position, scale and rotation, byte colour.
GaussianSplat uncompressed_splat(std::span<const std::byte> file, std::uint64_t at) {
  GaussianSplat g;
  for (int a = 0; a < 3; ++a) {
    g.position[a] = le_f32(file, at + 4 * a);
    g.scale[a] = scale_floor(le_f32(file, at + 12 + 4 * a));
  }
  g.rotation = normalize_quaternion(
      {le_f32(file, at + 28), le_f32(file, at + 32), le_f32(file, at + 36), le_f32(file, at + 24)});
  for (int ch = 0; ch < 4; ++ch) g.color[ch] = byte_color(byte_at(file, at + 40 + ch));
  return g;
}

// One compressed record: position quantised around its bucket's centre, half-float scale and
// rotation, byte colour.
GaussianSplat compressed_splat(std::span<const std::byte> file, std::uint64_t at, const Section& s,
                               const Vec3& centre) {
  GaussianSplat g;
  for (int a = 0; a < 3; ++a) {
    const float q = static_cast<float>(le<std::uint16_t>(file, at + 2 * a));
    g.position[a] = (q - s.scale_range) * s.position_factor + centre[a];
    g.scale[a] = scale_floor(half_to_float(le<std::uint16_t>(file, at + 6 + 2 * a)));
  }
  g.rotation = normalize_quaternion(
      {half_to_float(le<std::uint16_t>(file, at + 14)), half_to_float(le<std::uint16_t>(file, at + 16)),
       half_to_float(le<std::uint16_t>(file, at + 18)), half_to_float(le<std::uint16_t>(file, at + 12))});
  for (int ch = 0; ch < 4; ++ch) g.color[ch] = byte_color(byte_at(file, at + 20 + ch));
  return g;
}

// Appends the section's splats to `out` until it holds `splat_count`.
expected<void, SplatError> decode_section(std::span<const std::byte> file, const Section& s,
                                          std::uint16_t level, std::uint64_t splat_count, SplatList& out) {
  BucketCursor buckets(s);
  for (std::uint64_t j = 0; j < s.splats && out.size() < splat_count; ++j) {
    const std::uint64_t at = s.records_at + j * s.record_bytes;
    if (level == 0) {
      out.push_back(uncompressed_splat(file, at));
      continue;
    }
    const auto centre = buckets.centre(file, j);
    if (!centre) return unexpected(centre.error());
    out.push_back(compressed_splat(file, at, s, *centre));
  }
  return {};
}

}  // namespace

SplatResult<SplatList> decode_ksplat(std::span<const std::byte> file) {
  const auto header = read_ksplat_header(file);
  if (!header) return unexpected(header.error());
  const auto sections = lay_out_sections(file, *header);
  if (!sections) return unexpected(sections.error());
  // The output is sized for what the sections can hold, never for a count the file only claims.
  std::uint64_t decodable = 0;
  for (const auto& s : *sections) decodable += s.splats;  // each at most 2^32, at most 2^32 sections
  SplatList out;
  out.reserve(std::min(header->splat_count, decodable));
  for (const auto& s : *sections) {
    if (auto decoded = decode_section(file, s, header->level, header->splat_count, out); !decoded)
      return unexpected(decoded.error());
    if (out.size() >= header->splat_count) break;
  }
  if (out.empty()) return unexpected(plain_error("KSPLAT decoded no splats"));
  return out;
}

SplatResult<SplatList> read_ksplat(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return unexpected(SplatError{fmt::format("read KSPLAT {}", shown(path)), bytes.error()});
  return decode_ksplat(std::as_bytes(std::span(*bytes)));
}

}  // namespace ostrel::gaussian_splat
