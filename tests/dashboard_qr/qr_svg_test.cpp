#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "util/qr.h"

using ostrel::util::qr_module_pixels;
using ostrel::util::render_qr_svg;

namespace {

int svg_side(const std::string& svg) {
  std::smatch m;
  std::regex re(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re");
  EXPECT_TRUE(std::regex_search(svg, m, re));
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[1], m[3]);
  return std::stoi(m[1]);
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(DashboardQr, ModuleSizeKeepsTheCanvasAtLeast360) {
  // side in modules -> module pixels; version 1 is 21 modules: 13 px, 377 px canvas.
  const std::pair<int, int> cases[] = {{21, 13}, {25, 11}, {177, 2}, {352, 1}, {400, 1}};
  for (auto [n, m] : cases) {
    EXPECT_EQ(qr_module_pixels(n), m) << n;
    EXPECT_GE((n + 8) * qr_module_pixels(n), 360) << n;
  }
}

TEST(DashboardQr, DocumentShape) {
  auto svg = render_qr_svg("http://192.168.1.20:8080/dashboard/login");
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(svg->rfind(R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg")", 0),
            0u);
  EXPECT_NE(svg->find(R"(shape-rendering="crispEdges")"), std::string::npos);
  EXPECT_NE(svg->find(R"(fill="#FFFFFF")"), std::string::npos);
  EXPECT_NE(svg->find(R"(<path fill="#0D111B" d="M)"), std::string::npos);
  EXPECT_TRUE(svg->ends_with(R"("/></svg>)"));
  int side = svg_side(*svg);
  EXPECT_GE(side, 360);
  // The first dark module of every QR code is the finder pattern's corner at (4m, 4m).
  std::smatch first;
  ASSERT_TRUE(std::regex_search(*svg, first, std::regex(R"re(d="M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))re")));
  int px = std::stoi(first[3]);
  EXPECT_EQ(std::stoi(first[1]), 4 * px);
  EXPECT_EQ(std::stoi(first[2]), 4 * px);
  EXPECT_EQ(side % px, 0);
}

TEST(DashboardQr, TooLongTextIsRefused) {
  // Level M holds at most 2331 bytes in binary mode at version 40.
  EXPECT_FALSE(render_qr_svg(std::string(3000, '\x01')).has_value());
  EXPECT_TRUE(render_qr_svg(std::string(512, 'a')).has_value());
}

TEST(DashboardQr, RendersAndDecodesToTheSameText) {
  if (std::system("command -v rsvg-convert >/dev/null 2>&1 && command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "rsvg-convert or zbarimg is not installed";
  const std::string text = "http://192.168.1.20:8080/dashboard#api_key=zq_abc%2Bdef";
  auto svg = render_qr_svg(text);
  ASSERT_TRUE(svg.has_value());
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "qr.svg") << *svg;
  std::string out = run("rsvg-convert -o " + (dir / "qr.png").string() + " " + (dir / "qr.svg").string() +
                        " && zbarimg --quiet --raw " + (dir / "qr.png").string() + " 2>/dev/null");
  std::filesystem::remove_all(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, text);
}
