// What the scene catalog's installation steps share inside the matterport area: the refusal
// texts, the https and digest checks, the work files and the three steps (download, decoding,
// manifest reading) that install_scene_catalog runs in order.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "matterport/catalog.h"
#include "platform/fs.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::matterport::catalog_detail {

// ---- Refusal texts and checks (catalog_fetch.cpp) --------------------------------------------

MatterportError catalog_error(std::string message);
MatterportError too_large(std::string_view label, std::uint64_t size, std::uint64_t limit);
MatterportError failed_to(std::string_view action, std::string_view error);
MatterportError failed_to(std::string_view action, const std::error_code& ec);
bool is_https_address(std::string_view address);
[[nodiscard]] expected<void, MatterportError> verify_sha256(std::string_view label,
                                                            std::string_view expected_hex,
                                                            std::string actual);

// ---- Work files ---------------------------------------------------------------------------------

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

// A work file made anew, owner-only (0600) like the catalog it becomes: one an interrupted
// update left behind is replaced. Null on failure (errno set).
std::FILE* create_work_file(const std::filesystem::path& path);

// ---- Download (catalog_fetch.cpp) ----------------------------------------------------------------

// Receives the body piece by piece; an error stops the download with it.
using PartSink = std::function<std::optional<MatterportError>(std::string_view)>;

// One GET of a catalog part, its body streamed to `sink` and capped at `cap` bytes (announced or
// received). Redirects are followed by hand, each hop again https only. Returns the byte count.
[[nodiscard]] expected<std::uint64_t, MatterportError> download_catalog_part(const util::HttpClient& client,
                                                                             std::string address,
                                                                             std::uint64_t cap,
                                                                             const PartSink& sink,
                                                                             const std::stop_token& cancel);

struct Payload {
  std::uint64_t total = 0;
};

// The payload download into the compressed work file: the single file or each chunk, with their
// caps, sizes and digests. The whole-payload digest is computed from the bytes as written.
[[nodiscard]] expected<Payload, MatterportError> download_payload(const util::HttpClient& client,
                                                                  const SceneCatalogManifest& m,
                                                                  const std::optional<std::string>& digest,
                                                                  const std::filesystem::path& zst_path,
                                                                  const std::stop_token& cancel);

// ---- Manifest and decoding (catalog_unpack.cpp) ---------------------------------------------------

// The downloaded manifest's text read and checked; `digest` is its whole-payload digest
// (compressed_sha256, else sha256; the other is not looked at).
struct CheckedManifest {
  SceneCatalogManifest manifest;
  std::optional<std::string> digest;
};
[[nodiscard]] expected<CheckedManifest, MatterportError> read_manifest(const std::string& text);

struct Decoded {
  std::uint64_t size = 0;
  std::string sha256;
};

// Decodes every zstd frame of the compressed work file into the decompressed one, hashing what it
// writes; stops once the output passes the declared size.
[[nodiscard]] expected<Decoded, MatterportError> decode_payload(const std::filesystem::path& zst_path,
                                                                const std::filesystem::path& json_path,
                                                                std::uint64_t declared,
                                                                const std::stop_token& cancel);

}  // namespace ostrel::matterport::catalog_detail
