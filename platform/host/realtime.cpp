// --realtime's scheduling and processors.
#include "platform/host/private/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/bios/vclock.h"

namespace {

// A real-time process wakes from a sleep within microseconds; an ordinary
// one with a small timer slack and a nice below its neighbours' mostly does.
constexpr std::uint64_t kRealtimeWaitSpinNs = 100000;
constexpr unsigned long kMeterTimerSlackNs = 1000;

int g_realtime_cpu = -1;  // the meter's processor; -1: not pinned

void refused(const char* what) {
  std::fprintf(stderr, "tovraks: --realtime: %s refused: %s\n", what, std::strerror(errno));
}

// Chooses the meter's processor and moves the calling thread, and every
// thread it starts later, to the others (when there are others).
void choose_realtime_cpu() {
  g_realtime_cpu = -1;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    refused("pinning to one processor (sched_getaffinity)");
    return;
  }
  // The last allowed processor: the first ones take most of the interrupts.
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) g_realtime_cpu = i;
  if (g_realtime_cpu < 0 || CPU_COUNT(&allowed) < 2) return;
  CPU_CLR(g_realtime_cpu, &allowed);
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
}

}  // namespace

void realtime_process() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) refused("locking memory (mlockall)");
  choose_realtime_cpu();
}

void realtime_this_thread() {
  sched_param sp{};
  sp.sched_priority = 10;  // above every ordinary process, below the kernel's own threads
  if (int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp); e != 0) {
    errno = e;
    refused("real-time scheduling (SCHED_FIFO)");
  } else {
    // Sleep through most of every discharge wait, so the measuring loop
    // leaves the processor idle now and then and the kernel never parks it.
    clock_set_wait_spin_ns(kRealtimeWaitSpinNs);
  }
  if (g_realtime_cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(g_realtime_cpu, &one);
  if (int e = pthread_setaffinity_np(pthread_self(), sizeof one, &one); e != 0) {
    errno = e;
    refused("pinning to one processor (sched_setaffinity)");
  }
}

void meter_thread_scheduling() {
  clock_set_wait_spin_ns(kRealtimeWaitSpinNs);
  prctl(PR_SET_TIMERSLACK, kMeterTimerSlackNs);
  // This thread only: the front ends' threads keep their share.
  const id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  const int nice_now = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  for (int nice = nice_now - kMeterNiceBelow; nice < nice_now; ++nice)
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return;
}
