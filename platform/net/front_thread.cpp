/*
 * Runs a plain function on a pthread, with one eventfd counter to interrupt its poll. A stop
 * raises the flag, wakes, joins and closes, after which the object can be started again.
 */
#include "platform/net/front_thread.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivially_destructible_v<FrontThread>,
              "a FrontThread may sit at namespace scope");

void* FrontThread::run(void* self) {
  auto* t = static_cast<FrontThread*>(self);
  // Named from inside, before the body's first step.
  pthread_setname_np(pthread_self(), t->name_);
  t->body_();
  return nullptr;
}

bool FrontThread::open_wake(const char* option, std::string* err) {
  if (wake_ >= 0) return true;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ >= 0) return true;
  *err = std::string(option) + ": no wake for its thread: " + std::strerror(errno);
  return false;
}

bool FrontThread::start(const char* name, void (*body)(), const char* option, std::string* err) {
  if (running_) return true;
  if (!open_wake(option, err)) return false;
  // Cleared before the thread exists, or a start after a stop would show the body the old true.
  stop_.store(false, std::memory_order_release);
  name_ = name;
  body_ = body;
  // The new thread inherits the mask: every signal blocked from its first
  // instruction on.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int rc = pthread_create(&thread_, nullptr, run, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    *err = std::string(option) + ": cannot start its thread: " + std::strerror(rc);
    // Also closes a wake that open_wake made earlier: its number is void after a failed start.
    close(wake_);
    wake_ = -1;
    return false;
  }
  running_ = true;
  return true;
}

void FrontThread::stop() {
  if (running_) {
    stop_.store(true, std::memory_order_release);
    wake();
    pthread_join(thread_, nullptr);
    running_ = false;
  }
  // Only after the join, as the body may poll it until it returns.
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
}

void FrontThread::wake() const {
  if (wake_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;  // a full counter wakes as well
}

void FrontThread::drain() const {
  std::uint64_t n;
  // One read takes the whole count: after three wakes n is 3 and the counter is 0. At 0 the
  // non-blocking read returns at once.
  ssize_t r = read(wake_, &n, sizeof n);
  (void)r;
}
