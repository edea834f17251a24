#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "support/temp_dir.h"
#include "util/log.h"

namespace ostrel::log {
namespace {

using namespace std::chrono;

TEST(LogLine, FormatAndFractionDigits) {
  const auto base = sys_days{year{2026} / 12 / 15} + hours{4} + minutes{5} + seconds{6};
  struct Case {
    nanoseconds frac;
    const char* ts;
  } cases[] = {
      {nanoseconds{0}, "2026-12-15T04:05:06+00:00"},
      {milliseconds{120}, "2026-12-15T04:05:06.120+00:00"},
      {microseconds{123456}, "2026-12-15T04:05:06.123456+00:00"},
      {nanoseconds{123456700}, "2026-12-15T04:05:06.123456700+00:00"},
  };
  for (const auto& c : cases) {
    auto tp = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(format_log_line(Level::Info, "ostrel_runtime", "hi", tp),
              std::string("{\"ts\":\"") + c.ts +
                  "\",\"level\":\"info\",\"module\":\"ostrel_runtime\",\"msg\":\"hi\"}");
  }
}

TEST(LogLine, EscapesAndUnknownModule) {
  auto tp = sys_days{year{2026} / 1 / 1};
  std::string line = format_log_line(Level::Warn, "", "a\"b\\c\nd\x01 é C:\\path", tp);
  EXPECT_EQ(line,
            "{\"ts\":\"2026-01-01T00:00:00+00:00\",\"level\":\"warn\",\"module\":\"unknown\",\"msg\":"
            "\"a\\\"b\\\\c\\nd\\u0001 "
            "é C:\\\\path\"}");
  // Invalid UTF-8 never breaks the line's JSON.
  EXPECT_NE(format_log_line(Level::Error, "x", "\xff", tp).find("\xEF\xBF\xBD"), std::string::npos);
}

class FilterTest : public ::testing::Test {
 protected:
  void TearDown() override { set_filter("info"); }
};

TEST_F(FilterTest, Directives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool admitted;
  } cases[] = {
      {"info", Level::Info, "ostrel_runtime", true},
      {"info", Level::Debug, "ostrel_runtime", false},
      {"warn", Level::Info, "ostrel_runtime", false},
      {"off", Level::Error, "ostrel_runtime", false},
      {"warn,ostrel_runtime::app=debug", Level::Debug, "ostrel_runtime::app", true},
      {"warn,ostrel_runtime::app=debug", Level::Debug, "ostrel_runtime::app::x", true},
      {"warn,ostrel_runtime::app=debug", Level::Debug, "ostrel_runtime::application", false},
      {"warn,ostrel_runtime::app=debug", Level::Info, "ostrel_runtime", false},
      {"ostrel_runtime=error,ostrel_runtime::api", Level::Trace, "ostrel_runtime::api", true},
      {"ostrel_runtime=error,ostrel_runtime::api", Level::Warn, "ostrel_runtime", false},
      {"ostrel_runtime::api", Level::Error, "other", false},
      {"nonsense=loud,debug", Level::Debug, "x", true},
      {"=", Level::Warn, "x", false},  // nothing usable: errors only
      {"=", Level::Error, "x", true},
  };
  for (const auto& c : cases) {
    set_filter(c.filter);
    EXPECT_EQ(enabled(c.level, c.target), c.admitted) << c.filter << " " << c.target;
  }
}

TEST_F(FilterTest, FileSinkGetsLineWhenConsoleFailsAndCapStopsIt) {
  test::TempDir tmp;
  const auto path = tmp / "run.log";
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  set_file_sink(f, 400);
  // A console that cannot be written to must not cost the file its line.
  std::FILE* saved = stderr;
  std::FILE* closed = std::fopen("/dev/full", "w");
  stderr = closed;
  log::info("ostrel_runtime", "first line");
  stderr = saved;
  std::fclose(closed);
  set_console_enabled(false);
  for (int i = 0; i < 20; ++i) log::info("ostrel_runtime", "line {}", i);
  set_console_enabled(true);
  set_file_sink(nullptr, 0);
  std::fclose(f);
  const std::string text = test::read_text(path);
  EXPECT_NE(text.find("\"msg\":\"first line\""), std::string::npos);
  EXPECT_LE(text.size(), 400u + 300u);
  EXPECT_NE(text.find("size limit of 0 MB"), std::string::npos);  // 400 bytes rounds down
  EXPECT_EQ(text.find("line 19"), std::string::npos);
  const std::regex line_re(
      R"re(\{"ts":"[^"]+\+00:00","level":"(error|warn|info|debug|trace)","module":"[^"]*","msg":".*"\})re");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, nl - start), line_re)) << text.substr(start, nl - start);
    start = nl + 1;
  }
}

}  // namespace
}  // namespace ostrel::log
