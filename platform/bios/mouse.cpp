/*
 * Queues click positions beside the key codes that announce them, so a reader takes clicks and
 * keys in one order and fetches positions oldest first.
 */
#include "platform/bios/mouse.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/bios/keyboard.h"

namespace {

std::atomic<bool> g_shown{false};
std::mutex& g_lock = *new std::mutex;
// As many as the keyboard buffer holds: a click it drops is dropped here too.
std::deque<std::pair<int, int>>& g_clicks = *new std::deque<std::pair<int, int>>;

}  // namespace

void mouse_show(bool shown) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_shown = shown;
  if (!shown) g_clicks.clear();
}

bool mouse_shown() { return g_shown; }

void mouse_clicked(int x, int y) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Tested under g_lock, so no click slips in after mouse_show(false) has cleared the queue.
  if (!g_shown) return;
  // The push wakes the reader before the position is stored; g_lock, still held, makes its
  // mouse_click wait.
  if (keyboard_push(static_cast<std::uint16_t>(kKeyMouse))) g_clicks.emplace_back(x, y);
}

bool mouse_click(int* x, int* y) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_clicks.empty()) return false;
  *x = g_clicks.front().first;
  *y = g_clicks.front().second;
  g_clicks.pop_front();
  return true;
}
