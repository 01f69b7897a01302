// A front end's thread, owned by one object: started with every signal
// blocked (they are the signal watcher's), named so that ps, top and gdb tell
// the front ends apart, woken through an eventfd of its own that its body
// polls, and stopped and joined by its owner.
//
// Trivially destructible and constant-initialized: it may sit at namespace
// scope, nothing of it runs at exit, and a thread its owner never stopped is
// no crash there (a joinable std::thread destroyed at exit is).
//
//   FrontThread g_thread;
//   void serve() { while (!g_thread.stopping()) { poll(... g_thread.wake_fd() ...); g_thread.drain(); ... } }
//   g_thread.open_wake("--scpi", &err);   // optional: to hand the wake out before the thread runs
//   g_thread.start("tovraks-scpi", serve, "--scpi", &err);
//   g_thread.stop();                       // wakes, joins, closes the wake
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

class FrontThread {
 public:
  constexpr FrontThread() = default;
  FrontThread(const FrontThread&) = delete;
  FrontThread& operator=(const FrontThread&) = delete;

  // Makes the wake (once; before start, so that others may be told of it
  // before the thread runs). False with "OPTION: ..." in err.
  bool open_wake(const char* option, std::string* err);
  // Runs body on a thread named name (a literal, at most 15 characters), the wake made
  // first when it is not. False with "OPTION: ..." in err, nothing started.
  bool start(const char* name, void (*body)(), const char* option, std::string* err);
  // Asks the body to stop, wakes it, joins it and closes the wake; also
  // when it never started (idempotent). The owner's thread, never the body.
  void stop();

  bool running() const { return running_; }
  // The body's: its loop ends once this is true.
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  // -1 before open_wake or start.
  int wake_fd() const { return wake_; }
  // Any thread: the body's poll on wake_fd returns.
  void wake() const;
  // The body's: empties the wake after its poll returned.
  void drain() const;

 private:
  static void* run(void* self);

  pthread_t thread_{};
  const char* name_ = nullptr;  // a literal, outliving the thread
  void (*body_)() = nullptr;
  int wake_ = -1;
  bool running_ = false;
  std::atomic<bool> stop_{false};
};
