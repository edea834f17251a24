// The scene catalog's checks and decoding: the manifest read and checked before anything is
// downloaded, and the payload's zstd frames decoded into the decompressed work file while a
// second thread hashes and writes them. Sections: manifest, decoding, records.
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "matterport/catalog_internal.h"
#include "util/ascii.h"
#include "util/channel.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::matterport::catalog_detail {

namespace fs = std::filesystem;

// ---- Manifest -----------------------------------------------------------------------------------

namespace {

expected<void, MatterportError> check_catalog_url_https(std::string_view label, std::string_view address) {
  if (!is_https_address(address)) return unexpected(catalog_error(fmt::format("{} must use HTTPS", label)));
  return {};
}

expected<void, MatterportError> check_sha256_hex(std::string_view label, std::string_view text) {
  if (!util::is_sha256_hex(text))
    return unexpected(catalog_error(fmt::format("{} must be a 64-character SHA-256 hex string", label)));
  return {};
}

// The byte offset of the first byte that is not UTF-8, for the manifest's message.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = util::utf8_sequence_length(bytes, at);
    if (n == 0) return fmt::format("invalid utf-8 sequence from index {}", at);
    at += n;
  }
  return "invalid utf-8";
}

expected<void, MatterportError> check_manifest(const SceneCatalogManifest& m,
                                               const std::optional<std::string>& digest) {
  if (trim_unicode(m.version).empty())
    return unexpected(catalog_error("Scene catalog manifest version is required"));
  if (m.format && !util::ascii_iequals(*m.format, "zstd") && !util::ascii_iequals(*m.format, "zst"))
    return unexpected(catalog_error("Scene catalog manifest format must be zstd"));
  if (!m.url && m.chunks.empty())
    return unexpected(catalog_error("Scene catalog manifest must provide url or chunks"));
  if (m.url && !m.chunks.empty())
    return unexpected(catalog_error("Scene catalog manifest must use either url or chunks, not both"));
  if (m.uncompressed_size == 0)
    return unexpected(catalog_error("Scene catalog uncompressed_size must be non-zero"));
  if (m.uncompressed_size > kMaxSceneCatalogBytes)
    return unexpected(
        too_large("manifest uncompressed scene catalog", m.uncompressed_size, kMaxSceneCatalogBytes));
  if (auto ok = check_sha256_hex("uncompressed_sha256", m.uncompressed_sha256); !ok) return ok;
  if (digest)
    if (auto ok = check_sha256_hex("compressed sha256", *digest); !ok) return ok;
  if (m.url)
    if (auto ok = check_catalog_url_https("scene catalog url", *m.url); !ok) return ok;
  for (const auto& chunk : m.chunks) {
    if (auto ok = check_catalog_url_https("scene catalog chunk url", chunk.url); !ok) return ok;
    if (auto ok = check_sha256_hex("chunk sha256", chunk.sha256); !ok) return ok;
    if (chunk.size && *chunk.size > kMaxSceneCatalogPayloadBytes)
      return unexpected(too_large("scene catalog chunk", *chunk.size, kMaxSceneCatalogPayloadBytes));
  }
  return {};
}

}  // namespace

expected<CheckedManifest, MatterportError> read_manifest(const std::string& text) {
  if (!util::is_valid_utf8(text))
    return unexpected(catalog_error(
        fmt::format("Downloaded scene catalog manifest is not UTF-8: {}", utf8_error_text(text))));
  auto manifest = json::from_str<SceneCatalogManifest>(text);
  if (!manifest)
    return unexpected(
        catalog_error(fmt::format("Invalid scene catalog manifest JSON: {}", manifest.error().to_string())));
  CheckedManifest out{std::move(*manifest), std::nullopt};
  const SceneCatalogManifest& m = out.manifest;
  out.digest = m.compressed_sha256 ? m.compressed_sha256 : m.sha256;
  if (auto ok = check_manifest(m, out.digest); !ok) return unexpected(std::move(ok.error()));
  return out;
}

// ---- Decoding -------------------------------------------------------------------------------------

namespace {

// A block of decoded bytes on its way to the disk.
struct DecodedBlock {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// The second half of the decoding: every decoded block is hashed and written on a thread of its
// own while the next one is decoded. Blocks come back for reuse once written; a write that fails
// is reported at the next hand-over, and nothing is written after it.
class BlockWriter {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  explicit BlockWriter(OutFile& out) : out_(out) {
    auto [to_worker, from_decoder] = Channel<DecodedBlock>::bounded(4);
    auto [to_decoder, from_worker] = Channel<DecodedBlock>::create();
    blocks_ = std::move(to_worker);
    spare_ = std::move(from_worker);
    worker_ = std::thread(
        [this, rx = std::move(from_decoder), back = std::move(to_decoder)]() mutable { run(rx, back); });
  }
  ~BlockWriter() { stop(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // An empty block with room for kBlockBytes: a written one, or a new one.
  DecodedBlock take() {
    if (auto spare = spare_.try_recv()) return std::move(*spare);
    return {std::make_unique<char[]>(kBlockBytes), 0};
  }
  // Queues the block (waiting while four are queued); the system's text of an earlier failed
  // write instead, the block dropped.
  std::optional<std::string> put(DecodedBlock block) {
    if (auto e = failure()) return e;
    if (block.size != 0) blocks_.send(std::move(block));
    return std::nullopt;
  }
  // Waits until every queued block is written: the digest of all of them, or the write's error.
  expected<std::string, std::string> finish() {
    stop();
    if (auto e = failure()) return unexpected(std::move(*e));
    return hash_.finish_hex();
  }

 private:
  void run(Channel<DecodedBlock>::Receiver& rx, Channel<DecodedBlock>::Sender& back) {
    for (;;) {
      auto block = rx.recv_for(std::chrono::hours(1));
      if (!block) {
        if (rx.closed()) return;
        continue;
      }
      if (!failed_.load(std::memory_order_relaxed)) {
        const std::string_view bytes(block->data.get(), block->size);
        hash_.update(bytes);
        if (auto e = out_.write(bytes)) {
          error_ = std::move(*e);
          failed_.store(true, std::memory_order_release);
        }
      }
      block->size = 0;
      back.send(std::move(*block));
    }
  }
  std::optional<std::string> failure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    return error_;
  }
  void stop() {
    blocks_ = {};  // the last sender gone: the worker ends once the queue is empty
    if (worker_.joinable()) worker_.join();
  }

  OutFile& out_;
  util::Sha256 hash_;
  std::string error_;
  std::atomic<bool> failed_{false};
  Channel<DecodedBlock>::Sender blocks_;
  Channel<DecodedBlock>::Receiver spare_;
  std::thread worker_;
};

}  // namespace

expected<Decoded, MatterportError> decode_payload(const fs::path& zst_path, const fs::path& json_path,
                                                  std::uint64_t declared, const std::stop_token& cancel) {
  std::FILE* in_raw = std::fopen(zst_path.c_str(), "rb");
  if (!in_raw) return unexpected(failed_to("open compressed scene catalog", platform::os_error_text(errno)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(in_raw, &std::fclose);
  std::FILE* out_raw = create_work_file(json_path);
  if (!out_raw)
    return unexpected(failed_to("create decompressed scene catalog", platform::os_error_text(errno)));
  OutFile out(out_raw);
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  auto decode_failed = [](std::string_view why) {
    return catalog_error(fmt::format("Decompressing scene catalog failed: {}", why));
  };
  if (!dctx) return unexpected(decode_failed("the decoder could not be made"));
  std::string in_buf(ZSTD_DStreamInSize(), '\0');
  BlockWriter writer(out);  // ends (joined) before `out` closes
  DecodedBlock block = writer.take();
  Decoded result;
  // One step of the decoder into the block's free room; hands the block over once it is full.
  auto step = [&](ZSTD_inBuffer& input, std::size_t& hint) -> std::optional<MatterportError> {
    ZSTD_outBuffer output{block.data.get() + block.size, BlockWriter::kBlockBytes - block.size, 0};
    hint = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(hint)) return decode_failed(ZSTD_getErrorName(hint));
    if (output.pos > declared - std::min(declared, result.size)) {
      // More than the manifest declared: stop before it reaches the disk.
      return catalog_error(fmt::format("Scene catalog size mismatch: expected {}, got {}", declared,
                                       result.size + output.pos));
    }
    result.size += output.pos;
    block.size += output.pos;
    if (block.size == BlockWriter::kBlockBytes) {
      if (auto e = writer.put(std::exchange(block, writer.take()))) return decode_failed(*e);
    }
    return std::nullopt;
  };
  std::size_t last = 0;  // the decoder's last hint: 0 once a frame is complete
  bool any_input = false;
  for (;;) {
    if (cancel.stop_requested()) return unexpected(decode_failed("the server is stopping"));
    const std::size_t got = std::fread(in_buf.data(), 1, in_buf.size(), in.get());
    if (got == 0) {
      if (std::ferror(in.get())) return unexpected(decode_failed(platform::os_error_text(errno)));
      break;
    }
    any_input = true;
    ZSTD_inBuffer input{in_buf.data(), got, 0};
    while (input.pos < input.size)
      if (auto e = step(input, last)) return unexpected(std::move(*e));
  }
  // Output the decoder still holds for a frame whose input is all in: asked for until a call
  // leaves room in the block or the frame is complete.
  for (bool more = any_input && last != 0; more;) {
    ZSTD_inBuffer input{in_buf.data(), 0, 0};
    const std::size_t room = BlockWriter::kBlockBytes - block.size;
    const std::size_t before = block.size;
    if (auto e = step(input, last)) return unexpected(std::move(*e));
    const std::size_t produced = block.size == 0 ? room : block.size - before;
    more = produced == room && last != 0;
  }
  if (last != 0) return unexpected(decode_failed("incomplete frame"));
  if (auto e = writer.put(std::move(block))) return unexpected(decode_failed(*e));
  auto digest = writer.finish();
  if (!digest) return unexpected(decode_failed(digest.error()));
  if (auto e = out.close()) return unexpected(decode_failed(*e));
  result.sha256 = std::move(*digest);
  return result;
}

}  // namespace ostrel::matterport::catalog_detail

// ---- Records --------------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::matterport::SceneCatalogManifestChunk>&
ostrel::json::Describe<ostrel::matterport::SceneCatalogManifestChunk>::record() {
  using R = ostrel::matterport::SceneCatalogManifestChunk;
  static const auto r = make_record<R>("SceneCatalogManifestChunk", {
                                                                        field<&R::url>("url"),
                                                                        field<&R::size>("size", defaulted),
                                                                        field<&R::sha256>("sha256"),
                                                                    });
  return r;
}

const ostrel::json::Record<ostrel::matterport::SceneCatalogManifest>&
ostrel::json::Describe<ostrel::matterport::SceneCatalogManifest>::record() {
  using R = ostrel::matterport::SceneCatalogManifest;
  static const auto r =
      make_record<R>("SceneCatalogManifest", {
                                                 field<&R::version>("version"),
                                                 field<&R::format>("format", defaulted),
                                                 field<&R::url>("url", defaulted),
                                                 field<&R::sha256>("sha256", defaulted),
                                                 field<&R::compressed_sha256>("compressed_sha256", defaulted),
                                                 field<&R::compressed_size>("compressed_size", defaulted),
                                                 field<&R::uncompressed_size>("uncompressed_size"),
                                                 field<&R::uncompressed_sha256>("uncompressed_sha256"),
                                                 field<&R::chunks>("chunks", defaulted),
                                             });
  return r;
}
