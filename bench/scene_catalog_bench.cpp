// The local Matterport search and the scene catalog installation against the least each can
// cost, measured in the same run:
// - a text search of a generated 20,000-space index against one std::string_view::find of the
//   query over every entry's lower-cased search text held in memory: "search 'q': ... ratio X (goal <= 3)";
// - installing a 256 MiB catalog served as two zstd chunks by the TLS file server fake against
//   fetching the same chunks with util::HttpClient and decoding them with libzstd into nothing:
//   "install: ... ratio Y (goal <= 2.5)".
// Each time is the median of interleaved rounds, as single runs on a shared machine swing widely.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/file_server.h"
#include "matterport/catalog.h"
#include "matterport/curated_index.h"
#include "platform/env.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ostrel;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const char* const kWords[] = {"harbor", "loft",   "museum", "garden", "villa",  "office", "gallery", "studio",
                              "church", "castle", "river",  "stone",  "modern", "rustic", "beach",   "hotel",
                              "school", "winery", "forest", "tower",  "market", "palace", "chapel",  "barn"};

std::string words(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

void search_part() {
  std::mt19937_64 rng(11);
  nlohmann::json spaces = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) {
    spaces.push_back({{"sid", fmt::format("B{:010d}", i)},
                      {"title", words(rng, 3)},
                      {"url", fmt::format("https://my.matterport.com/show?m=B{:010d}", i)},
                      {"keywords", {kWords[rng() % std::size(kWords)], kWords[rng() % std::size(kWords)]}},
                      {"summary", words(rng, 12)},
                      {"address", words(rng, 3)},
                      {"source", "bench"}});
  }
  auto read = matterport::parse_matterport_curated_db(nlohmann::json{{"spaces", spaces}}.dump());
  if (!read) {
    std::fprintf(stderr, "index: %s\n", read.error().c_str());
    return;
  }
  const matterport::MatterportIndex index =
      matterport::make_matterport_index(matterport::rank_matterport_index(std::move(*read)),
                                        {"https://my.matterport.com", "https://discover.matterport.com"});
  std::vector<std::string> haystacks;
  for (const auto& row : index.rows) haystacks.push_back(row.haystack);

  for (const std::string query : {"harbor loft", "castle"}) {
    std::vector<double> ours, floor;
    std::size_t hits = 0, found = 0;
    for (int round = 0; round < 15; ++round) {
      auto t = Clock::now();
      const auto answer = matterport::search_matterport_index(index, query, 8);
      ours.push_back(ms_since(t));
      hits = answer.results.size();
      t = Clock::now();
      std::size_t n = 0;
      for (const auto& h : haystacks) n += std::string_view(h).find(query) != std::string_view::npos;
      floor.push_back(ms_since(t));
      found = n;
    }
    const double a = median(ours), b = median(floor);
    std::printf("search '%s': %.3f ms (%zu results) against one find over the texts %.3f ms (%zu found)\n",
                query.c_str(), a, hits, b, found);
    std::printf("search '%s': %.3f ms against %.3f ms ratio %.2f (goal <= 3)\n", query.c_str(), a, b, a / b);
  }
}

std::string compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

void install_part() {
  constexpr std::size_t kCatalogBytes = 256u << 20;
  // A catalog of space records with varied words and numbers, as the publisher's would be.
  std::mt19937_64 rng(5);
  std::string catalog = "{\"version\":1,\"spaces\":[";
  for (int i = 0; catalog.size() < kCatalogBytes - 512; ++i) {
    catalog += fmt::format(
        R"({{"sid":"C{:010d}","title":"{}","url":"https://my.matterport.com/show?m=C{:010d}","summary":"{} {}","verified_at":"2026-0{}-{:02d}"}},)",
        i, words(rng, 3), i, words(rng, 10), rng(), 1 + rng() % 9, 1 + rng() % 28);
  }
  catalog.pop_back();
  catalog += "]}";
  catalog.resize(kCatalogBytes, ' ');
  const std::string half_one = compress(std::string_view(catalog).substr(0, kCatalogBytes / 2));
  const std::string half_two = compress(std::string_view(catalog).substr(kCatalogBytes / 2));
  const std::string digest = util::sha256_hex(catalog);

  test::FileServer server{test::FileServerTls{{"catalog.test"}}};
  server.serve("/1.zst", half_one);
  server.serve("/2.zst", half_two);
  const nlohmann::json manifest = {{"version", "bench"},
                                   {"format", "zstd"},
                                   {"uncompressed_size", catalog.size()},
                                   {"uncompressed_sha256", digest},
                                   {"compressed_sha256", util::sha256_hex(half_one + half_two)},
                                   {"chunks",
                                    {{{"url", server.url_at("catalog.test", "/1.zst")},
                                      {"size", half_one.size()},
                                      {"sha256", util::sha256_hex(half_one)}},
                                     {{"url", server.url_at("catalog.test", "/2.zst")},
                                      {"size", half_two.size()},
                                      {"sha256", util::sha256_hex(half_two)}}}}};
  server.serve("/manifest.json", manifest.dump());
  catalog = {};

  test::TempDir tmp;
  (void)platform::set_env("OSTREL_MATTERPORT_INDEX", (tmp.path() / "catalog.json").string());
  util::HttpClientOptions options;
  options.ca_file = server.ca_file();
  options.resolve_overrides = server.resolve_overrides();
  const util::HttpClient client(options);
  matterport::MatterportCatalogState state;

  std::vector<double> ours, floor;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    auto installed =
        matterport::install_scene_catalog(client, state, server.url_at("catalog.test", "/manifest.json"));
    ours.push_back(ms_since(t));
    if (!installed) {
      std::fprintf(stderr, "install: %s\n", installed.error().message.c_str());
      return;
    }
    t = Clock::now();
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    std::string out(ZSTD_DStreamOutSize(), '\0');
    std::uint64_t decoded = 0;
    for (const char* path : {"/1.zst", "/2.zst"}) {
      util::HttpRequest request;
      request.url = server.url_at("catalog.test", path);
      request.max_response_bytes = 1ull << 30;
      request.body_sink = [&](std::string_view piece, std::optional<std::uint64_t>) {
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        while (in.pos < in.size) {
          ZSTD_outBuffer o{out.data(), out.size(), 0};
          if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &o, &in))) return false;
          decoded += o.pos;
        }
        return true;
      };
      if (!client.send(request)) std::fprintf(stderr, "floor fetch failed\n");
    }
    floor.push_back(ms_since(t));
    if (decoded != kCatalogBytes)
      std::fprintf(stderr, "floor decoded %llu bytes\n", static_cast<unsigned long long>(decoded));
  }
  const double a = median(ours), b = median(floor);
  std::printf("install of %zu MiB from %zu MiB in two chunks: %.1f ms against fetch and decode %.1f ms\n",
              kCatalogBytes >> 20, (half_one.size() + half_two.size()) >> 20, a, b);
  std::printf("install: %.1f ms against %.1f ms ratio %.2f (goal <= 2.5)\n", a, b, a / b);
}

}  // namespace

int main() {
  search_part();
  install_part();
  return 0;
}
