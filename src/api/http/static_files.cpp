#include "api/http/static_files.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/http/blocking.h"
#include "platform/confined_file.h"
#include "platform/env.h"
#include "platform/executable_path.h"
#include "util/ascii.h"
#include "util/percent.h"

namespace ostrel::api {

namespace fs = std::filesystem;

// ---- Folder choice --------------------------------------------------------------------------

fs::path resolve_matterport_bundle_dir() {
  std::error_code ec;
  if (auto env = platform::get_env("OSTREL_MATTERPORT_BUNDLE_DIR");
      env && util::is_valid_utf8(*env) && !env->empty() && fs::exists(fs::path(*env), ec)) {
    return fs::path(*env);
  }
  std::vector<fs::path> candidates;
  if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
    candidates.push_back(exe->parent_path() / "matterport-showcase-bundle");
    candidates.push_back(exe->parent_path() / "bundle");
  }
  if (auto cwd = fs::current_path(ec); !ec) {
    candidates.push_back(cwd / "matterport-showcase-bundle");
    candidates.push_back(cwd / "bundle");
  }
  for (const auto& c : candidates) {
    std::error_code e;
    if (fs::exists(c / "showcase.html", e)) return c;
  }
  return fs::path("matterport-showcase-bundle");
}

// ---- Paths ----------------------------------------------------------------------------------

std::optional<fs::path> confined_relative_path(std::string_view raw_rest) {
  const std::string decoded = util::percent_decode(raw_rest);
  if (!util::is_valid_utf8(decoded)) return std::nullopt;
  fs::path out;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A parent step, a second separator kind, a drive or stream prefix, or a NUL would let the
    // name reach outside the folder (or mean something else to the file system).
    if (seg == ".." || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return std::nullopt;
    out /= fs::path(std::string(seg));
  }
  return out;
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> table{{
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".txt", "text/plain"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},        {".wasm", "application/wasm"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".xml", "text/xml"},         {".glb", "model/gltf-binary"}, {".gltf", "model/gltf+json"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},       {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},        {".pdf", "application/pdf"},   {".bin", "application/octet-stream"},
  }};
  const std::string ext = util::ascii_lower(file.extension().string());
  for (const auto& [e, type] : table)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

// ---- HTTP dates -------------------------------------------------------------------------------

std::string http_date(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(t));
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the preferred form); anything else reads as no date.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s) {
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 29 || s.substr(25) != " GMT" || s[3] != ',') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (!day || !year || !hh || !mm || !ss) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < months.size(); ++i)
    if (s.substr(8, 3) == months[i]) month = i + 1;
  if (month == 0) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                           std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(*hh) + minutes(*mm) + seconds(*ss);
}

// ---- Ranges -------------------------------------------------------------------------------------

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };

RangeOutcome parse_range(std::string_view value, std::uint64_t size, ByteRange& out) {
  if (!value.starts_with("bytes=")) return RangeOutcome::Whole;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return RangeOutcome::Whole;  // one range only
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::Whole;
  auto parse_u = [](std::string_view t, std::uint64_t& v) {
    if (t.empty() || t.size() > 19) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view a = value.substr(0, dash), b = value.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!parse_u(b, y)) return RangeOutcome::Whole;
    if (y == 0 || size == 0) return RangeOutcome::Unsatisfiable;
    out.first = y >= size ? 0 : size - y;
    out.last = size - 1;
    return RangeOutcome::Partial;
  }
  if (!parse_u(a, x)) return RangeOutcome::Whole;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else if (!parse_u(b, y) || y < x) {
    return RangeOutcome::Whole;
  }
  if (x >= size) return RangeOutcome::Unsatisfiable;
  out.first = x;
  out.last = std::min<std::uint64_t>(y, size - 1);
  return RangeOutcome::Partial;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

Handler static_folder_handler(fs::path folder) {
  return [folder = std::move(folder)](ApiRequest& request) -> boost::asio::awaitable<HandlerResult> {
    const std::string rest(request.param("rest").value_or(""));
    auto relative = confined_relative_path(rest);
    if (!relative) co_return Reply(empty(404));
    const bool wants_index = rest.empty() || rest.back() == '/';
    if (wants_index) *relative /= "index.html";
    const fs::path requested = *relative;  // its name gives the type
    // Opened once, beneath the folder and without following any link, then checked and read
    // through the same descriptor: a link swapped in meanwhile cannot lead outside.
    auto opened = co_await run_blocking([&] { return platform::open_beneath(folder, *relative); });
    if (!opened) co_return Reply(empty(404));
    if (opened->kind() == platform::ConfinedFile::Kind::Directory && !wants_index) {
      // A folder named without its trailing slash: send the client to the slash form, so
      // relative links inside its index page resolve below it.
      Response r = empty(307);
      r.headers.add("location", request.path + "/");
      co_return Reply(std::move(r));
    }
    if (opened->kind() != platform::ConfinedFile::Kind::Regular) co_return Reply(empty(404));
    const auto file = std::make_shared<const platform::ConfinedFile>(std::move(*opened));
    const std::uint64_t size = file->size();

    Reply reply;
    Response& r = reply.response;
    r.headers.add("content-type", std::string(content_type_for(requested)));
    r.headers.add("accept-ranges", "bytes");
    const std::string last_modified = http_date(file->modified());
    r.headers.add("last-modified", last_modified);

    if (auto since = request.headers.first("if-modified-since")) {
      if (auto t = parse_http_date(*since);
          t && std::chrono::floor<std::chrono::seconds>(file->modified()) <= *t) {
        r.status = 304;
        co_return reply;
      }
    }
    ByteRange range;
    RangeOutcome outcome = RangeOutcome::Whole;
    if (auto value = request.headers.first("range")) outcome = parse_range(*value, size, range);
    if (outcome == RangeOutcome::Unsatisfiable) {
      r.status = 416;
      r.headers.add("content-range", fmt::format("bytes */{}", size));
      co_return reply;
    }
    if (outcome == RangeOutcome::Partial) {
      r.status = 206;
      r.headers.add("content-range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
      reply.file = FileBody{file, range.first, range.last - range.first + 1};
    } else {
      r.status = 200;
      reply.file = FileBody{file, 0, size};
    }
    co_return reply;
  };
}

}  // namespace ostrel::api
