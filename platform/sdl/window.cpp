#include "platform/output/output.h"
#include "platform/sdl/window.h"

#include <SDL.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/bios/service.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/icon.h"

namespace {

// The thread that opened the window: every SDL call of the window's runs
// there. A test build stops the program at a call from any other.
std::atomic<std::thread::id> g_window_thread{};

// What the display libraries (D-Bus, the GL driver) keep until the process
// ends is theirs, not a leak of ours.
struct DisplayLibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  DisplayLibraryAllocations() { __lsan_disable(); }
  ~DisplayLibraryAllocations() { __lsan_enable(); }
#endif
};

SDL_Window* g_window = nullptr;
bool g_abandoned = false;  // the display went away
// Another thread may wake window_pump while the window is up.
std::atomic<bool> g_wakeable{false};
// The window's own pixels (SDL's, re-fetched at each present: a resize
// replaces them), in the format the window has.
SDL_Surface* g_pixels = nullptr;
int g_pixels_w = 0, g_pixels_h = 0;
std::uint32_t g_mapped[16];
// Two 32-bit pixels side by side for the index pair (left | right << 4).
std::uint64_t g_pairs[256];
std::uint64_t g_presented_generation = 0;
bool g_must_present = true;
// The palette indices the window shows: a present converts and uploads only
// the rows that differ from them.
std::uint8_t g_shown[kScreenWidth * kScreenHeight];
// Frame trace (TOVRAKS_FRAME_TRACE): one line per presented frame.
std::FILE* g_trace = nullptr;

constexpr std::uint16_t E = kExtendedKey;
// The code of a character key pressed, until its text (or its release) comes.
std::uint16_t g_key_awaiting_text = 0;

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
    case SDL_SCANCODE_NONUSBACKSLASH: return 0x56;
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
      keyboard_wake();
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
        request_quit();
        keyboard_wake();
      } else {
        g_must_present = true;  // exposed, resized, restored: draw again
      }
      break;
    case SDL_KEYDOWN: {
      // A full buffer drops the key, as the BIOS did.
      const std::uint16_t code = window_key_code(e.key.keysym.scancode, e.key.keysym.mod);
      if (!code) break;
      // A character key waits for the text the layout makes of it; Ctrl and
      // (left) Alt combinations stay by position.
      if (key_types_character(pc_key_of(e.key.keysym.scancode)) && !(e.key.keysym.mod & (KMOD_CTRL | KMOD_LALT))) {
        g_key_awaiting_text = code;
        break;
      }
      keyboard_push(code);
      break;
    }
    case SDL_TEXTINPUT:
      // Only a character key's own text: Alt combinations bring theirs too.
      if (!g_key_awaiting_text) break;
      if (std::uint16_t code = typed_char_code(e.text.text)) keyboard_push(code);
      else keyboard_push(g_key_awaiting_text);  // say Cyrillic: by position
      g_key_awaiting_text = 0;
      break;
    case SDL_KEYUP:
      // No text came (a dead key, a layout with nothing there): by position.
      if (g_key_awaiting_text) keyboard_push(g_key_awaiting_text);
      g_key_awaiting_text = 0;
      break;
    default:
      break;
  }
}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// A row of 32-bit pixels at scale 1, sixteen at a time: the sixteen mapped
// colours fill one 64-byte register, and each index picks its lane. Twice as
// fast as a table lookup per pair, and faster than SDL's own blit of an
// indexed surface, which converts a pixel at a time.
using Index16 = std::uint8_t __attribute__((vector_size(16)));
using Pixel16 = std::uint32_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) void expand_row_wide(const std::uint8_t* src, std::uint8_t* dst) {
  Pixel16 colours;
  std::memcpy(&colours, g_mapped, sizeof colours);
  for (int x = 0; x < kScreenWidth; x += 16) {
    Index16 b;
    std::memcpy(&b, src + x, sizeof b);
    const Pixel16 lanes = __builtin_convertvector(b, Pixel16) & 15;
    const Pixel16 px = __builtin_shuffle(colours, lanes);
    std::memcpy(dst + 4 * x, &px, sizeof px);
  }
}
const bool g_wide_stores = __builtin_cpu_supports("avx512f");
static_assert(kScreenWidth % 16 == 0);
#else
void expand_row_wide(const std::uint8_t*, std::uint8_t*) {}
constexpr bool g_wide_stores = false;
#endif

// One screen row, each pixel widened to scale window pixels of Bytes bytes.
template <int Bytes>
void expand_row(const std::uint8_t* src, std::uint8_t* dst, int scale) {
  if constexpr (Bytes == 4) {
    if (scale == 1 && g_wide_stores) return expand_row_wide(src, dst);
    // The usual window: 32-bit pixels at scale 1 or 2, two pixels per
    // lookup in the table of index pairs.
    if (scale <= 2) {
      auto* d = reinterpret_cast<std::uint64_t*>(dst);
      if (scale == 1) {
        for (int x = 0; x < kScreenWidth; x += 2) {
          std::uint64_t v = g_pairs[(src[x] & 15) | (src[x + 1] & 15) << 4];
          std::memcpy(d++, &v, 8);
        }
      } else {
        for (int x = 0; x < kScreenWidth; ++x) std::memcpy(d++, &g_pairs[(src[x] & 15) * 17], 8);
      }
      return;
    }
  }
  for (int x = 0; x < kScreenWidth; ++x) {
    std::uint32_t v = g_mapped[src[x] & 15];
    for (int k = 0; k < scale; ++k, dst += Bytes) {
      if constexpr (Bytes == 4) {
        std::memcpy(dst, &v, 4);
      } else if constexpr (Bytes == 2) {
        auto h = static_cast<std::uint16_t>(v);
        std::memcpy(dst, &h, 2);
      } else if constexpr (Bytes == 3) {
        // SDL maps a 24-bit pixel to the byte order it is stored in.
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        dst[0] = b[0], dst[1] = b[1], dst[2] = b[2];
      } else {
        *dst = static_cast<std::uint8_t>(v);
      }
    }
  }
}

void expand(const std::uint8_t* src, std::uint8_t* dst, int scale, int bytes) {
  switch (bytes) {
    case 4: expand_row<4>(src, dst, scale); break;
    case 3: expand_row<3>(src, dst, scale); break;
    case 2: expand_row<2>(src, dst, scale); break;
    default: expand_row<1>(src, dst, scale); break;
  }
}

// A scaled row wider than the window: widened here, then cut to the window.
std::vector<std::uint8_t> g_wide_row;

// Rows y0..y1 of the screen into the window at p (each row repeated scale
// times), cut to the window's own size.
void draw_rows(SDL_Surface* to, const std::uint8_t* src, int y0, int y1, const WindowPlacement& p) {
  const int bytes = to->format->BytesPerPixel;
  const int scale = p.scale;
  const int wide = kScreenWidth * scale;
  // Window columns the picture covers, and where in the scaled row they start.
  const int wx0 = std::max(0, p.x), wx1 = std::min(to->w, p.x + wide);
  if (wx0 >= wx1) return;
  const std::size_t visible_bytes = std::size_t(wx1 - wx0) * bytes;
  const bool whole_width = p.x >= 0 && p.x + wide <= to->w;
  if (!whole_width) g_wide_row.resize(std::size_t(wide) * bytes);
  for (int y = y0; y <= y1; ++y) {
    const int wy0 = std::max(0, p.y + y * scale), wy1 = std::min(to->h, p.y + (y + 1) * scale);
    if (wy0 >= wy1) continue;
    auto* first = static_cast<std::uint8_t*>(to->pixels) + std::size_t(wy0) * to->pitch + std::size_t(wx0) * bytes;
    const std::uint8_t* s = src + y * kScreenWidth;
    if (whole_width) {
      expand(s, first, scale, bytes);
    } else {
      expand(s, g_wide_row.data(), scale, bytes);
      std::memcpy(first, g_wide_row.data() + std::size_t(wx0 - p.x) * bytes, visible_bytes);
    }
    for (int wy = wy0 + 1; wy < wy1; ++wy) std::memcpy(first + std::size_t(wy - wy0) * to->pitch, first, visible_bytes);
  }
}

void trace_frame(std::uint64_t generation) {
  if (!g_trace) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::fprintf(g_trace, "%lld%09ld %llu\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec,
               static_cast<unsigned long long>(generation));
  if (std::fflush(g_trace) != 0 || std::ferror(g_trace)) {
    const int error = errno;
    std::fclose(g_trace);
    g_trace = nullptr;
    const char* path = std::getenv("TOVRAKS_FRAME_TRACE");
    output_failed(output_cause("the frame trace", path ? path : "", error));
  }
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

WindowPlacement window_placement(int width, int height) {
  const int scale = std::max(1, std::min(width / kScreenWidth, height / kScreenHeight));
  // Centred; a window smaller than the picture shows its middle.
  return {scale, (width - kScreenWidth * scale) / 2, (height - kScreenHeight * scale) / 2};
}

int window_fit_scale(int usable_w, int usable_h) { return window_placement(usable_w, usable_h).scale; }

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
  [[maybe_unused]] DisplayLibraryAllocations theirs;
  // Without a display SDL falls back to an invisible off-screen "window";
  // the meter must report that there is none instead.
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER")) {
    *err = "no display to open a window on (DISPLAY is not set)";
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
    *err = SDL_GetError();
    return false;
  }
  if (std::strcmp(SDL_GetCurrentVideoDriver(), "x11") == 0) window_watch_display();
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
  g_window = SDL_CreateWindow("tovraks", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!g_window || !SDL_GetWindowSurface(g_window)) {
    *err = SDL_GetError();
    window_close();
    return false;
  }
  window_icon_apply(g_window);
  // Smaller would cut the picture; a window manager that ignores the hint
  // still gets a clipped picture, never a write outside the window.
  SDL_SetWindowMinimumSize(g_window, kScreenWidth, kScreenHeight);
  g_pixels = nullptr;
  if (const char* trace = std::getenv("TOVRAKS_FRAME_TRACE"); trace && *trace && !g_trace) {
    std::string trace_err;
    g_trace = output_open(trace, "the frame trace", true, &trace_err);
    if (!g_trace) output_failed(trace_err);
  }
  SDL_StartTextInput();  // character keys give the layout's characters
  g_must_present = true;
  window_present();
  g_wakeable = true;
  return true;
}

void window_abandon() {
  window_on_its_thread("window_abandon");
  g_wakeable = false;
  g_abandoned = true;
  g_window = nullptr;
  g_pixels = nullptr;
}

void window_close() {
  window_on_its_thread("window_close");
  g_wakeable = false;
  if (g_abandoned) return;  // its server is gone: nothing to say to it
  if (g_window) SDL_DestroyWindow(g_window);  // frees its surface too
  bool was_open = g_window != nullptr;
  g_window = nullptr;
  g_pixels = nullptr;
  if (g_trace) std::fclose(g_trace);
  g_trace = nullptr;
  if (was_open || SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  // The last one out lets SDL free what it keeps beside its subsystems.
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}

bool window_is_open() { return g_window != nullptr; }

void window_wake() {
  if (!g_wakeable.load()) return;
  SDL_Event e{};
  e.type = SDL_USEREVENT;  // handled as nothing: it only ends the wait
  SDL_PushEvent(&e);
}

void window_hide() {
  window_on_its_thread("window_hide");
  if (!g_window) return;
  SDL_HideWindow(g_window);
  SDL_PumpEvents();  // sends it to the display now
}

bool window_needs_present(std::uint64_t generation) {
  return g_window && (g_must_present || generation != g_presented_generation);
}

void window_present(const std::uint8_t* src, std::uint64_t generation) {
  window_on_its_thread("window_present");
  if (!window_needs_present(generation)) return;
  SDL_Surface* to = SDL_GetWindowSurface(g_window);
  if (!to) return;
  if (to != g_pixels || to->w != g_pixels_w || to->h != g_pixels_h) {
    // New pixels (first present, or the window changed size): all again.
    g_pixels = to;
    g_pixels_w = to->w;
    g_pixels_h = to->h;
    for (int i = 0; i < 16; ++i) g_mapped[i] = SDL_MapRGB(to->format, kPalette[i].r, kPalette[i].g, kPalette[i].b);
    for (int i = 0; i < 256; ++i) {
      std::uint32_t pair[2] = {g_mapped[i & 15], g_mapped[i >> 4]};
      std::memcpy(&g_pairs[i], pair, 8);
    }
    g_must_present = true;
  }
  const WindowPlacement p = window_placement(to->w, to->h);
  int y0 = 0, y1 = kScreenHeight - 1;
  if (!g_must_present) {
    auto same = [&](int y) {
      return std::memcmp(src + y * kScreenWidth, g_shown + y * kScreenWidth, kScreenWidth) == 0;
    };
    while (y0 <= y1 && same(y0)) ++y0;
    while (y1 >= y0 && same(y1)) --y1;
  }
  if (y0 <= y1) {
    if (SDL_MUSTLOCK(to) && SDL_LockSurface(to) != 0) return;
    if (g_must_present) SDL_FillRect(to, nullptr, g_mapped[0]);  // black around the picture
    draw_rows(to, src, y0, y1, p);
    if (SDL_MUSTLOCK(to)) SDL_UnlockSurface(to);
    std::memcpy(g_shown + y0 * kScreenWidth, src + y0 * kScreenWidth, std::size_t(y1 - y0 + 1) * kScreenWidth);
    SDL_Rect band{0, std::max(0, p.y + y0 * p.scale), to->w, 0};
    band.h = std::min(to->h, p.y + (y1 + 1) * p.scale) - band.y;
    if (g_must_present) {
      SDL_UpdateWindowSurface(g_window);
    } else if (band.h > 0) {
      SDL_UpdateWindowSurfaceRects(g_window, &band, 1);
    }
  }
  g_presented_generation = generation;
  g_must_present = false;
  trace_frame(generation);
}

void window_present() { window_present(surface_pixels(), surface_generation()); }

void window_pump(int timeout_ms) {
  window_on_its_thread("window_pump");
  if (!g_window) return;
  SDL_Event e;
  bool got = timeout_ms != 0 ? SDL_WaitEventTimeout(&e, timeout_ms) != 0 : SDL_PollEvent(&e) != 0;
  while (got) {
    handle(e);
    got = SDL_PollEvent(&e) != 0;
  }
}

