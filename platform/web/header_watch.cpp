// The watchdog of request headers that trickle in too slowly.
#include "platform/web/private/header_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/net/front_thread.h"
#include "platform/web/web.h"

namespace {

struct Pending {
  int fd;
  std::chrono::steady_clock::time_point since;
  bool cut;
};
std::mutex g_pending_mutex;
std::map<const void*, Pending> g_pending;  // connections inside a request header
FrontThread g_watchdog;

void watch_headers() {
  while (!g_watchdog.stopping()) {
    pollfd wake{g_watchdog.wake_fd(), POLLIN, 0};
    if (poll(&wake, 1, 250) > 0) g_watchdog.drain();
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [c, p] : g_pending) {
      if (p.cut || now - p.since < std::chrono::seconds(kWebHeaderSeconds)) continue;
      shutdown(p.fd, SHUT_RDWR);  // the fd stays the connection's until it is closed
      p.cut = true;
    }
  }
}

}  // namespace

bool header_watch_start(std::string* err) {
  return g_watchdog.start("tovraks-web", watch_headers, "--web", err);
}

void header_watch_stop() { g_watchdog.stop(); }

void header_watch_arm(const void* connection, int fd) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending[connection] = {fd, std::chrono::steady_clock::now(), false};
}

void header_watch_disarm(const void* connection) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending.erase(connection);
}
