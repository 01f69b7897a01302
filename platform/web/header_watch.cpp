// The watchdog of request headers that trickle in too slowly.
#include "platform/web/private/header_watch.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/web/web.h"

namespace {

// One connection whose header is not complete; since is set when it is armed and is not moved by
// arriving bytes.
struct Pending {
  int fd;
  std::chrono::steady_clock::time_point since;
  bool cut;
};
std::mutex g_pending_mutex;
std::map<const void*, Pending> g_pending;  // connections inside a request header
bool g_watching = false;                   // under g_pending_mutex
std::condition_variable g_watch_wake;
std::thread g_watchdog;

void watch_headers() {
  std::unique_lock<std::mutex> lock(g_pending_mutex);
  while (g_watching) {
    // Wakes four times a second, so a cut can come about 250 ms after the limit. The wait releases
    // the mutex for arming and disarming.
    g_watch_wake.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = std::chrono::steady_clock::now();
    for (auto& [c, p] : g_pending) {
      if (p.cut || now - p.since < std::chrono::seconds(kWebHeaderSeconds)) continue;
      // Runs under the mutex that header_watch_disarm also takes, so disarming before closing the
      // fd keeps this from hitting a reused number. The cut flag limits it to one shutdown.
      shutdown(p.fd, SHUT_RDWR);  // the fd stays the connection's until it is closed
      p.cut = true;
    }
  }
}

}  // namespace

void header_watch_start() {
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    g_watching = true;
  }
  g_watchdog = std::thread(watch_headers);
}

void header_watch_stop() {
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    // Must be cleared before the join, or the loop would not end.
    g_watching = false;
  }
  g_watch_wake.notify_all();
  if (g_watchdog.joinable()) g_watchdog.join();
}

void header_watch_arm(const void* connection, int fd) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending[connection] = {fd, std::chrono::steady_clock::now(), false};
}

void header_watch_disarm(const void* connection) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending.erase(connection);
}
