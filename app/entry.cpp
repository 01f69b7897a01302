// Process entry: options, platform set-up, then the meter's own start-up.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/kor_place.h"
#include "app/options.h"
#include "app/port_choice.h"
#include "app/window_icon.h"
#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/output/output.h"
#include "platform/serial/serial.h"
#include "room/link.h"

namespace {

// From the desktop's menu nobody reads standard error: what the start writes
// there before the window opens is kept as well, to be shown in a message box
// when the start ends there. Only while the process has one thread.
class StartErrors {
 public:
  explicit StartErrors(bool keep) {
    if (!keep || pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(pipe_[1], STDERR_FILENO) < 0) {
      close(pipe_[0]);
      close(pipe_[1]);
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
    }
  }
  // Standard error as it was, what was written meanwhile passed on to it;
  // gives that text.
  std::string done() {
    if (saved_ < 0) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(pipe_[1]);
    saved_ = -1;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    close(pipe_[0]);
    if (!text.empty() && write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nowhere left to say it: the box still shows it.
    }
    return text;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

StartErrors* g_start_errors = nullptr;

// The start ends before the window: told in a box too when it was kept.
int ended_before_window(int status) {
  std::string text = g_start_errors->done();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (status != kExitOk && !text.empty()) platform_error_box(text.c_str());
  return status;
}

int start(int argc, char** argv) {
  Options options;
  if (auto status = parse_options(argc, argv, &options)) return *status;
  std::string err;
  if (options.list_ports) {
    if (!list_ports_print(&err)) {
      std::fprintf(stderr, "tovraks: %s\n", err.c_str());
      return kExitPort;
    }
    return kExitOk;
  }
  // The wiring check opens the port as the count loop does and says which timings it takes.
  port_set_timing(options.check_port.empty() ? options.timing : PortTiming::count, options.pps);
  if (!options.check_port.empty()) return check_port_run(options.check_port);
  if (options.kor_state && !state_kor_path(&options.kor, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitUsage;
  }
  if (!options.kor_named) options.kor = kor_for_timing(options.kor, options.timing);
  kor_set_path(options.kor);
  if (options.platform.measure > 0) {
    // The start-up answered as the user would: COM1, no calibration; with no
    // factor the help page and the calibration's end take a key each.
    std::string kor_err;
    const bool calibrate = !kor_read(&kor_err) && kor_err.empty();
    options.platform.keys = calibrate ? "1 n n" : "1 n";
    if (calibrate)
      std::fprintf(stderr, "tovraks: no calibration factor in %s: calibrating first\n",
                   kor_path().c_str());
  }
  options.platform.icon = kWindowIcon;
  options.platform.icon_size = kWindowIconSize;
  output_protect(kor_path());
  // The room's commands are in place before the server takes a line.
  if (!options.platform.scpi.empty() || !options.platform.web.empty() || !options.platform.vxi11.empty())
    room_link_install(options.platform.version);
  if (options.choose_ports) port_choice_install(options.remembered_at);
  if (!platform_setup(options.platform, &err)) {
    // An option's own setting that cannot be: as a wrong option is told.
    std::fprintf(stderr, "tovraks: %s%s\n", err.c_str(), err.rfind("--", 0) == 0 ? " (see --help)" : "");
    return kExitUsage;
  }
  g_start_errors->done();  // from here on a fatal error is shown on the window
  run_hosted(meter_main);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard error must not become the log.
  output_std_fds_open();
  StartErrors start_errors(std::any_of(
      argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--desktop") == 0; }));
  g_start_errors = &start_errors;
  return ended_before_window(start(argc, argv));
}
