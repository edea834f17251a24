#include "platform/gui_window.h"
#include "platform/display_loss.h"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <atomic>

#include "platform/gui_input.h"
#include "platform/ui_font.h"

namespace ostrel::platform {

namespace {

// The size of the windows' text, in points.
constexpr float kFontPoints = 14.0f;

// Frames drawn after the last event, so that hover, focus and layout changes settle.
constexpr int kSettleFrames = 3;

std::atomic<Uint32> g_wake_event{0};
std::atomic<bool> g_closing{false};  // set once, for the rest of the process

// The caller's ImGui context comes back when the window's own one goes.
class ImGuiContextScope {
 public:
  ImGuiContextScope() : previous_(ImGui::GetCurrentContext()), own_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(own_);
  }
  ~ImGuiContextScope() {
    ImGui::DestroyContext(own_);
    ImGui::SetCurrentContext(previous_);
  }
  ImGuiContextScope(const ImGuiContextScope&) = delete;
  ImGuiContextScope& operator=(const ImGuiContextScope&) = delete;

 private:
  ImGuiContext* previous_;
  ImGuiContext* own_;
};

struct SdlVideo {
  bool ok = SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
  ~SdlVideo() {
    if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
};

std::string sdl_error(const char* step) { return std::string(step) + ": " + SDL_GetError(); }

}  // namespace

expected<void, std::string> run_gui_window(const GuiWindowOptions& options,
                                           const std::function<bool()>& frame) {
  if (g_closing.load()) return {};
  SdlVideo video;
  if (!video.ok) return unexpected(sdl_error("SDL video initialisation failed"));
  if (g_wake_event.load() == 0) g_wake_event.store(SDL_RegisterEvents(1));
  SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, "");  // the default visual: an opaque window
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  SDL_Window* window =
      SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                       options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) return unexpected(sdl_error("Window creation failed"));
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    std::string error = sdl_error("OpenGL context creation failed");
    SDL_DestroyWindow(window);
    return unexpected(std::move(error));
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);
  const Uint32 window_id = SDL_GetWindowID(window);

  {
    ImGuiContextScope context;
    ImGui::GetIO().IniFilename = nullptr;  // nothing is kept between runs
    int window_w = 0, window_h = 0, drawable_w = 0, drawable_h = 0;
    SDL_GetWindowSize(window, &window_w, &window_h);
    SDL_GL_GetDrawableSize(window, &drawable_w, &drawable_h);
    load_gui_window_fonts(window_w > 0 && drawable_w > 0 ? static_cast<float>(drawable_w) / window_w : 1.0f);
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 330");

    GuiInputQueue input;
    int owed = kSettleFrames;
    bool open = true;
    while (open) {
      SDL_Event ev;
      // Waits for input when nothing is owed; otherwise takes what is queued and draws.
      bool have = owed > 0 ? SDL_PollEvent(&ev) != 0 : SDL_WaitEvent(&ev) != 0;
      while (have) {
        input.push(ev);
        if (ev.type == SDL_QUIT) open = false;
        if (ev.type == SDL_WINDOWEVENT && ev.window.windowID == window_id &&
            ev.window.event == SDL_WINDOWEVENT_CLOSE)
          open = false;
        owed = kSettleFrames;
        have = SDL_PollEvent(&ev) != 0;
      }
      if (g_closing.load()) open = false;
      if (!open || owed == 0) continue;
      --owed;

      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      input.feed_frame();
      // Events still queued are fed one transition a frame: frames are owed until they are in.
      if (input.pending()) owed = kSettleFrames;
      ImGui::NewFrame();
      const ImGuiViewport* vp = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(vp->WorkPos);
      ImGui::SetNextWindowSize(vp->WorkSize);
      ImGui::Begin("##central_panel", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
      open = frame();
      ImGui::End();
      ImGui::Render();

      int w = 0, h = 0;
      SDL_GL_GetDrawableSize(window, &w, &h);
      glViewport(0, 0, w, h);
      glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      SDL_GL_SwapWindow(window);
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_GL_ResetAttributes();
  return {};
}

void load_gui_window_fonts(float pixels_per_point) {
  const float scale = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  // Baked at the drawable's pixel size and drawn back at the window's point size.
  (void)add_ui_font(ui_font_file(UiFontFace::Regular), kFontPoints * scale);
  ImGui::GetIO().FontGlobalScale = 1.0f / scale;
}

void wake_gui_window() {
  const Uint32 type = g_wake_event.load();
  // Once the X server is gone a wake-up would only run into its dead connection.
  if (type == 0 || SDL_WasInit(SDL_INIT_EVENTS) == 0 || display_lost()) return;
  SDL_Event e{};
  e.type = type;
  SDL_PushEvent(&e);
}

void close_gui_windows() {
  g_closing.store(true);
  wake_gui_window();
}

}  // namespace ostrel::platform
