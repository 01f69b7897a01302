// The window's lifetime: opening, hiding, closing and giving it up, and the
// one thread every SDL call of it runs on.
#include "platform/sdl/window.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/graphics/graph.h"
#include "platform/sdl/icon.h"
#include "platform/sdl/private/library_allocations.h"
#include "platform/sdl/private/window_parts.h"

namespace {

// The thread that opened the window: every SDL call of the window's runs
// there. A test build stops the program at a call from any other.
std::atomic<std::thread::id> g_window_thread{};

SDL_Window* g_window = nullptr;
bool g_abandoned = false;  // the display went away

// The title, set from any thread.
std::mutex& g_title_lock = *new std::mutex;
std::string& g_title = *new std::string("tovraks");
std::atomic<bool> g_title_changed{false};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

void* window_handle() { return g_window; }

void window_thread_claim() {
  std::thread::id none{};
  g_window_thread.compare_exchange_strong(none, std::this_thread::get_id(),
                                          std::memory_order_relaxed);
}

bool window_is_its_thread() {
  const std::thread::id owner = g_window_thread.load(std::memory_order_relaxed);
  return owner == std::thread::id{} || owner == std::this_thread::get_id();
}

void window_on_its_thread(const char* call) {
#ifdef TOVRAKS_CHECK_SDL_THREAD
  std::thread::id owner = g_window_thread.load(std::memory_order_relaxed);
  if (owner != std::thread::id{} && owner != std::this_thread::get_id()) {
    std::fprintf(stderr, "tovraks: %s called on a thread other than the window's\n", call);
    std::abort();
  }
#else
  (void)call;
#endif
}

bool window_open(int scale, std::string* err, bool fullscreen) {
  g_window_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (g_window) return true;
  [[maybe_unused]] LibraryAllocations theirs;
  // Without a display SDL falls back to an invisible off-screen "window";
  // the meter must report that there is none instead.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER")) {
    *err = "no display to open a window on (DISPLAY is not set); --headless runs without one";
    return false;
  }
  // Only a real display will do: where its server cannot be reached, SDL
  // would otherwise go on with an invisible off-screen window.
  if (!set("SDL_VIDEODRIVER")) SDL_SetHint(SDL_HINT_VIDEODRIVER, set("DISPLAY") ? "x11" : "wayland");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // SIGINT and SIGTERM are ours
  // The window's pixels go straight to the X server (shared memory where it
  // has it): a GL renderer, often Mesa's software one, only adds work for a
  // 640x480 picture that we scale ourselves.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const char* display = std::getenv(set("DISPLAY") ? "DISPLAY" : "WAYLAND_DISPLAY");
    *err = std::string("cannot open a window on the display ") +
           (display && *display ? display : "SDL_VIDEODRIVER names") + " (" + SDL_GetError() +
           "); --headless runs without one";
    return false;
  }
  if (std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0) window_watch_display();
  // Added or removed sound devices would be posted from SDL's own threads,
  // a wake of the window's each; the meter never asks for them.
  SDL_EventState(SDL_AUDIODEVICEADDED, SDL_IGNORE);
  SDL_EventState(SDL_AUDIODEVICEREMOVED, SDL_IGNORE);
  SDL_Rect usable;
  const bool known = SDL_GetDisplayUsableBounds(0, &usable) == 0;
  const int fits = known ? window_fit_scale(usable.w, usable.h) : 1;
  if (scale <= 0) {
    scale = fits;
  } else if (known && scale > fits) {
    std::fprintf(stderr, "tovraks: --scale %d does not fit the screen's %dx%d; using %d\n", scale, usable.w,
                 usable.h, fits);
    scale = fits;
  }
  Uint32 flags = SDL_WINDOW_RESIZABLE;
  int w = kScreenWidth * scale, h = kScreenHeight * scale;
  SDL_Rect whole;
  if (fullscreen) {
    flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    // The screen's size from the start: without a window manager nobody
    // else makes the window fill it.
    if (SDL_GetDisplayBounds(0, &whole) == 0) w = whole.w, h = whole.h;
  }
  std::string title;
  {
    std::lock_guard<std::mutex> hold(g_title_lock);
    title = g_title;
    g_title_changed = false;
  }
  g_window =
      SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!g_window || !SDL_GetWindowSurface(g_window)) {
    *err = SDL_GetError();
    window_close();
    return false;
  }
  window_icon_apply(g_window);
  // Smaller would cut the picture; a window manager that ignores the hint
  // still gets a clipped picture, never a write outside the window.
  SDL_SetWindowMinimumSize(g_window, kScreenWidth, kScreenHeight);
  window_present_starts();
  SDL_StartTextInput();  // character keys give the layout's characters
  window_present();
  window_wake_starts(g_window);
  return true;
}

void window_set_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> hold(g_title_lock);
    g_title = title;
  }
  g_title_changed = true;
  window_wake();
}

void window_title_apply() {
  if (!g_window || !g_title_changed.exchange(false)) return;
  std::lock_guard<std::mutex> hold(g_title_lock);
  // libX11 keeps the title's text property it converts for the window manager.
  [[maybe_unused]] LibraryAllocations theirs;
  SDL_SetWindowTitle(g_window, g_title.c_str());
}

void window_abandon() {
  window_on_its_thread("window_abandon");
  window_wake_ends();
  g_abandoned = true;
  g_window = nullptr;
  window_pixels_forget();
}

void window_close() {
  window_on_its_thread("window_close");
  window_wake_ends();
  if (g_abandoned) return;  // its server is gone: nothing to say to it
  if (g_window) SDL_DestroyWindow(g_window);  // frees its surface too
  bool was_open = g_window != nullptr;
  g_window = nullptr;
  window_present_ends();
  if (was_open || SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // The last one out lets SDL free what it keeps beside its subsystems.
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}

bool window_is_open() { return g_window != nullptr; }

void window_hide() {
  window_on_its_thread("window_hide");
  if (!g_window) return;
  SDL_HideWindow(g_window);
  SDL_PumpEvents();  // sends it to the display now
}
