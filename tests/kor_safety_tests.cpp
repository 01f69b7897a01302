// The factor file is never lost and no output hangs or hurts, seen from
// outside: the program run headless on a simulated probe, each case ending
// with the factor file's bytes and mode, the exit status and the message.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/lifecycle/lifecycle.h"
#include "tests/test_support.h"
#include "tests/window_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
// "1 n , End": port 1, keep the factor read, one ',' trim, save.
const char* kTrimAndEnd = "1 n , End";
constexpr const char* kTrimmed = "12.50125";  // 12.5 after one ',' trim

void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

void own_by_nobody(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path; }

// Names in dir, sorted and joined by blanks: a save leaves nothing beside.
std::string names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

// What a file holds and its permission bits; "(none)" when it is not there.
struct FileState {
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};
FileState state_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {"(none)", 0};
  return {whole_file(path), st.st_mode & 07777};
}
std::ostream& operator<<(std::ostream& o, const FileState& f) {
  return o << "\"" << f.bytes << "\" mode 0" << std::oct << f.mode << std::dec;
}

// How a run is started beyond its arguments.
struct Launch {
  std::vector<std::string> args;
  std::string dir;                 // current directory
  bool as_nobody = false;          // the user whom permissions stop
  std::vector<std::string> env;    // NAME=VALUE added
  int stdout_fd = -1;              // given as standard output; -1: /dev/null
  bool close_stderr = false;       // started with 2>&-
  std::function<bool()> in_child;  // run in the child before anything else
};

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
};

std::string err_file(const std::string& dir) { return dir + ".err"; }

pid_t start(const Launch& l) {
  const std::string err = err_file(l.dir);
  int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  PortGuard guard;
  guard.env = l.env;
  const bool safe = ports_safe_to_run(l.args, guard);
  pid_t pid = fork();
  if (pid == 0) {
    if (!safe) _exit(125);
    if (l.in_child && !l.in_child()) _exit(125);
    umask(022);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(l.stdout_fd >= 0 ? l.stdout_fd : null_fd, 1);
    dup2(err_fd, 2);
    if (l.close_stderr) close(2);
    if (l.as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    if (chdir(l.dir.c_str()) != 0) _exit(126);
    for (const auto& e : l.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    std::string bin = TOVRAKS_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = l.args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(err_fd);
  return pid;
}

int wait_for(pid_t pid, double timeout_s) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;  // hung
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Keys, then a screenshot outside dir the moment the meter has taken them:
// its file says that what came before the long pause has been done.
struct Marked {
  std::string keys;
  std::string file;
};
Marked marked(const std::string& before, const std::string& after, const std::string& name) {
  const std::string file = fresh_dir(name + "-taken") + "/taken.png";
  return {before + (before.empty() ? "" : " ") + "shot:" + file + " " + after, file};
}
// Polls for the marker with a generous bound: a loaded machine is slow to start.
bool keys_taken(const Marked& m, double timeout_s = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!fs::exists(m.file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Launch at(std::vector<std::string> args, std::string dir, bool as_nobody = false) {
  Launch l;
  l.args = std::move(args);
  l.dir = std::move(dir);
  l.as_nobody = as_nobody;
  return l;
}

Ran run(const Launch& l, double timeout_s = 30) {
  Ran r;
  r.status = wait_for(start(l), timeout_s);
  r.err = whole_file(err_file(l.dir));
  return r;
}

std::vector<std::string> headless(std::vector<std::string> more) {
  std::vector<std::string> a = {"--headless", "--virtual-time", "--mute", "--sim", "100n"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A dead process's PID: that of a child that has ended.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// What the file holds after a start that read before and trimmed once by
// ',' (up) or '.' (down).
std::string general_text_after(const std::string& before, bool up) {
  double f = kor_parse(before).value_or(0);
  return general_notation(up ? f + f / 10000 : f - f / 10000, 13);
}

// Why the cases of a user whom permissions stop cannot run here (only root
// gives files to nobody and starts the program as nobody, and nobody must be
// able to reach the program and the tests' directories); empty when they can.
std::string why_not_nobody() {
  if (getuid() != 0) return "only root can give files to nobody and start the program as nobody";
  static const std::string why = [] {
    const std::string dir = fresh_dir("nobody-probe");
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      _exit(access(TOVRAKS_BIN, X_OK) == 0 && chdir(dir.c_str()) == 0 ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return std::string("nobody cannot run ") + TOVRAKS_BIN + " in " + dir +
           " (a directory on the way is closed to other users)";
  }();
  return why;
}

// ---------------------------------------------------------------------------
// Saving: the trimmed factor reaches the file, or the old one stays as it was.

struct SaveCase {
  const char* name;
  std::function<void(const std::string& dir)> make;
  bool as_nobody;
  const char* keys;
  int status;
  const char* message;  // part of standard error; "" for none at all
  const char* file;     // where the factor is looked for, in dir
  FileState expected;
  const char* names;    // what dir holds afterwards
};

TEST(KorSave, EachCaseEndsWithTheFileItsStatusAndItsMessage) {
  const SaveCase cases[] = {
      {"a file of mode 600 keeps its mode", [](const std::string& d) { put(d + "/const.kor", "12.5", 0600); },
       false, kTrimAndEnd, kExitOk, "", "const.kor", {kTrimmed, 0600}, "const.kor"},
      {"a read-only file keeps its factor", [](const std::string& d) { put(d + "/const.kor", "12.5", 0444); },
       false, kTrimAndEnd, kExitKorUnsaved, "could not save the calibration factor: const.kor is read-only",
       "const.kor", {"12.5", 0444}, "const.kor"},
      {"a writable file in a directory the user cannot write is rewritten in place",
       [](const std::string& d) {
         put(d + "/const.kor", "12.5", 0640);
         own_by_nobody(d + "/const.kor");
       },
       true, kTrimAndEnd, kExitOk, "", "const.kor", {kTrimmed, 0640}, "const.kor"},
      {"in place, a shorter factor leaves nothing of the longer one",
       [](const std::string& d) {
         put(d + "/const.kor", "12.5000000000", 0600);
         own_by_nobody(d + "/const.kor");
       },
       true, kTrimAndEnd, kExitOk, "", "const.kor", {kTrimmed, 0600}, "const.kor"},
      {"another's writable file in a shared sticky directory is rewritten in place",
       [](const std::string& d) {
         put(d + "/const.kor", "12.5", 0666);
         chmod(d.c_str(), 01777);
       },
       true, kTrimAndEnd, kExitOk, "", "const.kor", {kTrimmed, 0666}, "const.kor"},
      {"a read-only file in a read-only directory",
       [](const std::string& d) {
         put(d + "/const.kor", "12.5", 0444);
         own_by_nobody(d + "/const.kor");
       },
       true, kTrimAndEnd, kExitKorUnsaved, "const.kor is read-only", "const.kor", {"12.5", 0444}, "const.kor"},
      {"a link to a writable target: the target is written, the link stays",
       [](const std::string& d) {
         put(d + "/real/target", "12.5", 0640);
         fs::create_symlink("real/target", d + "/const.kor");
       },
       false, kTrimAndEnd, kExitOk, "", "real/target", {kTrimmed, 0640}, "const.kor real"},
      {"a link to a read-only target",
       [](const std::string& d) {
         put(d + "/real/target", "12.5", 0444);
         fs::create_symlink("real/target", d + "/const.kor");
       },
       false, kTrimAndEnd, kExitKorUnsaved, "real/target is read-only", "real/target", {"12.5", 0444},
       "const.kor real"},
      {"a link through a link to an absolute target",
       [](const std::string& d) {
         put(d + "/real/target", "12.5", 0600);
         fs::create_symlink(d + "/real/target", d + "/real/hop");
         fs::create_symlink("real/hop", d + "/const.kor");
       },
       false, kTrimAndEnd, kExitOk, "", "real/target", {kTrimmed, 0600}, "const.kor real"},
      {"a dangling link: no factor, calibration, the target is created",
       [](const std::string& d) {
         fs::create_directories(d + "/real");
         fs::create_symlink("real/target", d + "/const.kor");
       },
       false, "1 Enter Enter End", kExitOk, "", "real/target", {"11.48545", 0644}, "const.kor real"},
      {"names left by a killed save of a dead process go, others stay",
       [](const std::string& d) {
         put(d + "/const.kor", "12.5", 0600);
         put(d + "/const.kor.new-" + std::to_string(dead_pid()) + "-7", "1", 0600);
         put(d + "/const.kor.new-1-3", "1", 0600);  // process 1 lives
         put(d + "/const.kor.new-x-3", "1", 0600);  // no name of ours
       },
       false, kTrimAndEnd, kExitOk, "", "const.kor", {kTrimmed, 0600},
       "const.kor const.kor.new-1-3 const.kor.new-x-3"},
  };
  std::string skipped;  // the cases of a user whom permissions stop, where none can be had
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !why_not_nobody().empty()) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    const std::string dir = fresh_dir(std::string("save-") + std::to_string(&c - cases));
    c.make(dir);
    Ran r = run(at(headless({"--keys", c.keys}), dir, c.as_nobody));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(count_lines(r.err), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(state_of(dir + "/" + c.file), c.expected);
    EXPECT_EQ(names_in(dir), c.names);
    if (fs::is_symlink(dir + "/real") || fs::exists(dir + "/real")) {
      EXPECT_TRUE(fs::is_symlink(dir + "/const.kor")) << "the link is still a link";
      EXPECT_EQ(names_in(dir + "/real").find(".new-"), std::string::npos) << names_in(dir + "/real");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other cases ran; skipped: " << skipped << ": " << why_not_nobody();
}

// A small tmpfs of its own over dir, in a private mount namespace of the
// child, filled up but for const.kor: a full disk for root as well.
bool full_tmpfs(const std::string& dir, const std::string& kor) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  std::ofstream(dir + "/const.kor", std::ios::binary) << kor;
  chmod((dir + "/const.kor").c_str(), 0600);
  int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  close(fd);
  return true;
}

TEST(KorSave, AFullDiskKeepsTheOldFactorByteForByte) {
  const std::string dir = fresh_dir("save-full");
  // The check runs in the child too, after the program: the tmpfs is gone
  // with its namespace once the child ends.
  const std::string report = fs::path(dir).parent_path() / "save-full.state";
  Launch l = at(headless({"--keys", kTrimAndEnd}), dir);
  l.in_child = [&] {
    if (!full_tmpfs(dir, "12.5")) return false;
    pid_t pid = fork();
    if (pid == 0) return true;  // the program itself
    int status = 0;
    waitpid(pid, &status, 0);
    {
      std::ofstream out(report);
      struct stat st{};
      stat((dir + "/const.kor").c_str(), &st);
      out << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n"
          << std::oct << (st.st_mode & 07777) << "\n"
          << names_in(dir) << "\n"
          << whole_file(dir + "/const.kor");
    }
    _exit(0);
  };
  Ran r = run(l);
  if (r.status == 125) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  std::istringstream in(whole_file(report));
  int status = -1;
  std::string mode, names, bytes;
  in >> status >> mode;
  in.ignore();
  std::getline(in, names);
  std::getline(in, bytes);
  EXPECT_EQ(status, kExitKorUnsaved) << r.err;
  EXPECT_NE(r.err.find("could not save the calibration factor"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(count_lines(r.err), 1) << r.err;
  EXPECT_EQ(bytes, "12.5");
  EXPECT_EQ(mode, "600");
  EXPECT_EQ(names, "const.kor filler");
}

// kill -9 at any moment of a run, its save included: the file holds the old
// factor or the new one, with its mode, and nothing is left beside it.
TEST(KorSave, KilledAtAnyMomentLeavesOneWholeFactorAndNothingElse) {
  const std::string dir = fresh_dir("save-kill");
  put(dir + "/const.kor", "12.5", 0600);
  // How long a whole run takes here, to spread the kills over it.
  auto t0 = std::chrono::steady_clock::now();
  Ran first = run(at(headless({"--keys", "1 n , . End"}), dir));
  ASSERT_EQ(first.status, kExitOk) << first.err;
  double run_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(state_of(dir + "/const.kor"), (FileState{whole_file(dir + "/const.kor"), 0600}));
  std::mt19937 rng(14);
  // Kills spread over the last part of a run, where the save is; the span
  // follows how long runs take on this machine now.
  std::uniform_real_distribution<double> when(0.6, 1.1);
  int killed_in_time = 0;
  for (int n = 0; n < 100; ++n) {
    const std::string before = whole_file(dir + "/const.kor");
    pid_t pid = start(at(headless({"--keys", n % 2 ? "1 n , End" : "1 n . End"}), dir));
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(when(rng) * run_us)));
    kill(pid, SIGKILL);
    int status = wait_for(pid, 30);
    if (status == 128 + SIGKILL) {
      ++killed_in_time;
      run_us *= 1.05;
    } else {
      run_us *= 0.9;
    }
    const FileState now = state_of(dir + "/const.kor");
    EXPECT_EQ(now.mode, 0600u) << "run " << n;
    const std::string trimmed = general_text_after(before, n % 2);
    EXPECT_TRUE(now.bytes == before || now.bytes == trimmed)
        << "run " << n << ": \"" << now.bytes << "\", expected \"" << before << "\" or \"" << trimmed << "\"";
    // Only a kill between naming the new file and its rename (well under a
    // millisecond) leaves a name, and the next save removes it: never more
    // than one at a time, none after a run that ended.
    const std::string names = names_in(dir);
    if (status != 128 + SIGKILL) {
      EXPECT_EQ(names, "const.kor") << "run " << n << " ended with " << status;
    } else if (names != "const.kor") {
      EXPECT_EQ(names.rfind("const.kor const.kor.new-", 0), 0u) << "run " << n << ": " << names;
      EXPECT_EQ(std::count(names.begin(), names.end(), ' '), 1) << "run " << n << ": " << names;
    }
  }
  EXPECT_GT(killed_in_time, 20) << "the kills came too late to hit the runs";
  Ran last = run(at(headless({"--keys", kTrimAndEnd}), dir));
  EXPECT_EQ(last.status, kExitOk) << last.err;
  EXPECT_EQ(names_in(dir), "const.kor") << "a save removes what killed saves left";
}

// ---------------------------------------------------------------------------
// Reading: only a file that is not there, or holds no factor, counts as
// missing; any other failure ends the start-up and leaves the file alone.

std::vector<std::string> failing(const char* open_errno, const char* read_errno, bool once) {
  std::vector<std::string> env = {"LD_PRELOAD=" FAIL_IO_PRELOAD, "TOVRAKS_FAIL_NAME=const.kor"};
  if (open_errno) env.push_back(std::string("TOVRAKS_FAIL_OPEN=") + open_errno);
  if (read_errno) env.push_back(std::string("TOVRAKS_FAIL_READ=") + read_errno);
  if (once) env.push_back("TOVRAKS_FAIL_ONCE=1");
  // The preloaded file sits before a sanitizer's runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0");
  return env;
}

std::string num(int e) { return std::to_string(e); }

// The rewrite in place (a directory nobody may not write) killed at each of
// its steps after the write: the file reads as the old factor or the new
// one, never as the new digits followed by the rest of the old ones.
TEST(KorSave, InPlaceKilledAtAnyStepReadsAsOneWholeFactor) {
  if (const std::string why = why_not_nobody(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* old_text;
    const char* keys;
    const char* kill_at;
  } cases[] = {
      // 10; the trimmed 10.001 and 9.999 are shorter, and over the old text
      // they would read as 10.001e+1 and 9.9990e+1
      {"1.00000e+1", "1 n , End", "ftruncate"},
      {"1.00000e+1", "1 n . End", "ftruncate"},
      {"1.00000e+1", "1 n , End", "fsync"},
      {"12.5", kTrimAndEnd, "ftruncate"},  // a longer factor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old_text) + " " + c.keys + " killed at " + c.kill_at);
    const std::string dir = fresh_dir(std::string("save-inplace-kill-") + c.kill_at);
    put(dir + "/const.kor", c.old_text, 0600);
    own_by_nobody(dir + "/const.kor");
    Launch l = at(headless({"--keys", c.keys}), dir, true);
    l.env = failing(nullptr, nullptr, false);
    l.env.push_back(std::string("TOVRAKS_KILL_AT=") + c.kill_at);
    Ran r = run(l);
    ASSERT_EQ(r.status, 128 + SIGKILL) << "the run never reached " << c.kill_at << ": " << r.err;
    const double old_factor = kor_parse(c.old_text).value();
    const std::string trimmed = general_text_after(c.old_text, std::string(c.keys).find(',') != std::string::npos);
    const std::optional<double> now = kor_parse(whole_file(dir + "/const.kor"));
    ASSERT_TRUE(now.has_value()) << "\"" << whole_file(dir + "/const.kor") << "\" holds no factor";
    EXPECT_TRUE(*now == old_factor || *now == kor_parse(trimmed).value())
        << "\"" << whole_file(dir + "/const.kor") << "\" reads as " << *now << ", expected " << old_factor << " or "
        << trimmed;
    EXPECT_EQ(names_in(dir), "const.kor");
  }
}

TEST(KorRead, ErrorsOtherThanAMissingFileEndTheStartUpWithTheFileUntouched) {
  const std::string eio = num(EIO), emfile = num(EMFILE), enfile = num(ENFILE), eintr = num(EINTR);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool as_nobody;
    mode_t mode;
    int status;
    const char* message;  // "" for none
    FileState expected;
  } cases[] = {
      {"EIO reading", failing(nullptr, eio.c_str(), false), false, 0600, kExitKorUnreadable,
       "cannot read the calibration factor file const.kor: Input/output error", {"12.5", 0600}},
      {"EMFILE opening", failing(emfile.c_str(), nullptr, false), false, 0600, kExitKorUnreadable,
       "cannot read the calibration factor file const.kor: Too many open files", {"12.5", 0600}},
      {"ENFILE opening", failing(enfile.c_str(), nullptr, false), false, 0600, kExitKorUnreadable,
       "cannot read the calibration factor file const.kor: Too many open files in system", {"12.5", 0600}},
      {"a write-only file (mode 200)", {}, true, 0200, kExitKorUnreadable,
       "cannot read the calibration factor file const.kor: Permission denied", {"12.5", 0200}},
      {"EINTR opening is retried", failing(eintr.c_str(), nullptr, true), false, 0600, kExitOk, "",
       {kTrimmed, 0600}},
      {"EINTR reading is retried", failing(nullptr, eintr.c_str(), true), false, 0600, kExitOk, "",
       {kTrimmed, 0600}},
  };
  std::string skipped;  // the cases of a user whom permissions stop, where none can be had
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !why_not_nobody().empty()) {
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    const std::string dir = fresh_dir(std::string("read-") + std::to_string(&c - cases));
    put(dir + "/const.kor", "12.5", c.mode);
    if (c.as_nobody) own_by_nobody(dir + "/const.kor");
    Launch l = at(headless({"--keys", kTrimAndEnd}), dir, c.as_nobody);
    l.env = c.env;
    Ran r = run(l);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.message) {
      EXPECT_EQ(r.err, std::string("tovraks: ") + c.message + "\n");
    } else {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(state_of(dir + "/const.kor"), c.expected);
    EXPECT_EQ(names_in(dir), "const.kor");
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other cases ran; skipped: " << skipped << ": " << why_not_nobody();
}

TEST(KorRead, WhatIsNoOrdinaryFileEndsTheStartUpAndStays) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* cause;
  } cases[] = {
      {"a directory", [](const std::string& d) { fs::create_directories(d + "/const.kor"); }, "Is a directory"},
      {"a link to itself", [](const std::string& d) { fs::create_symlink("const.kor", d + "/const.kor"); },
       "Too many levels of symbolic links"},
      // Neither opened (it could wait for a writer) nor replaced at the end.
      {"a FIFO", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/const.kor").c_str(), 0644), 0); },
       "not an ordinary file"},
      {"a link to a device", [](const std::string& d) { fs::create_symlink("/dev/null", d + "/const.kor"); },
       "not an ordinary file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("read-odd-") + std::to_string(&c - cases));
    c.make(dir);
    Ran r = run(at(headless({"--keys", kTrimAndEnd}), dir));
    EXPECT_EQ(r.status, kExitKorUnreadable);
    EXPECT_EQ(r.err, std::string("tovraks: cannot read the calibration factor file const.kor: ") + c.cause + "\n");
    EXPECT_EQ(names_in(dir), "const.kor");
    struct stat st;
    EXPECT_EQ(lstat((dir + "/const.kor").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "what was there stays";
  }
}

// ---------------------------------------------------------------------------
// Outputs: never the factor file, never a wait for a FIFO's reader, every
// failed write said once and in the status, the meter going on.

TEST(Outputs, NoOutputMayBeTheFactorFile) {
  struct Case {
    const char* name;
    bool kor_exists;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {"--log", true, {"--log", "const.kor"}, {}, "refusing to write the log const.kor"},
      {"--tone-log by another spelling", true, {"--tone-log", "./sub/../const.kor"}, {},
       "refusing to write the tone log ./sub/../const.kor"},
      {"--screenshot", true, {"--screenshot", "const.kor"}, {}, "refusing to write screenshot const.kor"},
      {"shot: in the key script", true, {"--keys", "1 n shot:const.kor End"}, {},
       "refusing to write screenshot const.kor"},
      {"a link to it", true, {"--log", "link"}, {}, "refusing to write the log link"},
      {"a hard link to it", true, {"--log", "hard"}, {}, "refusing to write the log hard"},
      {"the frame trace", true, {}, {"TOVRAKS_FRAME_TRACE=const.kor"}, "refusing to write the frame trace"},
      {"a file named by --kor", true, {"--kor", "other.kor", "--log", "other.kor"}, {},
       "refusing to write the log other.kor: it is the calibration factor file other.kor"},
      {"the factor file not made yet", false, {"--log", "const.kor"}, {}, "refusing to write the log const.kor"},
      {"a dangling link to the factor file not made yet", false, {"--screenshot", "link"}, {},
       "refusing to write screenshot link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("out-kor-") + std::to_string(&c - cases));
    fs::create_directories(dir + "/sub");
    fs::create_symlink("const.kor", dir + "/link");
    if (c.kor_exists) {
      put(dir + "/const.kor", "12.5", 0600);
      put(dir + "/other.kor", "13.5", 0600);
      fs::create_hard_link(dir + "/const.kor", dir + "/hard");
    }
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--keys") == args.end()) args.insert(args.end(), {"--keys", kTrimAndEnd});
    Launch l = at(headless(args), dir);
    l.env = c.env;
    Ran r = run(l);
    EXPECT_EQ(r.status, kExitUsage) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    if (c.kor_exists) {
      EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{"12.5", 0600}));
      EXPECT_EQ(state_of(dir + "/other.kor"), (FileState{"13.5", 0600}));
    } else {
      EXPECT_EQ(state_of(dir + "/const.kor").bytes, "(none)");
    }
  }
}

TEST(Outputs, FailedWritesAreSaidOnceTheMeterGoesOnAndTheStatusTellsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* keys;
    int status;
    const char* message;
  } cases[] = {
      {"a FIFO without a reader as --log", {"--log", "fifo"}, kTrimAndEnd, kExitUsage,
       "cannot write the log fifo: a FIFO with no reader"},
      {"a FIFO without a reader as --tone-log", {"--tone-log", "fifo"}, kTrimAndEnd, kExitUsage,
       "cannot write the tone log fifo: a FIFO with no reader"},
      {"a FIFO without a reader as --screenshot", {"--screenshot", "fifo"}, kTrimAndEnd, kExitOutput,
       "cannot write screenshot fifo: a FIFO with no reader"},
      {"a FIFO without a reader as shot:", {}, "1 n , shot:fifo End", kExitOutput,
       "cannot write screenshot fifo: a FIFO with no reader"},
      {"--log on a full device", {"--log", "/dev/full"}, "1 n , +2s End", kExitOutput,
       "cannot write the log /dev/full: No space left on device"},
      // The wrong port's three beeps, then on.
      {"--tone-log on a full device", {"--tone-log", "/dev/full"}, "x 1 n , End", kExitOutput,
       "cannot write the tone log /dev/full: No space left on device"},
      {"--screenshot on a full device", {"--screenshot", "/dev/full"}, kTrimAndEnd, kExitOutput,
       "cannot write screenshot /dev/full: No space left on device"},
      {"shot: on a full device", {}, "1 n shot:/dev/full , End", kExitOutput,
       "cannot write screenshot /dev/full: No space left on device"},
      {"a headless script that ran out with a failed log", {"--log", "/dev/full"}, "1 n ,", kExitOutput,
       "cannot write the log /dev/full: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("out-fail-") + std::to_string(&c - cases));
    put(dir + "/const.kor", "12.5", 0600);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--keys", c.keys});
    Ran r = run(at(headless(args), dir), 20);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, std::string("tovraks: ") + c.message + "\n");
    const bool saved = c.status == kExitOutput && std::string(c.keys).find("End") != std::string::npos;
    EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{saved ? kTrimmed : "12.5", 0600}));
  }
}

TEST(Outputs, ALogWhoseReaderWentAwayStopsAndTheMeterGoesOn) {
  // --log /dev/stdout into a pipe nobody reads any more: SIGPIPE must not
  // end the program.
  const std::string dir = fresh_dir("out-pipe");
  put(dir + "/const.kor", "12.5", 0600);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Launch l = at(headless({"--log", "/dev/stdout", "--keys", "1 n , +2s End"}), dir);
  l.stdout_fd = fds[1];
  Ran r = run(l);
  close(fds[1]);
  EXPECT_EQ(r.status, kExitOutput) << r.err;
  EXPECT_EQ(r.err, "tovraks: cannot write the log /dev/stdout: Broken pipe\n");
  EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{kTrimmed, 0600}));
}

TEST(Outputs, AClosedStandardErrorIsNeverTakenByTheLog) {
  // A read-only factor file makes the save fail, whose line must go nowhere
  // rather than into the CSV; the failed save's status wins over the log's.
  struct Case {
    const char* name;
    const char* log;
    int status;
  } cases[] = {{"a log file", "log.csv", kExitKorUnsaved}, {"a full log", "/dev/full", kExitKorUnsaved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("out-no-stderr-") + std::to_string(&c - cases));
    put(dir + "/const.kor", "12.5", 0444);
    Launch l = at(headless({"--log", c.log, "--keys", "1 n , +1s End"}), dir);
    l.close_stderr = true;
    Ran r = run(l);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{"12.5", 0444}));
    if (std::string(c.log) == "log.csv") {
      const std::string csv = whole_file(dir + "/log.csv");
      EXPECT_EQ(csv.find("tovraks"), std::string::npos) << csv;
      EXPECT_NE(csv.substr(0, csv.find('\n')).find("seconds,count,"), std::string::npos) << csv;
      EXPECT_EQ(csv.find("tovraks"), std::string::npos) << csv;
      EXPECT_GT(count_lines(csv), 2) << csv;
    }
  }
}

// ---------------------------------------------------------------------------
// Signals: the terminal closing ends the meter as SIGTERM does, with the
// trimmed factor saved.

TEST(KorSignals, HangUpTermAndInterruptSaveTheTrimmedFactor) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = fresh_dir("signal-" + std::to_string(sig));
    put(dir + "/const.kor", "12.5", 0600);
    // Measuring on the real clock, a key 60 s away.
    const Marked keys = marked("1 n ,", "+60s", "signal-" + std::to_string(sig));
    pid_t pid = start(at({"--headless", "--mute", "--sim", "100n", "--keys", keys.keys}, dir));
    ASSERT_TRUE(wait_until_signals_caught(pid));
    ASSERT_TRUE(keys_taken(keys)) << whole_file(err_file(dir));
    kill(pid, sig);
    EXPECT_EQ(wait_for(pid, 10), kExitOk) << whole_file(err_file(dir));
    EXPECT_EQ(whole_file(err_file(dir)), "");
    EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{kTrimmed, 0600}));
  }
}

// The X server killed under the window (a crashed display, a logout): the
// trimmed factor saved, the graphics status, one line saying why.
// A signal while End saves on a slow disk: End's save is the only one, the
// signal's end does not start another beside it.
TEST(KorSignals, ASignalDuringEndsSlowSaveStartsNoSecondSave) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string dir = fresh_dir("signal-at-end-" + std::to_string(sig));
    const std::string fsyncs = fresh_dir("signal-at-end-log-" + std::to_string(sig)) + "/fsyncs";
    put(dir + "/const.kor", "12.5", 0600);
    const Marked keys = marked("1 n ,", "End", "signal-at-end-" + std::to_string(sig));
    Launch l = at({"--headless", "--mute", "--sim", "100n", "--keys", keys.keys}, dir);
    l.env = failing(nullptr, nullptr, false);
    l.env.insert(l.env.end(), {"TOVRAKS_FSYNC_DELAY_MS=300", "TOVRAKS_FSYNC_LOG=" + fsyncs});
    pid_t pid = start(l);
    ASSERT_TRUE(wait_until_signals_caught(pid));
    ASSERT_TRUE(keys_taken(keys)) << whole_file(err_file(dir));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside the save's first fsync
    kill(pid, sig);
    EXPECT_EQ(wait_for(pid, 30), kExitOk) << whole_file(err_file(dir));
    EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{kTrimmed, 0600}));
    EXPECT_EQ(names_in(dir), "const.kor");
    std::istringstream log(whole_file(fsyncs));
    std::vector<std::string> threads;
    for (std::string tid; std::getline(log, tid);) threads.push_back(tid);
    ASSERT_FALSE(threads.empty()) << "no save";
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), static_cast<long>(threads.size()))
        << "saves on more than one thread";
  }
}

TEST(KorSignals, TheDisplayGoingAwaySavesTheFactorAndEndsWithTheGraphicsStatus) {
  struct Case {
    const char* name;
    const char* keys;  // on the real clock, then a minute with nothing
    FileState expected;
  } cases[] = {
      {"measuring after a trim", "1 n ,", {kTrimmed, 0600}},
      {"stopped after a trim", "1 n , Enter", {kTrimmed, 0600}},
      {"before the factor is established: nothing saved", "", {"12.5", 0600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string dir = fresh_dir(std::string("display-lost-") + std::to_string(&c - cases));
    put(dir + "/const.kor", "12.5", 0600);
    const Marked keys = marked(c.keys, "+60s", "display-lost-" + std::to_string(&c - cases));
    Launch l = at({"--mute", "--sim", "100n", "--keys", keys.keys}, dir);
    l.env = {"DISPLAY=" + x.display()};
    pid_t pid = start(l);
    ASSERT_FALSE(x.find_window("tovraks").empty()) << whole_file(err_file(dir));
    ASSERT_TRUE(wait_until_signals_caught(pid));
    ASSERT_TRUE(keys_taken(keys)) << whole_file(err_file(dir));
    x.kill_now();
    EXPECT_EQ(wait_for(pid, 10), kExitGraphics) << whole_file(err_file(dir));
    EXPECT_EQ(whole_file(err_file(dir)), "tovraks: the display went away\n");
    EXPECT_EQ(state_of(dir + "/const.kor"), c.expected);
    EXPECT_EQ(names_in(dir), "const.kor");
  }
}

TEST(Outputs, AFrameTraceOnAFifoWithoutAReaderIsSaidAndTheMeterGoesOn) {
  Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string dir = fresh_dir("out-trace-fifo");
  put(dir + "/const.kor", "12.5", 0600);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  Launch l = at({"--virtual-time", "--mute", "--sim", "100n", "--keys", kTrimAndEnd}, dir);
  l.env = {"DISPLAY=" + x.display(), "TOVRAKS_FRAME_TRACE=fifo"};
  Ran r = run(l, 20);
  EXPECT_EQ(r.status, kExitOutput) << r.err;
  EXPECT_EQ(r.err, "tovraks: cannot write the frame trace fifo: a FIFO with no reader\n");
  EXPECT_EQ(state_of(dir + "/const.kor"), (FileState{kTrimmed, 0600}));
}

}  // namespace
