// The temporary file of a streamed upload and the loop that feeds a body through the multipart
// reader into it.
#include "api/upload_file.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/responses.h"
#include "platform/fs.h"

namespace ostrel::api {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 1u << 20;

std::string body_error_text(BodyReadError e) {
  return e == BodyReadError::TooLarge ? "the request body is larger than the upload limit"
                                      : "the connection failed while the body was read";
}

}  // namespace

void FileOpSink::begin_metadata() {
  current_ = Current::Metadata;
  metadata_text_.clear();
}

void FileOpSink::begin_file(fs::path path) {
  current_ = Current::File;
  ops.emplace_back(OpenFile{std::move(path)});
}

bool FileOpSink::on_file_data(std::string_view chunk) {
  if (current_ == Current::Metadata) {
    if (metadata_text_.size() + chunk.size() > kMaxUploadMetadataBytes)
      return refuse(invalid("Metadata read failed: the metadata part is larger than 1 MiB"));
    metadata_text_.append(chunk);
    return true;
  }
  if (current_ != Current::File) return true;
  bytes_ = chunk.size() > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + chunk.size();
  if (bytes_ > file_limit_) return refuse(invalid(too_large_));
  if (ops.empty() || !std::holds_alternative<WriteBytes>(ops.back())) ops.emplace_back(WriteBytes{});
  std::get<WriteBytes>(ops.back()).bytes.append(chunk);
  return true;
}

bool FileOpSink::on_file_end() {
  const Current was = std::exchange(current_, Current::Skipped);
  if (was == Current::Metadata) return take_metadata(metadata_text_);
  if (was == Current::File) ops.emplace_back(CloseFile{});
  return true;
}

expected<void, ApiError> UploadFile::apply(std::vector<FileOp>& ops) {
  for (FileOp& op : ops) {
    if (auto* open = std::get_if<OpenFile>(&op)) {
      path_ = open->path;
      file_ = platform::create_owner_only_file(*path_);
      if (file_ == nullptr) {
        const int err = errno;
        path_.reset();
        return unexpected(
            disk_full(fmt::format("{} create failed: {}", word_, platform::os_error_text(err))));
      }
    } else if (auto* write = std::get_if<WriteBytes>(&op)) {
      if (file_ == nullptr) continue;
      if (std::fwrite(write->bytes.data(), 1, write->bytes.size(), file_) != write->bytes.size())
        return unexpected(
            disk_full(fmt::format("{} write failed: {}", word_, platform::os_error_text(errno))));
    } else {
      if (file_ == nullptr) continue;
      const bool flushed = std::fflush(file_) == 0;
      const int err = errno;
      std::FILE* f = std::exchange(file_, nullptr);
      if (std::fclose(f) != 0 || !flushed)
        return unexpected(disk_full(fmt::format("{} flush failed: {}", word_, platform::os_error_text(err))));
      accepted_ = true;
    }
  }
  ops.clear();
  return {};
}

void UploadFile::discard() {
  if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  if (path_) {
    std::error_code ec;
    fs::remove(*path_, ec);
    path_.reset();
  }
  accepted_ = false;
}

boost::asio::awaitable<expected<void, ApiError>> receive_upload_parts(ApiRequest& request,
                                                                      MultipartParser& parser,
                                                                      FileOpSink& receiver,
                                                                      UploadFile& file) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    std::size_t got = 0;
    if (request.body_source != nullptr) {
      auto read = co_await request.body_source->read_some(chunk.data(), chunk.size());
      if (!read)
        co_return unexpected(
            invalid(fmt::format("{}: {}", receiver.read_failure_word(), body_error_text(read.error()))));
      got = *read;
    }
    auto fed =
        got == 0 ? parser.finish(receiver) : parser.feed(std::string_view(chunk.data(), got), receiver);
    if (receiver.failure) co_return unexpected(std::move(*receiver.failure));
    if (!fed)
      co_return unexpected(invalid(fmt::format("{}: {}", receiver.read_failure_word(), fed.error().message)));
    if (!receiver.ops.empty()) {
      const auto write = [&] { return file.apply(receiver.ops); };
      auto written = co_await run_blocking(write);
      if (!written) co_return unexpected(std::move(written.error()));
    }
    if (got == 0) co_return expected<void, ApiError>{};
  }
}

}  // namespace ostrel::api
