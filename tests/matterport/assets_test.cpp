// The public asset fetches against a TLS fake that answers for allowlisted test host names
// (and one that is not on the list): the allowlist, redirects hop by hop, size caps, the face
// checks and the scan's choice of faces.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/matterport/matterport.h"
#include "fakes/file_server.h"
#include "matterport/network.h"
#include "support/log_capture.h"
#include "support/test_pictures.h"

namespace ostrel::matterport {
namespace {

using nlohmann::json;

constexpr const char* kCdn = "cdn.assets.test";
constexpr const char* kViewer = "viewer.test";
constexpr const char* kOff = "files.elsewhere.test";

// The HTTP status a route answers the error with.
unsigned status_of(const MatterportError& error) { return api::matterport_api_error(error).status(); }

std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string face_png(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  return bytes_text(test::encode_png(test::solid_rgba(w, h, {shade, 0, 0, 255}), w, h));
}

class MatterportAssets : public ::testing::Test {
 protected:
  MatterportAssets() {
    config::Config config;
    config.matterport_viewer_origin = fmt::format("https://{}:{}", kViewer, server.port());
    config.matterport_asset_domains = std::vector<std::string>{"Assets.test"};
    hosts = matterport_hosts_from(config);
    util::HttpClientOptions options;
    options.ca_file = server.ca_file();
    options.resolve_overrides = server.resolve_overrides();
    client = std::make_shared<const util::HttpClient>(options);
  }

  std::string cdn(const std::string& path) const { return server.url_at(kCdn, path); }
  // Six faces of side n under a directory of the fake; their addresses in face order.
  std::vector<std::string> serve_faces(const std::string& dir, std::uint32_t n = 2) {
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) {
      const std::string path = dir + "sw_skybox" + std::to_string(i) + ".png";
      server.serve(path, face_png(n, n, static_cast<std::uint8_t>(10 * i)));
      out.push_back(cdn(path));
    }
    return out;
  }
  expected<image::EquirectImage, MatterportError> fetch(std::vector<std::string> faces) {
    return fetch_skybox_equirect(*client, hosts, faces);
  }
  PublicScanOutcome scan(json document, std::string sweep = "sw") {
    PublicScanInput input{client,
                          "SID00000001",
                          std::move(sweep),
                          std::move(document),
                          cdn("/models/m/catalog.json"),
                          "public Showcase catalog",
                          hosts};
    return scan_public_skybox_candidates(input);
  }
  int face_hits() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.target.find("skybox") != std::string::npos;
    return n;
  }

  test::FileServer server{test::FileServerTls{{kCdn, kViewer, kOff}}};
  MatterportHosts hosts;
  std::shared_ptr<const util::HttpClient> client;
};

TEST_F(MatterportAssets, TheAllowlistTakesTheViewerAndTheDomainsOverHttps) {
  struct Case {
    std::string address;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {fmt::format("https://VIEWER.test:{}/x", server.port()), std::nullopt},
      {"https://a.b.ASSETS.test/x.jpg", std::nullopt},
      {"https://assets.test/x.jpg", "Matterport public asset host is not allowlisted"},  // no "." before it
      {"https://evilassets.test/x.jpg", "Matterport public asset host is not allowlisted"},
      {"https://sub.viewer.test/x", "Matterport public asset host is not allowlisted"},
      {"http://cdn.assets.test/x.jpg", "Matterport public asset URL must be HTTPS"},
      {"https:///x.jpg", "Matterport public asset host is not allowlisted"},
      {"cdn.assets.test/x.jpg", "Matterport public asset URL was invalid"},
      {"https://cdn.assets.test/a b", "Matterport public asset URL was invalid"},
  };
  for (const auto& c : cases) {
    const auto r = check_public_asset_url(hosts, c.address);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message), c.refusal) << c.address;
    if (!r) {
      EXPECT_EQ(r.error().kind, MatterportError::Kind::Invalid);
    }
  }
  util::HttpRequest request;
  request.headers.emplace_back("Accept", "application/json");
  model_api_authorization(request, " id : secret ");
  EXPECT_EQ(request.headers.back(),
            (std::pair<std::string, std::string>{"Authorization", "Basic aWQ6c2VjcmV0"}));
  // Absent settings: the public viewer and domains.
  const MatterportHosts defaults = matterport_hosts_from(config::Config{});
  EXPECT_EQ(defaults.viewer_origin, "https://my.matterport.com");
  EXPECT_TRUE(check_public_asset_url(defaults, "https://cdn-2.matterport.com/a_skybox0.jpg"));
}

TEST_F(MatterportAssets, SixFacesAreFetchedInOrderAndConverted) {
  test::LogCapture logs;
  auto faces = serve_faces("/pan/2k/");
  // A redirect to another allowlisted address is followed.
  server.redirect("/moved/face3.png", faces[3]);
  faces[3] = cdn("/moved/face3.png");
  faces.push_back(cdn("/seventh_skybox0.png"));
  const auto image = fetch(faces);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 8u);
  EXPECT_EQ(image->height, 4u);
  EXPECT_EQ(image->rgba[0], 0);                 // face 0 on top
  EXPECT_EQ(image->rgba[(3 * 8 + 0) * 4], 50);  // face 5 below
  EXPECT_EQ(server.hits("/seventh_skybox0.png"), 0);
  EXPECT_EQ(logs.containing(fmt::format("Matterport skybox downloading face index=0 host={}", kCdn)).size(),
            1u);
  EXPECT_EQ(logs.containing("Matterport skybox decoded face index=5 dimensions=2x2").size(), 1u);
  EXPECT_EQ(logs.containing("Matterport skybox converted to equirectangular image dimensions=8x4").size(),
            1u);
}

TEST_F(MatterportAssets, FaceFailuresStopAtTheFirstAndNameTheirCause) {
  auto faces = serve_faces("/f/");
  const std::string big(134'217'729, 'x');
  struct Case {
    std::string name;
    std::function<void()> arrange;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"not square", [&] { server.serve("/f/sw_skybox1.png", face_png(2048, 1024, 1)); }, 400,
       "Matterport skybox face must be square, got 2048x1024"},
      {"404", [&] { server.serve("/f/sw_skybox1.png", "", {.status = 404}); }, 503,
       "Matterport skybox face returned HTTP 404"},
      {"streamed past the cap", [&] { server.serve("/f/sw_skybox1.png", big, {.chunked = true}); }, 400,
       "Matterport skybox face is too large"},
      {"announced past the cap",
       [&] { server.serve("/f/sw_skybox1.png", "x", {.announced_length = 134'217'729ull}); }, 400,
       "Matterport skybox face is too large"},
      {"not a picture", [&] { server.serve("/f/sw_skybox1.png", "hello"); }, 400,
       "Matterport skybox face decode failed: the data is not a known image format"},
      {"side above the cap", [&] { server.serve("/f/sw_skybox1.png", face_png(8193, 1, 1)); }, 400,
       "Matterport skybox face decode failed: the face is 8193x1 pixels, more than 8192 on a side"},
      {"redirect off the list", [&] { server.redirect("/f/sw_skybox1.png", server.url_at(kOff, "/x.png")); },
       400, "Matterport public asset host is not allowlisted"},
  };
  for (const auto& c : cases) {
    serve_faces("/f/");
    c.arrange();
    const int before = static_cast<int>(server.requests().size());
    const auto image = fetch(faces);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(status_of(image.error()), c.status) << c.name;
    EXPECT_EQ(image.error().message, c.message) << c.name;
    const auto requests = server.requests();
    EXPECT_EQ(static_cast<int>(requests.size()) - before, 2)
        << c.name << ": faces 2 to 5 are never asked for";
    for (const auto& r : requests) EXPECT_EQ(r.host.find(kOff), std::string::npos) << c.name;
  }

  // Faces of different sides are all fetched, then refused together.
  serve_faces("/f/");
  server.serve("/f/sw_skybox5.png", face_png(4, 4, 1));
  const auto mixed = fetch(faces);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "Matterport skybox faces must be equally sized squares");

  const std::vector<std::string> five(faces.begin(), faces.begin() + 5);
  const int before = static_cast<int>(server.requests().size());
  EXPECT_EQ(fetch(five).error().message, "Matterport skybox needs six cube faces");
  EXPECT_EQ(static_cast<int>(server.requests().size()), before);
}

TEST_F(MatterportAssets, PublicDocumentsAreCheckedCappedAndRead) {
  const std::string referer = "https://viewer.test/show?m=SID00000001";
  const auto fetch_doc = [&](const std::string& address) {
    return fetch_public_player_metadata(*client, hosts, address, referer);
  };
  server.serve("/api/player/models/SID00000001/files", R"({"b":1,"a":[true]})");
  const auto doc = fetch_doc(server.url_at(kViewer, "/api/player/models/SID00000001/files"));
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->dump(), R"({"a":[true],"b":1})");
  const auto seen = server.last_request("/api/player/models/SID00000001/files");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->head.find("User-Agent: OstrelVuriduzevIrezeza/0.1 MatterportPublicSkyboxFallback\r\n"),
            std::string::npos);
  EXPECT_NE(seen->head.find("Accept: application/json,*/*\r\n"), std::string::npos);
  EXPECT_NE(seen->head.find("Referer: " + referer + "\r\n"), std::string::npos);
  EXPECT_NE(seen->head.find(fmt::format("Origin: https://{}:{}\r\n", kViewer, server.port())),
            std::string::npos);

  struct Case {
    std::string path;
    std::function<void()> arrange;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      // Announced too large: refused at the head (reading the short body would fail otherwise).
      {"/big", [&] { server.serve("/big", "{}", {.announced_length = 16'777'217ull}); }, 400,
       "Matterport public metadata response is too large"},
      {"/huge", [&] { server.serve("/huge", std::string(16'777'217, ' '), {.chunked = true}); }, 400,
       "Matterport public metadata response is too large"},
      {"/gone", [&] { server.serve("/gone", "", {.status = 410}); }, 503,
       "Matterport public asset request returned HTTP 410"},
      {"/text", [&] { server.serve("/text", "nope"); }, 400, "Matterport public metadata was not JSON: "},
      {"/away", [&] { server.redirect("/away", server.url_at(kOff, "/doc.json")); }, 400,
       "Matterport public asset host is not allowlisted"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto r = fetch_doc(cdn(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(status_of(r.error()), c.status) << c.path;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.path << ": " << r.error().message;
  }
  // Exactly 16 MiB is taken.
  server.serve("/exact", "\"" + std::string(16'777'214, 'a') + "\"");
  EXPECT_TRUE(fetch_doc(cdn("/exact")));
  EXPECT_EQ(fetch_doc(server.url_at(kOff, "/doc.json")).error().message,
            "Matterport public asset host is not allowlisted");
  for (const auto& r : server.requests()) EXPECT_EQ(r.host.find(kOff), std::string::npos);
}

TEST_F(MatterportAssets, TheScanPicksTheBestGroupOfAllowlistedFaces) {
  test::LogCapture logs;
  const auto names = [](const std::string& dir) {
    json list = json::array();
    for (int i = 0; i < 6; ++i) list.push_back(dir + "SW_skybox" + std::to_string(i) + ".png");
    return list;
  };
  const auto serve_dir = [&](const std::string& dir) {
    for (int i = 0; i < 6; ++i)
      server.serve("/models/m/" + dir + "SW_skybox" + std::to_string(i) + ".png", face_png(2, 2, 1));
  };
  for (const char* dir : {"pan/4k/", "pan/2k/", "pan/low/", "overlay/pan/2k/"}) serve_dir(dir);

  // "/pan/4k/" and "/pan/2k/" of one sweep: the 2K faces are fetched.
  const auto found = scan(json{{"files", {names("pan/4k/"), names("pan/2k/")}}});
  ASSERT_TRUE(std::holds_alternative<PublicScanFound>(found));
  EXPECT_EQ(std::get<PublicScanFound>(found).message,
            "Native skybox switched to public Matterport sweep sw using public Showcase catalog for SID "
            "SID00000001.");
  EXPECT_EQ(server.hits("/models/m/pan/2k/SW_skybox0.png"), 1);
  EXPECT_EQ(server.hits("/models/m/pan/4k/SW_skybox0.png"), 0);
  EXPECT_EQ(
      logs.containing(
              "Matterport public fallback candidate scan sid=SID00000001 requested_sweep=sw source=public "
              "Showcase catalog raw_candidates=6 valid_candidates=6")
          .size(),
      1u);

  // An overlay 2K group loses to a plain low one.
  ASSERT_TRUE(std::holds_alternative<PublicScanFound>(
      scan(json{{"a", names("overlay/pan/2k/")}, {"b", names("pan/low/")}})));
  EXPECT_EQ(server.hits("/models/m/pan/low/SW_skybox0.png"), 1);
  EXPECT_EQ(server.hits("/models/m/overlay/pan/2k/SW_skybox0.png"), 0);

  // Five valid faces and one off the list: not found, nothing fetched.
  const int before = face_hits();
  json five = names("pan/2k/");
  five[3] = server.url_at(kOff, "/models/m/pan/2k/SW_skybox3.png");
  EXPECT_TRUE(std::holds_alternative<PublicScanNotFound>(scan(json{{"files", five}})));
  EXPECT_EQ(face_hits(), before);

  // Found faces that cannot be used: failed, always 503.
  server.serve("/models/m/pan/2k/SW_skybox2.png", face_png(4, 2, 1));
  const auto failed = scan(json{{"files", names("pan/2k/")}});
  ASSERT_TRUE(std::holds_alternative<MatterportError>(failed));
  EXPECT_EQ(std::get<MatterportError>(failed).kind, MatterportError::Kind::Unavailable);
  EXPECT_EQ(std::get<MatterportError>(failed).message,
            "Public Showcase skybox faces were found for sweep sw, but they could not be used: Matterport "
            "skybox face "
            "must be square, got 4x2");
}

}  // namespace
}  // namespace ostrel::matterport
