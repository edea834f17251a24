// SDL2 on first use: the window, its GL context, input and audio reach SDL through these
// definitions of its functions, which open libSDL2-2.0.so.0 the first time any of them runs and
// hand the call on. The process then starts, and its control server answers, without mapping and
// binding SDL and the some fifty libraries it brings (audio servers and codecs, Wayland, the X
// extensions, D-Bus, systemd). Every function the program or its GUI toolkit calls is listed here:
// one left out would bring the library back into every start.
// Without the library every call gives SDL's own failure value, and SDL_GetError says why.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& sdl_library() {
  static LibraryOnFirstUse library("libSDL2-2.0.so.0", "the projection window, its input and audio output");
  return library;
}

// What the calls that fill in two numbers leave there when SDL cannot be had.
void clear_pair(int* a, int* b) {
  if (a) *a = 0;
  if (b) *b = 0;
}

Uint32 no_buttons(int* x, int* y) {
  clear_pair(x, y);
  return 0;
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::clear_pair;
using ostrel::platform::no_buttons;
using ostrel::platform::sdl_library;

extern "C" const char* SDL_GetError(void) {
  static const auto call = reinterpret_cast<decltype(&::SDL_GetError)>(sdl_library().find("SDL_GetError"));
  return call ? call() : sdl_library().open_error();
}

// Start-up, hints and events.
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_InitSubSystem, (Uint32 flags), (flags))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_QuitSubSystem, (Uint32 flags), (flags))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0u, Uint32, SDL_WasInit, (Uint32 flags), (flags))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), SDL_FALSE, SDL_bool, SDL_SetHint,
                         (const char* name, const char* value), (name, value))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0, int, SDL_PollEvent, (SDL_Event * event), (event))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0, int, SDL_WaitEvent, (SDL_Event * event), (event))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0, int, SDL_WaitEventTimeout, (SDL_Event * event, int timeout),
                         (event, timeout))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_PushEvent, (SDL_Event * event), (event))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), static_cast<Uint32>(-1), Uint32, SDL_RegisterEvents, (int numevents),
                         (numevents))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), Uint8{0}, Uint8, SDL_EventState, (Uint32 type, int state),
                         (type, state))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0u, Uint32, SDL_GetTicks, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), Uint64{0}, Uint64, SDL_GetPerformanceCounter, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), Uint64{1}, Uint64, SDL_GetPerformanceFrequency, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_free, (void* mem), (mem))

// Displays and windows.
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, const char*, SDL_GetCurrentVideoDriver, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_GetNumVideoDisplays, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_GetDisplayBounds, (int display_index, SDL_Rect* rect),
                         (display_index, rect))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_Window*, SDL_CreateWindow,
                         (const char* title, int x, int y, int w, int h, Uint32 flags),
                         (title, x, y, w, h, flags))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_DestroyWindow, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_ShowWindow, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_RaiseWindow, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_SetWindowAlwaysOnTop,
                         (SDL_Window * window, SDL_bool on_top), (window, on_top))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_SetWindowFullscreen, (SDL_Window * window, Uint32 flags),
                         (window, flags))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0u, Uint32, SDL_GetWindowFlags, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), 0u, Uint32, SDL_GetWindowID, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), clear_pair(w, h), void, SDL_GetWindowSize,
                         (SDL_Window * window, int* w, int* h), (window, w, h))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), clear_pair(x, y), void, SDL_GetWindowPosition,
                         (SDL_Window * window, int* x, int* y), (window, x, y))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), SDL_FALSE, SDL_bool, SDL_GetWindowWMInfo,
                         (SDL_Window * window, SDL_SysWMinfo* info), (window, info))

// The window's GL context.
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_GL_ResetAttributes, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_GL_SetAttribute, (SDL_GLattr attr, int value),
                         (attr, value))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_GLContext, SDL_GL_CreateContext, (SDL_Window * window),
                         (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_GL_DeleteContext, (SDL_GLContext context),
                         (context))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_GLContext, SDL_GL_GetCurrentContext, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_GL_MakeCurrent,
                         (SDL_Window * window, SDL_GLContext context), (window, context))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_GL_SetSwapInterval, (int interval), (interval))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_GL_SwapWindow, (SDL_Window * window), (window))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), clear_pair(w, h), void, SDL_GL_GetDrawableSize,
                         (SDL_Window * window, int* w, int* h), (window, w, h))

// Keyboard, mouse, cursor, clipboard and game controllers (the GUI toolkit's calls among them).
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_Window*, SDL_GetKeyboardFocus, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), KMOD_NONE, SDL_Keymod, SDL_GetModState, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_Window*, SDL_GetMouseFocus, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), no_buttons(x, y), Uint32, SDL_GetMouseState, (int* x, int* y), (x, y))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), no_buttons(x, y), Uint32, SDL_GetGlobalMouseState, (int* x, int* y),
                         (x, y))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_WarpMouseInWindow,
                         (SDL_Window * window, int x, int y), (window, x, y))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_CaptureMouse, (SDL_bool enabled), (enabled))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_Cursor*, SDL_CreateSystemCursor, (SDL_SystemCursor id),
                         (id))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_SetCursor, (SDL_Cursor * cursor), (cursor))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_FreeCursor, (SDL_Cursor * cursor), (cursor))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_ShowCursor, (int toggle), (toggle))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, char*, SDL_GetClipboardText, (void), ())
OSTREL_CALL_ON_FIRST_USE(sdl_library(), -1, int, SDL_SetClipboardText, (const char* text), (text))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), nullptr, SDL_GameController*, SDL_GameControllerOpen,
                         (int joystick_index), (joystick_index))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), Sint16{0}, Sint16, SDL_GameControllerGetAxis,
                         (SDL_GameController * controller, SDL_GameControllerAxis axis), (controller, axis))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), Uint8{0}, Uint8, SDL_GameControllerGetButton,
                         (SDL_GameController * controller, SDL_GameControllerButton button),
                         (controller, button))

// Audio output.
OSTREL_CALL_ON_FIRST_USE(sdl_library(), SDL_AudioDeviceID{0}, SDL_AudioDeviceID, SDL_OpenAudioDevice,
                         (const char* device, int iscapture, const SDL_AudioSpec* desired,
                          SDL_AudioSpec* obtained, int allowed_changes),
                         (device, iscapture, desired, obtained, allowed_changes))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_PauseAudioDevice,
                         (SDL_AudioDeviceID dev, int pause_on), (dev, pause_on))
OSTREL_CALL_ON_FIRST_USE(sdl_library(), void(), void, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
