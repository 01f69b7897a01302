// The one owner of a front end's thread: named, every signal blocked, woken
// through its eventfd, stopped and joined; and harmless when never started.
#include "platform/net/front_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace {

FrontThread g_thread;  // at namespace scope, as the front ends keep theirs
std::atomic<int> g_wakes{0};
std::atomic<bool> g_all_blocked{false};
std::atomic<pid_t> g_tid{0};

void serve() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  g_all_blocked = sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) &&
                  sigismember(&mask, SIGHUP) && sigismember(&mask, SIGPIPE);
  g_tid = static_cast<pid_t>(syscall(SYS_gettid));
  while (!g_thread.stopping()) {
    pollfd p{g_thread.wake_fd(), POLLIN, 0};
    if (poll(&p, 1, -1) > 0) {
      g_thread.drain();
      ++g_wakes;
    }
  }
}

std::string comm_of(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 2000 && !f(); ++i) usleep(1000);
  return f();
}

}  // namespace

TEST(FrontThread, NamedSignalsBlockedWokenAndJoined) {
  std::string err;
  ASSERT_TRUE(g_thread.start("tovraks-test", serve, "--test", &err)) << err;
  EXPECT_TRUE(g_thread.running());
  ASSERT_TRUE(eventually([] { return g_tid.load() != 0; }));
  EXPECT_TRUE(eventually([] { return comm_of(g_tid) == "tovraks-test"; })) << comm_of(g_tid);
  EXPECT_TRUE(g_all_blocked);
  // The caller's own mask is as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT));

  g_thread.wake();
  EXPECT_TRUE(eventually([] { return g_wakes.load() >= 1; }));
  const int fd = g_thread.wake_fd();
  g_thread.stop();  // returns only once the body has ended
  EXPECT_FALSE(g_thread.running());
  EXPECT_EQ(g_thread.wake_fd(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the wake is closed";
  EXPECT_EQ(comm_of(g_tid), "") << "the thread is gone";
  g_thread.stop();  // again: nothing

  // Started again after a stop: a fresh wake, a fresh thread.
  g_tid = 0;
  ASSERT_TRUE(g_thread.start("tovraks-test", serve, "--test", &err)) << err;
  ASSERT_TRUE(eventually([] { return g_tid.load() != 0; }));
  g_thread.stop();
  EXPECT_FALSE(g_thread.running());
}

TEST(FrontThread, AWakeOpenedBeforeTheThreadIsItsAndAStopWithoutAStartClosesIt) {
  FrontThread t;
  std::string err;
  ASSERT_TRUE(t.open_wake("--test", &err)) << err;
  const int fd = t.wake_fd();
  ASSERT_GE(fd, 0);
  // Told to others before the thread runs: a wake meanwhile is not lost.
  t.wake();
  EXPECT_TRUE(t.open_wake("--test", &err));
  EXPECT_EQ(t.wake_fd(), fd);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  t.stop();
  EXPECT_EQ(t.wake_fd(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}
