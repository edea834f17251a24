// The upload's temporary file as the route receives it: the body read in uneven pieces, written
// and digested on the blocking pool in two lanes, with blocks reserved ahead of the writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/http/upload_file.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace ostrel::api {
namespace upload_file_writes {
namespace fs = std::filesystem;

// The body in pieces whose sizes go round `sizes`; with `break_at`, the connection fails once that
// many bytes were given.
class UnevenBody final : public BodySource {
 public:
  UnevenBody(std::string body, std::vector<std::size_t> sizes, std::optional<std::size_t> break_at = {})
      : body_(std::move(body)), sizes_(std::move(sizes)), break_at_(break_at) {}
  boost::asio::awaitable<expected<std::size_t, BodyReadError>> read_some(char* data,
                                                                         std::size_t size) override {
    if (break_at_ && at_ >= *break_at_) co_return unexpected(BodyReadError::Broken);
    std::size_t n = std::min({size, body_.size() - at_, sizes_[turn_++ % sizes_.size()]});
    if (break_at_) n = std::min(n, *break_at_ - at_);
    std::copy_n(body_.data() + at_, n, data);
    at_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }

 private:
  std::string body_;
  std::vector<std::size_t> sizes_;
  std::optional<std::size_t> break_at_;
  std::size_t at_ = 0;
  std::size_t turn_ = 0;
};

// Bytes that look like neither zeros nor text, with starts of the delimiter strewn through them.
std::string file_content(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  for (std::size_t at = 1000; at + 8 < size; at += 777777) out.replace(at, 8, "\r\n--BOUN");
  return out;
}

std::string form(const std::string& content) {
  return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{}\r\n"
         "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n\r\n" +
         content + "\r\n--BOUNDARY--\r\n";
}

std::string read_whole_file(const fs::path& path) {
  std::string out(fs::file_size(path), '\0');
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

// What the receiving left, read before the upload's file object goes (and removes the file).
struct Received {
  expected<fs::path, HandlerResult> stored;
  std::string digest;
  std::string bytes;  // the stored file's content
};

Received receive(const fs::path& dir, BodySource& body) {
  UploadFormRules rules;
  rules.word = "Upload";
  rules.file_limit = 1ull << 33;
  rules.too_large = "too large";
  rules.second_file = "one file only";
  rules.no_file = "no file";
  rules.place_file = [&](const std::optional<std::string>&) -> expected<fs::path, ApiError> {
    return dir / "upload.mp4";
  };
  rules.take_metadata = [](std::string_view) -> expected<void, ApiError> { return {}; };
  ApiRequest request;
  request.method = "POST";
  request.headers.add("content-type", "multipart/form-data; boundary=BOUNDARY");
  request.body_source = &body;
  request.body_limit = 1ull << 34;
  UploadFile file("Upload", /*take_digest=*/true);
  auto stored = test::run_sync(receive_upload_form(request, rules, file));
  std::string bytes = stored ? read_whole_file(*stored) : std::string();
  return {std::move(stored), file.sha256_hex(), std::move(bytes)};
}

// Past both lanes' queue limit and the first block reservation, with reads that split the bytes
// anywhere: the file holds every byte once, in order, and nothing of the reserved blocks past them;
// the digest is that of the file.
TEST(UploadFileWrites, TheFileAndItsDigestHoldEveryByteHoweverTheReadsFall) {
  const std::string content = file_content((66u << 20) + 12345);
  util::Sha256 expected_digest;
  expected_digest.update(content);
  const std::string want = expected_digest.finish_hex();
  const std::vector<std::vector<std::size_t>> patterns = {
      {1u << 20}, {1, 4093, (64u << 10) + 7, 3u << 20, 13}, {(8u << 20) + 1, 2}};
  for (const auto& sizes : patterns) {
    SCOPED_TRACE(sizes.size());
    test::TempDir dir;
    UnevenBody body(form(content), sizes);
    const Received got = receive(dir.path(), body);
    ASSERT_TRUE(got.stored.has_value());
    EXPECT_EQ(*got.stored, dir.path() / "upload.mp4");
    EXPECT_EQ(got.bytes.size(), content.size());
    EXPECT_TRUE(got.bytes == content);
    EXPECT_EQ(got.digest, want);
  }
}

// A connection that fails in the middle of the file, or at its very end, leaves no file behind.
TEST(UploadFileWrites, ABodyCutShortLeavesNoFile) {
  const std::string content = file_content(20u << 20);
  const std::string body_text = form(content);
  for (const std::size_t cut : {std::size_t{5000}, std::size_t{(9u << 20) + 3}, body_text.size() - 10}) {
    SCOPED_TRACE(cut);
    test::TempDir dir;
    UnevenBody body(body_text, {(1u << 20) - 1, 777}, cut);
    Received got = receive(dir.path(), body);
    ASSERT_FALSE(got.stored.has_value());
    const Response answer = test::answer_of(std::move(got.stored.error()));
    EXPECT_EQ(answer.status, 400u);
    EXPECT_NE(answer.body.find("the connection failed while the body was read"), std::string::npos)
        << answer.body;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace upload_file_writes
}  // namespace ostrel::api
