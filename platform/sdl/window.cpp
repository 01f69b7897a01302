#include "platform/sdl/window.h"

#include <SDL.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/system/runtime.h"

namespace {

// What the display libraries (D-Bus, the GL driver) keep until the process
// ends is theirs, not a leak of ours.
struct DisplayLibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  DisplayLibraryAllocations() { __lsan_disable(); }
  ~DisplayLibraryAllocations() { __lsan_enable(); }
#endif
};

SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
SDL_Texture* g_texture = nullptr;
std::uint64_t g_presented_generation = 0;
bool g_must_present = true;
std::uint32_t g_argb[16];

constexpr std::uint16_t E = kExtendedKey;

// SDL scancode (USB usage, by position) -> PC scan code of the same key.
std::uint16_t pc_key_of(int sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) {
    static constexpr std::uint8_t kLetters[26] = {
        0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    return kLetters[sc - SDL_SCANCODE_A];
  }
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) return static_cast<std::uint16_t>(0x02 + sc - SDL_SCANCODE_1);
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10) return static_cast<std::uint16_t>(0x3B + sc - SDL_SCANCODE_F1);
  switch (sc) {
    case SDL_SCANCODE_RETURN: return 0x1C;
    case SDL_SCANCODE_ESCAPE: return 0x01;
    case SDL_SCANCODE_BACKSPACE: return 0x0E;
    case SDL_SCANCODE_TAB: return 0x0F;
    case SDL_SCANCODE_SPACE: return 0x39;
    case SDL_SCANCODE_MINUS: return 0x0C;
    case SDL_SCANCODE_EQUALS: return 0x0D;
    case SDL_SCANCODE_LEFTBRACKET: return 0x1A;
    case SDL_SCANCODE_RIGHTBRACKET: return 0x1B;
    case SDL_SCANCODE_BACKSLASH: return 0x2B;
    case SDL_SCANCODE_NONUSHASH: return 0x2B;
    case SDL_SCANCODE_SEMICOLON: return 0x27;
    case SDL_SCANCODE_APOSTROPHE: return 0x28;
    case SDL_SCANCODE_GRAVE: return 0x29;
    case SDL_SCANCODE_COMMA: return 0x33;
    case SDL_SCANCODE_PERIOD: return 0x34;
    case SDL_SCANCODE_SLASH: return 0x35;
    case SDL_SCANCODE_F11: return 0x57;
    case SDL_SCANCODE_F12: return 0x58;
    case SDL_SCANCODE_INSERT: return E | 0x52;
    case SDL_SCANCODE_HOME: return E | 0x47;
    case SDL_SCANCODE_PAGEUP: return E | 0x49;
    case SDL_SCANCODE_DELETE: return E | 0x53;
    case SDL_SCANCODE_END: return E | 0x4F;
    case SDL_SCANCODE_PAGEDOWN: return E | 0x51;
    case SDL_SCANCODE_RIGHT: return E | 0x4D;
    case SDL_SCANCODE_LEFT: return E | 0x4B;
    case SDL_SCANCODE_DOWN: return E | 0x50;
    case SDL_SCANCODE_UP: return E | 0x48;
    case SDL_SCANCODE_KP_DIVIDE: return E | 0x35;
    case SDL_SCANCODE_KP_ENTER: return E | 0x1C;
    case SDL_SCANCODE_KP_MULTIPLY: return 0x37;
    case SDL_SCANCODE_KP_MINUS: return 0x4A;
    case SDL_SCANCODE_KP_PLUS: return 0x4E;
    case SDL_SCANCODE_KP_7: return 0x47;
    case SDL_SCANCODE_KP_8: return 0x48;
    case SDL_SCANCODE_KP_9: return 0x49;
    case SDL_SCANCODE_KP_4: return 0x4B;
    case SDL_SCANCODE_KP_5: return 0x4C;
    case SDL_SCANCODE_KP_6: return 0x4D;
    case SDL_SCANCODE_KP_1: return 0x4F;
    case SDL_SCANCODE_KP_2: return 0x50;
    case SDL_SCANCODE_KP_3: return 0x51;
    case SDL_SCANCODE_KP_0: return 0x52;
    case SDL_SCANCODE_KP_PERIOD: return 0x53;
    default: return 0;
  }
}

void handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      request_quit();
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) request_quit();
      else g_must_present = true;  // exposed, resized, restored: draw again
      break;
    case SDL_KEYDOWN:
      if (std::uint16_t code = window_key_code(e.key.keysym.scancode, e.key.keysym.mod))
        keyboard_push(code);  // a full buffer drops the key, as the BIOS did
      break;
    default:
      break;
  }
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::uint16_t window_key_code(int sdl_scancode, unsigned sdl_mods) {
  std::uint16_t key = pc_key_of(sdl_scancode);
  if (!key) return 0;
  unsigned mods = 0;
  if (sdl_mods & KMOD_SHIFT) mods |= kModShift;
  if (sdl_mods & KMOD_CTRL) mods |= kModCtrl;
  if (sdl_mods & (KMOD_ALT | KMOD_MODE)) mods |= kModAlt;
  if (sdl_mods & KMOD_NUM) mods |= kModNumLock;
  if (sdl_mods & KMOD_CAPS) mods |= kModCapsLock;
  return bios_code(key, mods);
}

int window_fit_scale(int usable_w, int usable_h) {
  int s = 2;
  while (s > 1 && (kScreenWidth * s > usable_w || kScreenHeight * s > usable_h)) --s;
  return s;
}

bool window_open(int scale, std::string* err) {
  if (g_window) return true;
  [[maybe_unused]] DisplayLibraryAllocations theirs;
  // Without a display SDL falls back to an invisible off-screen "window";
  // the meter must report that there is none instead.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER")) {
    *err = "no display to open a window on (DISPLAY is not set)";
    return false;
  }
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // SIGINT and SIGTERM are ours
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *err = SDL_GetError();
    return false;
  }
  if (scale <= 0) {
    SDL_Rect usable;
    scale = SDL_GetDisplayUsableBounds(0, &usable) == 0 ? window_fit_scale(usable.w, usable.h) : 1;
  }
  g_window = SDL_CreateWindow("tovraks", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              kScreenWidth * scale, kScreenHeight * scale, 0);
  if (g_window) {
    g_renderer = SDL_CreateRenderer(g_window, -1, 0);
    if (!g_renderer) g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (g_renderer)
    g_texture = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                  kScreenWidth, kScreenHeight);
  if (!g_texture) {
    *err = SDL_GetError();
    window_close();
    return false;
  }
  for (int i = 0; i < 16; ++i)
    g_argb[i] = 0xFF000000u | static_cast<std::uint32_t>(kPalette[i].r) << 16 |
                static_cast<std::uint32_t>(kPalette[i].g) << 8 | kPalette[i].b;
  SDL_StopTextInput();  // keys are read by position; no input method in between
  g_must_present = true;
  window_present();
  return true;
}

void window_close() {
  if (g_texture) SDL_DestroyTexture(g_texture);
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  if (g_window) SDL_DestroyWindow(g_window);
  bool was_open = g_window != nullptr;
  g_texture = nullptr;
  g_renderer = nullptr;
  g_window = nullptr;
  if (was_open || SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // The last one out lets SDL free what it keeps beside its subsystems.
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}

bool window_is_open() { return g_window != nullptr; }

void window_present() {
  if (!g_texture) return;
  std::uint64_t generation = surface_generation();
  if (!g_must_present && generation == g_presented_generation) return;
  void* pixels;
  int pitch;
  if (SDL_LockTexture(g_texture, nullptr, &pixels, &pitch) != 0) return;
  const std::uint8_t* src = surface_pixels();
  for (int y = 0; y < kScreenHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) + y * pitch);
    const std::uint8_t* s = src + y * kScreenWidth;
    for (int x = 0; x < kScreenWidth; ++x) row[x] = g_argb[s[x] & 15];
  }
  SDL_UnlockTexture(g_texture);
  SDL_RenderClear(g_renderer);
  SDL_RenderCopy(g_renderer, g_texture, nullptr, nullptr);
  SDL_RenderPresent(g_renderer);
  g_presented_generation = generation;
  g_must_present = false;
}

void window_pump(int timeout_ms) {
  if (!g_window) return;
  SDL_Event e;
  bool got = timeout_ms > 0 ? SDL_WaitEventTimeout(&e, timeout_ms) != 0 : SDL_PollEvent(&e) != 0;
  while (got) {
    handle(e);
    got = SDL_PollEvent(&e) != 0;
  }
}
