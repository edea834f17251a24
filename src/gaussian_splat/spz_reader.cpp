// The SPZ reader: version 4 (a plain header, a table of contents and one zstd stream per
// attribute) and the legacy versions 1 to 3 (the whole content one gzip stream), told apart by
// the gzip magic in the first two bytes. Decompression never produces more than the header
// declares: a stream that would expand past its size is stopped and refused there.
#include <zlib.h>
#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "gaussian_splat/readers.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {

namespace {
namespace spz_detail {

constexpr std::uint32_t kMagic = 0x5053474E;  // "NGSP" read little-endian
constexpr std::size_t kV4HeaderBytes = 32;
constexpr std::size_t kLegacyHeaderBytes = 16;
constexpr std::size_t kTocEntryBytes = 16;
constexpr std::uint32_t kMaxFractionalBits = 30;
// Past the declared size, at most this much more is decoded to tell "longer" from "exact".
constexpr std::size_t kOverrunProbe = 8192;

SplatError spz_error(std::string message) { return SplatError{std::move(message), {}}; }

std::uint32_t u32_at(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
std::uint64_t u64_at(std::span<const std::byte> b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
std::uint8_t u8_at(std::span<const std::byte> b, std::size_t at) {
  return std::to_integer<std::uint8_t>(b[at]);
}

// Spherical-harmonics bytes per splat beyond the first band, by degree 0 to 4.
constexpr std::uint64_t kShBytes[] = {0, 27, 72, 135, 216};

// The per-byte conversions, computed once: colour (the first band stored as a byte), scale (a
// log value in 1/16 steps) and opacity; and the value of each 10-bit field of a smallest-three
// rotation word (a 9-bit magnitude and a sign bit), computed as the rule states it so that the
// table gives the same floats as the arithmetic would.
struct ByteTables {
  std::array<float, 256> color{};
  std::array<float, 256> scale{};
  std::array<float, 256> alpha{};
  std::array<float, 1024> rotation_field{};
  ByteTables() {
    for (int b = 0; b < 256; ++b) {
      const float unit = static_cast<float>(b) / 255.0f;
      color[b] = sh_dc_color((unit - 0.5f) / 0.15f);
      scale[b] = exponential_scale(static_cast<float>(b) * 0.0625f - 10.0f);
      alpha[b] = unit;
    }
    for (std::uint32_t field = 0; field < 1024; ++field) {
      const float magnitude = static_cast<float>(field & 0x1ffu) * 0.70710677f / 511.0f;
      rotation_field[field] = (field & 0x200u) ? -magnitude : magnitude;
    }
  }
};
const ByteTables& byte_tables() {
  static const ByteTables tables;
  return tables;
}

// A signed 24-bit little-endian integer.
std::int32_t i24_at(const std::uint8_t* p) {
  const std::uint32_t raw = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  return static_cast<std::int32_t>(raw << 8) >> 8;  // sign-extended from bit 23
}

// How one layout stores the attributes of splat i.
struct Attributes {
  const std::uint8_t* positions = nullptr;
  const std::uint8_t* opacities = nullptr;
  const std::uint8_t* colors = nullptr;
  const std::uint8_t* scales = nullptr;
  const std::uint8_t* rotations = nullptr;
  bool half_positions = false;  // legacy version 1: three halves in place of 24-bit integers
  bool byte_rotation = false;   // legacy versions 1 and 2: x, y, z bytes
  std::uint32_t fractional_bits = 0;
};

// The rotation of a smallest-three word: the top two bits name the largest component; the
// others take the word's 10-bit fields from the lowest up, for index 3 down to 0, skipping it.
// Each case places the fields with fixed indices, so the four values stay in registers; the sums
// run in the same order as one loop over the components would, giving the same floats.
std::array<float, 4> smallest_three(std::uint32_t word, const ByteTables& t) {
  const float a = t.rotation_field[word & 0x3ffu];  // the highest index other than the largest
  const float b = t.rotation_field[(word >> 10) & 0x3ffu];
  const float c = t.rotation_field[(word >> 20) & 0x3ffu];
  const float largest = std::sqrt(std::max(0.0f, 1.0f - (a * a + b * b + c * c)));
  std::array<float, 4> q;
  switch (word >> 30) {
    case 0:
      q = {largest, c, b, a};
      break;
    case 1:
      q = {c, largest, b, a};
      break;
    case 2:
      q = {c, b, largest, a};
      break;
    default:
      q = {c, b, a, largest};
      break;
  }
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Runs work(0) to work(count - 1) at once, each on a thread of its own except the last, which
// runs on the caller's; returns when all have ended. Where a thread cannot be started, its work
// runs on the caller's thread instead.
template <class Work>
void run_each_at_once(std::size_t count, const Work& work) {
  std::vector<std::jthread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    try {
      threads.emplace_back([&work, i] { work(i); });
    } catch (const std::system_error&) {
      work(i);
    }
  }
  if (count > 0) work(count - 1);
}

// Runs work(begin, end) over [0, count) in pieces of `piece`, which up to `threads` threads (the
// caller's among them) take in order from a shared counter: a thread the system holds back
// delays only the piece it holds, not a fixed share of the work.
template <class Work>
void run_in_pieces(std::size_t count, std::size_t piece, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  run_each_at_once(threads, [&](std::size_t) {
    for (std::size_t begin; (begin = next.fetch_add(piece, std::memory_order_relaxed)) < count;)
      work(begin, std::min(count, begin + piece));
  });
}

// Splats per thread at least: below this, starting a thread costs more than it saves.
constexpr std::size_t kSplatsPerThread = 128 * 1024;
// Splats one thread decodes at a time (about 1 MB of the list).
constexpr std::size_t kSplatsPerPiece = 16 * 1024;

std::uint32_t u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

#if defined(__SSE2__)
// smallest_three for four consecutive words at once, into the four splats' rotations: the same
// operations in the same order on four lanes (each lane rounds as the single value would), the
// components placed by selecting on the largest index instead of a branch.
void smallest_three_x4(const std::uint8_t* words, const ByteTables& t, GaussianSplat* out) {
  alignas(16) float fa[4], fb[4], fc[4];
  alignas(16) std::int32_t largest[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint32_t w = u32_le(words + 4 * j);
    fa[j] = t.rotation_field[w & 0x3ffu];
    fb[j] = t.rotation_field[(w >> 10) & 0x3ffu];
    fc[j] = t.rotation_field[(w >> 20) & 0x3ffu];
    largest[j] = static_cast<std::int32_t>(w >> 30);
  }
  const __m128 a = _mm_load_ps(fa), b = _mm_load_ps(fb), c = _mm_load_ps(fc);
  const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), _mm_mul_ps(c, c));
  // max(0, x) as std::max(0.0f, x) gives it: x when 0 < x, else 0.
  const __m128 w = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(_mm_set1_ps(1.0f), sum), _mm_setzero_ps()));
  const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(largest));
  const auto is = [&](int k) { return _mm_castsi128_ps(_mm_cmpeq_epi32(l, _mm_set1_epi32(k))); };
  const auto pick = [](__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
  };
  const __m128 l0 = is(0), l1 = is(1), l2 = is(2), l3 = is(3);
  __m128 q0 = pick(l0, w, c);
  __m128 q1 = pick(l0, c, pick(l1, w, b));
  __m128 q2 = pick(l2, w, pick(l3, a, b));
  __m128 q3 = pick(l3, w, a);
  const __m128 len = _mm_sqrt_ps(
      _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(q0, q0), _mm_mul_ps(q1, q1)), _mm_mul_ps(q2, q2)),
                 _mm_mul_ps(q3, q3)));
  q0 = _mm_div_ps(q0, len);
  q1 = _mm_div_ps(q1, len);
  q2 = _mm_div_ps(q2, len);
  q3 = _mm_div_ps(q3, len);
  _MM_TRANSPOSE4_PS(q0, q1, q2, q3);  // now one splat's (x, y, z, w) each
  _mm_storeu_ps(out[0].rotation.data(), q0);
  _mm_storeu_ps(out[1].rotation.data(), q1);
  _mm_storeu_ps(out[2].rotation.data(), q2);
  _mm_storeu_ps(out[3].rotation.data(), q3);
}
#endif

void decode_range(const Attributes& a, GaussianSplat* out, std::size_t begin, std::size_t end) {
  const ByteTables& t = byte_tables();
  const float unit = std::ldexp(1.0f, -static_cast<int>(a.fractional_bits));
  for (std::size_t i = begin; i < end; ++i) {
    GaussianSplat& s = out[i];
    if (a.half_positions) {
      for (int k = 0; k < 3; ++k) {
        const std::uint8_t* p = a.positions + 6 * i + 2 * k;
        s.position[k] = half_to_float(static_cast<std::uint16_t>(p[0] | p[1] << 8));
      }
    } else {
      for (int k = 0; k < 3; ++k)
        s.position[k] = static_cast<float>(i24_at(a.positions + 9 * i + 3 * k)) * unit;
    }
    for (int k = 0; k < 3; ++k) {
      s.color[k] = t.color[a.colors[3 * i + k]];
      s.scale[k] = t.scale[a.scales[3 * i + k]];
    }
    s.color[3] = t.alpha[a.opacities[i]];
    if (a.byte_rotation) {
      const std::uint8_t* r = a.rotations + 3 * i;
      const float x = static_cast<float>(r[0]) / 127.5f - 1.0f;
      const float y = static_cast<float>(r[1]) / 127.5f - 1.0f;
      const float z = static_cast<float>(r[2]) / 127.5f - 1.0f;
      const float w = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y - z * z));
      s.rotation = normalize_quaternion({x, y, z, w});
    }
#if defined(__SSE2__)
    else if ((i - begin) % 4 == 3) {
      smallest_three_x4(a.rotations + 4 * (i - 3), t, out + (i - 3));
    } else if (i + 4 - (i - begin) % 4 > end) {  // the last splats of the range, fewer than four
      s.rotation = smallest_three(u32_le(a.rotations + 4 * i), t);
    }
#else
    else {
      s.rotation = smallest_three(u32_le(a.rotations + 4 * i), t);
    }
#endif
  }
}

// How many threads fill a list of n splats.
std::size_t splat_parts(std::size_t n) {
  return std::clamp<std::size_t>(n / kSplatsPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
}

// The smallest page size of the systems the program runs on: touching one byte in every such
// step faults in every page of a range, whatever its real page size.
constexpr std::size_t kTouchStep = 4096;
// Threads that fault in a list beside the decompression. More of them finish the list sooner
// but take their page faults at the same time as the decompressing threads take theirs, which
// then wait on the kernel: on a loaded machine two gave the quickest reads.
constexpr std::size_t kFaultThreads = 2;

// A list of n splats left unwritten for fill_splats, its memory asked for as huge pages and
// faulted in by a few threads, each touching one byte of every page of the pieces it takes.
SplatList make_splat_list(std::size_t n) {
  SplatList out;
  out.reserve(n);
  platform::prefer_huge_pages(out.data(), n * sizeof(GaussianSplat));
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(kUnwrittenSplat);
  auto* raw = reinterpret_cast<volatile unsigned char*>(out.data());
  run_in_pieces(n * sizeof(GaussianSplat), platform::kHugePageBytes, std::min(splat_parts(n), kFaultThreads),
                [raw](std::size_t begin, std::size_t end) {
                  for (std::size_t at = begin; at < end; at += kTouchStep) raw[at] = 0;
                });
  return out;
}

// The list of n splats made ready on a thread of its own while the reader decompresses the
// attributes, so that its page faults cost the reader no time of its own and decoding into it
// afterwards only stores. Where no thread can be started, take() makes it.
class ListBeside {
 public:
  explicit ListBeside(std::size_t n) : n_(n) {
    try {
      thread_ = std::jthread([this] { make(); });
    } catch (const std::system_error&) {
      // made by take()
    }
  }
  ListBeside(const ListBeside&) = delete;
  ListBeside& operator=(const ListBeside&) = delete;

  // Waits for the list; a failed allocation is raised here, on the reader's thread.
  SplatList take() {
    if (thread_.joinable())
      thread_.join();
    else
      make();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(list_);
  }

 private:
  void make() {
    try {
      list_ = make_splat_list(n_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::size_t n_;
  SplatList list_;
  std::exception_ptr failure_;
  std::jthread thread_;  // last, so that it is joined before the members it writes go
};

// Every splat of the layout into `out`, in order; large lists are decoded by several threads at
// once, piece by piece.
void fill_splats(const Attributes& a, SplatList& out) {
  byte_tables();  // made once, before any thread reads them
  const std::size_t n = out.size();
  run_in_pieces(n, kSplatsPerPiece, splat_parts(n),
                [&](std::size_t begin, std::size_t end) { decode_range(a, out.data(), begin, end); });
}

// ---- Version 4 ---------------------------------------------------------------------------------

struct ZstdFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Decompressed bytes (a stream, the legacy blocks); not zeroed first, as decoding writes them.
using StreamBytes = std::unique_ptr<std::uint8_t[]>;

// Decompresses one stream of one or more zstd frames into `out` (room for the declared length
// when the data is kept, null when only the length matters). Returns the decoded length, which
// goes at most kOverrunProbe past the declared one; the error is the decoder's text.
expected<std::uint64_t, std::string> zstd_decode(ZSTD_DStream* stream, std::span<const std::byte> in,
                                                 std::uint64_t declared, std::uint8_t* out) {
  // Well-formed data decodes in one call, which can never write past the declared size; any
  // failure there is decoded again step by step to tell what it was.
  if (out && !in.empty()) {
    const std::size_t whole =
        ZSTD_decompressDCtx(stream, out, static_cast<std::size_t>(declared), in.data(), in.size());
    if (!ZSTD_isError(whole) && whole == declared) return whole;
  }
  ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::array<std::uint8_t, kOverrunProbe> scratch;
  std::uint64_t produced = 0;
  std::size_t hint = 0;  // the decoder's last answer: 0 once a frame is complete and flushed
  bool flushed = true;   // the last call left room in its output, so it holds nothing back
  while (input.pos < input.size || !flushed) {
    // Into the kept buffer while it has room, then into the scratch buffer (counted only).
    ZSTD_outBuffer output{};
    if (out && produced < declared) {
      output = {out + produced, static_cast<std::size_t>(declared - produced), 0};
    } else {
      const std::uint64_t room = declared + kOverrunProbe - produced;
      output = {scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, scratch.size())), 0};
    }
    const std::size_t consumed_before = input.pos;
    const std::size_t answer = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(answer)) return unexpected(std::string(ZSTD_getErrorName(answer)));
    // A call that moved nothing (asked to flush after a finished frame) would report the next
    // frame's header as wanted; only calls that did something say where decoding stands.
    if (input.pos != consumed_before || output.pos != 0) hint = answer;
    produced += output.pos;
    if (produced > declared) return produced;  // past the declared size: decoding stops here
    flushed = output.pos < output.size;
  }
  if (hint != 0) return unexpected(std::string("incomplete frame"));
  return produced;
}

SplatResult<SplatList> decode_v4(std::span<const std::byte> file) {
  if (file.size() < kV4HeaderBytes || u32_at(file, 0) != kMagic)
    return unexpected(spz_error("SPZ file is missing NGSP v4 header"));
  const std::uint32_t version = u32_at(file, 4);
  if (version != 4)
    return unexpected(
        spz_error(fmt::format("SPZ version {} is not supported; native decoder supports v4", version)));
  const std::uint64_t n = u32_at(file, 8);
  if (n == 0) return unexpected(spz_error("SPZ contains no splats"));
  if (n > MAX_SPLAT_COUNT)
    return unexpected(
        spz_error(fmt::format("SPZ contains too many splats ({} splats, max {})", n, MAX_SPLAT_COUNT)));
  const std::uint8_t degree = u8_at(file, 12);
  if (degree > 4) return unexpected(spz_error(fmt::format("SPZ SH degree {} is not supported", degree)));
  const std::uint32_t fractional_bits = std::min<std::uint32_t>(u8_at(file, 13), kMaxFractionalBits);
  const std::uint8_t stream_count = u8_at(file, 15);
  const std::uint8_t expected_streams = degree == 0 ? 5 : 6;
  if (stream_count != expected_streams)
    return unexpected(spz_error(
        fmt::format("SPZ stream count mismatch (header {}, expected {})", stream_count, expected_streams)));
  const std::uint64_t toc = u32_at(file, 16);
  std::uint64_t toc_end = 0;
  if (__builtin_add_overflow(toc, kTocEntryBytes * stream_count, &toc_end))
    return unexpected(spz_error("SPZ TOC offset overflow"));
  if (toc < kV4HeaderBytes || toc_end > file.size())
    return unexpected(spz_error("SPZ TOC is outside file bounds"));

  // The layout first, in stream order; the streams are then decoded at once, each with a
  // decoder of its own, up to the first stream the layout refuses. Errors are reported in stream
  // order, so the answer is the one a decoding of one stream after another would give.
  const std::uint64_t expected_sizes[] = {9 * n, n, 3 * n, 3 * n, 4 * n, kShBytes[degree] * n};
  struct Stream {
    std::span<const std::byte> compressed;
    std::uint64_t declared = 0;
    std::optional<SplatError> layout_error;
    expected<std::uint64_t, std::string> decoded{0};
  };
  std::array<Stream, 6> layout;
  std::size_t usable = 0;  // streams before the first one the layout refuses
  std::uint64_t start = toc_end;
  for (std::size_t k = 0; k < stream_count; ++k, ++usable) {
    Stream& st = layout[k];
    const std::uint64_t compressed = u64_at(file, toc + kTocEntryBytes * k);
    st.declared = u64_at(file, toc + kTocEntryBytes * k + 8);
    std::uint64_t end = 0;
    if (st.declared != expected_sizes[k]) {
      st.layout_error = spz_error(fmt::format("SPZ stream {} size mismatch ({} bytes, expected {})", k,
                                              st.declared, expected_sizes[k]));
    } else if (__builtin_add_overflow(start, compressed, &end)) {
      st.layout_error = spz_error("SPZ compressed stream offset overflow");
    } else if (end > file.size()) {
      st.layout_error = spz_error("SPZ compressed stream is outside file bounds");
    }
    if (st.layout_error) break;
    st.compressed = file.subspan(start, end - start);
    start = end;
  }

  std::array<StreamBytes, 5> streams;  // the spherical harmonics are only counted
  for (std::size_t k = 0; k < std::min(usable, streams.size()); ++k)
    streams[k].reset(new std::uint8_t[static_cast<std::size_t>(layout[k].declared)]);
  // A file whose layout holds is read to the end unless a stream fails to decode; its list is
  // made ready while the streams decompress.
  std::optional<ListBeside> list;
  if (usable == stream_count && start == file.size()) list.emplace(static_cast<std::size_t>(n));
  run_each_at_once(usable, [&](std::size_t k) {
    std::unique_ptr<ZSTD_DStream, ZstdFree> decoder(ZSTD_createDStream());
    if (!decoder) {
      layout[k].decoded = unexpected(std::string("out of memory"));
      return;
    }
    layout[k].decoded = zstd_decode(decoder.get(), layout[k].compressed, layout[k].declared,
                                    k < streams.size() ? streams[k].get() : nullptr);
  });
  for (std::size_t k = 0; k < stream_count; ++k) {
    const Stream& st = layout[k];
    if (st.layout_error) return unexpected(*st.layout_error);
    if (!st.decoded)
      return unexpected(SplatError{fmt::format("decompress SPZ stream {}", k), st.decoded.error()});
    if (*st.decoded != st.declared)
      return unexpected(spz_error(
          fmt::format("SPZ stream {} decoded to {} bytes, expected {}", k, *st.decoded, st.declared)));
  }
  if (start != file.size()) return unexpected(spz_error("SPZ compressed payload has trailing bytes"));

  Attributes a;
  a.positions = streams[0].get();
  a.opacities = streams[1].get();
  a.colors = streams[2].get();
  a.scales = streams[3].get();
  a.rotations = streams[4].get();
  a.fractional_bits = fractional_bits;
  SplatList out = list->take();
  fill_splats(a, out);
  return out;
}

// ---- Legacy versions 1 to 3 ----------------------------------------------------------------------

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

// Inflates gzip members (one after another, as concatenated members) into `out` until it is
// full or the data ends; returns how much was written. Bytes after a member that start no
// further member are ignored.
class GzipReader {
 public:
  explicit GzipReader(std::span<const std::byte> in) : in_(in) {}

  expected<void, std::string> init() {
    stream_.reset(new z_stream{});
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in_.data()));
    stream_->avail_in = 0;
    if (inflateInit2(stream_.get(), 15 + 16) != Z_OK) {
      stream_.reset();
      return unexpected(std::string("out of memory"));
    }
    return {};
  }

  // Fills `out` as far as the data goes; returns how much of it was filled.
  expected<std::size_t, std::string> fill(std::span<std::uint8_t> out) {
    z_stream& z = *stream_;
    std::size_t filled = 0;
    while (filled < out.size() && !ended_) {
      if (z.avail_in == 0) {
        const std::size_t piece = std::min<std::size_t>(in_.size() - consumed_, 1u << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in_.data() + consumed_));
        z.avail_in = static_cast<uInt>(piece);
        consumed_ += piece;
      }
      const std::size_t room = std::min<std::size_t>(out.size() - filled, 1u << 30);
      z.next_out = out.data() + filled;
      z.avail_out = static_cast<uInt>(room);
      const bool had_input = z.avail_in > 0;
      const int rc = inflate(&z, Z_NO_FLUSH);
      filled += room - z.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member follows only when its magic does; anything else is ignored.
        const std::size_t at = consumed_ - z.avail_in;
        if (in_.size() - at >= 2 && u8_at(in_, at) == 0x1f && u8_at(in_, at + 1) == 0x8b) {
          inflateReset(&z);
        } else {
          ended_ = true;
        }
        continue;
      }
      if (rc == Z_BUF_ERROR && !had_input && consumed_ >= in_.size())
        return unexpected(std::string("unexpected end of file"));
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return unexpected(std::string(z.msg               ? z.msg
                                      : rc == Z_MEM_ERROR ? "out of memory"
                                                          : "invalid gzip data"));
    }
    return filled;
  }

 private:
  std::span<const std::byte> in_;
  std::size_t consumed_ = 0;  // bytes handed to zlib
  bool ended_ = false;
  std::unique_ptr<z_stream, InflateEnd> stream_;
};

SplatResult<SplatList> decode_legacy(std::span<const std::byte> file) {
  const auto failed = [](std::string cause) {
    return unexpected(SplatError{"decompress legacy gzip SPZ", std::move(cause)});
  };
  GzipReader gzip(file);
  if (auto ok = gzip.init(); !ok) return failed(ok.error());
  // The header first: it tells how much of the payload is needed, and no more is inflated.
  std::array<std::uint8_t, kLegacyHeaderBytes> header_bytes{};
  auto got = gzip.fill(header_bytes);
  if (!got) return failed(got.error());
  const auto header = std::as_bytes(std::span(header_bytes));
  if (*got < kLegacyHeaderBytes || u32_at(header, 0) != kMagic)
    return unexpected(spz_error("Legacy SPZ gzip payload is missing NGSP header"));
  const std::uint32_t version = u32_at(header, 4);
  if (version < 1 || version > 3)
    return unexpected(spz_error(
        fmt::format("Legacy SPZ version {} is not supported; expected v1-v3 gzip payload", version)));
  const std::uint64_t n = u32_at(header, 8);
  if (n == 0) return unexpected(spz_error("Legacy SPZ contains no splats"));
  if (n > MAX_SPLAT_COUNT)
    return unexpected(spz_error(
        fmt::format("Legacy SPZ contains too many splats ({} splats, max {})", n, MAX_SPLAT_COUNT)));
  const std::uint8_t degree = u8_at(header, 12);
  if (degree > 4)
    return unexpected(spz_error(fmt::format("Legacy SPZ SH degree {} is not supported", degree)));
  const std::uint32_t fractional_bits = std::min<std::uint32_t>(u8_at(header, 13), kMaxFractionalBits);
  const std::uint64_t position_bytes = version == 1 ? 6 : 9;
  const std::uint64_t rotation_bytes = version == 3 ? 4 : 3;
  const std::uint64_t required =
      kLegacyHeaderBytes + n * (position_bytes + 1 + 3 + 3 + rotation_bytes + kShBytes[degree]);

  // The blocks after the header, not zeroed first: what inflating leaves unwritten is refused
  // as truncated. The list is made ready while they inflate.
  const auto body_bytes = static_cast<std::size_t>(required - kLegacyHeaderBytes);
  StreamBytes body(new std::uint8_t[body_bytes]);
  ListBeside list(static_cast<std::size_t>(n));
  got = gzip.fill(std::span(body.get(), body_bytes));
  if (!got) return failed(got.error());
  if (*got < body_bytes)
    return unexpected(
        spz_error(fmt::format("Legacy SPZ payload is truncated ({} bytes, expected at least {})",
                              kLegacyHeaderBytes + *got, required)));

  Attributes a;
  const std::uint8_t* at = body.get();
  a.positions = at;
  at += n * position_bytes;
  a.opacities = at;
  at += n;
  a.colors = at;
  at += 3 * n;
  a.scales = at;
  at += 3 * n;
  a.rotations = at;
  a.half_positions = version == 1;
  a.byte_rotation = version != 3;
  a.fractional_bits = fractional_bits;
  SplatList out = list.take();
  fill_splats(a, out);
  return out;
}

}  // namespace spz_detail
}  // namespace

SplatResult<SplatList> decode_spz(std::span<const std::byte> file) {
  using namespace spz_detail;
  if (file.size() < 2) return unexpected(spz_error("SPZ file is missing NGSP v4 header"));
  if (u8_at(file, 0) == 0x1f && u8_at(file, 1) == 0x8b) return decode_legacy(file);
  return decode_v4(file);
}

SplatResult<SplatList> read_spz(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes)
    return unexpected(SplatError{fmt::format("read SPZ {}", util::lossy_utf8(path.string())), bytes.error()});
  return decode_spz(std::as_bytes(std::span(*bytes)));
}

}  // namespace ostrel::gaussian_splat
