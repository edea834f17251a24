// The operator window's phone panels, loading screen and tool strip in headless GUI frames on
// the offscreen OpenGL context: QR code sizes and the once-per-link encoding, the "This PC"
// choice and the browser opener (a fake xdg-open on PATH), the pairing panel's link, the logo
// geometry and its one rasterisation per size, the reveal, and the tool strip.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>

#include "api/dashboard/access_info.h"
#include "api/dashboard/pairing.h"
#include "operator/dashboard_panels.h"
#include "operator/loading_screen.h"
#include "operator/qr_texture.h"
#include "platform/env.h"
#include "support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::runtime::operator_window {
namespace {

using namespace std::chrono_literals;
using tool_downloader::ToolDownloadState;

class OperatorPanels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    gui = test::GuiFrames::create(1000, 1000, error);
    if (!gui) GTEST_SKIP() << "no offscreen OpenGL 4.5 context: " << error;
  }
  std::unique_ptr<test::GuiFrames> gui;
};

// A link of `n` bytes that stays in byte mode (lower case letters).
std::string link_of(std::size_t n) {
  std::string s = "http://192.168.1.20:7878/dashboard/login#api_key=";
  while (s.size() < n) s += 'k';
  return s;
}

TEST(QrImage, ModuleSizeFollowsTheSymbolSide) {
  struct Case {
    std::size_t bytes;
    int modules, module_size, side;
  } cases[] = {
      {10, 21, 9, 261},     // version 1: 280 / 29
      {200, 57, 4, 260},    // version 10: 280 / 65
      {2300, 177, 4, 740},  // version 40: 280 / 185 = 1, raised to 4
  };
  for (const auto& c : cases) {
    auto image = qr_image(c.bytes == 10 ? std::string("http://a.b") : link_of(c.bytes));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->modules, c.modules) << c.bytes;
    EXPECT_EQ(image->module_size, c.module_size) << c.bytes;
    EXPECT_EQ(image->side, c.side) << c.bytes;
    ASSERT_EQ(image->rgba.size(), static_cast<std::size_t>(c.side) * c.side * 4);
    // The quiet zone is white; the finder pattern's corner module is dark, p x p pixels.
    const auto px = [&](int x, int y) { return image->rgba[(static_cast<std::size_t>(y) * c.side + x) * 4]; };
    EXPECT_EQ(px(0, 0), 255);
    EXPECT_EQ(px(4 * c.module_size - 1, 4 * c.module_size), 255);
    EXPECT_EQ(px(4 * c.module_size, 4 * c.module_size), kQrDark[0]);
    EXPECT_EQ(px(5 * c.module_size - 1, 5 * c.module_size - 1), kQrDark[0]);
  }
  EXPECT_FALSE(qr_image(link_of(3000)));  // beyond version 40 at level M
}

TEST_F(OperatorPanels, QrTextureIsMadeOncePerLink) {
  test::LogCapture logs("warn");
  QrTextureSlot slot;
  const std::string link = "http://192.168.1.20:7878/dashboard/login#api_key=abc";
  auto first = load_qr_texture(gui->device(), slot, kDashboardQrTexture, link);
  ASSERT_TRUE(first);
  auto again = load_qr_texture(gui->device(), slot, kDashboardQrTexture, link);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*first == *again);
  EXPECT_EQ(slot.encodes, 1u);
  EXPECT_EQ(gpu::gl_texture_label(*first), "dashboard_qr_native");
  // The texture holds the image itself.
  const auto image = qr_image(link);
  ASSERT_TRUE(image);
  EXPECT_EQ(first->size().width, static_cast<std::uint32_t>(image->side));
  EXPECT_EQ(gui->device().queue().read_texture(*first), image->rgba);

  // Another link replaces it; one that fits no version leaves the slot as it was.
  auto other = load_qr_texture(gui->device(), slot, kDashboardQrTexture, link + "x");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *first);
  EXPECT_EQ(slot.encodes, 2u);
  EXPECT_FALSE(load_qr_texture(gui->device(), slot, kDashboardQrTexture, link_of(3000)));
  EXPECT_EQ(slot.link, link + "x");
  EXPECT_EQ(logs.find("Failed to create dashboard QR code: ", log::Level::Warn).size(), 1u);

  // In frames: the dashboard panel draws the primary address's code, once for many frames.
  runtime::AccessResponse access;
  access.primary_url = link;
  access.urls = {link, "http://localhost:7878/dashboard/login#api_key=abc"};
  QrTextureSlot panel_slot;
  DashboardPanelActions actions;
  for (int i = 0; i < 3; ++i)
    gui->frame([&] {
      ImGui::Begin("Open controls on a phone", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      dashboard_qr_panel(runtime::gui::OperatorFonts{}, gui->device(), panel_slot, access,
                         this_pc_address(access), actions);
      ImGui::End();
    });
  EXPECT_EQ(panel_slot.link, link);
  EXPECT_EQ(panel_slot.encodes, 1u);
  EXPECT_FALSE(actions.close_requested);
  EXPECT_FALSE(actions.pairing_requested);
}

// The note sends remote users to the Android app's pairing: the button under it asks for the
// pairing window, and nothing else does.
TEST_F(OperatorPanels, DashboardPanelOpensThePairingWindowFromItsButton) {
  runtime::AccessResponse access;
  access.primary_url = "http://192.168.1.20:7878/dashboard/login#api_key=abc";
  access.note =
      "This QR opens the browser controls on the local network. Use Android app pairing for remote access.";
  QrTextureSlot slot;
  DashboardPanelActions actions;
  std::string shown;
  const auto draw = [&](std::optional<ImVec2> mouse, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = down;
    actions = {};
    gui->frame([&] {
      ImGui::SetNextWindowPos(ImVec2(10, 10));
      ImGui::Begin("Open controls on a phone", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      ImGui::LogToBuffer();
      dashboard_qr_panel(runtime::gui::OperatorFonts{}, gui->device(), slot, access, this_pc_address(access),
                         actions);
      shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
      ImGui::LogFinish();
      ImGui::End();
    });
    return actions;
  };
  draw(std::nullopt, false);
  draw(std::nullopt, false);
  EXPECT_NE(shown.find("Pair Android app"), std::string::npos) << shown;
  EXPECT_LT(shown.find("Use Android app pairing"), shown.find("Pair Android app")) << shown;
  ASSERT_TRUE(actions.pair_button);
  const auto box = *actions.pair_button;
  const ImVec2 centre((box[0] + box[2]) / 2.0f, (box[1] + box[3]) / 2.0f);
  EXPECT_FALSE(draw(centre, false).pairing_requested);
  EXPECT_FALSE(draw(centre, true).pairing_requested);
  EXPECT_TRUE(draw(centre, false).pairing_requested);
  EXPECT_FALSE(actions.close_requested);
  EXPECT_FALSE(draw(centre, false).pairing_requested);
}

TEST(ThisPcAddress, LoopbackEntriesWinInOrder) {
  struct Case {
    std::vector<std::string> urls;
    std::string expected;
  } cases[] = {
      {{"http://192.168.1.20:7878/dashboard/login", "http://localhost:7878/dashboard/login",
        "http://127.0.0.1:7878/dashboard/login"},
       "http://127.0.0.1:7878/dashboard/login"},
      {{"http://192.168.1.20:7878/dashboard/login", "http://localhost:7878/dashboard/login"},
       "http://localhost:7878/dashboard/login"},
      {{"http://192.168.1.20:7878/dashboard/login"}, "http://primary"},
  };
  for (const auto& c : cases) {
    runtime::AccessResponse access;
    access.primary_url = "http://primary";
    access.urls = c.urls;
    EXPECT_EQ(this_pc_address(access), c.expected);
  }
}

// A fake xdg-open first on PATH that writes its arguments, one a line, to a file.
struct FakeOpener {
  test::TempDir dir;
  std::string old_path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  FakeOpener() {
    const auto script = dir / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                 (dir / "argv.tmp").string() + "\"\nmv \"" + (dir / "argv.tmp").string() +
                                 "\" \"" + (dir / "argv").string() + "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    (void)platform::set_env("PATH", dir.path().string() + ":" + old_path);
  }
  ~FakeOpener() { (void)platform::set_env("PATH", old_path); }
  std::optional<std::string> argv(std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir / "argv");
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(20ms);  // the opener is another process: its file is the only signal
    }
    return std::nullopt;
  }
};

TEST_F(OperatorPanels, OpenBrowserRunsTheOpenerWithThisPcAddress) {
  runtime::AccessResponse access;
  access.primary_url = "http://192.168.1.20:7878/dashboard/login#api_key=k3y";
  access.urls = {access.primary_url, "http://localhost:7878/dashboard/login#api_key=k3y",
                 "http://127.0.0.1:7878/dashboard/login#api_key=k3y"};
  const std::string this_pc = this_pc_address(access);
  ASSERT_EQ(this_pc, "http://127.0.0.1:7878/dashboard/login#api_key=k3y");
  {
    FakeOpener opener;
    ASSERT_TRUE(open_dashboard_in_browser(this_pc));
    EXPECT_EQ(opener.argv(10s).value_or("<none>"), this_pc + "\n");
  }
  // Without an opener the address goes to the clipboard, with a warning.
  test::TempDir empty;
  const auto old_path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  (void)platform::set_env("PATH", empty.path().string());
  static std::string clipboard;
  ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };
  test::LogCapture logs("warn");
  EXPECT_FALSE(open_dashboard_in_browser(this_pc));
  (void)platform::set_env("PATH", old_path);
  EXPECT_EQ(clipboard, this_pc);
  EXPECT_EQ(logs.find("Failed to open dashboard URL in browser: ", log::Level::Warn).size(), 1u);
  // Nothing but a web address reaches the opener.
  EXPECT_FALSE(open_dashboard_in_browser("--help"));
}

TEST_F(OperatorPanels, PairingPanelWaitsForTheTokenThenShowsTheRelayLink) {
  runtime::AccessResponse access;
  access.primary_url = "http://192.168.1.20:7878/dashboard/login#api_key=abc";
  runtime::RemotePairingInfo status;
  status.runtime_id = "rt-1";
  status.note = "Pair within ten minutes.";
  QrTextureSlot slot;
  bool close = false;
  std::optional<std::chrono::milliseconds> repaint;
  std::string shown;  // the texts the panel rendered, through the GUI's own text log
  const auto draw = [&] {
    gui->frame([&] {
      ImGui::Begin("Pair Android app", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
      ImGui::LogToBuffer();
      repaint =
          android_pairing_panel(runtime::gui::OperatorFonts{}, gui->device(), slot, access, status, close);
      shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
      ImGui::LogFinish();
      ImGui::End();
    });
  };
  draw();
  EXPECT_EQ(repaint, 100ms);  // asked again until a link arrives
  EXPECT_NE(shown.find("Creating pairing token..."), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Android auto-detect link"), std::string::npos);
  EXPECT_FALSE(pairing_link(status, access));
  EXPECT_FALSE(slot.texture);
  EXPECT_EQ(pairing_detail_lines(status),
            (std::vector<std::string>{"Runtime ID: rt-1", "Relay: not configured yet",
                                      "Fallback: local browser controls when the phone can reach this Wi-Fi",
                                      "Expires: not open yet"}));

  status.pairing_url = "ostrel://pair?runtime=rt-1&token=zqpair_x";
  status.relay_url = "https://relay.example";
  status.expires_in_seconds = 597;
  draw();
  EXPECT_EQ(repaint, std::nullopt);
  EXPECT_EQ(shown.find("Creating pairing token..."), std::string::npos) << shown;
  EXPECT_NE(shown.find("Android auto-detect link"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Expires: 597 seconds"), std::string::npos) << shown;
  EXPECT_EQ(pairing_link(status, access),
            runtime::append_relay_param(*status.pairing_url, access.primary_url));
  EXPECT_EQ(slot.link, *pairing_link(status, access));
  EXPECT_EQ(slot.link.rfind("ostrel://pair?runtime=rt-1&token=zqpair_x&relay=", 0), 0u) << slot.link;
  EXPECT_EQ(pairing_detail_lines(status)[1], "Relay: https://relay.example");
  EXPECT_EQ(pairing_detail_lines(status)[3], "Expires: 597 seconds");
  // A web link gets the browser fallback instead.
  status.pairing_url = "https://pair.example/p?t=1";
  EXPECT_EQ(pairing_link(status, access)->rfind("https://pair.example/p?t=1&browser_fallback_url=", 0), 0u);
}

// ---- Loading screen ---------------------------------------------------------------------

TEST(LoadingGeometry, LogoFitsTheTargetAndRastersAtWholePixels) {
  struct Case {
    float w, h, logo_w, logo_h;
  } cases[] = {{1000, 1000, 800.f, 336.49f}, {2000, 500, 653.81f, 275.f}};
  for (const auto& c : cases) {
    const ScreenRect l = loading_logo_rect({0, 0, c.w, c.h});
    EXPECT_NEAR(l.width(), c.logo_w, 0.01f);
    EXPECT_NEAR(l.height(), c.logo_h, 0.01f);
    EXPECT_NEAR((l.min_x + l.max_x) / 2, c.w / 2, 0.01f);
    EXPECT_NEAR((l.min_y + l.max_y) / 2, c.h / 2, 0.01f);
  }
  EXPECT_EQ(logo_pixel_size(loading_logo_rect({0, 0, 1000, 1000}), 1.5f), (PixelSize{1200, 504}));
  EXPECT_EQ(logo_pixel_size({0, 0, 0.2f, 0}, 1.f), (PixelSize{1, 1}));
  EXPECT_EQ(logo_pixel_size({0, 0, 1e12f, 5e9f}, 1.f), (PixelSize{4294967295u, 4294967295u}));

  // A seek buffers with its progress complete: the picture stays up, no card over it.
  const struct {
    const char* state;
    float progress;
    bool shown;
  } loading[] = {{"resolving", 0.05f, true}, {"resolving", 1.f, true},  {"buffering", 0.9f, true},
                 {"buffering", 0.99f, true}, {"buffering", 1.f, false}, {"playing", 1.f, false},
                 {"paused", 1.f, false},     {"idle", 0.f, false},      {"ended", 1.f, false},
                 {"error", 0.f, false}};
  for (const auto& c : loading)
    EXPECT_EQ(shows_loading_screen(c.state, c.progress), c.shown) << c.state << " " << c.progress;
}

TEST(LoadingGeometry, TargetIsTheCentralSurfaceOnTheContent) {
  profile::RoomProfile room;
  const auto surface = [](std::uint32_t x, bool enabled) {
    profile::Surface s;
    s.enabled = enabled;
    s.viewport_rect = {x, 0, 1280, 1080};
    return s;
  };
  room.surfaces = {surface(0, true), surface(1280, true), surface(2560, true), surface(1280, false)};
  room.reference_mosaic_width = 1920;  // smaller than the surfaces' extent: the extent divides
  const auto vp = loading_viewport(room);
  ASSERT_TRUE(vp);
  EXPECT_EQ(vp->x, 1280u);
  LoadingFrameInputs in;
  in.loading_viewport = vp;
  in.profile = room;
  const ScreenRect t = loading_target_rect(in, {0, 0, 1920, 1080});
  EXPECT_EQ(t, (ScreenRect{640, 0, 1280, 1080}));
  // No profile: the whole content.
  in.profile.reset();
  EXPECT_EQ(loading_target_rect(in, {10, 20, 1910, 1060}), (ScreenRect{10, 20, 1910, 1060}));
  // No enabled surface and no stored size: divided by 1 x 1.
  profile::RoomProfile empty;
  EXPECT_FALSE(loading_viewport(empty));
  EXPECT_EQ(mosaic_rect_to_screen(&empty, {1, 1, 2, 2}, {0, 0, 100, 50}), (ScreenRect{100, 50, 300, 150}));
  EXPECT_FALSE(mosaic_rect_to_screen(nullptr, {0, 0, 1, 1}, {0, 0, 1, 1}));
  // A stored edge past 32 bits divides as the largest 32-bit value; it does not wrap round to a
  // small extent that would blow the rectangle up.
  profile::RoomProfile far;
  far.surfaces = {surface(0, true)};
  far.surfaces[0].viewport_rect = {4294967000u, 0, 1000, 1080};
  const auto shown = mosaic_rect_to_screen(&far, {0, 0, 1280, 1080}, {0, 0, 1920, 1080});
  ASSERT_TRUE(shown);
  EXPECT_LT(shown->max_x, 1.0f);
  EXPECT_FLOAT_EQ(shown->max_y, 1080.0f);
}

TEST_F(OperatorPanels, LogoIsRasterisedOncePerSize) {
  LoadingLogo logo;
  const PixelSize size{1200, 504};
  EXPECT_FALSE(logo.texture_for(gui->device(), size));  // started off the frame
  ASSERT_TRUE(logo.wait_idle(30s));
  auto texture = logo.texture_for(gui->device(), size);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->size(), (gpu::Extent2d{1200, 504}));
  EXPECT_EQ(gpu::gl_texture_label(*texture), "ostrel_loading_logo_svg");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(*logo.texture_for(gui->device(), size) == *texture);
  EXPECT_EQ(logo.rasterizations(), 1u);
  EXPECT_EQ(logo.texture_size(), size);
  // Another size is made once too; meanwhile the old texture is still drawn.
  EXPECT_TRUE(*logo.texture_for(gui->device(), {600, 252}) == *texture);
  ASSERT_TRUE(logo.wait_idle(30s));
  EXPECT_EQ(logo.texture_for(gui->device(), {600, 252})->size(), (gpu::Extent2d{600, 252}));
  EXPECT_EQ(logo.rasterizations(), 2u);
}

TEST(SvgRaster, KeepsTheAspectAndRefusesBadInput) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 1"><rect width="2" height="1" fill="#ff0000"/></svg>)";
  auto pixels = image::rasterize_svg(svg, 40, 40);
  ASSERT_TRUE(pixels) << pixels.error();
  const auto at = [&](int x, int y) { return (*pixels)[(static_cast<std::size_t>(y) * 40 + x) * 4 + 3]; };
  EXPECT_EQ(at(20, 2), 0);     // above the centred drawing: transparent
  EXPECT_EQ(at(20, 20), 255);  // inside it
  EXPECT_EQ((*pixels)[(20 * 40 + 20) * 4], 255);
  EXPECT_FALSE(image::rasterize_svg("<not svg", 10, 10));
  EXPECT_FALSE(image::rasterize_svg(svg, 0, 10));
}

bool near(const test::Rgba& p, int r, int g, int b, int tol = 3) {
  return std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol;
}

TEST_F(OperatorPanels, LoadingScreenFillsTheTargetAndRevealsTheLogoWithProgress) {
  LoadingLogo logo;
  LoadingFrameInputs in;
  in.playback_state = "resolving";
  const ScreenRect content{0, 0, 1000, 1000};
  const auto draw = [&](float progress) {
    in.resolve_progress = progress;
    std::optional<std::chrono::milliseconds> repaint;
    gui->frame([&] { repaint = draw_loading_screen(gui->device(), logo, in, content, 1.0f); });
    return repaint;
  };
  EXPECT_EQ(draw(0.5f), 16ms);
  ASSERT_TRUE(logo.wait_idle(30s));
  draw(0.5f);
  ASSERT_TRUE(logo.texture_size());
  // Teal fill outside the logo; in the logo (800 x 336 at (100, 332)) the strokes of the word
  // show in full colour left of x = 500 and dimmed to the right.
  EXPECT_TRUE(near(gui->at(20, 20), 8, 35, 50)) << gui->at(20, 20).r;
  EXPECT_TRUE(near(gui->at(980, 980), 8, 35, 50));
  int bright_left = 0, bright_right = 0, dim_right = 0;
  for (int y = 332; y < 668; y += 2)
    for (int x = 100; x < 900; x += 2) {
      const auto p = gui->at(x, y);
      const bool bright = p.g > 120;
      const bool dim = !bright && !near(p, 8, 35, 50, 1);
      if (x < 495) bright_left += bright;
      if (x > 505) {
        bright_right += bright;
        dim_right += dim;
      }
    }
  EXPECT_GT(bright_left, 500);
  EXPECT_EQ(bright_right, 0);
  EXPECT_GT(dim_right, 500);

  // Progress above 1 colours it all; a negative one none of it.
  draw(1.5f);
  int bright = 0;
  for (int x = 505; x < 900; x += 2)
    for (int y = 332; y < 668; y += 2) bright += gui->at(x, y).g > 120;
  EXPECT_GT(bright, 500);
  draw(-1.f);
  bright = 0;
  for (int x = 100; x < 900; x += 2)
    for (int y = 332; y < 668; y += 2) bright += gui->at(x, y).g > 120;
  EXPECT_EQ(bright, 0);

  // Playing never shows it.
  in.playback_state = "playing";
  EXPECT_EQ(draw(0.5f), std::nullopt);
  EXPECT_EQ(gui->at(20, 20).a, 0);
  EXPECT_EQ(logo.rasterizations(), 1u);
}

// ---- Tool strip ---------------------------------------------------------------------------

TEST(ToolStripText, NamesTheToolAndProgress) {
  EXPECT_EQ(tool_strip_text(ToolDownloadState::downloading("yt-dlp", 0.456f)), "Downloading yt-dlp (46%)");
  EXPECT_EQ(tool_strip_text(ToolDownloadState::downloading("ffmpeg", 0.f)), "Downloading ffmpeg (0%)");
  EXPECT_EQ(tool_strip_text(ToolDownloadState::extracting("ffmpeg")), "Extracting ffmpeg\u2026");
  EXPECT_EQ(tool_strip_text(ToolDownloadState::failed("yt-dlp", "HTTP 404")),
            "Failed to download yt-dlp: HTTP 404");
  EXPECT_EQ(tool_strip_text(ToolDownloadState{}), std::nullopt);
  EXPECT_EQ(tool_strip_text(ToolDownloadState::done()), std::nullopt);
}

TEST_F(OperatorPanels, ToolStripDrawsTheBarOrTheRedStrip) {
  const ScreenRect content{0, 0, 1000, 1000};
  std::optional<std::chrono::milliseconds> repaint;
  gui->frame([&] {
    repaint = draw_tool_strip(runtime::gui::OperatorFonts{}, ToolDownloadState::downloading("yt-dlp", 0.456f),
                              content);
  });
  EXPECT_EQ(repaint, 33ms);
  EXPECT_TRUE(near(gui->at(100, 968), 64, 160, 255));  // the bar, 456 points long
  EXPECT_FALSE(near(gui->at(600, 968), 64, 160, 255));
  EXPECT_NEAR(gui->at(600, 968).a, 180, 2);  // the strip's black
  EXPECT_EQ(gui->at(600, 900).a, 0);         // above the strip: nothing

  gui->frame([&] {
    repaint = draw_tool_strip(runtime::gui::OperatorFonts{}, ToolDownloadState::failed("yt-dlp", "HTTP 404"),
                              content);
  });
  EXPECT_EQ(repaint, std::nullopt);
  EXPECT_TRUE(near(gui->at(20, 960), 120, 30, 30));
  EXPECT_TRUE(near(gui->at(980, 999), 120, 30, 30));

  gui->frame(
      [&] { repaint = draw_tool_strip(runtime::gui::OperatorFonts{}, ToolDownloadState::done(), content); });
  EXPECT_EQ(repaint, std::nullopt);
  EXPECT_EQ(gui->at(20, 960).a, 0);
}

}  // namespace
}  // namespace ostrel::runtime::operator_window
