#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "api/http/multipart.h"
#include "api/http/responses.h"
#include "api/http/upload_file.h"

namespace ostrel::api {
namespace upload_form_rules {

constexpr const char* kType = "multipart/form-data; boundary=B";

std::string part(std::string_view name, std::optional<std::string_view> filename, std::string_view body) {
  std::string out = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (filename) out += "; filename=\"" + std::string(*filename) + "\"";
  return out + "\r\n\r\n" + std::string(body) + "\r\n";
}

// What the receiver made of a body: the file operations as text lines, the metadata texts it
// handed on, the file names it was asked to place and the refusal.
struct Outcome {
  std::vector<std::string> ops;
  std::vector<std::string> metadata;
  std::vector<std::string> placed;
  std::optional<std::string> failure;
  std::string read_word;  // the wording of a body failure where the parse stopped
};

Outcome receive(std::string_view body, bool complete = true, bool name_the_part = false) {
  Outcome out;
  UploadFormRules rules;
  rules.word = "Import";
  rules.file_limit = 8;
  rules.too_large = "too large";
  rules.second_file = "one file only";
  rules.no_file = "no file";
  rules.read_failures_name_the_part = name_the_part;
  rules.place_file =
      [&](const std::optional<std::string>& name) -> expected<std::filesystem::path, ApiError> {
    out.placed.push_back(name.value_or("(none)"));
    if (name == "bad.exe") return unexpected(invalid("refused name"));
    return std::filesystem::path("/t") / name.value_or("file");
  };
  rules.take_metadata = [&](std::string_view text) -> expected<void, ApiError> {
    out.metadata.emplace_back(text);
    if (text == "bad") return unexpected(invalid("bad metadata"));
    return {};
  };
  auto parser = MultipartParser::from_content_type(kType, upload_form_limits(rules));
  EXPECT_TRUE(parser.has_value());
  UploadFormReceiver receiver(rules);
  // Byte by byte, so that every part boundary falls inside a chunk somewhere.
  bool ok = true;
  for (char c : body)
    if (ok) ok = parser->feed(std::string_view(&c, 1), receiver).has_value();
  if (ok && complete) (void)parser->finish(receiver);
  for (const FileOp& op : receiver.ops) {
    if (const auto* open = std::get_if<OpenFile>(&op)) out.ops.push_back("open " + open->path.string());
    if (const auto* write = std::get_if<WriteBytes>(&op)) out.ops.push_back("write " + write->bytes);
    if (std::holds_alternative<CloseFile>(op)) out.ops.push_back("close");
  }
  if (receiver.failure) out.failure = receiver.failure->message;
  out.read_word = receiver.read_failure_word();
  return out;
}

TEST(UploadFormRules, SortsThePartsAndRefusesByTheRoutesRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string body;
    V ops;
    V metadata;
    std::optional<std::string> failure;
  };
  const std::string end = "--B--\r\n";
  const Case cases[] = {
      {"file and metadata, other parts skipped",
       part("metadata", std::nullopt, "{}") + part("other", "x.bin", "zz") + part("note", std::nullopt, "n") +
           part("file", "a.glb", "abc") + end,
       {"open /t/a.glb", "write abc", "close"},
       {"{}"},
       std::nullopt},
      {"a file part without a file name is streamed too",
       part("file", std::nullopt, "abc") + end,
       {"open /t/file", "write abc", "close"},
       {},
       std::nullopt},
      {"the last metadata part is handed on after each one",
       part("metadata", std::nullopt, "one") + part("metadata", "m.json", "two") + end,
       {},
       {"one", "two"},
       std::nullopt},
      {"a second file part",
       part("file", "a.glb", "a") + part("file", "b.glb", "b") + end,
       {"open /t/a.glb", "write a", "close"},
       {},
       "one file only"},
      {"the file at its limit",
       part("file", "a.glb", "12345678") + end,
       {"open /t/a.glb", "write 12345678", "close"},
       {},
       std::nullopt},
      {"the file past its limit",
       part("file", "a.glb", "123456789") + end,
       {"open /t/a.glb", "write 12345678"},
       {},
       "too large"},
      {"a name the route refuses", part("file", "bad.exe", "abc") + end, {}, {}, "refused name"},
      {"metadata the route refuses",
       part("metadata", std::nullopt, "bad") + part("file", "a.glb", "a") + end,
       {},
       {"bad"},
       "bad metadata"},
      {"metadata past 1 MiB",
       part("metadata", std::nullopt, std::string(kMaxUploadMetadataBytes + 1, ' ')) + end,
       {},
       {},
       "Metadata read failed: the metadata part is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome got = receive(c.body);
    EXPECT_EQ(got.ops, c.ops);
    EXPECT_EQ(got.metadata, c.metadata);
    EXPECT_EQ(got.failure, c.failure);
  }
}

// The route reads the body into buffers it shares with the write queue: the file's bytes that lie
// in the buffer being fed are queued as shares of it, the few held back across two reads as
// copies, and the file gets every byte in order however the reads fall.
TEST(UploadFormRules, FileBytesInTheReadBufferAreSharedNotCopied) {
  std::string content;
  for (std::size_t i = 0; i < 5000; ++i) content.push_back(static_cast<char>((i * 37 + i / 11) & 0xFF));
  content.replace(1200, 5, "\r\n--#");
  const std::string body =
      part("metadata", std::nullopt, "{}") + part("file", "a.glb", content) + "--B--\r\n";
  for (const std::size_t read_size : {std::size_t{3}, std::size_t{64}, std::size_t{1000}, body.size()}) {
    SCOPED_TRACE(read_size);
    UploadFormRules rules;
    rules.file_limit = 1u << 20;
    rules.place_file = [](const std::optional<std::string>&) -> expected<std::filesystem::path, ApiError> {
      return std::filesystem::path("/t/f");
    };
    rules.take_metadata = [](std::string_view) -> expected<void, ApiError> { return {}; };
    auto parser = MultipartParser::from_content_type(kType, upload_form_limits(rules));
    ASSERT_TRUE(parser);
    UploadFormReceiver receiver(rules);
    for (std::size_t at = 0; at < body.size(); at += read_size) {
      const std::string_view piece = std::string_view(body).substr(at, read_size);
      auto buffer = std::make_shared<ReadBuffer>(piece.begin(), piece.end());
      receiver.read_from(buffer);
      ASSERT_TRUE(parser->feed(std::string_view(buffer->data(), buffer->size()), receiver));
      receiver.read_from(nullptr);
    }
    ASSERT_TRUE(parser->finish(receiver));
    ASSERT_FALSE(receiver.failure);
    std::string written;
    std::size_t shared = 0;
    for (const FileOp& op : receiver.ops) {
      written += written_bytes(op);
      if (const auto* share = std::get_if<WriteShared>(&op)) {
        // The queue keeps the buffer: its bytes stay valid after the reader let it go.
        EXPECT_GE(share->bytes.data(), share->buffer->data());
        EXPECT_LE(share->bytes.data() + share->bytes.size(), share->buffer->data() + share->buffer->size());
        shared += share->bytes.size();
      }
    }
    EXPECT_EQ(written, content);
    // All but the bytes held back at each read's end (fewer than the delimiter) are shared.
    const std::size_t reads = body.size() / read_size + 1;
    EXPECT_GE(shared + reads * 5, read_size > 5 ? content.size() : 0u);
    EXPECT_TRUE(std::holds_alternative<OpenFile>(receiver.ops.front()));
    EXPECT_TRUE(std::holds_alternative<CloseFile>(receiver.ops.back()));
  }
}

TEST(UploadFormRules, ABodyFailureIsWordedByThePartBeingRead) {
  struct Case {
    const char* what;
    std::string body;
    bool name_the_part;
    const char* word;
  };
  const Case cases[] = {
      {"inside the file",
       part("metadata", std::nullopt, "{}") + "--B\r\nContent-Disposition: form-data; "
                                              "name=\"file\"; filename=\"a.glb\"\r\n\r\nab",
       true, "Import read failed"},
      {"inside the metadata", "--B\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{", true,
       "Metadata read failed"},
      {"between parts", part("file", "a.glb", "ab") + "--B\r\n", true, "Multipart read failed"},
      {"inside a skipped part", "--B\r\nContent-Disposition: form-data; name=\"x\"; filename=\"x\"\r\n\r\nab",
       true, "Multipart read failed"},
      {"a route that does not name the part",
       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.glb\"\r\n\r\nab", false,
       "Multipart read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(receive(c.body, /*complete=*/false, c.name_the_part).read_word, c.word);
  }
}

}  // namespace upload_form_rules
}  // namespace ostrel::api
