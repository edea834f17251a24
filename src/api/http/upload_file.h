// The temporary file of a streamed multipart upload, shared by the upload routes: the part
// receiver (on the server thread) queues what the file needs, and the queue runs on the blocking
// pool, in order, while the body is read on. Every way out of a route removes the file.
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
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
// Bytes that lie in a read buffer of the body, written from there without a copy; the buffer is
// shared with the reader, which takes another for its next read until this one is written.
using ReadBuffer = std::vector<char>;
struct WriteShared {
  std::shared_ptr<const ReadBuffer> buffer;
  std::string_view bytes;  // inside *buffer
};
struct CloseFile {};
using FileOp = std::variant<OpenFile, WriteBytes, WriteShared, CloseFile>;

// The bytes a write operation puts in the file (empty for the other operations).
std::string_view written_bytes(const FileOp& op);

// What one route's upload form takes: the one file part, streamed into a temporary file under
// its limit; the metadata part, whose whole text the route reads; parts of other names are
// skipped unread. The texts are the refusals the route answers with.
struct UploadFormRules {
  std::string file_field = "file";
  std::string metadata_field = "metadata";
  // The route's word for the file: "Upload create failed: ...", "Import read failed: ...".
  std::string word;
  std::uint64_t file_limit = 0;
  std::string too_large;    // the file part grew past file_limit
  std::string second_file;  // a second file part began
  std::string no_file;      // the body ended without a complete file part
  // Whether a body that fails inside the file or the metadata part names that part ("Import read
  // failed", "Metadata read failed") rather than "Multipart read failed".
  bool read_failures_name_the_part = false;
  // Where the file part is stored, from the file name the client gave it; an error refuses the form.
  std::function<expected<std::filesystem::path, ApiError>(const std::optional<std::string>& filename)>
      place_file;
  // Reads the metadata part's whole text; an error refuses the form.
  std::function<expected<void, ApiError>(std::string_view text)> take_metadata;
};

// The parser's limits for an upload form: the file and metadata parts are streamed to the
// receiver, which counts them against its own limits.
MultipartLimits upload_form_limits(const UploadFormRules& rules);

// The part receiver of an upload form: sorts the parts by the route's rules as the parser finds
// them, queues the file part as file operations (counted against the limit) and keeps the refusal
// that stopped the parse.
class UploadFormReceiver final : public MultipartSink {
 public:
  explicit UploadFormReceiver(const UploadFormRules& rules) : rules_(rules) {}

  std::vector<FileOp> ops;
  std::optional<ApiError> failure;

  // The buffer the chunks fed next come from: file bytes that lie in it are queued as shares
  // of it rather than copies. Null: every file byte is copied.
  void read_from(std::shared_ptr<const ReadBuffer> buffer) { buffer_ = std::move(buffer); }

  // How a failure of the body or its framing is worded at this point of the form.
  std::string read_failure_word() const;

  bool on_field(const PartInfo& part, std::string_view value) override;
  bool on_file_begin(const PartInfo& part) override;
  bool on_file_data(std::string_view chunk) override;
  bool on_file_end() override;

 private:
  enum class Current { Skipped, File, Metadata };

  bool take_metadata(std::string_view text);
  bool refuse(ApiError error) {
    failure = std::move(error);
    return false;
  }

  void queue_write(std::string_view chunk);

  const UploadFormRules& rules_;
  std::shared_ptr<const ReadBuffer> buffer_;
  Current current_ = Current::Skipped;
  bool file_seen_ = false;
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
  // Blocking: reserves the file's next blocks ahead of a write that reaches past those reserved.
  void reserve_ahead(std::size_t next_write);

  std::string word_;
  std::FILE* file_ = nullptr;
  std::optional<std::filesystem::path> path_;
  std::uint64_t written_ = 0;   // bytes written to the file so far
  std::uint64_t reserved_ = 0;  // bytes of the file with blocks reserved ahead of the writes
  bool reserving_ = true;       // false once the file system could not reserve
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
                                                                      UploadFormReceiver& receiver,
                                                                      UploadFile& file);

// Reads the request's upload form by the route's rules into `file`: the stored file's path, or the
// answer to give instead (the file then already discarded).
boost::asio::awaitable<expected<std::filesystem::path, HandlerResult>> receive_upload_form(
    ApiRequest& request, const UploadFormRules& rules, UploadFile& file);

}  // namespace ostrel::api
