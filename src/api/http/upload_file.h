// The temporary file of a streamed multipart upload, shared by the upload routes: the part
// receiver (on the server thread) queues what the file needs, and the queue runs on the blocking
// pool, in order, while the body is read on. Every way out of a route removes the file.
#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/http/multipart.h"
#include "api/http/router.h"
#include "util/sha256.h"

namespace ostrel::api {

// The most a form's "metadata" part may hold.
inline constexpr std::size_t kMaxUploadMetadataBytes = 1u << 20;

// What the receiver asks of the temporary file.
struct OpenFile {
  std::filesystem::path path;
};
struct WriteBytes {
  std::string bytes;
};
struct CloseFile {};
using FileOp = std::variant<OpenFile, WriteBytes, CloseFile>;

// A part receiver that queues file operations and keeps the refusal that stopped the parse. It
// streams the one file part into the operations (counted against its limit) and collects a
// metadata part for the route's reader; the route sorts the parts as they begin.
class FileOpSink : public MultipartSink {
 public:
  std::vector<FileOp> ops;
  std::optional<ApiError> failure;

  // How a failure of the body or its framing is worded at this point of the form: the part
  // being read may name it ("Import read failed"); between parts it is "Multipart read failed".
  virtual std::string read_failure_word() const { return "Multipart read failed"; }

  bool on_file_data(std::string_view chunk) override;
  bool on_file_end() override;

 protected:
  // `too_large` is the refusal of a file past `file_limit` bytes.
  FileOpSink(std::uint64_t file_limit, std::string too_large)
      : file_limit_(file_limit), too_large_(std::move(too_large)) {}

  enum class Current { Skipped, File, Metadata };
  // The part that began is the metadata, or the file to store at `path`.
  void begin_metadata();
  void begin_file(std::filesystem::path path);
  // The metadata part's whole text, once it has ended.
  virtual bool take_metadata(std::string_view text) = 0;

  bool refuse(ApiError error) {
    failure = std::move(error);
    return false;
  }

  Current current_ = Current::Skipped;

 private:
  std::uint64_t file_limit_;
  std::string too_large_;
  std::string metadata_text_;
  std::uint64_t bytes_ = 0;
};

// The one temporary file of an upload. Its failures are DISK_FULL errors named by the route's
// word for the file ("Upload create failed: ...", "Import write failed: ...").
class UploadFile {
 public:
  // With `take_digest`, the file's SHA-256 digest is taken as it is written (sha256_hex).
  explicit UploadFile(std::string word, bool take_digest = false)
      : word_(std::move(word)), take_digest_(take_digest) {}
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() { discard(); }

  // Blocking: runs the operations; the first failure ends the run with its error.
  [[nodiscard]] expected<void, ApiError> apply(const std::vector<FileOp>& ops);
  // Blocking: feeds the written bytes of the operations to the digest (with `take_digest`); may
  // run beside apply() of the same operations on another thread.
  void digest(const std::vector<FileOp>& ops);
  bool takes_digest() const { return take_digest_; }
  // The complete file, once its part has ended.
  std::optional<std::filesystem::path> accepted() const { return accepted_ ? path_ : std::nullopt; }
  // The SHA-256 digest of the complete file as 64 lower-case hexadecimal digits, taken while it
  // was written; empty before the file's part has ended.
  const std::string& sha256_hex() const { return digest_hex_; }
  // Blocking: closes and removes the file, if there is one.
  void discard();

 private:
  std::string word_;
  std::FILE* file_ = nullptr;
  std::optional<std::filesystem::path> path_;
  bool take_digest_;
  util::Sha256 digest_;
  std::string digest_hex_;
  bool accepted_ = false;
};

// Reads the whole body through the parser into the receiver; its file operations go to the
// blocking pool, in order, while the reading goes on. The error is the answer to give
// ("Multipart read failed: ..." for the framing and the connection); the caller discards the file
// either way.
boost::asio::awaitable<expected<void, ApiError>> receive_upload_parts(ApiRequest& request,
                                                                      MultipartParser& parser,
                                                                      FileOpSink& receiver, UploadFile& file);

}  // namespace ostrel::api
