// The pty rig's runs and what they leave (pty_support.h).
#include "tests/pty_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/indicator_support.h"
#include "tests/window_support.h"

namespace {

const std::string kRig = std::string(TOVRAKS_BINARY_DIR) + "/tests/ptyline/ptyrig";
// The exit status by which the rig says it could not be set up. The program might end with 77 too,
// so take_ending also wants the rig's own message on standard error.
constexpr int kRigSkipped = 77;

// The run's directory made, its factor written: the rig's command line.
std::vector<std::string> rig_argv(const std::string& name, const Rig& rig,
                                  const std::vector<std::string>& command, PtyRun* run) {
  run->dir = fresh_dir("pty-" + name);
  if (!rig.factor.empty()) std::ofstream(run->dir + "/" + rig.factor_file) << rig.factor;
  std::vector<std::string> argv{kRig};
  if (rig.preload) argv.insert(argv.end(), {"--preload", TOVRAKS_PTYLINE});
  // Zero is a real delay, so only a negative value means no hangup. The rig's options must all
  // come before the "--" added below.
  if (rig.hangup_after_ms >= 0) argv.insert(argv.end(), {"--hangup-after-ms", std::to_string(rig.hangup_after_ms)});
  if (rig.hangup_on_signal) argv.push_back("--hangup-on-usr1");
  // A sanitized program takes a preloaded library ahead of its runtime.
  argv.insert(argv.end(), {"--", "/usr/bin/env", "PTYLINE_LOG=" + run->dir + "/calls.txt",
                           "ASAN_OPTIONS=verify_asan_link_order=0"});
  // These follow the defaults because env applies its settings in order and the last one wins, so
  // a test can override ASAN_OPTIONS. The command comes last: env runs the first word that is not
  // a setting.
  argv.insert(argv.end(), rig.env.begin(), rig.env.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// What the run left once it ended with status.
void take_ending(int status, PtyRun* run) {
  run->r.status = status;
  // run->r.err must be filled in before this call, or a skipped run passes for a failed one.
  run->skipped = status == kRigSkipped && run->r.err.find("ptyrig: skipped") != std::string::npos;
  std::ifstream in(run->dir + "/calls.txt");
  for (std::string line; std::getline(in, line);) run->calls.push_back(line);
}

}  // namespace

PtyRun run_rigged(const std::string& name, const Rig& rig, const std::vector<std::string>& command,
                  int timeout_s) {
  PtyRun run;
  // This also sets run.dir, which the next line needs.
  const std::vector<std::string> argv = rig_argv(name, rig, command, &run);
  run.r = run_program(argv, run.dir, timeout_s);
  take_ending(run.r.status, &run);
  return run;
}

PtyRun run_meter(const std::string& name, const Rig& rig, const std::string& keys,
                 std::vector<std::string> extra) {
  std::vector<std::string> command{TOVRAKS_BIN, "--headless", "--mute", "--com1", "{}", "--com2", "sim:open",
                                   "--log", "log.csv", "--keys", "1 n " + keys};
  command.insert(command.end(), extra.begin(), extra.end());
  return run_rigged(name, rig, command);
}

std::vector<Reading> readings(const PtyRun& run) {
  auto cells = [](const std::string& line) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, ',');) f.push_back(cell);
    // getline gives no cell after a final comma: "5,6," yields two cells, and this adds the empty
    // third. Without it a row with an empty last column would fail the size check below.
    if (!line.empty() && line.back() == ',') f.push_back("");
    return f;
  };
  std::ifstream in(run.dir + "/log.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header = cells(line);
  auto column = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t count = column("count"), mean = column("mean_count"), unit = column("unit"),
               status = column("status");
  std::vector<Reading> out;
  while (std::getline(in, line)) {
    std::vector<std::string> f = cells(line);
    // The log may be read while the program is still writing it; a row cut off with cells missing
    // is left out until a later call finds it whole.
    if (f.size() != header.size()) continue;
    out.push_back({std::stod(f[count]), std::stod(f[mean]), f[unit], f[status]});
  }
  return out;
}

int count_lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool open_look(const std::vector<int>& picture) {
  return !picture.empty() && text_at(picture, 203, 287, "Обрыв", 10) && indicator_text(picture) == "0.000";
}

// Starts at index 1 to pass over the first cycle. With an even number of counts the upper middle
// one is taken: for 5, 7, 8 and 9 the index is 4 / 2 = 2, giving 8. No usable cycle gives 0.
double median_count(const std::vector<Reading>& cycles) {
  std::vector<double> counts;
  for (size_t k = 1; k < cycles.size(); ++k)
    if (!adds_nothing(cycles[k])) counts.push_back(cycles[k].count);  // run again, not summed
  if (counts.empty()) return 0;
  std::nth_element(counts.begin(), counts.begin() + counts.size() / 2, counts.end());
  return counts[counts.size() / 2];
}

std::vector<std::string> steered_meter() {
  return {TOVRAKS_BIN, "--headless", "--mute", "--com1", "{}",     "--com2", "sim:open",
          "--log",     "log.csv",    "--keys", "1 n",    "--scpi", "-"};
}

SteeredMeter::SteeredMeter(const std::string& name, const Rig& rig,
                           const std::vector<std::string>& command) {
  const std::vector<std::string> argv = rig_argv(name, rig, command, &run);
  int fds[2];
  // Close-on-exec keeps the pipe's writing end out of the started program. If it held a copy,
  // closing input_ would not end its input.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  pid_ = start_command(argv, run.dir, {}, fds[0]);
  close(fds[0]);
  input_ = fds[1];
}

SteeredMeter::~SteeredMeter() {
  if (input_ >= 0) close(input_);
  // finish and wait_for set pid_ to -1 once the run is reaped, so this touches only a run still
  // going, such as one a failed assertion left behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);  // the rig's command goes with it
    waitpid(pid_, nullptr, 0);
  }
}

std::string SteeredMeter::err() const { return whole_file(run.dir + "/err.txt"); }

bool SteeredMeter::wait_for(const std::function<bool()>& done, double timeout_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    // Asked before the program's state, so a condition that already holds counts even after the
    // program has ended, and a timeout of zero still gets one check.
    if (done()) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      run.r.out = whole_file(run.dir + "/out.txt");
      run.r.err = err();
      // A death by signal is given as a shell does: SIGKILL, 9, becomes 137.
      take_ending(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), &run);
      // Asked again because the program may have written its last output between the check above
      // and its end.
      return done();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// A program that ended early must not end the test with SIGPIPE: it is held
// off for the write and, when the write raised it, taken, so that nothing
// this process starts later inherits a changed disposition.
void send_line(int fd, const std::string& line) {
  if (fd < 0) return;
  const std::string text = line + "\n";
  sigset_t pipe_only, was;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &was);
  bool broken = false;
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;  // the program is gone: what it left tells the test
    }
    sent += static_cast<std::size_t>(n);
  }
  // If the caller already had SIGPIPE blocked, it is left pending. Otherwise it must be taken
  // before the mask is restored, or it would be delivered then and end the test.
  if (broken && !sigismember(&was, SIGPIPE)) {
    const timespec now = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

}  // namespace

void SteeredMeter::key(const std::string& name) { send_line(input_, "SYST:KEY " + name); }

bool SteeredMeter::shot(const std::string& file, double timeout_s) {
  send_line(input_, "HCOP:SDUM:DATA?");
  // The answer is a definite-length block: #, a digit, that many digits of
  // length, the bytes, a line feed.
  std::string png;
  const bool came = wait_for(
      [&] {
        const std::string out = whole_file(run.dir + "/out.txt");
        // The search starts after the last answer taken, so an earlier picture is not returned
        // again. For "#3120" the length has 3 digits, the bytes start at at + 5, and the answer is
        // whole once the output reaches at + 126, line feed included.
        const std::size_t at = out.find('#', out_seen_);
        if (at == std::string::npos || at + 2 > out.size()) return false;
        const std::size_t digits = static_cast<std::size_t>(out[at + 1] - '0');
        if (digits < 1 || digits > 9 || at + 2 + digits > out.size()) return false;
        const std::size_t length = std::stoul(out.substr(at + 2, digits));
        const std::size_t from = at + 2 + digits;
        if (from + length + 1 > out.size()) return false;
        png = out.substr(from, length);
        out_seen_ = from + length + 1;
        return true;
      },
      timeout_s);
  if (came) std::ofstream(run.dir + "/" + file, std::ios::binary) << png;
  return came && !png.empty();
}

void SteeredMeter::hang_up() {
  // pid_ is the rig, not the meter. The signal is meant for a rig started with hangup_on_signal.
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

const PtyRun& SteeredMeter::finish(double timeout_s) {
  // Closing the input is what asks the program to end, so it must come before the wait. A second
  // call, or one after wait_for saw the end, just returns the run.
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (pid_ > 0) {
    const int status = wait_tovraks(pid_, timeout_s);
    pid_ = -1;
    run.r.out = whole_file(run.dir + "/out.txt");
    run.r.err = err();
    take_ending(status, &run);
  }
  return run;
}
