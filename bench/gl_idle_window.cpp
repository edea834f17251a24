// The reference GL programs of bench/idle_cpu.py: one borderless OpenGL window of the given size
// that either waits for events and draws only when exposed ("wait"), or clears and presents at
// 60 Hz whatever happens ("clear60"). Their CPU use is what the runtime's idle figures are
// compared against.
//
//   gl_idle_window wait 5760 1080
//   gl_idle_window clear60 5760 1080
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void draw(SDL_Window* window) {
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s wait|clear60 WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_Window* window = SDL_CreateWindow("gl_idle_window", 0, 0, width, height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
  if (!window) {
    std::fprintf(stderr, "window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (!context) {
    std::fprintf(stderr, "context: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetSwapInterval(0);
  std::printf("ready\n");
  std::fflush(stdout);
  draw(window);
  bool running = true;
  while (running) {
    SDL_Event ev;
    if (mode == "wait") {
      if (!SDL_WaitEvent(&ev)) break;
      if (ev.type == SDL_QUIT) running = false;
      if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_EXPOSED) draw(window);
    } else {
      const Uint32 start = SDL_GetTicks();
      while (SDL_PollEvent(&ev))
        if (ev.type == SDL_QUIT) running = false;
      draw(window);
      const Uint32 spent = SDL_GetTicks() - start;
      if (spent < 16) SDL_Delay(16 - spent);
    }
  }
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
