#include <gtest/gtest.h>

#include <algorithm>

#include "api/http/multipart.h"

namespace ostrel::api {
namespace {

// Records what the parser reports, as comparable text lines.
class RecordingSink : public MultipartSink {
 public:
  std::vector<std::string> events;
  std::string file_bytes;
  std::size_t largest_chunk = 0;
  int stop_after_file_chunks = -1;

  bool on_field(const PartInfo& part, std::string_view value) override {
    events.push_back("field " + part.name + "=" + std::string(value));
    return true;
  }
  bool on_file_begin(const PartInfo& part) override {
    events.push_back("file " + part.name + " [" + *part.filename + "] " + part.content_type.value_or("-"));
    current_.clear();
    return true;
  }
  bool on_file_data(std::string_view chunk) override {
    current_.append(chunk);
    file_bytes.append(chunk);
    largest_chunk = std::max(largest_chunk, chunk.size());
    return stop_after_file_chunks < 0 || --stop_after_file_chunks > 0;
  }
  bool on_file_end() override {
    events.push_back("end " + current_);
    return true;
  }

 private:
  std::string current_;
};

constexpr const char* kType = "multipart/form-data; boundary=----XyZ";

std::string sample_body() {
  return "preamble to ignore\r\n"
         "------XyZ\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "My clip\r\n"
         "------XyZ  \t\r\n"  // transport padding after the boundary
         "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".mp4\"\r\n"
         "Content-Type: video/mp4\r\n"
         "\r\n"
         "data\r\n----XyZ not a boundary\r\n-- and more\r\n"
         "------XyZ\r\n"
         "Content-Disposition: form-data; name=empty\r\n"
         "\r\n"
         "\r\n"
         "------XyZ--\r\n"
         "epilogue to ignore\r\n------XyZ\r\n";
}

const std::vector<std::string> kSampleEvents = {
    "field title=My clip",
    "file file [a \"b\".mp4] video/mp4",
    "end data\r\n----XyZ not a boundary\r\n-- and more",
    "field empty=",
};

expected<void, MultipartError> parse_in_chunks(const std::string& body, std::size_t chunk,
                                               RecordingSink& sink, MultipartLimits limits = {}) {
  auto parser = MultipartParser::from_content_type(kType, limits);
  if (!parser) return unexpected(parser.error());
  for (std::size_t i = 0; i < body.size(); i += chunk) {
    if (auto r = parser->feed(std::string_view(body).substr(i, chunk), sink); !r) return r;
  }
  return parser->finish(sink);
}

TEST(Multipart, SameResultForEveryChunking) {
  const std::string body = sample_body();
  for (std::size_t chunk : {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{13}, std::size_t{64}}) {
    SCOPED_TRACE(chunk);
    RecordingSink sink;
    ASSERT_TRUE(parse_in_chunks(body, chunk, sink).has_value());
    EXPECT_EQ(sink.events, kSampleEvents);
  }
  // Every two-chunk split.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    RecordingSink sink;
    auto parser = MultipartParser::from_content_type(kType);
    ASSERT_TRUE(parser);
    ASSERT_TRUE(parser->feed(std::string_view(body).substr(0, split), sink)) << split;
    ASSERT_TRUE(parser->feed(std::string_view(body).substr(split), sink)) << split;
    ASSERT_TRUE(parser->finish(sink)) << split;
    EXPECT_EQ(sink.events, kSampleEvents) << split;
    EXPECT_EQ(parser->parts_seen(), 3u);
  }
}

TEST(Multipart, FilePartsAreStreamedNotHeld) {
  const std::string content(1 << 20, 'q');
  const std::string head =
      "--b\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"x.bin\"\r\n\r\n";
  auto parser = MultipartParser::from_content_type("multipart/form-data; boundary=b");
  ASSERT_TRUE(parser);
  RecordingSink sink;
  ASSERT_TRUE(parser->feed(head, sink));
  constexpr std::size_t chunk = 65536;
  for (std::size_t fed = 0; fed < content.size(); fed += chunk) {
    ASSERT_TRUE(parser->feed(std::string_view(content).substr(fed, chunk), sink));
    // All but the few bytes that could start the boundary are handed on at once.
    EXPECT_GE(sink.file_bytes.size() + 8, fed + chunk);
  }
  ASSERT_TRUE(parser->feed("\r\n--b--", sink));
  ASSERT_TRUE(parser->finish(sink));
  EXPECT_EQ(sink.file_bytes, content);
  EXPECT_LE(sink.largest_chunk, chunk + 8);
}

// Reads of the size the upload route makes are scanned where they lie, with only a possible start
// of the delimiter held back: a delimiter, or a lookalike that is not one, split anywhere across
// two reads or spread over three with a short one between them, gives the same parts.
TEST(Multipart, LargeReadsSplitAnywhereAroundADelimiter) {
  for (const std::string boundary : {"b", "----XyZ", "------------------------5f2a3b4c5d6e7f80"}) {
    SCOPED_TRACE(boundary);
    const std::string delimiter = "\r\n--" + boundary;
    // The file holds every proper start of the delimiter, each broken off by a byte that does
    // not continue it, among bytes of every value.
    std::string content;
    for (std::size_t i = 0; i < 3000; ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
    std::vector<std::size_t> lookalikes;
    for (std::size_t n = 1; n < delimiter.size(); ++n) {
      const std::size_t at = 100 + n * 60;
      lookalikes.push_back(at);
      content.replace(at, n + 1, delimiter.substr(0, n) + "#");
    }
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" +
        content + delimiter + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi" + delimiter +
        "--\r\n";
    const std::string type = "multipart/form-data; boundary=" + boundary;
    const std::vector<std::string> want = {"file file [a] -", "end " + content, "field note=hi"};
    const std::size_t head = body.find("\r\n\r\n") + 4;
    std::vector<std::size_t> marks;
    for (std::size_t at : lookalikes) marks.push_back(head + at);
    for (auto at = body.find(delimiter); at != std::string::npos; at = body.find(delimiter, at + 1))
      marks.push_back(at);
    const std::size_t d = delimiter.size();
    for (const std::size_t mark : marks) {
      for (std::size_t split = mark > d ? mark - d : 0; split <= std::min(body.size(), mark + 2 * d);
           ++split) {
        for (const std::size_t between : {std::size_t{0}, std::size_t{1}, d / 2, d - 1, d}) {
          const std::size_t second = std::min(body.size(), split + between);
          RecordingSink sink;
          auto parser = MultipartParser::from_content_type(type);
          ASSERT_TRUE(parser);
          ASSERT_TRUE(parser->feed(std::string_view(body).substr(0, split), sink));
          if (between > 0) {
            ASSERT_TRUE(parser->feed(std::string_view(body).substr(split, second - split), sink));
          }
          ASSERT_TRUE(parser->feed(std::string_view(body).substr(second), sink));
          ASSERT_TRUE(parser->finish(sink)) << split << " " << between;
          ASSERT_EQ(sink.events, want) << split << " " << between;
        }
      }
    }
  }
}

TEST(Multipart, FilenameForms) {
  struct Case {
    const char* disposition;
    std::optional<std::string> filename;
    std::string name;
  };
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"plain.txt\"", "plain.txt", "f"},
      {"form-data; name=\"f\"; filename=\"\"", "", "f"},
      {"form-data; name=\"f\"; filename=\"x.txt\"; filename*=UTF-8''caf%C3%A9.txt", "caf\xC3\xA9.txt", "f"},
      {"form-data; name=\"f\"; filename*=utf-8'en'%E2%82%AC.png", "\xE2\x82\xAC.png", "f"},
      {"form-data; name=\"f\"; filename=\"ok.txt\"; filename*=latin1''x", "ok.txt", "f"},
      {"Form-Data ; NAME=\"n\\\\m\"", std::nullopt, "n\\m"},
      // Windows paths arrive unescaped: their backslashes stay, so the last component can be taken.
      {"form-data; name=\"f\"; filename=\"C:\\models\\chair.glb\"", "C:\\models\\chair.glb", "f"},
      {"form-data; name=\"f\"; filename=\"\\\\server\\share\\a.glb\"", "\\server\\share\\a.glb", "f"},
      {"form-data; name=\"caf\xC3\xA9\"", std::nullopt, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    struct Capture : MultipartSink {
      std::optional<PartInfo> info;
      bool on_field(const PartInfo& p, std::string_view) override { return info = p, true; }
      bool on_file_begin(const PartInfo& p) override { return info = p, true; }
      bool on_file_data(std::string_view) override { return true; }
      bool on_file_end() override { return true; }
    } cap;
    MultipartParser parser("b");
    const std::string body =
        std::string("--b\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nv\r\n--b--";
    ASSERT_TRUE(parser.feed(body, cap));
    ASSERT_TRUE(parser.finish(cap));
    ASSERT_TRUE(cap.info);
    EXPECT_EQ(cap.info->filename, c.filename);
    EXPECT_EQ(cap.info->name, c.name);
  }
}

TEST(Multipart, ContentTypeBoundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc").value(), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"a b:c\"; charset=utf-8").value(), "a b:c");
  EXPECT_EQ(multipart_boundary(std::string("multipart/form-data; boundary=") + std::string(70, 'x')).value(),
            std::string(70, 'x'));
  const char* bad[] = {
      "application/json",
      "multipart/mixed; boundary=abc",
      "multipart/form-data",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"abc",
      "multipart/form-data; boundary=\"ends with blank \"",
      "multipart/form-data; boundary=a\x01z",
      "multipart/form-data; boundary=a@b",
  };
  for (const char* ct : bad) {
    const auto r = multipart_boundary(ct);
    ASSERT_FALSE(r) << ct;
    EXPECT_EQ(r.error().kind, MultipartErrorKind::InvalidContentType) << ct;
    EXPECT_EQ(r.error().http_status(), 400u);
  }
  EXPECT_FALSE(multipart_boundary(std::string("multipart/form-data; boundary=") + std::string(71, 'x')));
  EXPECT_EQ(multipart_boundary("text/plain").error().message,
            "Expected request with `Content-Type: multipart/form-data`");
}

TEST(Multipart, ErrorsAreClear) {
  MultipartLimits small;
  small.max_header_bytes = 200;
  small.max_headers_per_part = 3;
  small.max_parts = 2;
  small.max_field_bytes = 10;
  small.max_total_field_bytes = 15;
  small.max_file_bytes = 20;
  const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
  struct Case {
    const char* name;
    std::string body;
    MultipartErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no disposition", "------XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "multipart part has no Content-Disposition header"},
      {"no headers", "------XyZ\r\n\r\nx\r\n------XyZ--", MultipartErrorKind::Malformed,
       "multipart part has no Content-Disposition header"},
      {"not form-data", "------XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "multipart part is not form-data"},
      {"no name", "------XyZ\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "multipart part has no field name"},
      {"header without colon", "------XyZ\r\n" + cd + "garbage\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "malformed multipart part header"},
      {"bare line feed", "------XyZ\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "multipart part header holds a control character"},
      {"junk after boundary", "------XyZjunk\r\n" + cd + "\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "malformed multipart boundary line"},
      {"headers too large", "------XyZ\r\n" + cd + "X: " + std::string(300, 'h') + "\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::HeadersTooLarge, "multipart part headers are larger than 200 bytes"},
      {"too many headers", "------XyZ\r\n" + cd + "A: 1\r\nB: 2\r\nC: 3\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::HeadersTooLarge, "multipart part has more than 3 headers"},
      {"too many parts",
       "------XyZ\r\n" + cd + "\r\n1\r\n------XyZ\r\n" + cd + "\r\n2\r\n------XyZ\r\n" + cd +
           "\r\n3\r\n------XyZ--",
       MultipartErrorKind::TooManyParts, "multipart body has more than 2 parts"},
      {"field too large", "------XyZ\r\n" + cd + "\r\n" + std::string(11, 'v') + "\r\n------XyZ--",
       MultipartErrorKind::FieldTooLarge, "field `a` is larger than 10 bytes"},
      {"fields too large",
       "------XyZ\r\n" + cd + "\r\n" + std::string(9, 'v') + "\r\n------XyZ\r\n" + cd + "\r\n" +
           std::string(9, 'v') + "\r\n------XyZ--",
       MultipartErrorKind::FieldTooLarge, "form fields are larger than 15 bytes in total"},
      {"file too large",
       "------XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f\"\r\n\r\n" +
           std::string(21, 'f') + "\r\n------XyZ--",
       MultipartErrorKind::FileTooLarge, "file of field `up` is larger than 20 bytes"},
      {"unterminated", "------XyZ\r\n" + cd + "\r\nvalue", MultipartErrorKind::Incomplete,
       "multipart body ended before the closing boundary"},
      {"empty body", "", MultipartErrorKind::Incomplete, "multipart body ended before the closing boundary"},
      {"unterminated quote", "------XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n------XyZ--",
       MultipartErrorKind::Malformed, "malformed Content-Disposition: unterminated quoted header parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {c.body.size() + 1, std::size_t{1}, std::size_t{5}}) {
      RecordingSink sink;
      const auto r = parse_in_chunks(c.body, chunk, sink, small);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Multipart, ErrorsStickAndMapToStatuses) {
  RecordingSink sink;
  sink.stop_after_file_chunks = 1;
  MultipartParser parser("b");
  const auto r = parser.feed(
      "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" + std::string(100, 'z'), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MultipartErrorKind::Aborted);
  EXPECT_EQ(r.error().http_status(), 400u);
  // Later calls keep answering the same error.
  EXPECT_EQ(parser.feed("more", sink).error().kind, MultipartErrorKind::Aborted);
  EXPECT_EQ(parser.finish(sink).error().kind, MultipartErrorKind::Aborted);
  EXPECT_EQ((MultipartError{MultipartErrorKind::FileTooLarge, ""}.http_status()), 413u);
  EXPECT_EQ((MultipartError{MultipartErrorKind::Incomplete, ""}.http_status()), 400u);
}

TEST(Multipart, EmptyFormAndDataAfterCloseIgnored) {
  RecordingSink sink;
  MultipartParser parser("b");
  ASSERT_TRUE(parser.feed("--b--", sink));
  EXPECT_TRUE(parser.done());
  ASSERT_TRUE(parser.feed("anything at all --b\r\n", sink));
  ASSERT_TRUE(parser.finish(sink));
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace ostrel::api
