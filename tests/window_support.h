// A private X server for the tests that need a real window, and running the
// program beside it while the test types at it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Xvfb on a free display number (24-bit colour), started by the constructor
// and ended by the destructor.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen_size = "1024x768");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return display_ >= 0; }
  // Kills the server at once (SIGKILL), as a crashed display goes.
  void kill_now();
  const std::string& error() const { return error_; }
  std::string display() const { return ":" + std::to_string(display_); }
  // Runs an xdotool command line on this display and gives its output;
  // *status, when given, receives its exit status.
  std::string xdotool(const std::string& args, int* status = nullptr) const;
  // The id of the window titled name (or name, a blank and more: the
  // program's title names its port), polled for up to timeout_s (calling
  // between(), when given, after each miss: an in-process window needs its
  // events handled to reach the server); empty when none appeared.
  std::string find_window(const std::string& name, double timeout_s = 15,
                          void (*between)() = nullptr) const;
  // Asks the window to close, as a desktop's close button does (the
  // WM_DELETE_WINDOW message); false when the display cannot be reached.
  bool close_request(const std::string& window_id) const;
  // The window's pixels as 0xRRGGBB, row by row, read with xwd; empty on
  // failure.
  std::vector<unsigned> capture(const std::string& window_id, int* width, int* height) const;

 private:
  pid_t pid_ = -1;
  int display_ = -1;
  std::string error_;
};

// A rectangle of a window read on a timer through a connection of its own
// (XGetImage: a fraction of a millisecond a look, where xwd takes a process
// each), so that a look shown for one frame is seen.
class AreaWatch {
 public:
  AreaWatch(const Xvfb& x, const std::string& window_id, int left, int top, int width, int height);
  ~AreaWatch();
  AreaWatch(const AreaWatch&) = delete;
  AreaWatch& operator=(const AreaWatch&) = delete;
  bool ok() const { return display_ != nullptr; }
  // The rectangle's pixels as 0xRRGGBB, row by row; empty on failure.
  std::vector<unsigned> look();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  int left_, top_, width_, height_;
};

// The built tovraks started in cwd with stdin closed and stdout and stderr
// to cwd/out.txt and cwd/err.txt; env entries ("NAME=value", or "NAME=" to
// remove NAME) change its environment. A run whose ports could be real
// ones is not started (unsafe_ports): a test failure, and the pid of a child
// that ends at once with status 125. input_fd, when given, is its standard
// input instead.
pid_t start_tovraks(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& env = {}, int input_fd = -1);
// The same for any command line (argv[0] its path), judged as run_program
// judges it: for the program on the pty rig.
pid_t start_command(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env = {}, int input_fd = -1);
// Its exit status (128 + signal when killed); -1 when it did not end within
// timeout_s (it is then killed).
int wait_tovraks(pid_t pid, double timeout_s);

// A started process that its test ends: killed (SIGKILL) and reaped when the
// test leaves its scope without having waited for it, as a failed assertion
// does.
class Started {
 public:
  explicit Started(pid_t pid) : pid_(pid) {}
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }
  // wait_tovraks; afterwards there is nothing left to end.
  int wait(double timeout_s);

 private:
  pid_t pid_;
};

// The loopback port a started program says it listens on for what ("web",
// "scpi"), from its standard error in dir/err.txt; 0 when it has not said
// so within timeout_s.
int listening_port(const std::string& dir, const std::string& what, double timeout_s = 20);

// A line-at-a-time client of a loopback TCP port (SCPI's), every wait
// bounded.
class LoopbackLines {
 public:
  explicit LoopbackLines(int port);
  ~LoopbackLines();
  LoopbackLines(const LoopbackLines&) = delete;
  LoopbackLines& operator=(const LoopbackLines&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& line);
  // The next line without its line feed; empty after timeout_s or the end.
  std::string line(double timeout_s = 10);
  // Sends line and gives the answer's line.
  std::string ask(const std::string& line, double timeout_s = 10) {
    return send(line) ? this->line(timeout_s) : "";
  }

 private:
  int fd_ = -1;
  std::string buf_;
};
