// The splat routes called directly: the load's resolution order against loopback fakes of the
// asset host and the SuperSplat API, the download's cap and atomic rename, state, unload,
// capabilities and search.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "api/splats/splats.h"
#include "api_splats/splat_files.h"
#include "fakes/file_server.h"
#include "gaussian_splat/gaussian_splat.h"
#include "platform/env.h"
#include "scenes/splat_assets.h"
#include "support/api_handler.h"
#include "support/log_capture.h"
#include "support/sog_bundle.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using test::envelope;
using test::FakeAnswer;
using test::SeenRequest;

constexpr std::string_view kNoToken =
    "Public SuperSplat share pages/search results do not expose a raw native asset. Configure "
    "SUPERSPLAT_API_TOKEN so Ostrel can request an SSOG export through the PlayCanvas/SuperSplat API, export "
    "the scene from SuperSplat and paste the direct .ssog/.ssproj/.ply/.splat/.ksplat/.spz/.glb/.gltf asset "
    "URL, or choose a local native asset file.";

// Sets SUPERSPLAT_API_TOKEN for one test (unset when it ends).
struct Token {
  explicit Token(const std::string& value) { (void)platform::set_env("SUPERSPLAT_API_TOKEN", value); }
  ~Token() { platform::unset_env("SUPERSPLAT_API_TOKEN"); }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SplatRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::unset_env("SUPERSPLAT_API_TOKEN");
    // The fake is reached as a test override, as outside services are in tests.
    util::HttpClientOptions options;
    options.resolve_overrides = {fmt::format("splat.test:{}:127.0.0.1", server.port())};
    f.context.http = std::make_shared<const util::HttpClient>(options);
    f.state.with_write([&](runtime::SharedState& s) {
      s.paths = config::DataPaths::from_data_dir(tmp.path() / "data");
      s.config.supersplat_site_url = server.url("/");
      s.config.supersplat_api_url = server.url("/api");
    });
    room = tmp / "room.ply";
    test::write_text(room, test::red_sphere_ply(4, 8));
  }
  Response load(const std::string& body, std::string content_type = "application/json") {
    return f.call(load_splat, "POST", "/api/v1/splats/load", body, std::move(content_type));
  }
  Response immediate_call(HandlerResult (*handler)(ApiRequest&), std::string method, std::string target) {
    auto r = f.request(std::move(method), std::move(target));
    return test::answer_of(handler(r));
  }
  Response search(const std::string& query) {
    return f.call(search_splats, "GET", "/api/v1/splats/search?" + query);
  }
  fs::path cache() const { return tmp.path() / "data" / "splats"; }
  // The load answered the live-scene record of `file`, sent its scene to the loop and left the
  // same record in the state.
  void expect_loaded(const Response& r, const fs::path& file, std::string_view format, std::uint64_t splats) {
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.first("content-type"), "application/json");
    const auto j = nlohmann::json::parse(r.body);
    const std::string id = nlohmann::json(file.string()).dump();  // the path as a JSON string
    EXPECT_EQ(r.body,
              R"({"provider":"super_splat","id":)" + id + R"(,"title":)" +
                  nlohmann::json(file.filename().string()).dump() + R"(,"source_url":)" + id +
                  R"(,"embed_url":"","native_projection_available":true,"projection_status":"native_loaded",)"
                  R"("projection_message":"Native Gaussian splat projection is active on the renderer.",)"
                  R"("loaded_at_unix_ms":)" +
                  std::to_string(j["loaded_at_unix_ms"].get<std::uint64_t>()) + "}");
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* cmd = std::get_if<runtime::RuntimeCommand::LoadSplatScene>(&sent[0].value);
    ASSERT_TRUE(cmd && cmd->scene);
    EXPECT_EQ(cmd->scene->format, format);
    EXPECT_EQ(cmd->scene->splat_count, splats);
    EXPECT_EQ(immediate_call(get_splats_state, "GET", "/api/v1/splats/state").body,
              R"({"active":)" + r.body + "}");
  }
  std::string input(const std::string& text) { return nlohmann::json{{"input", text}}.dump(); }

  test::TempDir tmp;
  test::FileServer server;
  test::ApiFixture f;
  fs::path room;
};

// ---- The load ---------------------------------------------------------------------------------

TEST_F(SplatRoutes, ALocalFileLoadsAndStateAnswersTheSameRecord) {
  expect_loaded(load(input("  " + room.string() + "  ")), room, "ply", 32);
}

TEST_F(SplatRoutes, RequestsThatNameNoLoadableSceneAreRefused) {
  const std::string use_native =
      "Use a local/direct native splat asset: PLY/.ply, .splat, SOG/.sog, SSOG/.ssog, SSPROJ/.ssproj, "
      "KSPLAT/.ksplat, SPZ v1-v4/.spz, or GLB/glTF KHR_gaussian_splatting. Public SuperSplat share pages do "
      "not "
      "expose a raw native asset; configure SUPERSPLAT_API_TOKEN for SSOG export access or paste a direct "
      "exported asset URL.";
  const std::string not_native =
      "Direct URL is not a recognized native splat asset: https://example.com/x?y. URL must point directly "
      "to "
      "PLY/.ply, .splat, SOG/.sog, SSOG/.ssog, SSPROJ/.ssproj, KSPLAT/.ksplat, SPZ v1-v4/.spz, or GLB/glTF "
      "(.glb/.gltf). Public SuperSplat share pages need SUPERSPLAT_API_TOKEN export access or a direct "
      "exported "
      "asset URL.";
  test::write_text(tmp / "bad.ply", "not a ply");
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"{}", 400, envelope("INVALID_REQUEST", "Input is required")},
      {R"({"input":null,"sid":"x"})", 400, envelope("INVALID_REQUEST", "Input is required")},
      {R"({"input":"","url":"https://h/x.ply"})", 400, envelope("INVALID_REQUEST", use_native)},
      {R"([null,null,"  https://example.com/x?y "])", 400, envelope("INVALID_REQUEST", not_native)},
      {input("https://elsewhere.example/gallery/roomid"), 400,
       envelope("INVALID_REQUEST", std::string(kNoToken))},
      {input((tmp / "bad.ply").string()), 400,
       envelope("INVALID_REQUEST", "Could not load native splat scene: PLY header missing end_header")},
      {R"({"input":5})", 422, ""},
      {R"({"input":)", 400, ""},
  };
  for (const auto& c : cases) {
    const auto r = load(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  EXPECT_EQ(load("{}", "text/plain").status, 415u);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(immediate_call(get_splats_state, "GET", "/api/v1/splats/state").body, R"({"active":null})");
}

TEST_F(SplatRoutes, ADirectAddressIsDownloadedOnceIntoItsHashedName) {
  server.serve("/room.ply", test::red_sphere_ply(4, 8));
  const std::string address = server.url("/room.ply");
  ASSERT_EQ(load(input(address)).status, 200u);
  const std::string name = direct_asset_cache_name(address);
  EXPECT_EQ(name.size(), 16u + 4u);
  EXPECT_EQ(name.substr(16), ".ply");
  EXPECT_EQ(names_in(cache()), std::vector<std::string>{name});
  const auto second = load(input(address));
  ASSERT_EQ(second.status, 200u);
  EXPECT_EQ(server.hits("/room.ply"), 1);
  EXPECT_EQ(nlohmann::json::parse(second.body)["id"], (cache() / name).string());
  EXPECT_EQ(nlohmann::json::parse(second.body)["title"], name);

  // Another query is another file; the extension is read before the query, in lower case.
  EXPECT_NE(direct_asset_cache_name(address + "?v=2"), name);
  EXPECT_TRUE(direct_asset_cache_name("https://h/A.PLY?x=.spz").ends_with(".ply"));
  EXPECT_TRUE(direct_asset_cache_name("https://h/a.compressed.ply").ends_with(".compressed.ply"));
  EXPECT_TRUE(direct_asset_cache_name("https://h/a.SSOG").ends_with(".ssog"));
  EXPECT_EQ(direct_asset_cache_name(""), "cbf29ce484222325.ply");  // FNV-1a offset basis
  EXPECT_EQ(supersplat_cache_name("a/b c.d-e_f"), "supersplat-a_b_c.d-e_f.ssog");
}

TEST_F(SplatRoutes, AnOversizedAssetIsRefusedBeforeAndWhileItStreams) {
  server.serve("/huge.ply", "ply", {.announced_length = 536870913ull});
  const auto r = load(input(server.url("/huge.ply")));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body,
            envelope("INVALID_REQUEST", "Splat asset is too large (536870913 bytes, max 536870912 bytes)"));
  EXPECT_TRUE(names_in(cache()).empty());

  // A chunked body, with no length announced, stops at the chunk that crosses the cap; an older
  // file of the destination stays as it was.
  scenes::SplatNetwork net = scenes::splat_network_from(server.url("/api"), f.context.http.get());
  net.max_asset_bytes = 1000;
  server.serve("/stream.ply", std::string(300, 'x'), {.chunked = true, .repeat = 4});
  const fs::path dest = cache() / "kept.ply";
  test::write_text(dest, "old");
  auto d = scenes::download_splat_asset(net, server.url("/stream.ply"), dest);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Splat asset is too large (max 1000 bytes)");
  EXPECT_EQ(test::read_text(dest), "old");
  EXPECT_EQ(names_in(cache()), std::vector<std::string>{"kept.ply"});
  // Within the cap the whole body replaces the file.
  server.serve("/ok.ply", std::string(300, 'y'), {.chunked = true, .repeat = 3});
  ASSERT_TRUE(scenes::download_splat_asset(net, server.url("/ok.ply"), dest));
  EXPECT_EQ(test::read_text(dest), std::string(900, 'y'));
  EXPECT_EQ(names_in(cache()), std::vector<std::string>{"kept.ply"});
}

TEST_F(SplatRoutes, DownloadFailuresNameTheirCause) {
  scenes::SplatNetwork net = scenes::splat_network_from(std::nullopt, f.context.http.get());
  server.serve("/gone.ply", "", {.status = 404});
  auto gone = scenes::download_splat_asset(net, server.url("/gone.ply"), cache() / "g.ply");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Splat asset download failed with HTTP 404 Not Found");
  auto odd =
      scenes::download_splat_asset(net, server.url("/gone.ply").replace(0, 4, "file"), cache() / "g.ply");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().message.starts_with("Could not download splat asset: ")) << odd.error().message;
  auto closed = scenes::download_splat_asset(net, "http://127.0.0.1:9/x.ply", cache() / "g.ply");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message.starts_with("Could not download splat asset: "))
      << closed.error().message;
  EXPECT_EQ(closed.error().message.find("127.0.0.1:9/x.ply"), std::string::npos);  // the address stays out
  EXPECT_TRUE(names_in(cache()).empty());
}

TEST_F(SplatRoutes, TwoLoadsOfOneAddressAtOnceFetchItOnce) {
  server.serve("/same.ply", test::red_sphere_ply(4, 8));
  const scenes::SplatNetwork net = scenes::splat_network_from(std::nullopt, f.context.http.get());
  const fs::path dest = cache() / "same.ply";
  auto a = std::async(std::launch::async,
                      [&] { return scenes::cached_splat_asset(net, server.url("/same.ply"), dest); });
  auto b = std::async(std::launch::async,
                      [&] { return scenes::cached_splat_asset(net, server.url("/same.ply"), dest); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(server.hits("/same.ply"), 1);
  EXPECT_EQ(test::read_text(dest), test::red_sphere_ply(4, 8));
  EXPECT_EQ(names_in(cache()), std::vector<std::string>{"same.ply"});
}

// ---- SuperSplat shares --------------------------------------------------------------------------

TEST_F(SplatRoutes, AShareIsExportedPolledAndCachedWithTheToken) {
  Token token(" secret-1 ");
  std::string export_auth, export_body;
  server.serve_fn("/api/splats/room42/downloads", [&](const SeenRequest& r) {
    export_auth = r.head;
    export_body = r.body;
    return FakeAnswer{409, ""};
  });
  server.serve_fn("/api/splats/room42/downloads/ssog/file", [&](const SeenRequest& r) {
    if (r.hit <= 2) return FakeAnswer{200, R"({"state":"running"})"};
    return FakeAnswer{
        200,
        nlohmann::json{{"state", "done"}, {"signedUrl", server.url("/signed/room42.ssog?sig=x")}}.dump()};
  });
  test::write_sog_bundle(tmp / "export.ssog", test::sog_bundle(12, 4, 4));
  const std::string bundle = test::read_text(tmp / "export.ssog");
  server.serve("/signed/room42.ssog?sig=x", bundle);
  const auto r = load(input("https://superspl.at/scene/room42"));
  EXPECT_NE(export_auth.find("Authorization: Bearer secret-1\r\n"), std::string::npos) << export_auth;
  EXPECT_NE(export_auth.find("User-Agent: OstrelVuriduzevIrezeza/0.1\r\n"), std::string::npos);
  EXPECT_EQ(export_body, R"({"target":"ssog"})");
  EXPECT_EQ(server.hits("/api/splats/room42/downloads/ssog/file"), 3);
  const fs::path cached = cache() / "supersplat-room42.ssog";
  EXPECT_EQ(test::read_text(cached), bundle);
  expect_loaded(r, cached, "sog", 12);

  // The token is asked for even when the export is cached.
  platform::unset_env("SUPERSPLAT_API_TOKEN");
  (void)platform::set_env("SUPERSPLAT_API_TOKEN", "   ");
  EXPECT_EQ(load(input("room42")).body, envelope("INVALID_REQUEST", std::string(kNoToken)));
  EXPECT_EQ(server.hits("/api/splats/room42/downloads"), 1);
}

TEST_F(SplatRoutes, ExportFailuresAreWrappedAndLogged) {
  Token token("t");
  server.serve("/api/splats/denied/downloads", "", {.status = 403});
  server.serve("/api/splats/broken/downloads", "", {.status = 500});
  server.serve("/api/splats/failed/downloads", "");
  server.serve("/api/splats/failed/downloads/ssog/file", R"({"state":"failed","signedUrl":"   "})");
  server.serve("/api/splats/local/downloads", "");
  server.serve("/api/splats/local/downloads/ssog/file", R"({"signedUrl":"file:///etc/passwd"})");
  const auto wrapped = [](std::string id, std::string failure) {
    return envelope(
        "INVALID_REQUEST",
        "Could not export SuperSplat share " + id + " to a native SSOG asset: [INVALID_REQUEST] " + failure +
            ". Public share pages do not expose a raw native asset; verify SUPERSPLAT_API_TOKEN has "
            "export access or paste a direct exported asset URL.");
  };
  test::LogCapture log;
  EXPECT_EQ(load(input("denied")).body,
            wrapped("denied", "SUPERSPLAT_API_TOKEN was rejected by the PlayCanvas SuperSplat API"));
  EXPECT_EQ(load(input("broken")).body,
            wrapped("broken", "SuperSplat asset export request failed with HTTP 500 Internal Server Error"));
  EXPECT_EQ(load(input("failed")).body, wrapped("failed", "SuperSplat asset export failed"));
  // A signed address is only followed over http or https.
  EXPECT_EQ(
      load(input("https://superspl.at/scene/local")).body,
      envelope(
          "INVALID_REQUEST",
          "Could not cache SuperSplat native export for local: [INVALID_REQUEST] Could not download splat "
          "asset: only http and https addresses are fetched. Paste a direct exported asset URL if the API "
          "export is unavailable."));
  EXPECT_EQ(log.find("SuperSplat share export failed for denied: [INVALID_REQUEST] SUPERSPLAT_API_TOKEN was "
                     "rejected by the PlayCanvas SuperSplat API",
                     log::Level::Warn)
                .size(),
            1u);
  EXPECT_EQ(log.find("SuperSplat share asset cache failed for local: ", log::Level::Warn).size(), 1u);
  EXPECT_TRUE(names_in(cache()).empty());
}

TEST_F(SplatRoutes, ThePollEndsAfterTwelveInconclusiveAnswers) {
  Token token("t");
  server.serve("/api/splats/slow/downloads", "");
  server.serve_fn("/api/splats/slow/downloads/ssog/file", [](const SeenRequest& r) {
    return FakeAnswer{200, r.hit % 2 ? R"({"state":"rendering"})" : "[1,2]"};
  });
  scenes::SplatNetwork net = scenes::splat_network_from(server.url("/api"), f.context.http.get());
  net.run_transfer = run_splat_transfer;
  std::vector<unsigned> waits;
  net.poll_delay = [&](unsigned n) {
    waits.push_back(n);
    return std::chrono::milliseconds(0);
  };
  auto r = test::run_sync(scenes::export_supersplat_scene(net, "slow", "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SuperSplat asset export did not finish in time (last state: unknown)");
  EXPECT_EQ(waits.size(), 12u);
  EXPECT_EQ(server.hits("/api/splats/slow/downloads/ssog/file"), 12);

  server.serve("/api/splats/plain/downloads", "");
  server.serve("/api/splats/plain/downloads/ssog/file", R"({"signedUrl":" https://x/y.ssog"})");
  auto ok = test::run_sync(scenes::export_supersplat_scene(net, "plain", "t"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, " https://x/y.ssog");  // untrimmed
  server.serve("/api/splats/bad/downloads", "");
  server.serve("/api/splats/bad/downloads/ssog/file", "{");
  auto bad = test::run_sync(scenes::export_supersplat_scene(net, "bad", "t"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("SuperSplat signed URL response was invalid: "))
      << bad.error().message;
}

// ---- State, unload, capabilities ---------------------------------------------------------------

TEST_F(SplatRoutes, UnloadDropsOnlyASplatSceneAndAlwaysTellsTheLoop) {
  ASSERT_EQ(load(input(room.string())).status, 200u);
  (void)f.sent();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(immediate_call(unload_splat, "POST", "/api/v1/splats/unload").body, R"({"active":null})");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& c : sent)
    EXPECT_TRUE(std::holds_alternative<runtime::RuntimeCommand::UnloadSplats>(c.value));

  // A scanned tour in the slot is neither shown nor dropped by the splat routes.
  f.state.with_read([](const runtime::SharedState& s) {
    s.live_scene.with_write([](auto& l) {
      scenes::make_live_scene_info(l,
                                   {"sid1", "Tour", "https://t", "", scenes::LiveSceneProvider::Matterport},
                                   false, "sdk_preview", "m");
    });
  });
  EXPECT_EQ(immediate_call(get_splats_state, "GET", "/api/v1/splats/state").body, R"({"active":null})");
  EXPECT_EQ(immediate_call(unload_splat, "POST", "/api/v1/splats/unload").body, R"({"active":null})");
  EXPECT_EQ(f.sent().size(), 1u);
  EXPECT_TRUE(f.state.with_read([](const runtime::SharedState& s) {
    return s.live_scene.with_read([](const auto& l) { return l && l->id == "sid1"; });
  }));
  // A splat load replaces the tour.
  ASSERT_EQ(load(input(room.string())).status, 200u);
  EXPECT_EQ(nlohmann::json::parse(
                immediate_call(get_splats_state, "GET", "/api/v1/splats/state").body)["active"]["provider"],
            "super_splat");
}

TEST_F(SplatRoutes, CapabilitiesListTheFormatsAndFollowTheToken) {
  auto caps =
      nlohmann::json::parse(immediate_call(splats_capabilities, "GET", "/api/v1/splats/capabilities").body);
  EXPECT_EQ(caps["provider"], "supersplat");
  EXPECT_EQ(caps["official_api_available"], false);
  EXPECT_EQ(caps["native_projection_available"], true);
  ASSERT_EQ(caps["native_formats"].size(), 33u);
  EXPECT_EQ(std::count(caps["native_formats"].begin(), caps["native_formats"].end(), "splat"), 1);
  EXPECT_EQ(caps["native_formats"][4], "compressed_ply_when_binary_ply_compatible");
  EXPECT_EQ(caps["native_formats"][5], "splat");
  EXPECT_EQ(caps["native_formats"][32], "glb_gltf_khr_gaussian_splatting");
  EXPECT_TRUE(caps["message"].get<std::string>().starts_with(
      "Native projection supports local/direct PLY (.ply ASCII/binary/compressed-compatible), .splat, "
      "SOG/.sog,"));
  {
    Token blank("  \t ");
    EXPECT_EQ(nlohmann::json::parse(
                  immediate_call(splats_capabilities, "GET", "/x").body)["official_api_available"],
              false);
  }
  Token set("abc");
  const auto text = immediate_call(splats_capabilities, "GET", "/x").body;
  EXPECT_TRUE(text.starts_with(
      R"({"provider":"supersplat","official_api_available":true,"native_projection_available":true,"native_formats":["PLY",)"))
      << text;
  EXPECT_EQ(text.find("abc"), std::string::npos);
}

// ---- Search -------------------------------------------------------------------------------------

TEST_F(SplatRoutes, SearchResolvesFilesAddressesAndShareIds) {
  const auto local = nlohmann::json::parse(search("q=" + room.string()).body);
  EXPECT_EQ(local["count"], 1);
  EXPECT_EQ(local["results"][0]["title"], "room.ply");
  EXPECT_EQ(local["results"][0]["creator"], "Local/native asset");
  EXPECT_EQ(local["message"], "Native splat asset resolved. Load it to project natively.");
  const auto direct = nlohmann::json::parse(search("q=missing.ply").body);
  EXPECT_EQ(direct["results"][0]["title"], "Direct native splat asset");
  EXPECT_EQ(direct["results"][0]["projection_status"], "native_asset_ready");

  // A single word is a bare share id, not a gallery search.
  EXPECT_EQ(search("q=gardens").body, envelope("INVALID_REQUEST", std::string(kNoToken)));
  EXPECT_EQ(server.hits("/?q=gardens&time=all"), 0);
  Token token("t");
  const auto share = nlohmann::json::parse(search("q=gardens").body);
  EXPECT_EQ(share["results"][0]["id"], "gardens");
  EXPECT_EQ(share["results"][0]["projection_status"], "native_export_available");
  EXPECT_EQ(share["message"], "SuperSplat scene can be exported to SSOG and loaded natively.");

  EXPECT_EQ(search("q=+++").body, envelope("INVALID_REQUEST", "Search text is required"));
  EXPECT_EQ(search("limit=3").status, 400u);
  EXPECT_EQ(search("q=a&q=b").status, 400u);
  EXPECT_EQ(search("q=a+b&limit=x").status, 400u);
  EXPECT_TRUE(
      search("q=https://h/v").body.find("Direct URL is not a recognized native splat asset: https://h/v. ") !=
      std::string::npos);
}

TEST_F(SplatRoutes, SearchReadsTheGalleryPage) {
  const std::string page = R"(<a href="/scene/s1" title="&#x41;&#66;">x</a>)" + std::string(1900, ' ') +
                           R"(<a href="/scene/s1">dup</a><a href="/scene/s2"></a>)";
  server.serve("/?q=two%20words&time=all", page);
  // Without a token the results are refused; with one they carry the export texts.
  EXPECT_EQ(search("q=two+words").body, envelope("INVALID_REQUEST", std::string(kNoToken)));
  Token token("t");
  const auto all = nlohmann::json::parse(search("q=two+words").body);
  ASSERT_EQ(all["count"], 2);
  EXPECT_EQ(all["results"][0]["title"], "AB");
  EXPECT_EQ(all["results"][0]["source_url"], server.url("/scene/s1"));
  EXPECT_EQ(all["results"][1]["title"], "SuperSplat scene s2");
  EXPECT_EQ(all["message"], "SuperSplat Explore gallery results with native SSOG export available.");
  const auto one = nlohmann::json::parse(search("q=two%20words&limit=0").body);
  EXPECT_EQ(one["count"], 1);

  server.serve("/?q=no%20match&time=all", "<html></html>");
  EXPECT_EQ(
      search("q=no+match").body,
      R"({"results":[],"count":0,"message":"No SuperSplat Explore gallery results found. Try another search, paste a local/direct native splat asset URL, or configure SUPERSPLAT_API_TOKEN for SuperSplat exports."})");
  server.serve("/?q=down%20now&time=all", "", {.status = 502});
  EXPECT_TRUE(
      search("q=down+now").body.find("SuperSplat gallery search failed: HTTP status 502 Bad Gateway") !=
      std::string::npos);
}

}  // namespace
}  // namespace ostrel::api
