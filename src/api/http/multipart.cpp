#include "api/http/multipart.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/percent.h"

namespace ostrel::api {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view bad_boundary_text = "Invalid `boundary` for `multipart/form-data` request";
constexpr std::size_t max_padding = 256;

struct Param {
  std::string name;  // lower-cased
  std::string value;
};

// Parameters after the first ";" of a header value: name=token or name="quoted string", each
// introduced by ";". Names are lower-cased; the first occurrence of a name wins on lookup.
expected<std::vector<Param>, std::string> parse_params(std::string_view s) {
  std::vector<Param> params;
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= s.size()) return params;
    if (s[i] != ';') return unexpected(std::string("unexpected text in a header parameter list"));
    ++i;
    skip_ws();
    if (i >= s.size()) return params;  // a trailing ";" is harmless
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string name(util::trim_blanks(s.substr(name_start, i - name_start)));
    for (char& c : name) c = util::ascii_lower(c);
    std::string value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      skip_ws();
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          const char c = s[i++];
          // A backslash escapes only a quote or another backslash; before any other character
          // it is kept, since clients send Windows paths ("C:\models\chair.glb") unescaped.
          if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
            value.push_back(s[i++]);
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            value.push_back(c);
          }
        }
        if (!closed) return unexpected(std::string("unterminated quoted header parameter"));
      } else {
        const std::size_t v_start = i;
        while (i < s.size() && s[i] != ';') ++i;
        value = std::string(util::trim_blanks(s.substr(v_start, i - v_start)));
      }
    }
    if (name.empty()) return unexpected(std::string("header parameter without a name"));
    params.push_back({std::move(name), std::move(value)});
  }
}

const Param* find_param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '\'':
    case '(':
    case ')':
    case '+':
    case '_':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
    case ' ':
      return true;
    default:
      return false;
  }
}

// filename*=UTF-8''percent-encoded (the extended form browsers may send for non-ASCII names).
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (!util::ascii_iequals(v.substr(0, q1), "utf-8")) return std::nullopt;
  std::string decoded = util::percent_decode(v.substr(q2 + 1));
  if (!util::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

unsigned MultipartError::http_status() const {
  switch (kind) {
    case MultipartErrorKind::HeadersTooLarge:
    case MultipartErrorKind::TooManyParts:
    case MultipartErrorKind::FieldTooLarge:
    case MultipartErrorKind::FileTooLarge:
      return 413;
    default:
      return 400;
  }
}

expected<std::string, MultipartError> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  const auto media = util::trim_blanks(content_type.substr(0, semi));
  if (!util::ascii_iequals(media, "multipart/form-data")) {
    return unexpected(MultipartError{MultipartErrorKind::InvalidContentType,
                                     "Expected request with `Content-Type: multipart/form-data`"});
  }
  const auto bad = [] {
    return unexpected(MultipartError{MultipartErrorKind::InvalidContentType, std::string(bad_boundary_text)});
  };
  if (semi == std::string_view::npos) return bad();
  auto params = parse_params(content_type.substr(semi));
  if (!params) return bad();
  const Param* b = find_param(*params, "boundary");
  if (!b || b->value.empty() || b->value.size() > 70 || b->value.back() == ' ') return bad();
  for (const char c : b->value) {
    if (!is_boundary_char(c)) return bad();
  }
  return b->value;
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {
  // The first boundary line may open the body without a line break before it; a virtual
  // line break lets it match the same delimiter as every later one.
  buf_ = "\r\n";
}

expected<MultipartParser, MultipartError> MultipartParser::from_content_type(std::string_view content_type,
                                                                             MultipartLimits limits) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return unexpected(boundary.error());
  return MultipartParser(std::move(*boundary), limits);
}

MultipartError MultipartParser::fail_error(MultipartErrorKind kind, std::string message) {
  state_ = State::Failed;
  error_ = MultipartError{kind, std::move(message)};
  buf_.clear();
  field_value_.clear();
  return *error_;
}

expected<void, MultipartError> MultipartParser::fail(MultipartErrorKind kind, std::string message) {
  return unexpected(fail_error(kind, std::move(message)));
}

expected<void, MultipartError> MultipartParser::feed(std::string_view chunk, MultipartSink& sink) {
  if (state_ == State::Failed) return unexpected(*error_);
  if (state_ == State::Epilogue) return {};  // anything after the closing boundary is ignored
  for (;;) {
    if (state_ == State::Body && buf_.size() < delimiter_.size()) {
      // Inside a part's body only a possible start of the delimiter is held back: the new bytes
      // are scanned and handed on where they lie, without passing through the buffer.
      auto rest = read_body_in_place(chunk, sink);
      if (!rest) return unexpected(std::move(rest.error()));
      if (state_ == State::Body) return {};
      chunk = *rest;
    }
    // The framing between two bodies goes through the buffer, which gives up bytes only at its
    // front: once a body begins, what is left of it is the end of this chunk, scanned in place.
    buf_.append(chunk);
    if (auto r = run(sink, /*until_body=*/true); !r) return r;
    if (state_ != State::Body) return {};
    if (buf_.size() > chunk.size()) return run(sink);  // the body began in an earlier chunk
    chunk = chunk.substr(chunk.size() - buf_.size());
    buf_.clear();
  }
}

expected<void, MultipartError> MultipartParser::finish(MultipartSink& sink) {
  if (state_ == State::Failed) return unexpected(*error_);
  if (state_ != State::Epilogue) {
    if (auto r = run(sink); !r) return r;
    if (state_ != State::Epilogue) {
      return fail(MultipartErrorKind::Incomplete, "multipart body ended before the closing boundary");
    }
  }
  return {};
}

expected<void, MultipartError> MultipartParser::run(MultipartSink& sink, bool until_body) {
  for (;;) {
    expected<Progress, MultipartError> step = Progress::NeedInput;
    switch (state_) {
      case State::Failed:
        return unexpected(*error_);
      case State::Epilogue:
        buf_.clear();
        return {};
      case State::Preamble:
        step = skip_preamble();
        break;
      case State::AfterDelimiter:
        step = read_boundary_line_end();
        break;
      case State::Headers:
        step = read_part_headers(sink);
        break;
      case State::Body:
        if (until_body) return {};
        step = read_part_body(sink);
        break;
    }
    if (!step) return unexpected(std::move(step.error()));
    if (*step == Progress::NeedInput) return {};
  }
}

expected<MultipartParser::Progress, MultipartError> MultipartParser::skip_preamble() {
  const auto pos = buf_.find(delimiter_);
  if (pos == std::string::npos) {
    // Discard the preamble but keep what could be the start of the delimiter.
    if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
    return Progress::NeedInput;
  }
  buf_.erase(0, pos + delimiter_.size());
  state_ = State::AfterDelimiter;
  return Progress::Advanced;
}

// After a delimiter: "--" closes the body; else optional padding and a line break open a part.
expected<MultipartParser::Progress, MultipartError> MultipartParser::read_boundary_line_end() {
  if (buf_.size() < 2) return Progress::NeedInput;
  if (buf_[0] == '-' && buf_[1] == '-') {
    state_ = State::Epilogue;
    return Progress::Advanced;
  }
  std::size_t pad = 0;
  while (pad < buf_.size() && is_ws(buf_[pad])) ++pad;
  if (pad > max_padding)
    return unexpected(fail_error(MultipartErrorKind::Malformed, "malformed multipart boundary line"));
  if (buf_.size() < pad + 2) return Progress::NeedInput;
  if (buf_[pad] != '\r' || buf_[pad + 1] != '\n')
    return unexpected(fail_error(MultipartErrorKind::Malformed, "malformed multipart boundary line"));
  buf_.erase(0, pad + 2);
  if (parts_ >= limits_.max_parts)
    return unexpected(fail_error(MultipartErrorKind::TooManyParts,
                                 fmt::format("multipart body has more than {} parts", limits_.max_parts)));
  ++parts_;
  header_scan_ = 0;
  state_ = State::Headers;
  return Progress::Advanced;
}

expected<MultipartParser::Progress, MultipartError> MultipartParser::read_part_headers(MultipartSink& sink) {
  std::size_t end = std::string::npos;
  std::size_t skip = 0;
  if (buf_.size() >= 2 && buf_[0] == '\r' && buf_[1] == '\n') {
    end = 0;  // no header lines at all
    skip = 2;
  } else {
    end = buf_.find("\r\n\r\n", header_scan_);
    skip = 4;
  }
  const auto too_large = [&] {
    return unexpected(
        fail_error(MultipartErrorKind::HeadersTooLarge,
                   fmt::format("multipart part headers are larger than {} bytes", limits_.max_header_bytes)));
  };
  if (end == std::string::npos) {
    if (buf_.size() > limits_.max_header_bytes) return too_large();
    header_scan_ = buf_.size() >= 3 ? buf_.size() - 3 : 0;
    return Progress::NeedInput;
  }
  if (end > limits_.max_header_bytes) return too_large();
  if (auto r = parse_headers(std::string_view(buf_).substr(0, end)); !r)
    return unexpected(std::move(r.error()));
  buf_.erase(0, end + skip);
  part_bytes_ = 0;
  field_value_.clear();
  state_ = State::Body;
  streamed_ = part_.is_file() || std::find(limits_.streamed_fields.begin(), limits_.streamed_fields.end(),
                                           part_.name) != limits_.streamed_fields.end();
  if (streamed_ && !sink.on_file_begin(part_))
    return unexpected(fail_error(MultipartErrorKind::Aborted, "upload stopped by the receiver"));
  return Progress::Advanced;
}

// Hands the body on as it comes, holding back what could be the start of the next delimiter.
expected<MultipartParser::Progress, MultipartError> MultipartParser::read_part_body(MultipartSink& sink) {
  const auto pos = buf_.find(delimiter_);
  if (pos == std::string::npos) {
    if (buf_.size() >= delimiter_.size()) {
      const std::size_t n = buf_.size() - (delimiter_.size() - 1);
      if (auto r = emit_body(std::string_view(buf_).substr(0, n), sink); !r)
        return unexpected(std::move(r.error()));
      buf_.erase(0, n);
    }
    return Progress::NeedInput;
  }
  if (auto r = emit_body(std::string_view(buf_).substr(0, pos), sink); !r)
    return unexpected(std::move(r.error()));
  buf_.erase(0, pos + delimiter_.size());
  if (auto r = end_part(sink); !r) return unexpected(std::move(r.error()));
  state_ = State::AfterDelimiter;
  return Progress::Advanced;
}

// The body of a streamed or collected part from a new chunk, with the held-back bytes (fewer than
// the delimiter) in the buffer. Gives what follows the part's closing delimiter in the chunk
// (the state has then moved on), or nothing when the part goes on.
expected<std::string_view, MultipartError> MultipartParser::read_body_in_place(std::string_view chunk,
                                                                               MultipartSink& sink) {
  const std::size_t d = delimiter_.size();
  if (!buf_.empty()) {
    // A delimiter that begins in the held-back bytes ends within the chunk's first d bytes:
    // look for it in the two together, a few dozen bytes at most.
    const std::size_t held = buf_.size();
    const std::size_t joined = std::min(chunk.size(), d);
    buf_.append(chunk.substr(0, joined));
    const auto pos = buf_.find(delimiter_);
    if (pos != std::string::npos) {
      if (auto r = emit_body(std::string_view(buf_).substr(0, pos), sink); !r) return unexpected(r.error());
      buf_.clear();
      if (auto r = end_part(sink); !r) return unexpected(std::move(r.error()));
      state_ = State::AfterDelimiter;
      return chunk.substr(pos + d - held);
    }
    if (joined < d) {
      // Too short a chunk to tell: it stays with the held-back bytes.
      if (auto r = read_part_body(sink); !r) return unexpected(std::move(r.error()));
      return std::string_view{};
    }
    if (auto r = emit_body(std::string_view(buf_).substr(0, held), sink); !r) return unexpected(r.error());
    buf_.clear();
  }
  const auto pos = chunk.find(delimiter_);
  if (pos != std::string_view::npos) {
    if (auto r = emit_body(chunk.substr(0, pos), sink); !r) return unexpected(r.error());
    if (auto r = end_part(sink); !r) return unexpected(std::move(r.error()));
    state_ = State::AfterDelimiter;
    return chunk.substr(pos + d);
  }
  const std::size_t n = chunk.size() >= d ? chunk.size() - (d - 1) : 0;
  if (auto r = emit_body(chunk.substr(0, n), sink); !r) return unexpected(r.error());
  buf_.assign(chunk.substr(n));
  return std::string_view{};
}

expected<void, MultipartError> MultipartParser::parse_headers(std::string_view section) {
  part_ = PartInfo{};
  std::vector<std::pair<std::string, std::string>>& headers = part_.headers;
  while (!section.empty()) {
    const auto eol = section.find("\r\n");
    const std::string_view line = section.substr(0, eol);
    section = eol == std::string_view::npos ? std::string_view{} : section.substr(eol + 2);
    for (const char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return fail(MultipartErrorKind::Malformed, "multipart part header holds a control character");
      }
    }
    if (!line.empty() && is_ws(line.front())) {
      // An old-style folded continuation of the previous header.
      if (headers.empty()) return fail(MultipartErrorKind::Malformed, "malformed multipart part header");
      headers.back().second += ' ';
      headers.back().second += util::trim_blanks(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || util::trim_blanks(line.substr(0, colon)).empty()) {
      return fail(MultipartErrorKind::Malformed, "malformed multipart part header");
    }
    if (headers.size() >= limits_.max_headers_per_part) {
      return fail(MultipartErrorKind::HeadersTooLarge,
                  fmt::format("multipart part has more than {} headers", limits_.max_headers_per_part));
    }
    headers.emplace_back(std::string(util::trim_blanks(line.substr(0, colon))),
                         std::string(util::trim_blanks(line.substr(colon + 1))));
  }

  const std::string* disposition = nullptr;
  for (const auto& [name, value] : headers) {
    if (!disposition && util::ascii_iequals(name, "content-disposition")) disposition = &value;
    if (!part_.content_type && util::ascii_iequals(name, "content-type")) part_.content_type = value;
  }
  if (!disposition)
    return fail(MultipartErrorKind::Malformed, "multipart part has no Content-Disposition header");
  const std::string_view d = *disposition;
  const auto semi = d.find(';');
  if (!util::ascii_iequals(util::trim_blanks(d.substr(0, semi)), "form-data")) {
    return fail(MultipartErrorKind::Malformed, "multipart part is not form-data");
  }
  auto params = parse_params(semi == std::string_view::npos ? std::string_view{} : d.substr(semi));
  if (!params) return fail(MultipartErrorKind::Malformed, "malformed Content-Disposition: " + params.error());
  const Param* name = find_param(*params, "name");
  if (!name) return fail(MultipartErrorKind::Malformed, "multipart part has no field name");
  part_.name = name->value;
  if (const Param* ext = find_param(*params, "filename*")) part_.filename = decode_ext_value(ext->value);
  if (!part_.filename) {
    if (const Param* plain = find_param(*params, "filename")) part_.filename = plain->value;
  }
  return {};
}

expected<void, MultipartError> MultipartParser::emit_body(std::string_view data, MultipartSink& sink) {
  if (data.empty()) return {};
  part_bytes_ += data.size();
  if (streamed_) {
    if (part_bytes_ > limits_.max_file_bytes) {
      return fail(MultipartErrorKind::FileTooLarge, fmt::format("file of field `{}` is larger than {} bytes",
                                                                part_.name, limits_.max_file_bytes));
    }
    if (!sink.on_file_data(data)) return fail(MultipartErrorKind::Aborted, "upload stopped by the receiver");
    return {};
  }
  total_field_bytes_ += data.size();
  if (part_bytes_ > limits_.max_field_bytes) {
    return fail(MultipartErrorKind::FieldTooLarge,
                fmt::format("field `{}` is larger than {} bytes", part_.name, limits_.max_field_bytes));
  }
  if (total_field_bytes_ > limits_.max_total_field_bytes) {
    return fail(MultipartErrorKind::FieldTooLarge,
                fmt::format("form fields are larger than {} bytes in total", limits_.max_total_field_bytes));
  }
  field_value_.append(data);
  return {};
}

expected<void, MultipartError> MultipartParser::end_part(MultipartSink& sink) {
  const bool ok = streamed_ ? sink.on_file_end() : sink.on_field(part_, field_value_);
  field_value_.clear();
  if (!ok) return fail(MultipartErrorKind::Aborted, "upload stopped by the receiver");
  return {};
}

}  // namespace ostrel::api
