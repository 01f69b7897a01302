// Helpers shared by the tests: running the program, reading its screenshots.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out, err;  // standard output and error
};

// Every run of the program here names what both its ports are, so that no
// test can reach this machine's serial devices (one of them may be its
// console). A port is safe when it is a simulated probe (sim:...) or, in a
// run on the pty rig, the rig's own node ("{}" or its --node). The ports
// come from --sim, --com1 and --com2, and for a port the command line leaves
// out, from the settings file the run would read (XDG_CONFIG_HOME, else
// HOME/.config, tovraks/tovraks.conf, as env or this process's environment
// says). --help, --version and --forget touch no port; --list-ports and --check-port
// of a device are refused unless the caller hid the machine's ports. With
// --desktop and no port on the command line, the port chooser's list
// (TOVRAKS_CHOOSER_PORTS, which must be set) is judged instead.
struct PortGuard {
  std::vector<std::string> env;       // "NAME=value" settings of the run's environment
  std::vector<std::string> rig_nodes;  // device paths that lead to the rig's pty
  bool ports_hidden = false;           // the serial ports' sysfs class is hidden from the run
};
// Why a run of tovraks with these arguments could reach a real serial port;
// empty when it cannot.
std::string unsafe_ports(const std::vector<std::string>& args, const PortGuard& guard = {});
// The same for a command line that may start tovraks anywhere in it: the
// program itself, /usr/bin/env NAME=value... before it, or the pty rig.
std::string unsafe_ports_of_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// For the tests that start the program themselves: true when the run is
// safe, otherwise a test failure naming the cause and false (start nothing).
bool ports_safe_to_run(const std::vector<std::string>& args, const PortGuard& guard = {});
// Status of a run that the guard refused (no process was started).
constexpr int kRunRefused = -2;

// Runs the built tovraks with these arguments in directory cwd (created if
// missing), standard input closed, and waits for it (at most timeout_s).
// A run whose ports are not safe is not started: a test failure naming the
// cause, status kRunRefused.
RunResult run_tovraks(const std::vector<std::string>& args, const std::string& cwd,
                      int timeout_s = 60);
// The same for any program: argv[0] is its path; a program that outlives
// timeout_s is killed (status 128 + 9). The guard judges a command that runs
// tovraks (unsafe_ports_of_command).
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      int timeout_s = 60);

// Waits (at most timeout_s) until process pid catches SIGINT and SIGTERM,
// that is until the program has set itself up; false when it never did.
bool wait_until_signals_caught(int pid, double timeout_s = 20);

// The environment every test process starts from, whatever the user's:
// HOME a fresh empty directory of this process's own, XDG_CONFIG_HOME,
// XDG_STATE_HOME, XDG_DATA_HOME and XDG_CACHE_HOME unset (so they follow
// HOME), XDG_RUNTIME_DIR a fresh private directory, no display (DISPLAY,
// WAYLAND_DISPLAY), no session bus, the C.UTF-8 locale (LANG; every LC_*,
// LANGUAGE unset), no terminal size (COLUMNS, LINES), and none of SDL's or
// the program's own settings but the suite's marker. Set once before main
// in every test program (test_environment.cpp); the tests change it from
// there.
void set_own_test_environment();
// The variable that marks every process the suite starts, its value the
// build tree: whatever still carries it after the suite was left behind.
constexpr const char* kSuiteMarker = "TOVRAKS_TEST_SUITE";

// A fresh empty directory under the build's temporary area.
std::string fresh_dir(const std::string& name);

// A whole file's bytes; empty when it cannot be read.
std::string whole_file(const std::string& path);

// One line of the program's tone log (--tone-log): when, in program
// milliseconds, the speaker changed to hz (0: silent).
struct ToneChange {
  long ms;
  unsigned hz;
};
std::vector<ToneChange> read_tone_log(const std::string& path);

// Sets (or with no value clears) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads a 640x480 PNG written by the program as palette indices (-1 for a
// colour outside the palette). Empty on failure.
std::vector<int> read_screenshot(const std::string& path);
