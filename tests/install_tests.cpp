// The installed tree and the Debian package carry the program, its manual
// page and its desktop entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the real install and packaging tools through a shell and judges what they leave on disk.
// shell() hands back a command's exit status and output; the tests compare the status, then search
// the text or print it when a check fails. build_package() serves the tests that open one package,
// while the repeat-build test calls cpack itself because it must set the time stamp. Tests that
// write files take a directory from fresh_dir() first, so they share nothing but the kInstalled
// list.
int shell(const std::string& cmd, std::string* out = nullptr) {
  // popen's "r" mode carries standard output only, so the redirection is added to bring error
  // messages along. It binds to the last command of the string: in "cd X && cpack" it covers cpack
  // alone.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  // A command ended by a signal has no exit status. It reads as -1, as a failed popen does, and no
  // real status (0 to 255) can be mistaken for that.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Paths relative to the prefix: joined to the --prefix directory after cmake --install, and to
// root/usr/ once the package is unpacked, so both routes must deliver the same list.
const char* const kInstalled[] = {"bin/tovraks",
                                  "share/man/man1/tovraks.1.gz",
                                  "share/applications/tovraks.desktop",
                                  "share/icons/hicolor/64x64/apps/tovraks.png",
                                  "share/icons/hicolor/128x128/apps/tovraks.png",
                                  "share/icons/hicolor/256x256/apps/tovraks.png",
                                  "share/icons/hicolor/scalable/apps/tovraks.svg",
                                  "share/doc/tovraks/copyright",
                                  "share/doc/tovraks/changelog.Debian.gz",
                                  "share/doc/tovraks/README.md.gz",
                                  "share/doc/tovraks/hardware.md.gz",
                                  "share/doc/tovraks/docs/remote-control.md.gz",
                                  "share/doc/tovraks/docs/exit-statuses.md.gz",
                                  "share/lintian/overrides/tovraks"};

}  // namespace

TEST(Install, PutsProgramManualAndDesktopEntryUnderThePrefix) {
  std::string prefix = fresh_dir("install") + "/usr";
  std::string out;
  ASSERT_EQ(shell(std::string("cmake --install ") + TOVRAKS_BINARY_DIR + " --prefix " + prefix, &out), 0)
      << out;
  for (const char* f : kInstalled) EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  ASSERT_EQ(shell(prefix + "/bin/tovraks --version", &out), 0);
  EXPECT_NE(out.find("tovraks"), std::string::npos) << out;
}

TEST(Install, ManualPageAndDesktopEntryPassTheirCheckers) {
  const std::string docs = std::string(TOVRAKS_SOURCE_DIR) + "/docs/";
  const struct {
    const char* tool;
    std::string cmd;
  } checks[] = {
      {"man", "MANWIDTH=80 man --warnings -l " + docs + "tovraks.1 >/dev/null"},
      {"mandoc", "mandoc -Tlint -W style " + docs + "tovraks.1"},
      {"desktop-file-validate", "desktop-file-validate " + docs + "tovraks.desktop"},
  };
  for (const auto& c : checks) {
    std::string out;
    EXPECT_EQ(shell(c.cmd, &out), 0) << c.tool << ": " << out;
    EXPECT_EQ(out, "") << c.tool;
  }
}

// cpack of the build tree into dir; the .deb's path, or "" with cpack's words in out.
std::string build_package(const std::string& dir, std::string* out) {
  if (shell("cd " + dir + " && cpack -G DEB --config " + TOVRAKS_BINARY_DIR + "/CPackConfig.cmake", out) != 0)
    return "";
  // Only dir's top level is searched and the first .deb wins, in whatever order the iterator
  // gives, so dir must start out without an older package.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".deb") return e.path().string();
  return "";
}

TEST(Install, DebianPackageIsNamedAsDebianNamesItAndPassesLintian) {
  std::string dir = fresh_dir("cpack");
  std::string out;
  std::string deb = build_package(dir, &out);
  ASSERT_FALSE(deb.empty()) << out;
  std::string arch;
  // The package's file name carries the machine's architecture. dpkg ends its answer with a
  // newline, which has to go first: "amd64\n" becomes "amd64", and the name expected is
  // tovraks_0.1.0-1_amd64.deb.
  ASSERT_EQ(shell("dpkg --print-architecture", &arch), 0);
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(fs::path(deb).filename().string(), "tovraks_0.1.0-1_" + arch + ".deb");
  EXPECT_EQ(shell("bash " + std::string(TOVRAKS_SOURCE_DIR) + "/scripts/check-package.sh " + deb, &out), 0) << out;
  // What the page, the error box, VXI-11 and the announcement use is
  // offered, not forced: the meter runs without any of them.
  ASSERT_EQ(shell("dpkg-deb -f " + deb + " Depends", &out), 0);
  EXPECT_EQ(out.find("chart"), std::string::npos) << out;
  // Asked for one field, dpkg-deb prints the bare value; asked for several, it puts each field's
  // name in front. That is why these searches include "Recommends: " and "Suggests: ".
  ASSERT_EQ(shell("dpkg-deb -f " + deb + " Recommends Suggests", &out), 0);
  EXPECT_NE(out.find("Recommends: libjs-chart.js, xfonts-base"), std::string::npos) << out;
  EXPECT_NE(out.find("Suggests: rpcbind, avahi-daemon"), std::string::npos) << out;
  ASSERT_EQ(shell("dpkg-deb -f " + deb + " Maintainer Description", &out), 0);
  EXPECT_EQ(out.find("localhost"), std::string::npos) << out;
  // A control file writes an empty line of the description as a blank and a dot, so "\n ." is
  // found where the text breaks into paragraphs.
  EXPECT_NE(out.find("\n ."), std::string::npos) << "an extended description of paragraphs: " << out;
}

TEST(Install, DebianPackageInstalledIntoAScratchRootRunsHeadless) {
  std::string dir = fresh_dir("cpack-root");
  std::string out;
  std::string deb = build_package(dir, &out);
  ASSERT_FALSE(deb.empty()) << out;
  const std::string root = dir + "/root";
  // -x only unpacks the files: it needs no root rights, runs no maintainer scripts and leaves the
  // system's package database alone.
  ASSERT_EQ(shell("dpkg-deb -x " + deb + " " + root, &out), 0) << out;
  for (const char* f : kInstalled) EXPECT_TRUE(fs::exists(root + "/usr/" + f)) << f;
  const std::string copyright = whole_file(root + "/usr/share/doc/tovraks/copyright");
  EXPECT_NE(copyright.find("License: Expat"), std::string::npos);
  EXPECT_NE(copyright.find("console-cyrillic"), std::string::npos) << "the glyphs' origin is credited";
  ASSERT_EQ(shell("zcat " + root + "/usr/share/doc/tovraks/hardware.md.gz", &out), 0) << out;
  EXPECT_EQ(out.rfind("## Hardware\n", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("### Which ports suit the meter"), std::string::npos);
  // A "### " subheading does not match, as its third character is # and not a blank; another
  // second-level heading would.
  EXPECT_EQ(out.find("\n## "), std::string::npos) << "the hardware notes alone";
  ASSERT_EQ(shell("MANWIDTH=80 man -l " + root + "/usr/share/man/man1/tovraks.1.gz", &out), 0) << out;
  EXPECT_NE(out.find("--kor"), std::string::npos);
  // The installed program, started as the menu starts it, keeps its factor
  // in the state directory; the screenshot shows it ran to the end.
  fs::create_directories(dir + "/home");
  // The empty XDG_STATE_HOME sends the factor below HOME, which is a scratch directory with no
  // factor in it yet. So the first-start pages appear, the two Enters pass them, and End saves the
  // default.
  ASSERT_EQ(shell("cd " + dir + " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + dir +
                      "/home XDG_STATE_HOME= " + root +
                      "/usr/bin/tovraks --kor-state --headless --virtual-time --mute --sim 100n"
                      " --keys '1 Enter Enter +200ms End' --screenshot shot.png",
                  &out),
            0)
      << out;
  EXPECT_EQ(whole_file(dir + "/home/.local/state/tovraks/const.kor"), "11.48545");
  EXPECT_EQ(read_screenshot(dir + "/shot.png").size(), 640u * 480u);
}

// The package's bytes depend on the sources alone: packed twice, a second
// apart and into different directories, with the time stamp the build
// takes (SOURCE_DATE_EPOCH), it is the same file, and every file in it
// carries that time. (Builds from different source paths: CI's
// scripts/check-reproducible.sh.)
TEST(Install, DebianPackageIsTheSameBytesWhenPackedAgain) {
  const std::string stamp = "1767225600";  // 2026-01-01 00:00:00 UTC
  std::string out;
  std::string debs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string dir = fresh_dir(k == 0 ? "cpack-again" : "cpack-again-elsewhere/deeper");
    // More than a whole second, so a stamp taken from the clock, even one kept in whole seconds,
    // would differ between the two packages.
    if (k == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(shell("cd " + dir + " && SOURCE_DATE_EPOCH=" + stamp + " cpack -G DEB --config " + TOVRAKS_BINARY_DIR +
                        "/CPackConfig.cmake",
                    &out),
              0)
        << out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".deb") debs[k] = e.path().string();
    ASSERT_FALSE(debs[k].empty()) << out;
  }
  EXPECT_EQ(whole_file(debs[0]), whole_file(debs[1])) << debs[0] << " and " << debs[1] << " differ";
  ASSERT_EQ(shell("dpkg-deb --fsys-tarfile " + debs[0] + " | tar -tvf - --full-time", &out), 0) << out;
  std::istringstream listing(out);
  int files = 0;
  for (std::string line; std::getline(listing, line); ++files)
    EXPECT_NE(line.find("2026-01-01 00:00:00"), std::string::npos) << line;
  // An empty listing would pass the loop without a single check; this bound rules that out.
  // Directories count too, since tar lists them.
  EXPECT_GT(files, 5);
}
