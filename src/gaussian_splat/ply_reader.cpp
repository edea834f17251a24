// The PLY splat reader: ASCII and binary little-endian vertex data, read once through a buffered
// source. Sections: the byte source; the header (lines, then their interpretation and checks);
// the vertex decoding of both modes.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "gaussian_splat/readers.h"
#include "platform/fs.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {

// ---- Byte source ---------------------------------------------------------------------------------

namespace {
constexpr std::size_t kBufferBytes = 8192;
constexpr std::string_view kEndOfFile = "failed to fill whole buffer";
}  // namespace

SplatResult<PlySource> PlySource::open(const std::filesystem::path& path) {
  const auto shown = util::lossy_utf8(path.string());
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status))
    return unexpected(SplatError{fmt::format("open {}", shown), platform::os_error_text(EISDIR)});
  PlySource source;
  source.file_ = std::fopen(path.c_str(), "rb");
  if (!source.file_)
    return unexpected(SplatError{fmt::format("open {}", shown), platform::os_error_text(errno)});
  const auto size = std::filesystem::file_size(path, ec);
  source.file_left_ = ec ? 0 : size;
  source.buffer_.reserve(kBufferBytes);
  return source;
}

PlySource::PlySource(std::span<const std::byte> bytes) : memory_(bytes) {}

PlySource::PlySource(PlySource&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      file_left_(other.file_left_),
      buffer_(std::move(other.buffer_)),
      memory_(other.memory_),
      pos_(other.pos_),
      error_(std::move(other.error_)) {}

PlySource::~PlySource() {
  if (file_) std::fclose(file_);
}

// Memory: the data itself is the buffer. A file: refills the 8 KiB buffer; false at its end or
// on a read error (then error_ is set).
bool PlySource::fill() {
  if (!file_) return false;
  buffer_.resize(kBufferBytes);
  const std::size_t got = std::fread(buffer_.data(), 1, kBufferBytes, file_);
  if (got == 0 && std::ferror(file_)) error_ = platform::os_error_text(errno);
  buffer_.resize(got);
  pos_ = 0;
  file_left_ -= std::min<std::uint64_t>(file_left_, got);
  return got > 0;
}

expected<bool, std::string> PlySource::read_line(std::string& line, std::size_t max_bytes) {
  line.clear();
  for (;;) {
    const std::span<const std::byte> data = file_ ? std::span<const std::byte>(buffer_) : memory_;
    if (pos_ >= data.size()) {
      if (!fill()) {
        if (!error_.empty()) return unexpected(error_);
        return !line.empty();
      }
      continue;
    }
    const auto* begin = reinterpret_cast<const char*>(data.data()) + pos_;
    const std::size_t avail = data.size() - pos_;
    const void* lf = std::memchr(begin, '\n', avail);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
    if (line.size() + take > max_bytes) return unexpected(std::string("line too long"));
    line.append(begin, take);
    pos_ += take;
    if (lf) return true;
  }
}

expected<void, std::string> PlySource::read_exact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::span<const std::byte> data = file_ ? std::span<const std::byte>(buffer_) : memory_;
    if (pos_ < data.size()) {
      const std::size_t n = std::min(out.size() - done, data.size() - pos_);
      std::memcpy(out.data() + done, data.data() + pos_, n);
      done += n;
      pos_ += n;
      continue;
    }
    if (!file_) return unexpected(std::string(kEndOfFile));
    // Large reads go straight into the output, past the buffer.
    const std::size_t got = std::fread(out.data() + done, 1, out.size() - done, file_);
    file_left_ -= std::min<std::uint64_t>(file_left_, got);
    done += got;
    if (done < out.size()) {
      if (std::ferror(file_)) return unexpected(platform::os_error_text(errno));
      return unexpected(std::string(kEndOfFile));
    }
  }
  return {};
}

std::uint64_t PlySource::remaining() const {
  if (!file_) return memory_.size() - std::min(pos_, memory_.size());
  return file_left_ + (buffer_.size() - std::min(pos_, buffer_.size()));
}

// ---- Header ------------------------------------------------------------------------------------------

namespace {

enum class PlyMode { Unset, Ascii, Binary };

enum class PlyType { I8, U8, I16, U16, I32, U32, F32, F64 };

struct TypeName {
  std::string_view name;
  PlyType type;
  std::uint32_t bytes;
};

constexpr TypeName kTypes[] = {
    {"char", PlyType::I8, 1},    {"int8", PlyType::I8, 1},     {"uchar", PlyType::U8, 1},
    {"uint8", PlyType::U8, 1},   {"short", PlyType::I16, 2},   {"int16", PlyType::I16, 2},
    {"ushort", PlyType::U16, 2}, {"uint16", PlyType::U16, 2},  {"int", PlyType::I32, 4},
    {"uint", PlyType::U32, 4},   {"float", PlyType::F32, 4},   {"float32", PlyType::F32, 4},
    {"double", PlyType::F64, 8}, {"float64", PlyType::F64, 8},
};

const TypeName* find_type(std::string_view name) {
  for (const auto& t : kTypes)
    if (t.name == name) return &t;
  return nullptr;
}

struct Property {
  std::string name;
  std::string type;
};

struct Header {
  PlyMode mode = PlyMode::Unset;
  std::optional<std::uint64_t> vertex_count;
  std::vector<Property> properties;
  bool chunk_element = false;  // an element named "chunk" was declared
};

// The chunked compressed layout: a "chunk" element of per-chunk bounds and vertices of packed
// 32-bit words. Read by the plain rules it would give white splats at the origin, so it is
// recognised and refused until it has a decoder of its own.
bool is_chunked_compressed(const Header& h) {
  if (!h.chunk_element) return false;
  return std::ranges::any_of(h.properties, [](const Property& p) {
    return p.name == "packed_position" || p.name == "packed_rotation" || p.name == "packed_scale" ||
           p.name == "packed_color";
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words of a line, split at runs of white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal unsigned 64-bit count with at most one leading "+"; the error texts name why not.
expected<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, c - '0', &value))
      return unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

SplatResult<Header> read_header(PlySource& source) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t total = 0;
  for (;;) {
    auto got = source.read_line(line, kMaxPlyHeaderBytes - std::min(total, kMaxPlyHeaderBytes));
    if (!got) {
      if (got.error() == "line too long")
        return unexpected(
            SplatError{fmt::format("PLY header is too large (over {} bytes)", kMaxPlyHeaderBytes), {}});
      return unexpected(SplatError{got.error(), {}});
    }
    if (!*got) return unexpected(SplatError{"PLY header missing end_header", {}});
    if (util::lossy_utf8(line) != line)
      return unexpected(SplatError{"stream did not contain valid UTF-8", {}});
    total += line.size();
    const std::string_view trimmed = util::trim_white(line);
    lines.emplace_back(trimmed);
    if (trimmed == "end_header") break;
  }

  Header h;
  bool in_vertex = false;
  for (const auto& l : lines) {
    const auto w = words_of(l);
    if (w.size() != 3) continue;
    if (w[0] == "format") {
      if (w[1] == "ascii" && w[2] == "1.0") h.mode = PlyMode::Ascii;
      if (w[1] == "binary_little_endian" && w[2] == "1.0") h.mode = PlyMode::Binary;
    } else if (w[0] == "element") {
      in_vertex = w[1] == "vertex";
      if (w[1] == "chunk") h.chunk_element = true;
      if (in_vertex) {
        auto count = parse_count(w[2]);
        if (!count) return unexpected(SplatError{"invalid vertex count", count.error()});
        h.vertex_count = *count;
      }
    } else if (w[0] == "property" && in_vertex) {
      h.properties.push_back({std::string(w[2]), std::string(w[1])});
    }
  }
  return h;
}

// ---- Vertex decoding -----------------------------------------------------------------------------------

// Where a binary vertex record holds one named property.
struct Slot {
  std::uint32_t offset = 0;
  PlyType type = PlyType::F32;
};

float decode_value(const std::byte* p, PlyType type) {
  auto get = [p]<class T>(T) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
    return v;
  };
  switch (type) {
    case PlyType::I8:
      return static_cast<float>(get(std::int8_t{}));
    case PlyType::U8:
      return static_cast<float>(get(std::uint8_t{}));
    case PlyType::I16:
      return static_cast<float>(get(std::int16_t{}));
    case PlyType::U16:
      return static_cast<float>(get(std::uint16_t{}));
    case PlyType::I32:
      return static_cast<float>(get(std::int32_t{}));
    case PlyType::U32:
      return static_cast<float>(get(std::uint32_t{}));
    case PlyType::F32:
      return std::bit_cast<float>(get(std::uint32_t{}));
    case PlyType::F64:
      return static_cast<float>(std::bit_cast<double>(get(std::uint64_t{})));
  }
  return 0.0f;
}

// The properties a splat is made of, in the order of the table below.
enum Field : int { X, Y, Z, S0, S1, S2, R0, R1, R2, R3, OPACITY, DC0, DC1, DC2, RED, GREEN, BLUE, kFields };

constexpr float kDefaults[kFields] = {0, 0,    0, -4.0f, -4.0f, -4.0f, 1.0f, 0,  0,
                                      0, 4.0f, 0, 0,     0,     255,   255,  255};

// Which property feeds each field: the colour's plain names prefer "red" over "r" and so on.
template <class Has>
std::array<std::string_view, kFields> field_names(Has has) {
  return {"x",
          "y",
          "z",
          "scale_0",
          "scale_1",
          "scale_2",
          "rot_0",
          "rot_1",
          "rot_2",
          "rot_3",
          "opacity",
          "f_dc_0",
          "f_dc_1",
          "f_dc_2",
          has("red") ? "red" : "r",
          has("green") ? "green" : "g",
          has("blue") ? "blue" : "b"};
}

GaussianSplat make_splat(const std::array<float, kFields>& v, bool sh_colour) {
  GaussianSplat s;
  s.position = {v[X], v[Y], v[Z]};
  s.scale = {exponential_scale(v[S0]), exponential_scale(v[S1]), exponential_scale(v[S2])};
  s.rotation = normalize_quaternion({v[R1], v[R2], v[R3], v[R0]});
  s.color[3] = logistic_opacity(v[OPACITY]);
  if (sh_colour) {
    for (int c = 0; c < 3; ++c) s.color[c] = sh_dc_color(v[DC0 + c]);
  } else {
    for (int c = 0; c < 3; ++c) {
      const float x = v[RED + c] / 255.0f;
      s.color[c] = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
    }
  }
  return s;
}

// An ASCII word as a 32-bit float: optional sign, digits with optional fraction and exponent,
// or the infinity and NaN words; anything else is absent.
std::optional<float> parse_f32(std::string_view word) {
  std::string_view body = word;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || body.find('(') != std::string_view::npos) return std::nullopt;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity, or zero (or a subnormal) for tiny values, as a
    // correctly rounding parser gives them.
    double wide = 0.0;
    const auto [end2, ec2] = std::from_chars(first, last, wide);
    if (ec2 == std::errc{} && end2 == last) return static_cast<float>(wide);
    const auto e = body.find_first_of("eE");
    const std::string_view digits = body.front() == '-' ? body.substr(1) : body;
    const bool tiny = (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') ||
                      digits.starts_with('0') || digits.starts_with('.');
    const float magnitude = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    return body.front() == '-' ? -magnitude : magnitude;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

SplatResult<SplatList> parse_splat_ply(PlySource& source) {
  auto header = read_header(source);
  if (!header) return unexpected(std::move(header.error()));
  const Header& h = *header;
  if (h.mode == PlyMode::Unset)
    return unexpected(SplatError{"PLY format must be ascii 1.0 or binary_little_endian 1.0", {}});
  if (!h.vertex_count) return unexpected(SplatError{"PLY missing vertex element", {}});
  if (is_chunked_compressed(h))
    return unexpected(SplatError{
        "Compressed PLY splat files (chunked, with packed vertex data) are not supported; export the "
        "scene as an uncompressed PLY, SOG or SPZ file",
        {}});
  const std::uint64_t count = *h.vertex_count;
  if (count > MAX_SPLAT_COUNT)
    return unexpected(SplatError{
        fmt::format("PLY contains too many splats ({} vertices, max {})", count, MAX_SPLAT_COUNT), {}});
  std::uint64_t stride = 0;
  std::map<std::string, Slot, std::less<>> slots;
  for (const auto& p : h.properties) {
    const TypeName* t = find_type(p.type);
    if (!t) return unexpected(SplatError{"Unsupported PLY property type", {}});
    slots[p.name] = Slot{static_cast<std::uint32_t>(stride), t->type};  // a later name replaces an earlier
    stride += t->bytes;  // at most 8 per property of a header of at most 1 MiB: no overflow
  }
  std::uint64_t data_bytes = 0;
  if (__builtin_mul_overflow(count, stride, &data_bytes))
    return unexpected(SplatError{"PLY vertex data size overflow", {}});
  if (data_bytes > MAX_SPLAT_FILE_BYTES)
    return unexpected(SplatError{fmt::format("PLY vertex data is too large ({} bytes, max {} bytes)",
                                             data_bytes, MAX_SPLAT_FILE_BYTES),
                                 {}});

  SplatList out;
  if (h.mode == PlyMode::Binary) {
    // A file shorter than its header says is refused before the buffer is allocated.
    if (source.remaining() < data_bytes) return unexpected(SplatError{std::string(kEndOfFile), {}});
    auto has = [&](std::string_view n) { return slots.find(n) != slots.end(); };
    const bool sh_colour = has("f_dc_0");
    const auto names = field_names(has);
    std::array<std::optional<Slot>, kFields> where;
    for (int f = 0; f < kFields; ++f)
      if (auto it = slots.find(names[f]); it != slots.end()) where[f] = it->second;
    std::vector<std::byte> data(data_bytes);
    if (auto read = source.read_exact(data); !read) return unexpected(SplatError{read.error(), {}});
    out.reserve(count);
    std::array<float, kFields> v{};
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::byte* record = data.data() + j * stride;
      for (int f = 0; f < kFields; ++f)
        v[f] = where[f] ? decode_value(record + where[f]->offset, where[f]->type) : kDefaults[f];
      out.push_back(make_splat(v, sh_colour));
    }
    return out;
  }

  // ASCII: the first property of a name counts.
  auto first_index = [&](std::string_view n) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < h.properties.size(); ++i)
      if (h.properties[i].name == n) return i;
    return std::nullopt;
  };
  auto has = [&](std::string_view n) { return first_index(n).has_value(); };
  const bool sh_colour = has("f_dc_0");
  const auto names = field_names(has);
  std::array<std::optional<std::size_t>, kFields> where;
  for (int f = 0; f < kFields; ++f) where[f] = first_index(names[f]);
  // Every row takes at least one byte, so the file's size bounds what is worth reserving.
  out.reserve(std::min(count, source.remaining()));
  std::string line;
  std::array<float, kFields> v{};
  for (std::uint64_t j = 0; j < count; ++j) {
    auto got = source.read_line(line, MAX_SPLAT_FILE_BYTES);
    if (!got) return unexpected(SplatError{fmt::format("read ASCII PLY row {}", j), got.error()});
    if (!*got) return unexpected(SplatError{"ASCII PLY ended before all vertex rows were read", {}});
    const auto words = words_of(line);
    if (words.size() < h.properties.size())
      return unexpected(SplatError{
          fmt::format("ASCII PLY row {} has {} values, expected {}", j, words.size(), h.properties.size()),
          {}});
    for (int f = 0; f < kFields; ++f) {
      std::optional<float> value;
      if (where[f]) value = parse_f32(words[*where[f]]);
      v[f] = value ? *value : kDefaults[f];
    }
    out.push_back(make_splat(v, sh_colour));
  }
  return out;
}

SplatResult<SplatList> parse_splat_ply(const std::filesystem::path& path) {
  auto source = PlySource::open(path);
  if (!source) return unexpected(std::move(source.error()));
  return parse_splat_ply(*source);
}

}  // namespace ostrel::gaussian_splat
