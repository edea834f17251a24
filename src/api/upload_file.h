// The temporary file of a streamed multipart upload, shared by the upload routes: the part
// receiver (on the server thread) queues what the file needs, and the queue runs on the blocking
// pool after each chunk of the body, in order. Every way out of a route removes the file.
#pragma once
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/multipart.h"
#include "api/router.h"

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

// A part receiver that queues file operations and keeps the refusal that stopped the parse.
struct FileOpSink : MultipartSink {
  std::vector<FileOp> ops;
  std::optional<ApiError> failure;

  // How a failure of the body or its framing is worded at this point of the form: the part
  // being read may name it ("Import read failed"); between parts it is "Multipart read failed".
  virtual std::string read_failure_word() const { return "Multipart read failed"; }

 protected:
  bool refuse(ApiError error) {
    failure = std::move(error);
    return false;
  }
};

// The one temporary file of an upload. Its failures are DISK_FULL errors named by the route's
// word for the file ("Upload create failed: ...", "Import write failed: ...").
class UploadFile {
 public:
  explicit UploadFile(std::string word) : word_(std::move(word)) {}
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() { discard(); }

  // Blocking: runs the operations; the first failure ends the run with its error.
  [[nodiscard]] expected<void, ApiError> apply(std::vector<FileOp>& ops);
  // The complete file, once its part has ended.
  std::optional<std::filesystem::path> accepted() const { return accepted_ ? path_ : std::nullopt; }
  // Blocking: closes and removes the file, if there is one.
  void discard();

 private:
  std::string word_;
  std::FILE* file_ = nullptr;
  std::optional<std::filesystem::path> path_;
  bool accepted_ = false;
};

// Reads the whole body through the parser into the receiver, applying its file operations on
// the blocking pool after each chunk. The error is the answer to give ("Multipart read failed:
// ..." for the framing and the connection); the caller discards the file either way.
boost::asio::awaitable<expected<void, ApiError>> receive_upload_parts(ApiRequest& request,
                                                                      MultipartParser& parser,
                                                                      FileOpSink& receiver, UploadFile& file);

}  // namespace ostrel::api
