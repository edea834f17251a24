// The operator menu bar's address box against the real Street View routes: text typed into the
// box in headless GUI frames ends in the address or the panorama route, which loads the panorama
// and asks the loop to show it, with the window's key as its bearer key; a refused search is
// logged with its status and reason.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>

#include "api_streetview/routes_fixture.h"
#include "fakes/forwarding_proxy.h"
#include "operator/operator_ui.h"
#include "support/log_capture.h"

namespace ostrel::api::svtest {
namespace {

constexpr int kEnterKey = 13;
constexpr float kFrame = 1.0f / 60.0f;

struct MenuSearch : StreetViewRoutes {
  ImGuiContext* gui_context = nullptr;
  runtime::OverlayGui gui;
  app::OperatorUiState ui;
  runtime::RuntimeCommandSender sender;
  std::optional<runtime::RuntimeCommandReceiver> window_inbox;

  void SetUp() override {
    StreetViewRoutes::SetUp();
    gui_context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920.0f, 1080.0f);
    io.KeyMap[ImGuiKey_Enter] = kEnterKey;
    gui.fonts = runtime::gui::load_operator_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    auto [tx, rx] = runtime::make_runtime_command_channel();
    sender = std::move(tx);
    window_inbox.emplace(std::move(rx));
  }
  void TearDown() override {
    ImGui::DestroyContext(gui_context);
    StreetViewRoutes::TearDown();
  }
  // Where the menu bar sends its searches, and the key it holds.
  std::optional<std::uint16_t> menu_port;
  std::optional<std::string> menu_key;

  void frame(std::optional<ImVec2> mouse = std::nullopt, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = kFrame;
    io.MousePos = mouse ? *mouse : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    app::OverlayFrameInput in;
    in.window_width = 1920.0f;
    in.window_height = 1080.0f;
    in.sender = sender;
    in.shared = state;
    in.rest_port = menu_port.value_or(port);
    in.api_key = menu_key;
    in.street_view_shown = true;  // the box takes addresses and map links
    runtime::operator_ui(gui, in, ui);
    ImGui::Render();
  }
  // Opens the menu, clicks into the box, types the text and presses Enter.
  void type_and_enter(const std::string& text) {
    ui.menu_visible = true;
    for (int i = 0; i < 40; ++i) frame();
    ASSERT_TRUE(ui.text_field_rect);
    const auto r = *ui.text_field_rect;
    const ImVec2 c((r[0] + r[2]) / 2.0f, (r[1] + r[3]) / 2.0f);
    frame(c, true);
    frame(c, false);
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    frame(c, false);
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    frame(c, false);
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    frame(c, false);
    ui.menu_text.clear();
  }
  // The panoramas the routes asked the loop to show, waiting for the first.
  std::optional<std::string> next_shown(std::chrono::milliseconds wait = 30s) {
    while (auto cmd = inbox.recv_for(wait)) {
      if (const auto* show = cmd->get_if<runtime::RuntimeCommand::ShowStreetViewPano>()) return show->pano_id;
    }
    return std::nullopt;
  }
};

TEST_F(MenuSearch, AnAddressAndAMapLinkTypedInTheBoxLoadThroughTheRoutes) {
  imagery.add_pano({.pano_id = "addrpano001", .lat = 45.5, .lng = 6.25, .tile_sizes = kOneTile});
  imagery.add_pano({.pano_id = "linkpano001", .lat = 1, .lng = 1, .tile_sizes = kOneTile});
  imagery.set_geocoder_answer({200, R"([{"lat":"45.5","lon":"6.25","display_name":"Rue X"}])"});

  type_and_enter("  Rue X  ");
  EXPECT_EQ(next_shown(), "addrpano001");
  bool asked = false;  // the box's text trimmed
  for (const auto& r : imagery.requests())
    asked |= r.target.starts_with("/search?q=Rue%20X&format=json&limit=1");
  EXPECT_TRUE(asked);

  type_and_enter("https://www.google.com/maps/@1,1,3a,75y/data=!3m4!1slinkpano001!2e0");
  EXPECT_EQ(next_shown(), "linkpano001");
  EXPECT_EQ(current(), "linkpano001");
}

TEST_F(MenuSearch, ARefusedSearchIsLoggedWithItsStatus) {
  test::LogCapture logs;
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  type_and_enter("Anywhere");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (logs.find("Maps search failed: ", log::Level::Error).empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.find("Maps search failed: HTTP 400 Bad Request", log::Level::Error).size(), 1u);
}

// The server behind a proxy that names an outside client: only the bearer key the menu bar holds
// lets its searches in, so a loaded panorama shows that the key was sent.
struct KeyedMenuSearch : MenuSearch {
  std::optional<test::ForwardingProxy> proxy;
  void SetUp() override {
    api_key = "menu-key-1";
    MenuSearch::SetUp();
    proxy.emplace(port, test::ProxyStyle::RealIp, "203.0.113.7");
    menu_port = proxy->port();
  }
};

TEST_F(KeyedMenuSearch, SearchesCarryTheKeyTheWindowHolds) {
  imagery.add_pano({.pano_id = "addrpano001", .lat = 45.5, .lng = 6.25, .tile_sizes = kOneTile});
  imagery.add_pano({.pano_id = "linkpano001", .lat = 1, .lng = 1, .tile_sizes = kOneTile});
  imagery.set_geocoder_answer({200, R"([{"lat":"45.5","lon":"6.25","display_name":"Rue X"}])"});
  menu_key = "menu-key-1";
  type_and_enter("Rue X");
  EXPECT_EQ(next_shown(), "addrpano001");
  type_and_enter("https://www.google.com/maps/@1,1,3a,75y/data=!3m4!1slinkpano001!2e0");
  EXPECT_EQ(next_shown(), "linkpano001");

  // Without the key the same caller is refused, and the refusal is logged with its status.
  test::LogCapture logs;
  menu_key.reset();
  type_and_enter("Rue X");
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (logs.find("Maps search failed: ", log::Level::Error).empty() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.find("Maps search failed: HTTP 401 Unauthorized", log::Level::Error).size(), 1u);
  EXPECT_EQ(current(), "linkpano001");
}

}  // namespace
}  // namespace ostrel::api::svtest
