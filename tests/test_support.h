// Helpers shared by the tests: running the program, reading its screenshots.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out, err;  // standard output and error
};

// Runs the built tovraks with these arguments in directory cwd (created if
// missing), standard input closed, and waits for it (at most timeout_s).
RunResult run_tovraks(const std::vector<std::string>& args, const std::string& cwd,
                      int timeout_s = 60);
// The same for any program: argv[0] is its path; a program that outlives
// timeout_s is killed (status 128 + 9).
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      int timeout_s = 60);

// Waits (at most timeout_s) until process pid catches SIGINT and SIGTERM,
// that is until the program has set itself up; false when it never did.
bool wait_until_signals_caught(int pid, double timeout_s = 20);

// A fresh empty directory under the build's temporary area.
std::string fresh_dir(const std::string& name);

// A whole file's bytes; empty when it cannot be read.
std::string whole_file(const std::string& path);

// Reads a 640x480 PNG written by the program as palette indices (-1 for a
// colour outside the palette). Empty on failure.
std::vector<int> read_screenshot(const std::string& path);
