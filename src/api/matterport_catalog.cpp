// Sections: where things are, the curated index, the scene catalog (messages, download, manifest
// checks, payload, decoding, installation), the routes, the records.
#include "api/matterport_catalog.h"

#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/matterport_assets.h"
#include "platform/env.h"
#include "platform/executable_path.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "util/ascii.h"
#include "util/channel.h"
#include "util/percent.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::api {

namespace fs = std::filesystem;

// ---- Where things are ------------------------------------------------------------------------

namespace {

// A variable's trimmed value when it is set, UTF-8 and not blank.
std::optional<std::string> usable_env(const std::string& name) {
  const auto value = platform::get_env(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string origin_setting(const std::optional<std::string>& setting, std::string_view fallback) {
  std::string origin(setting && !trim_unicode(*setting).empty() ? trim_unicode(*setting) : fallback);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace

std::string scene_catalog_manifest_url() {
  if (auto v = usable_env("OSTREL_SCENE_CATALOG_MANIFEST_URL")) return *v;
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX_MANIFEST_URL")) return *v;
  return std::string(kDefaultSceneCatalogManifestUrl);
}

fs::path default_scene_catalog_path() {
  const fs::path roaming = platform::roaming_app_data_dir().value_or(fs::path("."));
  return roaming / "Ostrel" / "VuriduzevIrezeza" / "scene_catalog" / "ostrel-scene-catalog.json";
}

fs::path scene_catalog_path() {
  if (auto v = usable_env("OSTREL_SCENE_CATALOG_PATH")) return fs::path(*v);
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX")) return fs::path(*v);
  return default_scene_catalog_path();
}

matterport::MatterportOrigins matterport_origins_from(const config::Config& config) {
  matterport::MatterportOrigins out;
  out.viewer_origin = matterport_hosts_from(config).viewer_origin;
  out.discover_origin =
      origin_setting(config.matterport_discover_origin, config::kDefaultMatterportDiscoverOrigin);
  return out;
}

// ---- The curated index -------------------------------------------------------------------------

std::vector<fs::path> matterport_index_candidates() {
  std::vector<fs::path> out;
  auto add = [&out](fs::path p) {
    for (const auto& have : out)
      if (have == p) return;  // compared component by component
    out.push_back(std::move(p));
  };
  if (auto v = usable_env("OSTREL_MATTERPORT_INDEX")) add(fs::path(*v));
  add(default_scene_catalog_path());
  // A catalog installed at OSTREL_SCENE_CATALOG_PATH is read too, so an update is never reported
  // as installed and then ignored.
  add(scene_catalog_path());
  add(fs::path("data") / "matterport_index.json");
  if (const auto exe = platform::executable_path(); exe && exe->has_parent_path())
    add(exe->parent_path() / "data" / "matterport_index.json");
  return out;
}

bool matterport_index_only() {
  const auto value = platform::get_env("OSTREL_MATTERPORT_INDEX_ONLY");
  if (!value) return false;
  const std::string v = util::ascii_lower(trim_unicode(*value));
  return v == "true" || v == "yes" || v == "1";
}

matterport::MatterportIndex build_matterport_index(const std::vector<fs::path>& candidates, bool index_only,
                                                   matterport::MatterportOrigins origins) {
  std::vector<matterport::MatterportCuratedSpace> spaces;
  for (const auto& path : candidates) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxIndexFileBytes) continue;
    auto text = platform::read_file(path);
    if (!text || !util::is_valid_utf8(*text)) continue;
    auto read = matterport::parse_matterport_curated_db(*text);
    text = {};
    if (!read) continue;
    for (auto& space : *read) spaces.push_back(std::move(space));
  }
  if (spaces.empty() && !index_only) {
    if (auto seed = matterport::parse_matterport_curated_db(matterport::matterport_seed_document()))
      spaces = std::move(*seed);
  }
  return matterport::make_matterport_index(matterport::rank_matterport_index(std::move(spaces)),
                                           std::move(origins));
}

std::shared_ptr<const matterport::MatterportIndex> matterport_index(
    MatterportCatalogState& state, const matterport::MatterportOrigins& origins) {
  auto current = [&state] { return state.index.with_read([](const auto& p) { return p; }); };
  if (auto built = current()) return built;
  std::lock_guard one_build(state.build_mutex);
  if (auto built = current()) return built;  // built while this call waited
  auto index = std::make_shared<const matterport::MatterportIndex>(
      build_matterport_index(matterport_index_candidates(), matterport_index_only(), origins));
  state.index.with_write([&](auto& p) { p = index; });
  return index;
}

bool matterport_index_loaded(const MatterportCatalogState& state) {
  return state.index.with_read([](const auto& p) { return p != nullptr; });
}

// ---- The scene catalog: messages ------------------------------------------------------------

namespace {

ApiError catalog_error(std::string message) {
  return new_api_error(ApiErrorCode::InvalidRequest, std::move(message));
}
ApiError too_large(std::string_view label, std::uint64_t size, std::uint64_t limit) {
  return catalog_error(fmt::format("{} is too large: {} bytes > {} bytes", label, size, limit));
}
ApiError failed_to(std::string_view action, std::string_view error) {
  return catalog_error(fmt::format("Failed to {}: {}", action, error));
}
ApiError failed_to(std::string_view action, const std::error_code& ec) {
  return failed_to(action, ec.message());
}
ApiError digest_mismatch(std::string_view label, std::string_view expected, std::string_view actual) {
  return catalog_error(fmt::format("{} SHA-256 mismatch: expected {}, got {}", label, expected, actual));
}

bool is_https_address(std::string_view address) {
  return address.size() >= 8 && address.starts_with("https://");
}

expected<void, ApiError> check_catalog_url_https(std::string_view label, std::string_view address) {
  if (!is_https_address(address)) return unexpected(catalog_error(fmt::format("{} must use HTTPS", label)));
  return {};
}

expected<void, ApiError> check_sha256_hex(std::string_view label, std::string_view text) {
  if (!util::is_sha256_hex(text))
    return unexpected(catalog_error(fmt::format("{} must be a 64-character SHA-256 hex string", label)));
  return {};
}

expected<void, ApiError> verify_sha256(std::string_view label, std::string_view expected_hex,
                                       std::string actual) {
  if (expected_hex.size() != actual.size() || !util::ascii_iequals(expected_hex, actual))
    return unexpected(digest_mismatch(label, expected_hex, actual));
  return {};
}

// ---- Download ----------------------------------------------------------------------------------

constexpr std::string_view kUserAgent = "OstrelSceneCatalogUpdater/0.1";
constexpr unsigned kMaxRedirects = 10;

// Receives the body piece by piece; an error stops the download with it.
using PartSink = std::function<std::optional<ApiError>(std::string_view)>;

// One GET of a catalog part, its body streamed to `sink` and capped at `cap` bytes (announced or
// received). Redirects are followed by hand, each hop again https only. Returns the byte count.
expected<std::uint64_t, ApiError> download_catalog_part(const util::HttpClient& client, std::string address,
                                                        std::uint64_t cap, const PartSink& sink,
                                                        const std::stop_token& cancel) {
  for (unsigned hop = 0;; ++hop) {
    util::HttpRequest request;
    request.url = address;
    request.headers = {{"User-Agent", std::string(kUserAgent)}};
    request.follow_redirects = false;
    request.max_response_bytes = UINT64_MAX;  // the cap is the sink's, so its message can say the size
    request.cancel = cancel;
    bool head_seen = false, redirect = false, bad_status = false;
    long status = 0;
    std::uint64_t count = 0;
    std::optional<std::uint64_t> over_cap;
    std::optional<ApiError> sink_error;
    request.on_head = [&](long s, std::optional<std::uint64_t> announced) {
      head_seen = true;
      status = s;
      if (s >= 300 && s < 400) {
        redirect = true;
        return true;
      }
      if (s < 200 || s > 299) {
        bad_status = true;
        return false;
      }
      if (announced && *announced > cap) {
        over_cap = *announced;
        return false;
      }
      return true;
    };
    request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
      if (redirect) return true;
      if (piece.size() > cap - count) {
        over_cap = count + piece.size();
        return false;
      }
      count += piece.size();
      if (auto e = sink(piece)) {
        sink_error = std::move(e);
        return false;
      }
      return true;
    };
    auto sent = client.send(request);
    if (!sent) {
      if (sink_error) return unexpected(std::move(*sink_error));
      if (bad_status)
        return unexpected(catalog_error(
            fmt::format("Scene catalog download returned HTTP {}", util::http_status_text(status))));
      if (over_cap) return unexpected(too_large("scene catalog download", *over_cap, cap));
      if (!head_seen)
        return unexpected(catalog_error(fmt::format("Scene catalog download failed: {}", sent.error().text)));
      return unexpected(
          catalog_error(fmt::format("Reading scene catalog download failed: {}", sent.error().text)));
    }
    if (!redirect) return count;
    if (sent->redirect_url.empty())
      return unexpected(catalog_error(
          fmt::format("Scene catalog download returned HTTP {}", util::http_status_text(status))));
    if (hop + 1 > kMaxRedirects)
      return unexpected(
          catalog_error(fmt::format("Scene catalog download failed: more than {} redirects", kMaxRedirects)));
    if (!is_https_address(sent->redirect_url))
      return unexpected(catalog_error("Scene catalog download failed: a redirect left HTTPS"));
    address = sent->redirect_url;
  }
}

// ---- Manifest checks ---------------------------------------------------------------------------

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

expected<void, ApiError> check_manifest(const SceneCatalogManifest& m,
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

// ---- Payload -----------------------------------------------------------------------------------

// A file written piece by piece; closed on every path.
class OutFile {
 public:
  explicit OutFile(std::FILE* f) : f_(f) {}
  ~OutFile() {
    if (f_) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // The system's text of a failed write, nothing when it went through.
  std::optional<std::string> write(std::string_view bytes) {
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size()) return std::nullopt;
    return platform::os_error_text(errno);
  }
  std::optional<std::string> close() {
    std::FILE* f = std::exchange(f_, nullptr);
    if (std::fclose(f) != 0) return platform::os_error_text(errno);
    return std::nullopt;
  }

 private:
  std::FILE* f_;
};

struct Payload {
  std::uint64_t total = 0;
};

// A work file made anew, owner-only (0600) like the catalog it becomes: one an interrupted
// update left behind is replaced. Null on failure (errno set).
std::FILE* create_work_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return platform::create_owner_only_file(path);
}

// Removes the work files when the update ends, whatever its outcome: a refused update leaves
// nothing of its size beside the catalog. The folder stays for the next update.
struct WorkFiles {
  fs::path compressed, decompressed;
  ~WorkFiles() {
    std::error_code ec;
    fs::remove(compressed, ec);
    fs::remove(decompressed, ec);
  }
};

// Steps of the payload download into the compressed work file: the single file or each chunk, with
// their caps, sizes and digests. The whole-payload digest is computed from the bytes as written.
expected<Payload, ApiError> download_payload(const util::HttpClient& client, const SceneCatalogManifest& m,
                                             const std::optional<std::string>& digest,
                                             const fs::path& zst_path, const std::stop_token& cancel) {
  std::FILE* raw = create_work_file(zst_path);
  if (!raw)
    return unexpected(failed_to("create compressed scene catalog temp file", platform::os_error_text(errno)));
  OutFile file(raw);
  util::Sha256 whole;
  Payload out;
  if (m.url) {
    const PartSink sink = [&](std::string_view piece) -> std::optional<ApiError> {
      whole.update(piece);
      if (auto e = file.write(piece)) return failed_to("write compressed scene catalog", *e);
      return std::nullopt;
    };
    auto count = download_catalog_part(client, *m.url, kMaxSceneCatalogPayloadBytes, sink, cancel);
    if (!count) return unexpected(std::move(count.error()));
    out.total = *count;
  } else {
    for (std::size_t n = 1; n <= m.chunks.size(); ++n) {
      const auto& chunk = m.chunks[n - 1];
      util::Sha256 part;
      const PartSink sink = [&](std::string_view piece) -> std::optional<ApiError> {
        // The running total is held to its cap while the bytes arrive.
        if (piece.size() > kMaxSceneCatalogPayloadBytes - out.total)
          return too_large("compressed scene catalog", out.total + piece.size(),
                           kMaxSceneCatalogPayloadBytes);
        out.total += piece.size();
        part.update(piece);
        whole.update(piece);
        if (auto e = file.write(piece)) return failed_to("write scene catalog chunk", *e);
        return std::nullopt;
      };
      auto count = download_catalog_part(client, chunk.url, kMaxSceneCatalogPayloadBytes, sink, cancel);
      if (!count) return unexpected(std::move(count.error()));
      if (chunk.size && *chunk.size != *count)
        return unexpected(catalog_error(fmt::format(
            "Scene catalog chunk {} size mismatch: expected {}, got {}", n, *chunk.size, *count)));
      if (auto ok = verify_sha256("scene catalog chunk", chunk.sha256, part.finish_hex()); !ok)
        return unexpected(std::move(ok.error()));
    }
  }
  if (auto e = file.close())
    return unexpected(failed_to(m.url ? "write compressed scene catalog" : "write scene catalog chunk", *e));
  if (out.total > kMaxSceneCatalogPayloadBytes)
    return unexpected(too_large("compressed scene catalog", out.total, kMaxSceneCatalogPayloadBytes));
  if (m.compressed_size && *m.compressed_size != out.total)
    return unexpected(catalog_error(fmt::format("Compressed scene catalog size mismatch: expected {}, got {}",
                                                *m.compressed_size, out.total)));
  if (digest)
    if (auto ok = verify_sha256("compressed scene catalog", *digest, whole.finish_hex()); !ok)
      return unexpected(std::move(ok.error()));
  return out;
}

// ---- Decoding ----------------------------------------------------------------------------------

struct Decoded {
  std::uint64_t size = 0;
  std::string sha256;
};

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

// Decodes every zstd frame of the compressed work file into the decompressed one, hashing what it
// writes; stops once the output passes the declared size.
expected<Decoded, ApiError> decode_payload(const fs::path& zst_path, const fs::path& json_path,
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
  auto step = [&](ZSTD_inBuffer& input, std::size_t& hint) -> std::optional<ApiError> {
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

// ---- Installation ------------------------------------------------------------------------------

// Moves the verified file onto the target; when the rename fails (another file system), copies
// it to a temporary name beside the target and renames that over it, so the target is never
// half written.
expected<void, ApiError> install_file(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  fs::rename(from, target, ec);
  if (!ec) return {};
  fs::path beside = target;
  beside += ".installing";
  fs::copy_file(from, beside, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(beside, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(beside, ignored);
    return unexpected(failed_to("install scene catalog", ec));
  }
  fs::remove(from, ec);
  if (ec) return unexpected(failed_to("install scene catalog", ec));
  return {};
}

constexpr std::string_view kUpdatedMessage =
    "Scene catalog updated. It will be used on first local search in this runtime session.";
constexpr std::string_view kRestartMessage =
    "Scene catalog updated. Restart the runtime to reload the already-cached local search index.";

}  // namespace

expected<SceneCatalogUpdateResponse, ApiError> install_scene_catalog(
    const util::HttpClient& client, MatterportCatalogState& state,
    const std::optional<std::string>& manifest_url, std::stop_token cancel) {
  // One installation at a time: they share the work files.
  std::lock_guard one_at_a_time(state.update_mutex);

  // The manifest address.
  std::string address;
  if (manifest_url && !trim_unicode(*manifest_url).empty()) {
    address = std::string(trim_unicode(*manifest_url));
  } else {
    address = scene_catalog_manifest_url();
  }
  if (!is_https_address(address))
    return unexpected(catalog_error("Scene catalog manifest URL must use HTTPS"));

  // The manifest.
  std::string text;
  const PartSink keep = [&text](std::string_view piece) -> std::optional<ApiError> {
    text.append(piece);
    return std::nullopt;
  };
  if (auto got = download_catalog_part(client, address, kMaxSceneCatalogManifestBytes, keep, cancel); !got)
    return unexpected(std::move(got.error()));
  if (!util::is_valid_utf8(text))
    return unexpected(catalog_error(
        fmt::format("Downloaded scene catalog manifest is not UTF-8: {}", utf8_error_text(text))));
  auto manifest = json::from_str<SceneCatalogManifest>(text);
  if (!manifest)
    return unexpected(
        catalog_error(fmt::format("Invalid scene catalog manifest JSON: {}", manifest.error().to_string())));
  const SceneCatalogManifest& m = *manifest;
  // The whole-payload digest: compressed_sha256, else sha256; the other is not looked at.
  const std::optional<std::string> digest = m.compressed_sha256 ? m.compressed_sha256 : m.sha256;
  if (auto ok = check_manifest(m, digest); !ok) return unexpected(std::move(ok.error()));

  // The work files beside the target.
  const fs::path target = scene_catalog_path();
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path work = parent / ".scene-catalog-update";
  // Owner-only, like every folder the program makes (this one lies outside the data folder).
  if (auto made = platform::create_owner_only_directories(work); !made)
    return unexpected(failed_to("create temp dir", made.error()));
  const fs::path zst_path = work / "scene-catalog.zst.tmp";
  const fs::path json_path = work / "scene-catalog.json.tmp";
  const WorkFiles work_files{zst_path, json_path};
  std::error_code ec;

  auto payload = download_payload(client, m, digest, zst_path, cancel);
  if (!payload) return unexpected(std::move(payload.error()));
  auto decoded = decode_payload(zst_path, json_path, m.uncompressed_size, cancel);
  if (!decoded) return unexpected(std::move(decoded.error()));

  const auto size = fs::file_size(json_path, ec);
  if (ec) return unexpected(failed_to("read decompressed metadata", ec));
  if (size != m.uncompressed_size)
    return unexpected(catalog_error(
        fmt::format("Scene catalog size mismatch: expected {}, got {}", m.uncompressed_size, size)));
  if (size > kMaxSceneCatalogBytes)
    return unexpected(too_large("decompressed scene catalog", size, kMaxSceneCatalogBytes));
  if (auto ok = verify_sha256("decompressed scene catalog", m.uncompressed_sha256, decoded->sha256); !ok)
    return unexpected(std::move(ok.error()));

  if (target.has_parent_path())
    if (auto made = platform::create_owner_only_directories(target.parent_path()); !made)
      return unexpected(failed_to("create target dir", made.error()));
  if (auto ok = install_file(json_path, target); !ok) return unexpected(std::move(ok.error()));

  SceneCatalogUpdateResponse out;
  out.version = m.version;
  out.local_path = target.string();
  out.uncompressed_size = size;
  out.uncompressed_sha256 = m.uncompressed_sha256;
  out.compressed_size = payload->total;
  out.restart_required = matterport_index_loaded(state);
  out.message = std::string(out.restart_required ? kRestartMessage : kUpdatedMessage);
  return out;
}

// ---- Routes ----------------------------------------------------------------------------------

namespace {

std::string update_answer_text(const SceneCatalogUpdateResponse& r) {
  nlohmann::ordered_json j;
  j["updated"] = r.updated;
  j["version"] = r.version;
  j["local_path"] = r.local_path;
  j["uncompressed_size"] = r.uncompressed_size;
  j["uncompressed_sha256"] = r.uncompressed_sha256;
  j["compressed_size"] = r.compressed_size;
  j["restart_required"] = r.restart_required;
  j["message"] = r.message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

boost::asio::awaitable<HandlerResult> search_matterport(ApiRequest& request) {
  auto opened = read_search_request(request, "Search text is required");
  if (!opened) co_return std::move(opened.error());
  const auto context = &opened->context;
  const auto query = &opened->query;
  const std::string& text = opened->text;
  const matterport::MatterportOrigins origins = context->state.with_read(
      [](const runtime::SharedState& s) { return matterport_origins_from(s.config); });
  // The first search builds the index from disk, and every search scans it whole: off the server
  // thread, so other requests are served meanwhile.
  const auto search = [catalog = context->matterport_catalog, origins, text, limit = query->limit] {
    const auto index = matterport_index(*catalog, origins);
    return matterport::search_matterport_index(*index, text, limit);
  };
  const matterport::MatterportSearchAnswer answer = co_await run_blocking(search);
  co_return Reply(json_text_response(scenes::live_scene_search_text(answer.results, answer.message)));
}

boost::asio::awaitable<HandlerResult> scene_catalog_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto status = [catalog = context->matterport_catalog] {
    const std::string manifest = scene_catalog_manifest_url();
    const fs::path path = scene_catalog_path();
    std::error_code ec;
    const auto st = fs::status(path, ec);
    const bool exists = !ec && fs::exists(st);
    std::optional<std::uint64_t> size;
    if (exists) {
      if (fs::is_regular_file(st)) {
        const auto n = fs::file_size(path, ec);
        if (!ec) size = n;
      } else {
        size = 0;  // a folder has metadata too
      }
    }
    nlohmann::ordered_json j;
    j["manifest_configured"] = true;
    j["manifest_url"] = manifest;
    j["local_path"] = path.string();
    j["local_exists"] = exists;
    j["local_size"] = size ? nlohmann::ordered_json(*size) : nlohmann::ordered_json(nullptr);
    j["catalog_loaded"] = matterport_index_loaded(*catalog);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string text = co_await run_blocking(status);
  co_return Reply(json_text_response(std::move(text)));
}

boost::asio::awaitable<HandlerResult> update_scene_catalog(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SceneCatalogUpdateRequest>(
      request, decode_json_record<SceneCatalogUpdateRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  // Downloads, hashing, decoding and the file moves all run on the transfer pool; a server stop
  // ends the downloads and the decoding.
  const auto install = [client = context->http, catalog = context->matterport_catalog,
                        url = std::move(body->manifest_url)](std::stop_token cancel) {
    return install_scene_catalog(*client, *catalog, url, std::move(cancel));
  };
  auto installed = co_await run_transfer(install);
  if (!installed) co_return unexpected(std::move(installed.error()));
  co_return Reply(json_text_response(update_answer_text(*installed)));
}

}  // namespace ostrel::api

// ---- Records -----------------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::SceneCatalogManifestChunk>&
ostrel::json::Describe<ostrel::api::SceneCatalogManifestChunk>::record() {
  using R = ostrel::api::SceneCatalogManifestChunk;
  static const auto r = make_record<R>("SceneCatalogManifestChunk", {
                                                                        field<&R::url>("url"),
                                                                        field<&R::size>("size", defaulted),
                                                                        field<&R::sha256>("sha256"),
                                                                    });
  return r;
}

const ostrel::json::Record<ostrel::api::SceneCatalogManifest>&
ostrel::json::Describe<ostrel::api::SceneCatalogManifest>::record() {
  using R = ostrel::api::SceneCatalogManifest;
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

const ostrel::json::Record<ostrel::api::SceneCatalogUpdateRequest>&
ostrel::json::Describe<ostrel::api::SceneCatalogUpdateRequest>::record() {
  using R = ostrel::api::SceneCatalogUpdateRequest;
  static const auto r =
      make_record<R>("SceneCatalogUpdateRequest", {field<&R::manifest_url>("manifest_url", defaulted)});
  return r;
}
