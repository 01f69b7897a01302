// The window's events: keys by position into the keyboard buffer (with the
// layout's text for character keys), a close into a quit request.
#include "platform/sdl/window.h"

#include <SDL.h>

#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/bios/mouse.h"
#include "platform/bios/service.h"
#include "platform/graphics/graph.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/sdl/private/window_parts.h"

namespace {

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
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0)
    return static_cast<std::uint16_t>(0x02 + sc - SDL_SCANCODE_1);
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10)
    return static_cast<std::uint16_t>(0x3B + sc - SDL_SCANCODE_F1);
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
        window_redraw_all();  // exposed, resized, restored: draw again
      }
      break;
    case SDL_KEYDOWN: {
      // A full buffer drops the key, as the BIOS did.
      const std::uint16_t code = window_key_code(e.key.keysym.scancode, e.key.keysym.mod);
      if (!code) break;
      // A character key waits for the text the layout makes of it; Ctrl and
      // (left) Alt combinations stay by position.
      if (key_types_character(pc_key_of(e.key.keysym.scancode)) &&
          !(e.key.keysym.mod & (KMOD_CTRL | KMOD_LALT))) {
        g_key_awaiting_text = code;
        break;
      }
      keyboard_push(code);
      break;
    }
    case SDL_TEXTINPUT:
      // Only a character key's own text: Alt combinations bring theirs too.
      if (!g_key_awaiting_text) break;
      if (std::uint16_t code = typed_char_code(e.text.text))
        keyboard_push(code);
      else
        keyboard_push(g_key_awaiting_text);  // say Cyrillic: by position
      g_key_awaiting_text = 0;
      break;
    case SDL_MOUSEBUTTONDOWN: {
      if (e.button.button != SDL_BUTTON_LEFT || !mouse_shown()) break;
      // From the window's pixels to the screen's, as the picture is placed.
      int w = 0, h = 0;
      SDL_GetWindowSize(SDL_GetWindowFromID(e.button.windowID), &w, &h);
      const WindowPlacement p = window_placement(w, h);
      const int x = (e.button.x - p.x) / p.scale, y = (e.button.y - p.y) / p.scale;
      if (e.button.x >= p.x && e.button.y >= p.y && x < kScreenWidth && y < kScreenHeight)
        mouse_clicked(x, y);
      break;
    }
    case SDL_KEYUP:
      // No text came (a dead key, a layout with nothing there): by position.
      if (g_key_awaiting_text) keyboard_push(g_key_awaiting_text);
      g_key_awaiting_text = 0;
      break;
    default: break;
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

void window_pump(int timeout_ms) {
  window_on_its_thread("window_pump");
  if (!window_is_open()) return;
  SDL_Event e;
  bool got = SDL_PollEvent(&e) != 0;
  if (!got && timeout_ms != 0)
    got = window_wait(timeout_ms) ? SDL_PollEvent(&e) != 0
                                  : SDL_WaitEventTimeout(&e, timeout_ms) != 0;
  while (got) {
    handle(e);
    got = SDL_PollEvent(&e) != 0;
  }
  window_title_apply();
}
