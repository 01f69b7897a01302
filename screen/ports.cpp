// The port chooser: this computer's serial ports and the simulated probes,
// one a row, to say which is COM1 and then which is COM2, by keys or by the
// mouse. Drawn on the black screen before the port prompt, and left black.
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/mouse.h"
#include "platform/graphics/graph.h"
#include "screen/screen.h"

namespace {

constexpr int kRowsTop = 88, kRowHeight = 16, kRowsShown = 20;
constexpr int kRowLeft = 24, kRowRight = 616, kTextLeft = 32;
constexpr int kTextRoom = (kRowRight - kTextLeft - 8) / 8;  // characters of a row

constexpr const char* kTextWhichCom1 = "Какой порт подключения будет COM1?";
constexpr const char* kTextWhichCom2 = "Какой порт подключения будет COM2?";
constexpr const char* kTextPorts = "Последовательные порты этого компьютера и имитаторы (sim:)";
constexpr const char* kTextHint = "Стрелки и Enter или мышь; Esc - оставить порты как есть";

// A name as wide as a row at most: cut at the end, a ~ in place of the rest.
std::string fitted(const std::string& name, const char* tag) {
  std::string text = name;
  const int room = kTextRoom - (*tag ? textwidth(tag) / 8 + 1 : 0);
  if (textwidth(text.c_str()) / 8 > room) {
    while (!text.empty() && textwidth(text.c_str()) / 8 > room - 1) {
      text.pop_back();
      while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
      if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0)
        text.pop_back();
    }
    text += "~";
  }
  if (*tag) text += std::string(" ") + tag;
  return text;
}

struct Chooser {
  const std::vector<std::string>& names;
  int com1 = -1;  // chosen as COM1, while COM2 is chosen
  int at = 0;     // the row the keys are on
  int first = 0;  // the first row shown

  void draw(const char* question) const {
    fill_rect(0, 0, kScreenWidth, kScreenHeight, kBlack);
    setcolor(kWhite);
    outtext_centred(40, question);
    setcolor(kLightGrey);
    outtext_centred(56, kTextPorts);
    if (first > 0) outtextxy(kRowLeft, kRowsTop - 12, "...");
    for (int k = first; k < first + kRowsShown && k < static_cast<int>(names.size()); ++k) {
      const int y = kRowsTop + (k - first) * kRowHeight;
      const bool here = k == at;
      if (here) fill_rect(kRowLeft, y, kRowRight, y + kRowHeight, kCyan);
      setcolor(here ? kBlack : k == com1 ? kLightGreen : kWhite);
      outtextxy(kTextLeft, y + 4, fitted(names[k], k == com1 ? "(COM1)" : "").c_str());
    }
    setcolor(kLightGrey);
    if (first + kRowsShown < static_cast<int>(names.size()))
      outtextxy(kRowLeft, kRowsTop + kRowsShown * kRowHeight + 2, "...");
    outtext_centred(448, kTextHint);
  }

  // The row under a click, or -1.
  int row_at(int x, int y) const {
    if (x < kRowLeft || x >= kRowRight || y < kRowsTop) return -1;
    const int k = first + (y - kRowsTop) / kRowHeight;
    return (y - kRowsTop) / kRowHeight < kRowsShown && k < static_cast<int>(names.size()) ? k : -1;
  }

  void move_to(int k) {
    const int last = static_cast<int>(names.size()) - 1;
    at = k < 0 ? 0 : k > last ? last : k;
    if (at < first) first = at;
    if (at >= first + kRowsShown) first = at - kRowsShown + 1;
  }

  // One port chosen: its row; -1 for Esc.
  int choose(const char* question) {
    for (;;) {
      draw(question);
      const int code = bioskey(0);
      const int scan = (code >> 8) & 0xFF, ch = code & 0xFF;
      const bool grey = ch == 0 || ch == 0xE0;  // a key with no character, keypad or grey
      if (code == kKeyMouse) {
        int x = 0, y = 0;
        if (!mouse_click(&x, &y)) continue;
        if (const int k = row_at(x, y); k >= 0) return k;
      } else if (ch == 0x0D) {
        return at;
      } else if (ch == 0x1B) {
        return -1;
      } else if (grey && scan == 0x48) {
        move_to(at - 1);
      } else if (grey && scan == 0x50) {
        move_to(at + 1);
      } else if (grey && scan == 0x49) {
        move_to(at - kRowsShown);
      } else if (grey && scan == 0x51) {
        move_to(at + kRowsShown);
      } else if (grey && scan == 0x47) {
        move_to(0);
      } else if (grey && scan == 0x4F) {
        move_to(static_cast<int>(names.size()) - 1);
      }
    }
  }
};

}  // namespace

bool choose_ports(const std::vector<std::string>& names, int* com1, int* com2) {
  const int colour = getcolor();
  bool chosen = false;
  if (!names.empty()) {
    mouse_show(true);
    Chooser c{names};
    c.com1 = -1;
    const int first = c.choose(kTextWhichCom1);
    if (first >= 0) {
      c.com1 = first;
      c.move_to(first + 1 < static_cast<int>(names.size()) ? first + 1 : first);
      const int second = c.choose(kTextWhichCom2);
      if (second >= 0) {
        *com1 = first;
        *com2 = second;
        chosen = true;
      }
    }
    mouse_show(false);
  }
  fill_rect(0, 0, kScreenWidth, kScreenHeight, kBlack);
  setcolor(colour);
  return chosen;
}
