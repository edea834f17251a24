// The scene catalog's downloads: one part (the manifest, the payload or one of its chunks) with
// its cap and its redirects, and the payload into the compressed work file with its sizes and
// digests; with the refusal texts and checks the installation's steps share.
// Sections: messages, download, payload.
#include <fmt/format.h>

#include "matterport/catalog_internal.h"
#include "util/ascii.h"
#include "util/sha256.h"

namespace ostrel::matterport::catalog_detail {

namespace fs = std::filesystem;

// ---- Messages ---------------------------------------------------------------------------------

MatterportError catalog_error(std::string message) {
  return MatterportError{MatterportError::Kind::Invalid, std::move(message)};
}
MatterportError too_large(std::string_view label, std::uint64_t size, std::uint64_t limit) {
  return catalog_error(fmt::format("{} is too large: {} bytes > {} bytes", label, size, limit));
}
MatterportError failed_to(std::string_view action, std::string_view error) {
  return catalog_error(fmt::format("Failed to {}: {}", action, error));
}
MatterportError failed_to(std::string_view action, const std::error_code& ec) {
  return failed_to(action, ec.message());
}

bool is_https_address(std::string_view address) {
  return address.size() >= 8 && address.starts_with("https://");
}

expected<void, MatterportError> verify_sha256(std::string_view label, std::string_view expected_hex,
                                              std::string actual) {
  if (expected_hex.size() != actual.size() || !util::ascii_iequals(expected_hex, actual))
    return unexpected(
        catalog_error(fmt::format("{} SHA-256 mismatch: expected {}, got {}", label, expected_hex, actual)));
  return {};
}

std::FILE* create_work_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return platform::create_owner_only_file(path);
}

// ---- Download ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kUserAgent = "OstrelSceneCatalogUpdater/0.1";
constexpr unsigned kMaxRedirects = 10;
}  // namespace

expected<std::uint64_t, MatterportError> download_catalog_part(const util::HttpClient& client,
                                                               std::string address, std::uint64_t cap,
                                                               const PartSink& sink,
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
    std::optional<MatterportError> sink_error;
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

// ---- Payload -----------------------------------------------------------------------------------

expected<Payload, MatterportError> download_payload(const util::HttpClient& client,
                                                    const SceneCatalogManifest& m,
                                                    const std::optional<std::string>& digest,
                                                    const fs::path& zst_path, const std::stop_token& cancel) {
  std::FILE* raw = create_work_file(zst_path);
  if (!raw)
    return unexpected(failed_to("create compressed scene catalog temp file", platform::os_error_text(errno)));
  OutFile file(raw);
  util::Sha256 whole;
  Payload out;
  if (m.url) {
    const PartSink sink = [&](std::string_view piece) -> std::optional<MatterportError> {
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
      const PartSink sink = [&](std::string_view piece) -> std::optional<MatterportError> {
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

}  // namespace ostrel::matterport::catalog_detail
