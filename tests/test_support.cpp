/*
 * Runs programs for the tests, keeps those runs off real serial ports, and reads back what they
 * leave behind. run_tovraks puts the meter's binary in front of its arguments and hands over to
 * run_program, which has the command line judged before it forks. That check peels off known
 * wrappers, works out which ports the meter would open from its options, environment and
 * remembered settings, and answers with an empty string or the reason for refusing. The runs
 * inherit the process environment, so set_own_test_environment has to come before them.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/graphics/surface.h"

namespace fs = std::filesystem;

// Looks every 10 ms until the process has handlers for both SIGINT and SIGTERM, since a signal
// sent earlier would take its default action and kill it. False means the time ran out or the
// process's status file could not be opened.
bool wait_until_signals_caught(int pid, double timeout_s) {
  // The kernel's mask keeps signal n in bit n - 1: SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000,
  // so both are caught when the bits of 0x4002 are set.
  const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return false;
    char line[256];
    unsigned long long caught = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) break;
    std::fclose(f);
    if ((caught & wanted) == wanted) return true;
    usleep(10000);
  }
  return false;
}

// Asking for the same name again empties that directory, so two pieces of work that need their
// files at the same time must use different names.
std::string fresh_dir(const std::string& name) {
  // One directory of this process's own: a name left by another user's run
  // (a process id used again) must not stand in the way. Open to others, for
  // the runs as nobody.
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tovraks-tests-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern itself, so from here on pattern is
    // the real path.
    if (!mkdtemp(pattern.data())) return fs::temp_directory_path() / ("tovraks-tests-" + std::to_string(getpid()));
    // mkdtemp creates the directory with mode 0700, which would keep other users out of everything
    // below it.
    chmod(pattern.c_str(), 0755);
    return fs::path(pattern);
  }();
  fs::path dir = root / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void set_own_test_environment() {
  // Names are gathered first and removed afterwards, because unsetenv changes the very array this
  // loop walks.
  std::vector<std::string> drop;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e, name = entry.substr(0, entry.find('='));
    if (name.rfind("LC_", 0) == 0 || name.rfind("SDL_", 0) == 0 ||
        (name.rfind("TOVRAKS_", 0) == 0 && name != kSuiteMarker) || name.rfind("XDG_", 0) == 0)
      drop.push_back(name);
  }
  for (const std::string& name : drop) unsetenv(name.c_str());
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LANGUAGE", "COLUMNS", "LINES"})
    unsetenv(name);
  setenv("LANG", "C.UTF-8", 1);
  const std::string home = fresh_dir("own-home"), runtime = fresh_dir("own-runtime");
  chmod(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // A program started by hand, outside ctest, is still the suite's.
  setenv(kSuiteMarker, TOVRAKS_BINARY_DIR, 0);
}

namespace {

// The value of name in the run's environment: the guard's settings first.
std::optional<std::string> env_of(const PortGuard& guard, const std::string& name) {
  // Searched from the back so that a later setting of the same name wins, as when a command's own
  // NAME=value words are appended to the guard's.
  for (auto e = guard.env.rbegin(); e != guard.env.rend(); ++e)
    if (e->rfind(name + "=", 0) == 0) return e->substr(name.size() + 1);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// The settings file the run would read, as its documentation names it.
std::string remembered_file(const PortGuard& guard) {
  // A relative or empty XDG_CONFIG_HOME is passed over and HOME decides, so with HOME=/h the file
  // is /h/.config/tovraks/tovraks.conf.
  if (auto config = env_of(guard, "XDG_CONFIG_HOME"); config && config->rfind('/', 0) == 0)
    return *config + "/tovraks/tovraks.conf";
  if (auto home = env_of(guard, "HOME"); home && !home->empty()) return *home + "/.config/tovraks/tovraks.conf";
  return {};
}

// Gives an empty string for a port a test may use, otherwise a sentence that starts with what. An
// unnamed port is refused too, because the meter would then fall back on its default.
std::string port_unsafe(const std::string& what, const std::string& port, const PortGuard& guard) {
  if (port.rfind("sim:", 0) == 0) return {};
  for (const std::string& node : guard.rig_nodes)
    if (port == node) return {};
  if (port.empty()) return what + " is not named (its default is a real serial port)";
  // Paths that lead to no device at all, or to /dev/null, show the refusals.
  struct stat st;
  // Device 1:3 is /dev/null on Linux. Names starting with io: skip this file test and go straight
  // to the refusal.
  if (port.rfind("io:", 0) != 0 && (stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
                                    (major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)))
    return {};
  return what + " is " + port + ", not a simulated probe or the pty rig's node";
}

}  // namespace

// Rebuilds the meter's choice of ports in its order: command line first, then remembered ports for
// those still unnamed. A later option replaces an earlier one, and an empty result means the run
// may start.
std::string unsafe_ports(const std::vector<std::string>& args, const PortGuard& guard) {
  std::optional<std::string> com[2], check;
  bool list = false, desktop = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string name = args[k], value;
    const std::size_t eq = name.find('=');
    // Both spellings are taken: "--com1=sim:1n" is split here into name and value, while "--com1
    // sim:1n" fetches its value from the next argument below.
    const bool joined = name.rfind("--", 0) == 0 && eq != std::string::npos;
    if (joined) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h" || name == "--version" || name == "-V" ||
        name == "--forget")
      return {};
    if (name == "--list-ports") list = true;
    if (name == "--desktop") desktop = true;
    if (name != "--sim" && name != "--com1" && name != "--com2" && name != "--check-port") continue;
    if (!joined) {
      if (k + 1 >= args.size()) return name + " without its value";
      value = args[++k];
    }
    // --sim fills both ports, and a later option may replace one: "--sim 100n --com2 /dev/ttyS0"
    // leaves sim:100n for COM1 and /dev/ttyS0 for COM2, which is then judged.
    if (name == "--sim") com[0] = com[1] = "sim:" + value;
    else if (name == "--check-port") check = value;
    else com[name == "--com2"] = value;
  }
  if (list) return guard.ports_hidden ? "" : "--list-ports would look at this machine's serial ports";
  // An empty name checks nothing: the run is refused, or it is the meter's
  // on the ports below.
  if (check && !check->empty()) return port_unsafe("the port of --check-port", *check, guard);
  // Must be noted before the remembered ports fill com below, since the chooser depends on whether
  // the command line named a port.
  const bool named = com[0] || com[1];
  if (!com[0] || !com[1]) {
    // What the run would take from its remembered ports.
    const std::string file = remembered_file(guard);
    std::error_code ec;
    if (!file.empty() && fs::exists(file, ec)) {
      std::ifstream in(file);
      if (!in) return "the remembered ports in " + file + " cannot be read";
      for (std::string line; std::getline(in, line);) {
        for (int i = 0; i < 2; ++i)
          if (!com[i] && line.rfind("com" + std::to_string(i + 1) + "=", 0) == 0) com[i] = line.substr(5);
      }
    }
  }
  // The menu's start with no port on its command line, and none remembered
  // or a remembered device gone, offers the chooser: its list must be the
  // test's own, and hold only safe ports. (A test that leaves it with Esc
  // keeps the ports judged below.)
  struct stat there;
  const auto gone = [&](const std::optional<std::string>& port) {
    return port && port->rfind("sim:", 0) != 0 && port->rfind("io:", 0) != 0 &&
           stat(port->c_str(), &there) != 0;
  };
  if (desktop && !named && ((!com[0] && !com[1]) || gone(com[0]) || gone(com[1]))) {
    // Unset and empty differ here: unset is refused, while an empty value offers no ports and
    // passes.
    const std::optional<std::string> offered = env_of(guard, "TOVRAKS_CHOOSER_PORTS");
    if (!offered)
      return "--desktop's port chooser would list this machine's serial ports (TOVRAKS_CHOOSER_PORTS unset)";
    std::istringstream names(*offered);
    for (std::string name; names >> name;)
      if (std::string why = port_unsafe("a port the chooser offers", name, guard); !why.empty())
        return why;
    if (!com[0] && !com[1]) return {};
  }
  for (int i = 0; i < 2; ++i)
    if (std::string why = port_unsafe("COM" + std::to_string(i + 1), com[i].value_or(""), guard); !why.empty())
      return why;
  return {};
}

// Strips the pty rig up to its "--", then /usr/bin/env with its settings, to find the program
// really started. Anything not called tovraks passes unjudged.
std::string unsafe_ports_of_command(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  PortGuard guard;
  guard.env = env;
  std::size_t k = 0;
  if (!argv.empty() && argv[0] == std::string(TOVRAKS_BINARY_DIR) + "/tests/ptyline/ptyrig") {
    // The "{}" argument counts as a rig node, as does each name given with --node.
    guard.rig_nodes.push_back("{}");
    for (k = 1; k < argv.size() && argv[k] != "--"; ++k)
      if (argv[k] == "--node" && k + 1 < argv.size()) guard.rig_nodes.push_back(argv[++k]);
    // Steps over "--". If there was none, k ends beyond the size, and the bounds checks below
    // treat that as no program.
    ++k;
  }
  if (k < argv.size() && argv[k] == "/usr/bin/env")
    for (++k; k < argv.size() && argv[k].find('=') != std::string::npos && argv[k][0] != '-'; ++k)
      guard.env.push_back(argv[k]);
  if (k >= argv.size() || fs::path(argv[k]).filename() != "tovraks") return {};
  return unsafe_ports(std::vector<std::string>(argv.begin() + static_cast<long>(k) + 1, argv.end()), guard);
}

// The failure it records does not stop the test, so the caller must heed the false and not start
// the program.
bool ports_safe_to_run(const std::vector<std::string>& args, const PortGuard& guard) {
  const std::string why = unsafe_ports(args, guard);
  if (why.empty()) return true;
  ADD_FAILURE() << "not started, it could reach a real serial port: " << why;
  return false;
}

RunResult run_tovraks(const std::vector<std::string>& args, const std::string& cwd, int timeout_s) {
  std::vector<std::string> argv{TOVRAKS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd, timeout_s);
}

// args[0] must be a path, as execv does not search PATH. Standard input is /dev/null, and both
// outputs are drained together so that a full pipe on one cannot block the child while the other
// is being read.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd, int timeout_s) {
  RunResult result;
  if (std::string why = unsafe_ports_of_command(args); !why.empty()) {
    ADD_FAILURE() << "not started, it could reach a real serial port: " << why;
    result.status = kRunRefused;
    result.err = "not started: " + why;
    return result;
  }
  fs::create_directories(cwd);
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    // Worked out anew on each pass, so the timeout covers the whole reading phase and not each
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (auto& p : fds) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN; the read then returns 0
      // and the pipe is closed. Its fd becomes -1, which poll ignores.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
      } else {
        (p.fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A run killed by a signal reports 128 plus its number, so one stopped at the deadline by
  // SIGKILL (9) gives 137.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

// Returns 640 * 480 palette indexes row by row, with -1 for a colour outside the palette. An
// unreadable file or another size gives an empty vector.
std::vector<int> read_screenshot(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  if (image.width != 640 || image.height != 480) {
    png_image_free(&image);
    return {};
  }
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
  std::vector<int> out(640 * 480, -1);
  // Pixel p lies at x = p % 640, y = p / 640, with its bytes from 3 * p: p = 641 is x 1, y 1,
  // bytes 1923 to 1925.
  for (size_t p = 0; p < out.size(); ++p) {
    for (int c = 0; c < 16; ++c) {
      if (kPalette[c].r == rgb[3 * p] && kPalette[c].g == rgb[3 * p + 1] && kPalette[c].b == rgb[3 * p + 2]) {
        out[p] = c;
        break;
      }
    }
  }
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string whole_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Takes pairs of numbers until one fails to parse, so "0 440" then "50 0" gives two changes, and a
// missing file gives none.
std::vector<ToneChange> read_tone_log(const std::string& path) {
  std::vector<ToneChange> changes;
  std::ifstream in(path);
  ToneChange c;
  while (in >> c.ms >> c.hz) changes.push_back(c);
  return changes;
}

// Sets the variable, or removes it for nullopt, until the object's scope ends. An old value that
// was empty is kept apart from none at all, so the destructor can restore either.
EnvVar::EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_) setenv(name_, old_->c_str(), 1);
  else unsetenv(name_);
}
