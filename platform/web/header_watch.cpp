// The watchdog of requests that trickle in too slowly, header or body.
#include "platform/web/private/header_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/net/front_thread.h"
#include "platform/web/web.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  int fd;
  Clock::time_point due;
  std::uint64_t order;  // when it was armed, in arming order
  bool cut;
};
std::mutex g_pending_mutex;
std::map<const void*, Pending> g_pending;  // connections inside a request
std::uint64_t g_armed = 0;                 // under g_pending_mutex
FrontThread g_watchdog;

// The fd stays the connection's until it is closed (after the closed
// notice has disarmed it): shut down, its thread sees the end and closes it.
void cut(Pending& p) {
  shutdown(p.fd, SHUT_RDWR);
  p.cut = true;
}

// Cuts what is due; the milliseconds until the next is, -1 for none.
int cut_due() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  const auto now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [c, p] : g_pending) {
    if (p.cut) continue;
    if (p.due <= now) cut(p);
    else if (p.due < next) next = p.due;
  }
  if (next == Clock::time_point::max()) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

// Sleeps until the next deadline, or for good while none is pending: no
// wakeup of an idle server.
void watch_requests() {
  while (!g_watchdog.stopping()) {
    pollfd wake{g_watchdog.wake_fd(), POLLIN, 0};
    if (poll(&wake, 1, cut_due()) > 0) g_watchdog.drain();
  }
}

}  // namespace

bool header_watch_start(std::string* err) {
  return g_watchdog.start("tovraks-web", watch_requests, "--web", err);
}

void header_watch_stop() { g_watchdog.stop(); }

void header_watch_arm(const void* connection, int fd) {
  bool first = true;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    for (const auto& [c, p] : g_pending) first = first && p.cut;
    g_pending[connection] = {fd, Clock::now() + std::chrono::seconds(kWebRequestSeconds), ++g_armed, false};
  }
  // Every deadline is as long: only one armed while none was pending comes
  // before what the watchdog sleeps until.
  if (first) g_watchdog.wake();
}

void header_watch_disarm(const void* connection) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending.erase(connection);
}

void header_watch_make_room() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  Pending* oldest = nullptr;
  for (auto& [c, p] : g_pending)
    if (!p.cut && (!oldest || p.order < oldest->order)) oldest = &p;
  if (oldest) cut(*oldest);
}
