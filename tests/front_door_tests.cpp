// The front door: what `make run` builds and installs, and what the
// dependency installer does for a user who cannot install packages.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs cmd through popen and returns its exit status, or -1 when no pipe opens or the child
// doesn't exit normally. The appended 2>&1 binds to the last simple command only: in "cd d && sh
// x" it covers sh, not cd.
int shell(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  // Cleared only once the pipe is open, so after a failed popen the caller's string keeps its old
  // text.
  out->clear();
  while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_script(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete, and no
  // longer open for writing, before anything executes it.
  std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

const std::string kSource = TOVRAKS_SOURCE_DIR;

}  // namespace

TEST(FrontDoor, MakeRunConfiguresAndBuildsOnlyTheProgram) {
  const std::string tree = fresh_dir("front-door") + "/build";
  std::string out;
  // With -n make prints the commands it would run, so the checks below read the recipe text. BUILD
  // names a tree in a fresh directory, which keeps an existing build from changing that recipe.
  ASSERT_EQ(shell("make -n -C " + kSource + " run BUILD=" + tree, &out), 0) << out;
  EXPECT_NE(out.find("install-deps.sh run"), std::string::npos) << out;
  EXPECT_EQ(out.find("install-deps.sh test"), std::string::npos) << out;
  EXPECT_NE(out.find("--target tovraks"), std::string::npos) << out;
  // The tree make run configures first has the program's targets only.
  ASSERT_EQ(shell("cmake -S " + kSource + " -B " + tree + " -DBUILD_TESTING=OFF", &out), 0) << out;
  ASSERT_EQ(shell("cmake --build " + tree + " --target help", &out), 0) << out;
  EXPECT_NE(out.find("... tovraks\n"), std::string::npos) << out;
  for (const char* unwanted : {"_tests", "_bench", "kor_fuzz"})
    EXPECT_EQ(out.find(unwanted), std::string::npos) << unwanted << " in a program-only tree:\n" << out;
}

// install-deps.sh for a user who is not root and has no sudo, with stand-in
// dpkg-query, apt-get and id on a PATH that holds nothing else.
TEST(FrontDoor, WithoutRootOrSudoMissingPackagesGiveTheOneLineToAskFor) {
  struct Case {
    const char* name;
    const char* mode;
    bool all_installed;
    int status;
    const char* expect;   // in the output
    const char* missing;  // not in it
  };
  const Case cases[] = {
      {"run_missing", "run", false, 1, "apt-get install --no-install-recommends build-essential cmake", "libgtest-dev"},
      {"test_missing", "test", false, 1, "libsdl2-dev libserialport-dev", "sudo"},
      {"all_present_asks_nothing", "test", true, 0, "", "apt-get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = fresh_dir(std::string("front-door-deps-") + c.name);
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    for (const char* tool : {"grep", "locale"}) {
      std::string path;
      ASSERT_EQ(shell(std::string("command -v ") + tool, &path), 0) << tool;
      // The shell's answer ends in a newline, which would otherwise become part of the symlink's
      // target.
      path.erase(path.find_last_not_of('\n') + 1);
      fs::create_symlink(path, bin + "/" + tool);
    }
    write_script(bin + "/id", "echo 1000");
    write_script(bin + "/dpkg-query", c.all_installed ? "echo 'install ok installed'" : "exit 1");
    // Announces itself and fails, so a call the script should not make shows in the output.
    write_script(bin + "/apt-get", "echo apt-get was called; exit 1");
    write_script(bin + "/localedef", "exit 0");
    std::string out;
    int status = shell("env -i PATH=" + bin + " /bin/bash " + kSource + "/scripts/install-deps.sh " + c.mode, &out);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    EXPECT_EQ(out.find(c.missing), std::string::npos) << out;
    if (!c.all_installed) {
      EXPECT_NE(out.find("needs root"), std::string::npos) << out;
    }
  }
}

// install-deps.sh as root on a machine with systemd, in a private mount
// namespace (its own /usr/sbin and /run, so the machine's policy-rc.d and
// services are never touched), with stand-ins for dpkg, apt-get and
// systemctl: while it installs no service may start, and afterwards the
// units of exactly the packages it added are disabled and stopped (the
// system bus and what was there before left alone).
TEST(FrontDoor, ServicesTheTestPackagesBringAreNotLeftRunningOrEnabled) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  const std::string dir = fresh_dir("front-door-services");
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  for (const char* tool :
       {"grep", "locale", "awk", "sort", "comm", "sh", "chmod", "rm", "printf", "cat", "mkdir"}) {
    std::string path;
    ASSERT_EQ(shell(std::string("command -v ") + tool, &path), 0) << tool;
    path.erase(path.find_last_not_of('\n') + 1);
    if (path.find('/') != std::string::npos) fs::create_symlink(path, bin + "/" + tool);
  }
  // Installed before: avahi-daemon and the system bus; the install adds the
  // test packages, rpcbind pulling in a library with no service.
  std::ofstream(dir + "/installed") << "avahi-daemon\ndbus\n";
  write_script(bin + "/id", "echo 0");
  write_script(bin + "/localedef", "exit 0");
  write_script(
      bin + "/dpkg-query",
      "db=" + dir +
          "/installed\n"
          "if [ \"$2\" = \"-f=\\${Status}\" ] || [ \"$3\" != \"\" ]; then grep -qx \"$3\" $db && echo 'install ok installed' || exit 1;\n"
          "else while read -r p; do echo \"ii  $p\"; done < $db; fi");
  write_script(bin + "/apt-get",
               "[ \"$3\" = update ] && exit 0\n"
               "/usr/sbin/policy-rc.d; echo \"policy-rc.d says $?\" >> " +
                   dir +
                   "/log\n"
                   "shift 5; for p in \"$@\" libtirpc-common; do echo $p >> " +
                   dir + "/installed; done");
  write_script(
      bin + "/dpkg",
      "case $2 in\n"
      "  rpcbind) echo /lib/systemd/system/rpcbind.service; echo /lib/systemd/system/rpcbind.socket;"
      " echo /etc/init.d/rpcbind;;\n"
      "  prometheus) echo /lib/systemd/system/prometheus.service;;\n"
      "  avahi-daemon) echo /lib/systemd/system/avahi-daemon.service;;\n"
      "  dbus) echo /lib/systemd/system/dbus.service;;\n"
      "  man-db) echo /lib/systemd/system/man-db.timer;;\n"
      "esac");
  write_script(bin + "/systemctl", "echo \"systemctl $*\" >> " + dir + "/log");
  // Everything but rpcbind, prometheus and man-db counts as installed.
  std::string out;
  ASSERT_EQ(
      shell(
          "bash -c 'source <(sed -n \"/^run_packages=(/,/^bench_packages=/p\" " + kSource +
              "/scripts/install-deps.sh); for p in ${run_packages[@]} ${package_packages[@]} ${test_packages[@]};"
              " do case $p in rpcbind|prometheus|man-db|avahi-daemon|dbus) ;; *) echo $p;; esac; done' >> " +
              dir + "/installed",
          &out),
      0)
      << out;
  const std::string script =
      "mount -t tmpfs tmpfs /usr/sbin && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system"
      " && env -i PATH=" +
      bin + " HOME=" + dir + " /bin/bash " + kSource +
      "/scripts/install-deps.sh test; echo \"status $?\"; ls /usr/sbin";
  const int status = shell("unshare -m --propagation private sh -c '" + script + "'", &out);
  if (status != 0 && out.find("unshare") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  const std::string log = whole_file(dir + "/log");
  EXPECT_NE(log.find("policy-rc.d says 101"), std::string::npos)
      << "starts refused during the install: " << log << out;
  EXPECT_NE(log.find("systemctl disable --now prometheus.service rpcbind.service rpcbind.socket\n"),
            std::string::npos)
      << log << out;
  EXPECT_EQ(log.find("avahi"), std::string::npos) << "there before: " << log;
  EXPECT_EQ(log.find("dbus"), std::string::npos) << log;
  EXPECT_EQ(log.find("man-db"), std::string::npos) << "a timer is no service: " << log;
  EXPECT_EQ(out.find("policy-rc.d", out.find("status ")), std::string::npos)
      << "the policy is gone after: " << out;
}

// "--name ARG" pairs: from the manual page's .BI lines, and from --help.
std::set<std::string> manual_arguments() {
  std::ifstream in(kSource + "/docs/tovraks.1");
  std::set<std::string> pairs;
  // Matches roff source such as \-\-name " ARG, where the hyphens are escaped and the quote closes
  // the bold part.
  const std::regex arg(R"(\\-\\-([a-z0-9\\-]+) " ([A-Z]+))");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".BI ", 0) != 0) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), arg), end; m != end; ++m) {
      std::string name = (*m)[1];
      // Undoes roff's escaped hyphens inside the name: a\-b becomes a-b.
      for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.replace(at, 2, "-");
      pairs.insert("--" + name + " " + (*m)[2].str());
    }
  }
  return pairs;
}

TEST(FrontDoor, HelpNamesTheArgumentsAsTheManualPageDoes) {
  const std::set<std::string> manual = manual_arguments();
  // Without this floor, an unreadable page and a help text that matched nothing would compare as
  // two equal empty sets.
  ASSERT_GE(manual.size(), 5u) << "the manual page's options were not found";
  RunResult r = run_tovraks({"--help"}, fresh_dir("front-door-help"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> help;
  // The argument must be followed by = or white space, which makes the greedy match back off: in
  // "--name FILE  Write" it first takes "FILE  W", then settles on "FILE".
  const std::regex arg(R"((--[a-z0-9-]+) ([A-Z](?:[A-Z:0-9 \[\]-]*[A-Z\]])?)(=|\s))");
  for (std::sregex_iterator m(r.out.begin(), r.out.end(), arg), end; m != end; ++m)
    help.insert((*m)[1].str() + " " + (*m)[2].str());
  EXPECT_EQ(help, manual);
  RunResult shortly = run_tovraks({"-V"}, fresh_dir("front-door-version"));
  RunResult longly = run_tovraks({"--version"}, fresh_dir("front-door-version"));
  EXPECT_EQ(shortly.status, 0) << shortly.err;
  EXPECT_EQ(shortly.out.rfind("tovraks 0.", 0), 0u) << shortly.out;
  EXPECT_EQ(shortly.out, longly.out);
}

// The README's headless example, run as it stands (with this build's program).
TEST(FrontDoor, ReadmeHeadlessExampleWorksAsWritten) {
  std::ifstream in(kSource + "/README.md");
  std::string block, line;
  bool inside = false, found = false;
  // Each fence flips inside. The block is emptied at every fence except the one closing a block
  // that holds --headless, so the first such block is what remains.
  while (std::getline(in, line) && !found) {
    if (line.rfind("```", 0) == 0) {
      if (inside && block.find("--headless") != std::string::npos) found = true;
      else block.clear();
      inside = !inside;
      continue;
    }
    if (inside) block += line + "\n";
  }
  ASSERT_TRUE(found) << "no sh block with --headless in the README";
  const std::string bin = TOVRAKS_BIN, name = "build/tovraks";
  // Stepping past the inserted path matters when that path itself contains build/tovraks:
  // searching from its start again would replace it without end.
  for (size_t at = 0; (at = block.find(name, at)) != std::string::npos; at += bin.size())
    block.replace(at, name.size(), bin);
  const std::string dir = fresh_dir("front-door-readme");
  std::ofstream(dir + "/example.sh") << block;
  std::string out;
  // Both display variables are removed, so the example cannot lean on the desktop of whoever runs
  // the tests.
  ASSERT_EQ(shell("cd " + dir + " && env -u DISPLAY -u WAYLAND_DISPLAY sh example.sh", &out), 0)
      << block << out;
  // The header the README shows beside the example is the one the log has.
  std::ifstream again(kSource + "/README.md");
  // The condition does all the work: the loop stops with the header still in line.
  while (std::getline(again, line) && line.rfind("time,seconds,", 0) != 0) {
  }
  ASSERT_FALSE(line.empty()) << "no log header in the README";
  EXPECT_EQ(out.substr(0, out.find('\n')), line);
  EXPECT_NE(out.find(",nF,ok"), std::string::npos) << "the example's capacitor shows in nanofarads: " << out;
  EXPECT_EQ(read_screenshot(dir + "/a.png").size(), 640u * 480u);
}
