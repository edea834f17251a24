// The scene catalog installation against a TLS fake of the catalog host (payloads made with
// libzstd here), its refusals (each leaving the installed catalog as it was), the index build
// from its candidate files, and the status and search routes on the real program.
#include "api/http/coro.h"  // first: the coroutine warning setting of the API

#include <zstd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "api/matterport/matterport_catalog.h"
#include "fakes/file_server.h"
#include "platform/env.h"
#include "support/api_handler.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using matterport::build_matterport_index;
using matterport::default_scene_catalog_path;
using matterport::install_scene_catalog;
using matterport::kDefaultSceneCatalogManifestUrl;
using matterport::matterport_index;
using matterport::matterport_index_candidates;
using matterport::matterport_index_loaded;
using matterport::matterport_index_only;
using matterport::MatterportCatalogState;
using matterport::MatterportError;
using matterport::scene_catalog_path;
using matterport::SceneCatalogUpdateResponse;

constexpr const char* kHost = "catalog.test";
constexpr const char* kCatalogVariables[] = {
    "OSTREL_SCENE_CATALOG_PATH", "OSTREL_MATTERPORT_INDEX", "OSTREL_SCENE_CATALOG_MANIFEST_URL",
    "OSTREL_MATTERPORT_INDEX_MANIFEST_URL", "OSTREL_MATTERPORT_INDEX_ONLY"};

std::string zstd_frame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A catalog document of about 200 KB with one findable space.
std::string catalog_text() {
  json spaces = json::array();
  for (int i = 0; i < 1500; ++i)
    spaces.push_back({{"sid", fmt::format("S{:010d}", i)},
                      {"title", fmt::format("Catalog room {}", i)},
                      {"url", fmt::format("https://my.matterport.com/show?m=S{:010d}", i)},
                      {"summary", "installed from the catalog host"}});
  return json{{"version", 1}, {"spaces", spaces}}.dump(1);
}

class SceneCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kCatalogVariables) platform::unset_env(v);
    target = tmp.path() / "catalog" / "ostrel-scene-catalog.json";
    ASSERT_TRUE(platform::set_env("OSTREL_MATTERPORT_INDEX", target.string()));
    util::HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.resolve_overrides = server.resolve_overrides();
    fixture.context.http = std::make_shared<const util::HttpClient>(options);
    original = catalog_text();
    // Two frames, cut into two chunks that do not end at a frame's end.
    payload = zstd_frame(std::string_view(original).substr(0, original.size() / 2)) +
              zstd_frame(std::string_view(original).substr(original.size() / 2));
  }
  void TearDown() override {
    for (const char* v : kCatalogVariables) platform::unset_env(v);
  }

  std::string at(const std::string& path) const { return server.url_at(kHost, path); }
  // A manifest of the payload in two chunks, with upper-case digests and format "ZSTD".
  json chunked_manifest(const std::string& name) {
    const std::size_t cut = payload.size() / 2 + 7;
    const std::string one = payload.substr(0, cut), two = payload.substr(cut);
    server.serve("/" + name + "/1.zst", one);
    server.serve("/" + name + "/2.zst", two);
    return {{"version", "2026.05"},
            {"format", "ZSTD"},
            {"compressed_sha256", upper(util::sha256_hex(payload))},
            {"sha256", "not a digest: compressed_sha256 comes first"},
            {"compressed_size", payload.size()},
            {"uncompressed_size", original.size()},
            {"uncompressed_sha256", upper(util::sha256_hex(original))},
            {"chunks",
             {{{"url", at("/" + name + "/1.zst")}, {"size", one.size()}, {"sha256", util::sha256_hex(one)}},
              {{"url", at("/" + name + "/2.zst")}, {"size", nullptr}, {"sha256", util::sha256_hex(two)}}}}};
  }
  std::string serve_manifest(const std::string& name, const std::string& text) {
    server.serve("/" + name + ".json", text, {.content_type = "application/json"});
    return at("/" + name + ".json");
  }
  Response update(const std::string& manifest_url) {
    return fixture.call(update_scene_catalog, "POST", "/api/v1/scene-catalog/update",
                        json{{"manifest_url", manifest_url}}.dump());
  }

  test::TempDir tmp;
  test::FileServer server{test::FileServerTls{{kHost}}};
  test::ApiFixture fixture;
  fs::path target;
  std::string original, payload;
};

TEST_F(SceneCatalog, TwoChunksOfTwoFramesInstallAndASearchMakesTheNextOneAskForARestart) {
  const std::string url = serve_manifest("m", chunked_manifest("c").dump());
  const Response first = update("  " + url + "  ");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto answer = nlohmann::ordered_json::parse(first.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"updated", "version", "local_path", "uncompressed_size",
                                            "uncompressed_sha256", "compressed_size", "restart_required",
                                            "message"}));
  EXPECT_EQ(answer["version"], "2026.05");
  EXPECT_EQ(answer["local_path"], target.string());
  EXPECT_EQ(answer["uncompressed_size"], original.size());
  EXPECT_EQ(answer["uncompressed_sha256"], upper(util::sha256_hex(original)));
  EXPECT_EQ(answer["compressed_size"], payload.size());
  EXPECT_EQ(answer["restart_required"], false);
  EXPECT_EQ(answer["message"],
            "Scene catalog updated. It will be used on first local search in this runtime session.");
  EXPECT_EQ(test::read_text(target), original);
  EXPECT_TRUE(fs::is_empty(target.parent_path() / ".scene-catalog-update"));
  // The catalog lies outside the data folder: it and the folders made for it are the owner's.
  for (const fs::path& folder : {target.parent_path(), target.parent_path() / ".scene-catalog-update"})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto hit = server.last_request("/c/1.zst");
  ASSERT_TRUE(hit);
  EXPECT_NE(hit->head.find("User-Agent: OstrelSceneCatalogUpdater/0.1"), std::string::npos);

  // The installed catalog is what the first search reads.
  const Response search =
      fixture.call(search_matterport, "GET", "/api/v1/matterport/search?q=catalog+room+1499");
  ASSERT_EQ(search.status, 200u) << search.body;
  EXPECT_EQ(json::parse(search.body)["results"][0]["id"], "S0000001499");

  const Response second = update(url);
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(json::parse(second.body)["restart_required"], true);
  EXPECT_EQ(json::parse(second.body)["message"],
            "Scene catalog updated. Restart the runtime to reload the already-cached local search index.");
}

TEST_F(SceneCatalog, RefusalsNameTheirCauseAndLeaveTheInstalledCatalog) {
  test::write_text(target, "previous catalog");
  const std::string truncated = payload.substr(0, payload.size() - 9);
  server.serve("/truncated.zst", truncated);
  server.serve("/whole.zst", payload);
  auto single = [&](const std::string& file, const std::string& body) {
    return json{{"version", "v"},
                {"url", at(file)},
                {"sha256", util::sha256_hex(body)},
                {"uncompressed_size", original.size()},
                {"uncompressed_sha256", util::sha256_hex(original)}};
  };
  struct Case {
    std::string name;
    std::function<std::string()> manifest_url;  // served by the case
    std::string message;                        // the whole message, or its start ending in "…"
  };
  auto served = [&](std::string name, json m) {
    return [this, name, m] { return serve_manifest(name, m.dump()); };
  };
  json wrong_format = single("/whole.zst", payload);
  wrong_format["format"] = " zstd";
  json huge = single("/whole.zst", payload);
  huge["uncompressed_size"] = 1073741825ull;
  json both = chunked_manifest("both");
  both["url"] = at("/whole.zst");
  json short_two = chunked_manifest("short");
  short_two["chunks"][1]["size"] = 5;
  json too_small = single("/whole.zst", payload);
  too_small["uncompressed_size"] = 1000;
  json bad_digest = chunked_manifest("digest");
  bad_digest["chunks"][0]["sha256"] = std::string(64, 'a');
  json number_version = single("/whole.zst", payload);
  number_version["version"] = 1;
  json missing = single("/nothing.zst", payload);
  const std::size_t two = payload.size() - (payload.size() / 2 + 7);
  const Case cases[] = {
      {"upper-case scheme", [&] { return "HTTPS://" + at("/m.json").substr(8); },
       "Scene catalog manifest URL must use HTTPS"},
      {"plain http", [&] { return "http://" + at("/m.json").substr(8); },
       "Scene catalog manifest URL must use HTTPS"},
      {"truncated", served("truncated", single("/truncated.zst", truncated)),
       "Decompressing scene catalog failed: incomplete frame"},
      {"format", served("format", wrong_format), "Scene catalog manifest format must be zstd"},
      {"too large", served("huge", huge),
       "manifest uncompressed scene catalog is too large: 1073741825 bytes > 1073741824 bytes"},
      {"chunk size", served("short", short_two),
       fmt::format("Scene catalog chunk 2 size mismatch: expected 5, got {}", two)},
      {"large manifest", [&] { return serve_manifest("big", std::string(1048577, ' ')); },
       "scene catalog download is too large: 1048577 bytes > 1048576 bytes"},
      {"url and chunks", served("both", both),
       "Scene catalog manifest must use either url or chunks, not both"},
      {"more than declared", served("small", too_small), "Scene catalog size mismatch: expected 1000, got …"},
      {"chunk digest", served("digest", bad_digest),
       "scene catalog chunk SHA-256 mismatch: expected " + std::string(64, 'a') + ", got …"},
      {"number version", served("number", number_version),
       "Invalid scene catalog manifest JSON: invalid type…"},
      {"missing payload", served("missing", missing), "Scene catalog download returned HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    const Response r = update(c.manifest_url());
    EXPECT_EQ(r.status, 400u) << c.name;
    const std::string message = json::parse(r.body)["error"]["message"];
    const std::string_view ellipsis = "…";
    if (c.message.ends_with(ellipsis)) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - ellipsis.size())))
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(test::read_text(target), "previous catalog") << c.name;
    // Nothing of a refused update stays beside the catalog.
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(target.parent_path() / ".scene-catalog-update", ec) || ec) << c.name;
  }
}

TEST_F(SceneCatalog, InstallationsStartedTogetherRunOneAfterTheOther) {
  json m = chunked_manifest("slow");
  // The first chunk is slow, so both installations are under way at once.
  server.serve("/slow/1.zst", payload.substr(0, payload.size() / 2 + 7),
               {.delay = std::chrono::milliseconds(300)});
  const std::string url = serve_manifest("slow", m.dump());
  std::vector<expected<SceneCatalogUpdateResponse, MatterportError>> results(2,
                                                                             unexpected(MatterportError{}));
  {
    std::jthread a([&] {
      results[0] = install_scene_catalog(*fixture.context.http, *fixture.context.matterport_catalog, url);
    });
    std::jthread b([&] {
      results[1] = install_scene_catalog(*fixture.context.http, *fixture.context.matterport_catalog, url);
    });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::read_text(target), original);
}

// ---- The index build ---------------------------------------------------------------------------

json space_json(const std::string& sid, const std::string& title, int keywords = 0) {
  json s = {
      {"sid", sid}, {"title", title}, {"url", "https://my.matterport.com/show?m=" + sid}, {"summary", "s"}};
  s["keywords"] = json::array();
  for (int i = 0; i < keywords; ++i) s["keywords"].push_back("k");
  return s;
}

TEST_F(SceneCatalog, TheIndexMergesEveryReadableFileElseTheSeed) {
  const fs::path a = tmp.path() / "a.json", b = tmp.path() / "b.json", c = tmp.path() / "c.json";
  json broken = {
      {"spaces", {space_json("AAAAAAAAAAA", "from a"), {{"sid", "BBBBBBBBBBB"}, {"title", "no url"}}}}};
  test::write_text(a, broken.dump());
  test::write_text(
      b, json{{"spaces", {space_json("CCCCCCCCCCC", "b first"), space_json("DDDDDDDDDDD", "b tie")}}}.dump());
  test::write_text(
      c, json{{"spaces", {space_json("CCCCCCCCCCC", "c richer", 1), space_json("DDDDDDDDDDD", "c tie")}}}
             .dump());
  const matterport::MatterportOrigins origins{"https://my.matterport.com", "https://discover.matterport.com"};
  auto titles = [](const matterport::MatterportIndex& index) {
    std::vector<std::string> out;
    for (const auto& e : index.entries) out.push_back(e.space.title);
    return out;
  };
  EXPECT_EQ(titles(build_matterport_index({a, tmp.path() / "missing.json", b, c}, false, origins)),
            (std::vector<std::string>{"b tie", "c richer"}));

  const fs::path empty = tmp.path() / "empty.json";
  test::write_text(empty, R"({"spaces":[]})");
  const auto seeded = build_matterport_index({empty, a}, false, origins);
  EXPECT_FALSE(seeded.entries.empty());
  const auto seed = matterport::parse_matterport_curated_db(matterport::matterport_seed_document());
  ASSERT_TRUE(seed);
  EXPECT_EQ(seeded.entries.size(), seed->size());
  for (const auto& e : seeded.entries) EXPECT_TRUE(e.has_metadata) << e.space.sid;
  EXPECT_TRUE(build_matterport_index({empty, a}, true, origins).entries.empty());

  struct Only {
    const char* value;
    bool only;
  };
  for (const Only o :
       {Only{" Yes ", true}, Only{"TRUE", true}, Only{"1", true}, Only{"on", false}, Only{"", false}}) {
    ASSERT_TRUE(platform::set_env("OSTREL_MATTERPORT_INDEX_ONLY", o.value));
    EXPECT_EQ(matterport_index_only(), o.only) << o.value;
  }
}

TEST_F(SceneCatalog, TheCandidatesNameEachPathOnceWithTheInstalledCatalogAmongThem) {
  ASSERT_TRUE(platform::set_env("OSTREL_MATTERPORT_INDEX", " data/matterport_index.json "));
  ASSERT_TRUE(platform::set_env("OSTREL_SCENE_CATALOG_PATH", (tmp.path() / "elsewhere.json").string()));
  const auto candidates = matterport_index_candidates();
  ASSERT_GE(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], fs::path("data/matterport_index.json"));
  EXPECT_EQ(candidates[1], default_scene_catalog_path());
  EXPECT_EQ(candidates[2], tmp.path() / "elsewhere.json");
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), fs::path("data/matterport_index.json")), 1);
  EXPECT_EQ(scene_catalog_path(), tmp.path() / "elsewhere.json");

  // Concurrent first searches share one build.
  MatterportCatalogState state;
  const matterport::MatterportOrigins origins{"https://my.matterport.com", "https://discover.matterport.com"};
  EXPECT_FALSE(matterport_index_loaded(state));
  std::shared_ptr<const matterport::MatterportIndex> one, two;
  {
    std::jthread a([&] { one = matterport_index(state, origins); });
    std::jthread b([&] { two = matterport_index(state, origins); });
  }
  EXPECT_EQ(one, two);
  EXPECT_TRUE(matterport_index_loaded(state));
}

// ---- The real program ----------------------------------------------------------------------------

TEST(SceneCatalogProgram, StatusReportsTheRoamingCatalogAndTheFirstSearchLoadsTheSeed) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  test::write_text(data / "config.json", json{{"rest_bind_address", "::1"}}.dump());
  test::RuntimeOptions options;
  options.env = {{"SDL_AUDIODRIVER", "dummy"}, {"XDG_DATA_HOME", (tmp.path() / "xdg").string()}};
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 60s))
      << rt.console();
  const std::string key = json::parse(test::read_text(data / "config.json"))["api_key"];

  auto status = [&] {
    return nlohmann::ordered_json::parse(
        test::http_call(rt.port(), "GET", "/api/v1/scene-catalog/status", key).body);
  };
  const auto before = status();
  const nlohmann::ordered_json expected = {
      {"manifest_configured", true},
      {"manifest_url", std::string(kDefaultSceneCatalogManifestUrl)},
      {"local_path",
       (tmp.path() / "xdg" / "Ostrel" / "VuriduzevIrezeza" / "scene_catalog" / "ostrel-scene-catalog.json")
           .string()},
      {"local_exists", false},
      {"local_size", nullptr},
      {"catalog_loaded", false}};
  EXPECT_EQ(before, expected);

  const auto search = test::http_call(rt.port(), "GET", "/api/v1/matterport/search?q=home", key);
  ASSERT_EQ(search.status, 200u) << search.body;
  const json answer = json::parse(search.body);
  EXPECT_GE(answer["count"].get<int>(), 1);
  EXPECT_EQ(answer["message"], "Local Matterport index results. No Matterport website search was performed.");
  EXPECT_EQ(answer["results"][0]["provider"], "matterport");
  EXPECT_EQ(status()["catalog_loaded"], true);
  EXPECT_EQ(test::http_call(rt.port(), "GET", "/api/v1/matterport/search?q=%20%20", key).status, 400u);
  EXPECT_FALSE(fs::exists(data / "scene_catalog"));

  EXPECT_EQ(test::http_call(rt.port(), "POST", "/api/v1/shutdown", key).status, 202u);
  EXPECT_EQ(rt.wait_exit(30s), 0);
}

}  // namespace
}  // namespace ostrel::api
