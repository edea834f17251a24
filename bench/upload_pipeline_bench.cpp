// The upload route's receiving path without the network and the ingest: a 256 MiB form read from
// memory in the pieces the connection hands over, parsed, written to a temporary file on the
// blocking pool and digested beside the writes, as the content upload does it. Against it, the
// SHA-256 of the same bytes on one thread: the digest cannot be split, so it is the floor of the
// whole path, which the reading, the parsing and the writes should hide behind.
//
//   build/ci/bench/upload_pipeline_bench
#include "api/http/coro.h"  // first: the coroutine warning setting of the API

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/http/upload_file.h"
#include "median_reporter.h"
#include "platform/memory.h"
#include "util/sha256.h"
#include "util/uuid.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kPiece = 1u << 20;  // what the upload route asks of the body per read
constexpr std::string_view kBoundary = "------------------------5f2a3b4c5d6e7f80";

// Bytes of every value in no pattern, as a compressed video's are.
const std::string& file_content() {
  static const std::string content = [] {
    std::string s(kFileBytes, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(s.data() + i, &x, 8);
    }
    return s;
  }();
  return content;
}

const std::string& form_body() {
  static const std::string body = [] {
    const std::string b(kBoundary);
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Clip.mp4\"\r\n"
           "Content-Type: video/mp4\r\n\r\n" +
           file_content() + "\r\n--" + b + "--\r\n";
  }();
  return body;
}

// The body as the connection hands it over: the reader's whole buffer per read, copied as the
// socket read copies it.
class MemoryBody final : public api::BodySource {
 public:
  explicit MemoryBody(std::string_view body) : body_(body) {}
  boost::asio::awaitable<expected<std::size_t, api::BodyReadError>> read_some(char* data,
                                                                              std::size_t size) override {
    const std::size_t n = std::min(size, body_.size() - at_);
    std::memcpy(data, body_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }

 private:
  std::string_view body_;
  std::size_t at_ = 0;
};

void BM_UploadPipeline(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-upload-bench-" + Uuid::new_v4().to_string());
  fs::create_directories(dir);
  const std::string& body = form_body();
  for (auto _ : state) {
    api::ApiRequest request;
    request.headers.add("content-type", "multipart/form-data; boundary=" + std::string(kBoundary));
    MemoryBody source(body);
    request.body_source = &source;
    request.body_limit = 8ull << 30;
    api::UploadFormRules rules;
    rules.word = "Upload";
    rules.file_limit = 8ull << 30;
    rules.place_file = [&](const std::optional<std::string>&) -> expected<fs::path, api::ApiError> {
      return dir / "upload.mp4";
    };
    rules.take_metadata = [](std::string_view) -> expected<void, api::ApiError> { return {}; };
    api::UploadFile file("Upload", /*take_digest=*/true);
    bool stored = false;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, api::receive_upload_form(request, rules, file),
                            [&](std::exception_ptr e, expected<fs::path, api::HandlerResult> r) {
                              stored = !e && r.has_value();
                            });
      io.run();
    }
    if (!stored || file.sha256_hex().size() != 64) state.SkipWithError("the upload was not stored");
    state.PauseTiming();
    file.discard();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_Sha256Alone(benchmark::State& state) {
  const std::string_view content = file_content();
  for (auto _ : state) {
    util::Sha256 digest;
    for (std::size_t at = 0; at < content.size(); at += kPiece) digest.update(content.substr(at, kPiece));
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_UploadPipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Sha256Alone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime()->Repetitions(5);

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  // The runtime's allocator policy, which its uploads run under.
  ostrel::platform::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  (void)ostrel::form_body();
  ostrel::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ostrel::bench::print_ratio(reporter, "upload pipeline 256 MiB", "BM_UploadPipeline", "BM_Sha256Alone",
                             1.50);
  benchmark::Shutdown();
  return 0;
}
