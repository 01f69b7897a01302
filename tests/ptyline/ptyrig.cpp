// ptyrig: runs a command with a pseudo-terminal standing in for a serial port
// under the name of an existing tty node, in a private mount namespace, so
// that the serial library accepts it and the real device behind that name is
// never opened.
//
//   ptyrig [--preload LIB] [--node /dev/ttyN] [--hangup-after-ms MS] [--hangup-on-usr1] -- COMMAND ARG...
//
// Each ARG that is "{}" becomes the node's path. The command runs with
// PTYLINE_TTY set to the pty's slave, PTYRIG_NODE to the node (and
// LD_PRELOAD=LIB when given), in a
// mount namespace of its own where the slave is bind-mounted over the node;
// the node is checked to carry the pty's device number before the command
// starts. Without --node the node is a virtual console (/dev/ttyN whose
// sysfs entry lies under devices/virtual), no serial port. This process keeps
// the master side open (nothing is written to it) and, with
// --hangup-after-ms, closes it that long after the start, or with
// --hangup-on-usr1 when this process gets SIGUSR1 (a test that first waits
// for the command to get somewhere): the device goes away under the running
// command.
//
// Exit status: the command's (128 + signal when it was killed); 77 when the
// namespace or the mount cannot be made (the reason on standard error: a
// test skips); 125 for a wrong use or a pty that cannot be made.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSkip = 77, kUsage = 125;

[[noreturn]] void skip(const std::string& why) {
  std::fprintf(stderr, "ptyrig: skipped: %s\n", why.c_str());
  std::exit(kSkip);
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(
      stderr,
      "ptyrig: %s\nusage: ptyrig [--preload LIB] [--node /dev/ttyN] [--hangup-after-ms MS] [--hangup-on-usr1] "
      "-- COMMAND ARG...\n",
      why.c_str());
  std::exit(kUsage);
}

// A virtual console's node: a character device under /dev whose sysfs entry
// is virtual, never a serial port.
bool is_virtual_console(int n, std::string* node) {
  std::string name = "tty" + std::to_string(n);
  char link[512];
  ssize_t len = readlink(("/sys/class/tty/" + name).c_str(), link, sizeof link - 1);
  if (len <= 0) return false;
  link[len] = 0;
  if (!std::strstr(link, "/virtual/")) return false;
  std::ifstream dev_file("/sys/class/tty/" + name + "/dev");
  unsigned major_no = 0, minor_no = 0;
  char colon = 0;
  if (!(dev_file >> major_no >> colon >> minor_no) || colon != ':') return false;
  struct stat st;
  std::string path = "/dev/" + name;
  if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  if (major(st.st_rdev) != major_no || minor(st.st_rdev) != minor_no) return false;
  *node = path;
  return true;
}

std::string pick_node() {
  std::string node;
  for (int n = 63; n >= 1; --n)
    if (is_virtual_console(n, &node)) return node;
  skip("no virtual console node (/dev/ttyN under devices/virtual) to stand the pty in for");
}

volatile sig_atomic_t g_hangup_asked = 0;

void ask_hangup(int) { g_hangup_asked = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string preload, node;
  long hangup_ms = -1;
  bool hangup_on_usr1 = false;
  int k = 1;
  for (; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--") {
      ++k;
      break;
    }
    if (a == "--hangup-on-usr1") {
      hangup_on_usr1 = true;
      continue;
    }
    if (k + 1 >= argc) usage("missing value for " + a);
    if (a == "--preload") preload = argv[++k];
    else if (a == "--node") node = argv[++k];
    else if (a == "--hangup-after-ms") hangup_ms = std::strtol(argv[++k], nullptr, 10);
    else usage("unknown option " + a);
  }
  if (k >= argc) usage("no command");

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::fprintf(stderr, "ptyrig: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
    return kUsage;
  }
  std::string slave = ptsname(master);
  if (node.empty()) node = pick_node();
  if (hangup_on_usr1) {
    // Caught before the command starts, so an early signal never ends the
    // rig; the command's exec puts the default back for it.
    struct sigaction sa = {};
    sa.sa_handler = ask_hangup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
  }

  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "ptyrig: fork: %s\n", std::strerror(errno));
    return kUsage;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed rig takes its command along
    if (unshare(CLONE_NEWNS) != 0)
      skip(std::string("cannot make a private mount namespace: ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      skip(std::string("cannot make the mounts private: ") + std::strerror(errno));
    if (mount(slave.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0)
      skip("cannot bind-mount " + slave + " over " + node + ": " + std::strerror(errno));
    struct stat at_node, at_slave;
    if (stat(node.c_str(), &at_node) != 0 || stat(slave.c_str(), &at_slave) != 0 ||
        at_node.st_rdev != at_slave.st_rdev)
      skip("the mount over " + node + " did not take effect: it is not the pty " + slave);
    setenv("PTYLINE_TTY", slave.c_str(), 1);
    setenv("PTYRIG_NODE", node.c_str(), 1);
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    std::vector<std::string> args(argv + k, argv + argc);
    std::vector<char*> cargs;
    for (std::string& a : args) {
      if (a == "{}") a = node;
      cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    std::fprintf(stderr, "ptyrig: cannot run %s: %s\n", cargs[0], std::strerror(errno));
    _exit(127);
  }

  int status = 0;
  if (hangup_ms >= 0 || hangup_on_usr1) {
    auto until = hangup_ms >= 0
                     ? std::chrono::steady_clock::now() + std::chrono::milliseconds(hangup_ms)
                     : std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < until && !g_hangup_asked) {
      if (waitpid(pid, &status, WNOHANG) == pid) goto done;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(master);  // the device goes away under the command
    master = -1;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
done:
  if (master >= 0) close(master);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
