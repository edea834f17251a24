// Decoding ~1 MB of records: the streaming record reader straight into structs against
// nlohmann::json's document parse of the same text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

struct Item {
  std::string id;
  std::string title;
  std::string content_type;
  std::optional<std::string> source_url;
  std::uint64_t size_bytes = 0;
  double duration_seconds = 0;
  float default_yaw = 0;
  bool favourite = false;
  std::vector<std::string> tags;
  std::string created_at;
};

struct Library {
  std::vector<Item> items;
};

}  // namespace

namespace ostrel::json {
template <>
struct Describe<Item> {
  static const Record<Item>& record() {
    static const auto r = make_record<Item>(
        "ContentItem",
        {field<&Item::id>("id"), field<&Item::title>("title"), field<&Item::content_type>("content_type"),
         field<&Item::source_url>("source_url"), field<&Item::size_bytes>("size_bytes"),
         field<&Item::duration_seconds>("duration_seconds"), field<&Item::default_yaw>("default_yaw"),
         field<&Item::favourite>("favourite"), field<&Item::tags>("tags"),
         field<&Item::created_at>("created_at")});
    return r;
  }
};
template <>
struct Describe<Library> {
  static const Record<Library>& record() {
    static const auto r = make_record<Library>("MediaLibrary", {field<&Library::items>("items")});
    return r;
  }
};
}  // namespace ostrel::json

namespace {

const std::string& document() {
  static const std::string text = [] {
    Library lib;
    for (int i = 0; lib.items.size() < 3200; ++i) {
      Item it;
      char id[64];
      std::snprintf(id, sizeof id, "%08x-1b2c-4d3e-8f40-%012x", i * 2654435761u, i);
      it.id = id;
      it.title = "Panorama of the harbour at dawn, take " + std::to_string(i) + " (4K, \"HDR\")";
      it.content_type = i % 3 ? "video360" : "panoramic_image";
      if (i % 2) it.source_url = "https://media.example.org/library/" + std::to_string(i) + "/stream.m3u8";
      it.size_bytes = 1000000ull * static_cast<unsigned>(i) + 12345;
      it.duration_seconds = i * 1.25 + 0.333;
      it.default_yaw = static_cast<float>(i % 360) - 179.5f;
      it.favourite = i % 5 == 0;
      it.tags = {"harbour", "dawn", "tag" + std::to_string(i % 17)};
      it.created_at = "2024-05-01T10:20:30.500Z";
      lib.items.push_back(std::move(it));
    }
    return ostrel::json::to_text(lib);
  }();
  return text;
}

void BM_RecordReader(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto lib = ostrel::json::from_str<Library>(text);
    if (!lib) state.SkipWithError(lib.error().to_string().c_str());
    benchmark::DoNotOptimize(lib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_GenericReader(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = ostrel::json::parse_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_RecordReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenericReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The figure that matters: record decoding time over nlohmann's document parse time.
  auto time_of = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const std::string& text = document();
  const double ours = time_of([&] { benchmark::DoNotOptimize(ostrel::json::from_str<Library>(text)); });
  const double theirs = time_of([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
  std::printf("record reader: %.1f ms against nlohmann parse %.1f ms ratio %.2f (goal <= 1.00)\n",
              ours * 1000.0 / 20, theirs * 1000.0 / 20, ours / theirs);
  return 0;
}
