// The temporary file of a streamed upload and the loop that feeds a body through the multipart
// reader into it.
#include "api/http/upload_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/responses.h"
#include "platform/fs.h"

namespace ostrel::api {
namespace fs = std::filesystem;

namespace {

// One MiB a hand-off: larger pieces would save thread wake-ups but hold the server thread longer
// in the multipart reader, which the other requests then wait for.
constexpr std::size_t kReadChunk = 1u << 20;

std::string body_error_text(BodyReadError e) {
  return e == BodyReadError::TooLarge ? "the request body is larger than the upload limit"
                                      : "the connection failed while the body was read";
}

}  // namespace

MultipartLimits upload_form_limits(const UploadFormRules& rules) {
  MultipartLimits limits;
  limits.max_file_bytes = UINT64_MAX;
  limits.streamed_fields = {rules.file_field, rules.metadata_field};
  return limits;
}

std::string UploadFormReceiver::read_failure_word() const {
  if (rules_.read_failures_name_the_part) {
    if (current_ == Current::File) return rules_.word + " read failed";
    if (current_ == Current::Metadata) return "Metadata read failed";
  }
  return "Multipart read failed";
}

bool UploadFormReceiver::on_field(const PartInfo& part, std::string_view value) {
  if (part.name == rules_.metadata_field) return take_metadata(value);
  return true;
}

bool UploadFormReceiver::on_file_begin(const PartInfo& part) {
  current_ = Current::Skipped;
  if (part.name == rules_.metadata_field) {
    current_ = Current::Metadata;
    metadata_text_.clear();
    return true;
  }
  if (part.name != rules_.file_field) return true;
  if (file_seen_) return refuse(invalid(rules_.second_file));
  auto path = rules_.place_file(part.filename);
  if (!path) return refuse(std::move(path.error()));
  file_seen_ = true;
  current_ = Current::File;
  ops.emplace_back(OpenFile{std::move(*path)});
  return true;
}

bool UploadFormReceiver::on_file_data(std::string_view chunk) {
  if (current_ == Current::Metadata) {
    if (metadata_text_.size() + chunk.size() > kMaxUploadMetadataBytes)
      return refuse(invalid("Metadata read failed: the metadata part is larger than 1 MiB"));
    metadata_text_.append(chunk);
    return true;
  }
  if (current_ != Current::File) return true;
  bytes_ = chunk.size() > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + chunk.size();
  if (bytes_ > rules_.file_limit) return refuse(invalid(rules_.too_large));
  queue_write(chunk);
  return true;
}

void UploadFormReceiver::queue_write(std::string_view chunk) {
  const std::less<const char*> before;
  const bool shared = buffer_ && !before(chunk.data(), buffer_->data()) &&
                      !before(buffer_->data() + buffer_->size(), chunk.data() + chunk.size());
  if (shared) {
    // Bytes that follow on from the previous share of the same buffer extend it.
    auto* last = ops.empty() ? nullptr : std::get_if<WriteShared>(&ops.back());
    if (last && last->buffer == buffer_ && last->bytes.data() + last->bytes.size() == chunk.data()) {
      last->bytes = std::string_view(last->bytes.data(), last->bytes.size() + chunk.size());
    } else {
      ops.emplace_back(WriteShared{buffer_, chunk});
    }
    return;
  }
  if (ops.empty() || !std::holds_alternative<WriteBytes>(ops.back())) ops.emplace_back(WriteBytes{});
  std::get<WriteBytes>(ops.back()).bytes.append(chunk);
}

std::string_view written_bytes(const FileOp& op) {
  if (const auto* write = std::get_if<WriteBytes>(&op)) return write->bytes;
  if (const auto* shared = std::get_if<WriteShared>(&op)) return shared->bytes;
  return {};
}

bool UploadFormReceiver::on_file_end() {
  const Current was = std::exchange(current_, Current::Skipped);
  if (was == Current::Metadata) return take_metadata(metadata_text_);
  if (was == Current::File) ops.emplace_back(CloseFile{});
  return true;
}

bool UploadFormReceiver::take_metadata(std::string_view text) {
  auto taken = rules_.take_metadata(text);
  if (!taken) return refuse(std::move(taken.error()));
  return true;
}

void UploadFile::digest(const std::vector<FileOp>& ops) {
  if (!take_digest_) return;
  for (const FileOp& op : ops) {
    if (const std::string_view bytes = written_bytes(op); !bytes.empty()) {
      digest_.update(bytes);
    } else if (std::holds_alternative<CloseFile>(op)) {
      digest_hex_ = digest_.finish_hex();
    }
  }
}

// Blocks are reserved this far ahead of the writes: enough to make the writes cheaper, while a
// client that declares a large body and sends little holds no more of the disk than this beyond
// what it sent.
constexpr std::uint64_t kReserveAhead = 64u << 20;

void UploadFile::reserve_ahead(std::size_t next_write) {
  if (!reserving_ || written_ + next_write <= reserved_) return;
  const std::uint64_t length = std::max<std::uint64_t>(kReserveAhead, written_ + next_write - reserved_);
  if (platform::preallocate_file(file_, reserved_, length)) {
    reserved_ += length;
  } else {
    reserving_ = false;  // the writes go on as they would have without it
  }
}

expected<void, ApiError> UploadFile::apply(const std::vector<FileOp>& ops) {
  for (const FileOp& op : ops) {
    if (const auto* open = std::get_if<OpenFile>(&op)) {
      path_ = open->path;
      file_ = platform::create_owner_only_file(*path_);
      if (file_ == nullptr) {
        const int err = errno;
        path_.reset();
        return unexpected(
            disk_full(fmt::format("{} create failed: {}", word_, platform::os_error_text(err))));
      }
    } else if (std::holds_alternative<WriteBytes>(op) || std::holds_alternative<WriteShared>(op)) {
      const std::string_view bytes = written_bytes(op);
      if (file_ == nullptr) continue;
      reserve_ahead(bytes.size());
      if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        return unexpected(
            disk_full(fmt::format("{} write failed: {}", word_, platform::os_error_text(errno))));
      written_ += bytes.size();
    } else {
      if (file_ == nullptr) continue;
      // Blocks reserved past the written bytes are cut off again (also after a reservation that
      // failed part of the way).
      const bool flushed = std::fflush(file_) == 0 && platform::set_file_size(file_, written_);
      const int err = errno;
      std::FILE* f = std::exchange(file_, nullptr);
      if (std::fclose(f) != 0 || !flushed)
        return unexpected(disk_full(fmt::format("{} flush failed: {}", word_, platform::os_error_text(err))));
      accepted_ = true;
    }
  }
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

namespace {

// The file operations on their way to the blocking pool, in two lanes: the file's writes, and
// the digest of the same bytes. The server thread queues each chunk's operations in both and reads
// on; each lane's drainer task hands everything queued in it so far to the pool in one batch, one
// batch at a time, so each lane keeps the operations' order. The lanes do not wait for each
// other: a digest held up on a busy machine holds up neither the writes nor the next read, and a
// slow write does not hold up the digest. A read buffer goes back to the reader once both lanes
// are done with it. On a busy machine each hand-off waits for thread wake-ups; the reading then
// does not wait for each, and more bytes go per hand-off while it lasts.
struct Lane {
  explicit Lane(const boost::asio::any_io_executor& ex) : room(ex) {}
  std::vector<FileOp> queued;  // in order, waiting for the lane's next batch
  std::uint64_t queued_bytes = 0;
  bool draining = false;           // the lane's drainer task runs
  boost::asio::steady_timer room;  // cancelled when a batch is done or the drainer ends
};

struct WriteQueue {
  explicit WriteQueue(const boost::asio::any_io_executor& ex) : writes(ex), digest(ex) {}
  Lane writes;
  Lane digest;
  expected<void, ApiError> result;  // the writes' first failure
  std::exception_ptr failure;       // an exception of a batch, rethrown to the reader
  bool stopped() const { return !result || failure; }
};

// Past this much queued in a lane, the reading waits for the pool.
constexpr std::uint64_t kMaxQueuedBytes = 8u << 20;

boost::asio::awaitable<void> wait_on(boost::asio::steady_timer& timer) {
  timer.expires_at(boost::asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

// Hands one lane to the pool batch by batch until it is empty or the upload's writing stopped.
boost::asio::awaitable<void> drain(WriteQueue& q, Lane& lane, UploadFile& file, bool digest) {
  std::vector<FileOp> batch;
  const auto write = [&] { return file.apply(batch); };
  const auto hash = [&] { file.digest(batch); };
  while (!lane.queued.empty() && !q.stopped()) {
    batch.swap(lane.queued);
    lane.queued_bytes = 0;
    try {
      if (digest) {
        co_await run_blocking(hash);
      } else if (auto written = co_await run_blocking(write); !written && q.result) {
        q.result = std::move(written);
      }
    } catch (...) {
      q.failure = std::current_exception();
    }
    batch.clear();  // gives the read buffers back
    lane.room.cancel();
  }
  lane.draining = false;
  lane.room.cancel();
}

void queue_ops(boost::asio::any_io_executor ex, WriteQueue& q, Lane& lane, UploadFile& file, bool digest,
               std::vector<FileOp> ops, std::uint64_t bytes) {
  lane.queued_bytes += bytes;
  std::move(ops.begin(), ops.end(), std::back_inserter(lane.queued));
  if (!lane.draining) {
    lane.draining = true;
    boost::asio::co_spawn(ex, drain(q, lane, file, digest), boost::asio::detached);
  }
}

bool lane_full(const Lane& lane) { return lane.draining && lane.queued_bytes > kMaxQueuedBytes; }

std::uint64_t written_bytes(const std::vector<FileOp>& ops) {
  std::uint64_t n = 0;
  for (const FileOp& op : ops) n += written_bytes(op).size();
  return n;
}

// The body's read buffers. A buffer whose bytes wait in the write queue is shared with it; the
// next read takes one that nothing else holds, so a handful go round for the whole body.
class ReadBuffers {
 public:
  // Only the server thread copies or drops the shares (the pool threads read the queued
  // operations without copying them), so the count is exact here.
  std::shared_ptr<ReadBuffer> take() {
    for (const auto& b : buffers_)
      if (b.use_count() == 1) return b;
    return buffers_.emplace_back(std::make_shared<ReadBuffer>(kReadChunk));
  }

 private:
  std::vector<std::shared_ptr<ReadBuffer>> buffers_;
};

}  // namespace

boost::asio::awaitable<expected<void, ApiError>> receive_upload_parts(ApiRequest& request,
                                                                      MultipartParser& parser,
                                                                      UploadFormReceiver& receiver,
                                                                      UploadFile& file) {
  auto ex = co_await boost::asio::this_coro::executor;
  ReadBuffers buffers;
  WriteQueue q(ex);
  // Every way out waits for both drainers first: they use the file and the queue.
  expected<void, ApiError> outcome;
  for (;;) {
    std::size_t got = 0;
    const std::shared_ptr<ReadBuffer> chunk = buffers.take();
    if (request.body_source != nullptr) {
      auto read = co_await request.body_source->read_some(chunk->data(), chunk->size());
      if (!read) {
        outcome = unexpected(
            invalid(fmt::format("{}: {}", receiver.read_failure_word(), body_error_text(read.error()))));
        break;
      }
      got = *read;
    }
    receiver.read_from(chunk);
    auto fed =
        got == 0 ? parser.finish(receiver) : parser.feed(std::string_view(chunk->data(), got), receiver);
    receiver.read_from(nullptr);
    if (receiver.failure) {
      outcome = unexpected(std::move(*receiver.failure));
      break;
    }
    if (!fed) {
      outcome = unexpected(invalid(fmt::format("{}: {}", receiver.read_failure_word(), fed.error().message)));
      break;
    }
    if (!receiver.ops.empty()) {
      // Queued in order behind what is queued already: each lane keeps the file's order.
      const std::uint64_t bytes = written_bytes(receiver.ops);
      if (file.takes_digest()) queue_ops(ex, q, q.digest, file, true, receiver.ops, bytes);
      queue_ops(ex, q, q.writes, file, false, std::move(receiver.ops), bytes);
      receiver.ops.clear();
      while (!q.stopped() && (lane_full(q.writes) || lane_full(q.digest)))
        co_await wait_on(lane_full(q.writes) ? q.writes.room : q.digest.room);
      if (q.stopped()) break;
    }
    if (got == 0) break;
  }
  while (q.writes.draining) co_await wait_on(q.writes.room);
  while (q.digest.draining) co_await wait_on(q.digest.room);
  if (q.failure) std::rethrow_exception(q.failure);
  if (outcome && !q.result) outcome = std::move(q.result);
  co_return outcome;
}

boost::asio::awaitable<expected<fs::path, HandlerResult>> receive_upload_form(ApiRequest& request,
                                                                              const UploadFormRules& rules,
                                                                              UploadFile& file) {
  auto parser = MultipartParser::from_content_type(request.headers.first("content-type").value_or(""),
                                                   upload_form_limits(rules));
  if (!parser)
    co_return unexpected(
        HandlerResult(Response::text(400, "Invalid `boundary` for `multipart/form-data` request")));

  UploadFormReceiver receiver(rules);
  auto received = co_await receive_upload_parts(request, *parser, receiver, file);
  std::optional<fs::path> stored = file.accepted();
  if (received && stored) co_return std::move(*stored);
  const auto discard = [&] { file.discard(); };
  co_await run_blocking(discard);
  if (!received) co_return unexpected(HandlerResult(unexpected(std::move(received.error()))));
  co_return unexpected(HandlerResult(unexpected(invalid(rules.no_file))));
}

}  // namespace ostrel::api
