// const.kor: what its bytes give, what zap_kor writes, and that a save that
// cannot complete leaves the old factor byte for byte.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calib/calib.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Used for failure messages. Seventeen significant digits tell any two doubles apart, so a
// mismatch in the last bit still shows up in the text.
std::string describe(const std::optional<double>& v) {
  if (!v) return "no factor (like a missing file)";
  return "factor " + general_notation(*v, 17);
}

// Truncates whatever was there and writes the bytes unaltered. The stream closes when it goes out
// of scope, so the file is complete on disk before the caller reads it.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Names in the current directory, sorted: a save leaves nothing beside const.kor.
std::vector<std::string> names_here() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so comparisons need the sort.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  // The blank goes before each name but the first, so a lone file gives exactly "const.kor" and a
  // leftover makes the text longer.
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

// Runs each test in a fresh current directory, as the meter runs in its own.
class InDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // The names of parameterized tests contain slashes, which would turn the one directory name
    // into a path of several.
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fresh_dir("calib-" + name);
    fs::current_path(dir_);
  }
  // Leaves the directory before deleting it, so that the next test does not start in a directory
  // that is gone. Errors go into ec instead of being thrown: a cleanup that fails does not fail
  // the test.
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    // A test may have taken write permission from its directory, and without it the entries inside
    // could not be deleted.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path old_;
  // Has to be absolute: the tests still use it after they have moved into a subdirectory, even one
  // that has been removed.
  std::string dir_;
};

// ---------------------------------------------------------------------------
// The bytes of const.kor and the factor they give.

struct ParseCase {
  // A std::string and not a C string, because one case carries zero bytes inside its text and
  // gives its length explicitly.
  std::string bytes;
  std::optional<double> factor;
  const char* why;
};

TEST(KorParse, BytesGiveTheFactorOfTheDecimalRule) {
  // Several rows sit right on the 10-byte limit. "1e99999999" is exactly 10 characters, so its
  // whole exponent counts and overflows, while "1.234567890123e-05" is cut to "1.23456789" before
  // its exponent is reached.
  const ParseCase cases[] = {
      {"", std::nullopt, "empty"},
      {"12", std::nullopt, "2 bytes are too short, though the writer makes them"},
      {"9.5", std::nullopt, "3 bytes are too short"},
      {"11.48545", 11.48545, "the default factor as written"},
      {"   11.5", 11.5, "leading spaces are skipped"},
      {"\t\n\v\f\r 11.5", 11.5, "every C white space is skipped"},
      {"+11.5", 11.5, "a plus sign"},
      {"1.15e1", 11.5, "an exponent"},
      {"1.15E+1x", 11.5, "an upper-case exponent with its sign; the x ends it"},
      {"1150e-2", 11.5, "a negative exponent"},
      {"11.5e", 11.5, "e without digits is not part of the number"},
      {"11.5e+", 11.5, "e and a sign without digits are not part of it"},
      {"11.5e-x", 11.5, "nor e, sign and something else"},
      {"11,48545", 11.0, "the comma ends the number"},
      {"11.4.8545", 11.4, "a second point ends the number"},
      {".5e1", 5.0, "no digit before the point"},
      {"5.e0", 5.0, "no digit after the point"},
      {"1234567890123", 1234567890.0, "only the first 10 bytes count"},
      {"11.486598545", 11.4865985, "one ',' trim read back without its last two decimals"},
      {"11.48774720485", 11.4877472, "two trims read back without their last four"},
      {"11.47396455", 11.4739645, "one '>' trim read back without its last decimal"},
      {"1.234567890123e-05", 1.23456789, "a long exponent form loses its exponent"},
      {std::string("11\0\0\0\0", 6), 11.0, "a zero byte ends the text"},
      {"0000", std::nullopt, "zero is no factor"},
      {"-0.0", std::nullopt, "nor is minus zero"},
      {"abc1", std::nullopt, "no number: 0"},
      {"-5.0", std::nullopt, "a negative factor"},
      {" -  5", std::nullopt, "a sign without digits"},
      {"....", std::nullopt, "points without digits"},
      {"1e99999999", std::nullopt, "too large for a double"},
      {"1e-9999999", std::nullopt, "too small for a double"},
      {"inf0", std::nullopt, "inf is no number here"},
      {"INFINITY", std::nullopt, "nor INFINITY"},
      {"nan0", std::nullopt, "nor nan"},
      {"0x1p3", std::nullopt, "hexadecimal stops after the 0: 0"},
  };
  for (const auto& c : cases) {
    // The comparison is exact, not approximate: the parsed factor must be the very double the
    // compiler makes of the expected literal, and an empty result equals only an empty one.
    EXPECT_EQ(kor_parse(c.bytes), c.factor)
        << c.why << ": \"" << c.bytes << "\" gives " << describe(kor_parse(c.bytes)) << ", expected "
        << describe(c.factor);
  }
}

// A comma-decimal locale must neither change what the file means nor what
// is written.
TEST(KorParse, ConversionsIgnoreTheLocale) {
  const char* chosen = nullptr;
  // setlocale returns null for a locale that is not installed, so the loop stays with the first
  // one present. The same locale is listed under two spellings because systems name it
  // differently.
  for (const char* name : {"ru_RU.UTF-8", "ru_RU.utf8", "de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed here";
  // All three results are taken while the foreign locale is in force and are checked only after it
  // is put back. A reader that followed the locale would take the comma as the decimal point and
  // give 11.48545 instead of 11.
  const std::optional<double> read = kor_parse("11.48545");
  const std::optional<double> comma = kor_parse("11,48545");
  const std::string written = general_notation(11.48545, 13);
  // The locale belongs to the whole process, so leaving it set would change the tests that follow.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(read, 11.48545) << "in " << chosen;
  EXPECT_EQ(comma, 11.0) << "in " << chosen;
  EXPECT_EQ(written, "11.48545") << "in " << chosen;
}

// ---------------------------------------------------------------------------
// General notation.

struct NotationCase {
  double value;
  int sig;
  const char* text;
};

// The form is chosen by the decimal exponent after rounding: fixed from -4 up to one less than the
// digit count, exponent form outside that. With 2 digits, 9.96 rounds to 10, exponent 1, and stays
// fixed, while 99.5 rounds to 100, exponent 2, and becomes 1e+02. Trailing zeros are dropped.
TEST(GeneralNotation, RoundsAndChoosesFixedOrExponentForm) {
  // One trim adds a ten-thousandth: 11.48545 + 0.001148545 = 11.486598545. A second trim on top
  // gives 11.4877472048545, which 13 digits round to 11.48774720485.
  const double trim1 = 11.48545 + 11.48545 / 10000;
  const NotationCase cases[] = {
      {11.48545, 13, "11.48545"},
      {trim1, 13, "11.486598545"},
      {trim1 + trim1 / 10000, 13, "11.48774720485"},
      {12, 13, "12"},
      {0.5, 13, "0.5"},
      {1.5e-5, 13, "1.5e-05"},
      {1e13, 13, "1e+13"},
      {1234567890123.0, 13, "1234567890123"},
      {0.0001, 13, "0.0001"},
      {1.234567890123456e-5, 13, "1.234567890123e-05"},
      {9.99999999999995, 13, "10"},
      {0, 13, "0"},
      {-2.5, 13, "-2.5"},
      // The recommendation's 2 digits.
      {2.78, 2, "2.8"},
      {22.2, 2, "22"},
      {0.35, 2, "0.35"},
      {1000, 2, "1e+03"},
      {0.96, 2, "0.96"},
      {9.96, 2, "10"},
      {99.5, 2, "1e+02"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(general_notation(c.value, c.sig), c.text)
        << general_notation(c.value, 17) << " with " << c.sig << " digits";
}

// ---------------------------------------------------------------------------
// Reading const.kor from the current directory.

using KorRead = InDir;

TEST_F(KorRead, FileTable) {
  const std::string trim1 = general_notation(11.48545 + 11.48545 / 10000, 13);
  // The trim row below relies on this length: 12 characters are two more than are read, so
  // 11.486598545 comes back as 11.4865985.
  ASSERT_EQ(trim1.size(), 12u);
  const ParseCase cases[] = {
      {"", std::nullopt, "empty file"},
      {"12", std::nullopt, "2 bytes"},
      {"9.5", std::nullopt, "3 bytes"},
      {"11.48545", 11.48545, "the default factor"},
      {"   11.5", 11.5, "three spaces and 11.5"},
      {"1.15e1", 11.5, "exponent form"},
      {"11,48545", 11.0, "decimal comma"},
      {trim1, 11.4865985, "one ',' trim, last two decimals unread"},
      {"11.5\r\n", 11.5, "a line end behind the number"},
      {"0000", std::nullopt, "zero"},
      {"abc1", std::nullopt, "no number"},
      {"-5.0", std::nullopt, "negative"},
      {"1e99999999", std::nullopt, "too large"},
      {"inf0", std::nullopt, "inf"},
      {"nan0", std::nullopt, "nan"},
      {"0x1p3", std::nullopt, "hexadecimal"},
  };
  // Has to come before the loop, which leaves a const.kor behind from its first pass on.
  EXPECT_EQ(kor_read(), std::nullopt) << "no file: " << describe(kor_read());
  for (const auto& c : cases) {
    put("const.kor", c.bytes);
    EXPECT_EQ(kor_read(), c.factor)
        << c.why << ": const.kor \"" << c.bytes << "\" gives " << describe(kor_read()) << ", expected "
        << describe(c.factor);
  }
}

// Only a file that is not there (or holds no factor) counts as missing;
// anything else that keeps its bytes from being read is a read error.
TEST_F(KorRead, WhatIsThereButCannotBeReadIsAnErrorNotAMissingFile) {
  struct Case {
    const char* why;
    std::function<void()> make;
    // The texts for the directory and the two bad links are the C library's own error messages, so
    // they depend on its wording.
    const char* cause;  // nullptr: no error, no factor
  } cases[] = {
      {"no file at all", [] {}, nullptr},
      {"a link to nothing", [] { fs::create_symlink("nowhere", "const.kor"); }, nullptr},
      // Never opened, so the start-up cannot wait for a writer.
      {"a FIFO", [] { ASSERT_EQ(mkfifo("const.kor", 0666), 0); }, "not an ordinary file"},
      {"a directory", [] { fs::create_directory("const.kor"); }, "Is a directory"},
      {"a link to itself", [] { fs::create_symlink("const.kor", "const.kor"); }, "Too many levels of symbolic links"},
      {"a path through a file", [] { put("x", "11.5"); fs::create_symlink("x/const.kor", "const.kor"); },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    c.make();
    // Starts out non-empty, so the rows without a cause also prove that kor_read clears the text
    // and does not merely leave it alone.
    std::string err = "left over";
    EXPECT_EQ(kor_read(&err), std::nullopt) << c.why;
    if (c.cause) EXPECT_EQ(err, c.cause) << c.why;
    else EXPECT_EQ(err, "") << c.why;
    // Clears the way for the next row, since making a link or FIFO fails where the name is taken.
    // remove_all deletes a link itself without following it, and a name that does not exist is no
    // error.
    fs::remove_all("const.kor");
    fs::remove_all("x");
  }
}

// ---------------------------------------------------------------------------
// zap_kor.

using ZapKor = InDir;

// Texts shorter than 4 characters are filled up with blanks to 4, because the reader rejects
// anything shorter: 12 is written as "12" and two blanks, 5 with three, while 1000 needs none.
TEST_F(ZapKor, WritesTheTextAndNothingElse) {
  const double trim1 = 11.48545 + 11.48545 / 10000;
  const NotationCase cases[] = {
      {11.48545, 13, "11.48545"}, {trim1, 13, "11.486598545"},
      {12, 13, "12  "},           {0.5, 13, "0.5 "},
      {1.5e-5, 13, "1.5e-05"},    {1e13, 13, "1e+13"},
      {1000, 13, "1000"},         {5, 13, "5   "},
  };
  for (const auto& c : cases) {
    std::string err;
    ASSERT_TRUE(zap_kor(c.value, &err)) << err;
    EXPECT_EQ(whole_file("const.kor"), c.text) << "for " << general_notation(c.value, 17);
    EXPECT_EQ(joined(names_here()), "const.kor") << "nothing is left beside it";
  }
}

TEST_F(ZapKor, ReplacesALongerOldContent) {
  put("const.kor", "1.234567890123e-05 and more old text");
  std::string err;
  ASSERT_TRUE(zap_kor(11.48545, &err)) << err;
  EXPECT_EQ(whole_file("const.kor"), "11.48545");
}

TEST_F(ZapKor, WhatIsWrittenIsReadBack) {
  // Texts of up to 10 characters come back exactly, those of 1 to 3 (with
  // their blanks) too; longer ones as their head.
  for (double v : {11.48545, 11.48545 + 11.48545 / 10000, 123.25, 1e13, 7.5e-3, 12.0, 0.5, 5.0}) {
    std::string err;
    ASSERT_TRUE(zap_kor(v, &err)) << err;
    // The text without its padding. Its first 10 characters, or all of them if there are fewer,
    // are converted independently of kor_read: 11.486598545 must come back as 11.4865985, and 12
    // as 12.
    const std::string text = general_notation(v, 13);
    double head = 0;
    std::from_chars(text.data(), text.data() + std::min<std::size_t>(text.size(), 10), head);
    EXPECT_EQ(kor_read(), head) << "const.kor \"" << text << "\"";
  }
}

// Saves the default factor under this umask; the saved file's st_mode, or 0
// with a test failure when it could not be saved.
mode_t saved_mode_under(mode_t mask) {
  // The umask belongs to the whole process, so it is put back before anything is checked or
  // returned.
  const mode_t old = umask(mask);
  std::string err;
  const bool ok = zap_kor(11.48545, &err);
  umask(old);
  struct stat st;
  EXPECT_TRUE(ok) << err;
  // Mode 0 is not a regular file, so the caller's checks on it do not pass by accident.
  if (!ok || stat("const.kor", &st) != 0) return 0;
  return st.st_mode;
}

TEST_F(ZapKor, NewFileIsAnOrdinaryFileOfTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    // Without this the second and third passes would replace an existing file, which keeps its
    // mode, and the umask would have no effect.
    fs::remove("const.kor");
    const mode_t st_mode = saved_mode_under(mask);
    EXPECT_TRUE(S_ISREG(st_mode));
    // Expected are 0644 for umask 022, 0666 for 0 and 0600 for 077.
    EXPECT_EQ(st_mode & 0777, 0666u & ~mask) << "with umask 0" << std::oct << mask;
  }
}

TEST_F(ZapKor, AnExistingFileKeepsItsMode) {
  // Under the umask 022 used here a new file would get 0644. None of these modes equals that, so a
  // save that forgot the old mode is noticed in each pass.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    put("const.kor", "12.5");
    // chmod ignores the umask, so the file has exactly this mode whatever put created it with.
    ASSERT_EQ(chmod("const.kor", mode), 0);
    const mode_t st_mode = saved_mode_under(022);
    EXPECT_EQ(st_mode & 0777, mode) << "mode 0" << std::oct << mode << " became 0" << (st_mode & 0777);
    EXPECT_EQ(whole_file("const.kor"), "11.48545");
    EXPECT_EQ(joined(names_here()), "const.kor");
  }
}

// Failing saves: each must return false with a cause and leave what was there.

TEST_F(ZapKor, DirectoryNamedConstKorStays) {
  fs::create_directory("const.kor");
  // Something inside shows that the directory is neither emptied nor swapped for a file.
  put("const.kor/inside", "x");
  std::string err;
  EXPECT_FALSE(zap_kor(11.48545, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(fs::is_directory("const.kor"));
  EXPECT_EQ(whole_file("const.kor/inside"), "x");
  EXPECT_EQ(joined(names_here()), "const.kor") << "the new file is removed again";
}

TEST_F(ZapKor, ReadOnlyConstKorKeepsItsFactor) {
  put("const.kor", "12.5");
  // Replaces the mode, leaving 0444. Renaming a new file over this one needs write permission on
  // the directory and not on the file, so the refusal cannot be left to the rename.
  fs::permissions("const.kor", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string err;
  EXPECT_FALSE(zap_kor(11.48545, &err));
  EXPECT_NE(err.find("read-only"), std::string::npos) << err;
  EXPECT_EQ(whole_file("const.kor"), "12.5");
  EXPECT_EQ(joined(names_here()), "const.kor");
}

// A write cut short after the file was created (here by a file size limit of
// 4 bytes, so the first write is partial and the next one fails).
TEST_F(ZapKor, WriteCutShortLeavesTheOldFile) {
  put("const.kor", "12.34567");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; with the hard limit untouched, an ordinary process may raise
  // it again afterwards.
  small.rlim_cur = 4;
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that zap_kor can report, so it must be set before the limit is.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err;
  const bool ok = zap_kor(11.48545, &err);
  // Restored before any expectation runs, since the limit would also cut short whatever the test
  // program itself writes to a file.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_NE(err.find("writing"), std::string::npos) << err;
  EXPECT_EQ(whole_file("const.kor"), "12.34567");
  EXPECT_EQ(joined(names_here()), "const.kor") << "the cut-short file is removed";
}

TEST_F(ZapKor, VanishedDirectoryFailsWithACause) {
  fs::create_directory("gone");
  fs::current_path("gone");
  // Linux lets a process's current directory be removed; after that no file can be created in it.
  fs::remove(fs::path(dir_) / "gone");
  std::string err;
  EXPECT_FALSE(zap_kor(11.48545, &err));
  EXPECT_FALSE(err.empty());
  fs::current_path(dir_);
}

// No new file can be made beside it, so the writable file itself is
// rewritten (for root, whom the mode does not stop, by the usual rename).
TEST_F(ZapKor, ReadOnlyDirectoryRewritesAWritableFileInPlace) {
  // Three characters longer than the new text: rewriting in place without cutting the file would
  // leave "11.48545891".
  put("const.kor", "12.34567891");
  // Without write permission no entry can be added, renamed or removed, yet existing files can
  // still be opened and the names listed. TearDown gives the permission back.
  fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec);
  std::string err;
  EXPECT_TRUE(zap_kor(11.48545, &err)) << err;
  EXPECT_EQ(whole_file("const.kor"), "11.48545") << "the longer old text is gone";
  EXPECT_EQ(joined(names_here()), "const.kor");
}

// On a small tmpfs of its own, in a private mount namespace of a child
// process: a full filesystem and a read-only one fail for root as well.
struct TmpfsOutcome {
  // When not empty, the remaining fields mean nothing.
  std::string skip;  // why it could not be set up
  bool saved = false;
  std::string err, content, names;
};

// A forked child mounts the filesystem, saves there and sends its findings through a pipe; the
// parent takes them apart. A report starts with S and the reason for skipping, or with R and four
// fields separated by zero bytes: saved flag, error, content of const.kor, names.
TmpfsOutcome save_on_tmpfs(const std::string& dir, bool read_only) {
  int fds[2];
  TmpfsOutcome out;
  if (pipe(fds) != 0) {
    out.skip = "no pipe";
    return out;
  }
  // A failed fork also takes the parent's path: the pipe then ends at once without data and the
  // outcome is a skip.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    // Does not return, so a failed set-up step ends the child there. _exit leaves out the exit
    // handlers and buffered output copied from the parent, which would otherwise run or appear
    // twice.
    auto finish = [&](const std::string& r) {
      if (write(fds[1], r.data(), r.size()) < 0) _exit(2);
      _exit(0);
    };
    // The new namespace needs privileges, hence the skip. Marking all mounts private keeps the
    // tmpfs from spreading to the parent's namespace, and it disappears with the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      finish(std::string("S") + "no private mount namespace: " + std::strerror(errno));
    if (mount("tovraks-test", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
      finish(std::string("S") + "cannot mount a tmpfs: " + std::strerror(errno));
    // Must follow the mount: a directory entered earlier would still be the one underneath it.
    if (chdir(dir.c_str()) != 0) finish("Sno chdir");
    {
      // The inner block closes the stream, so the bytes are stored before the space runs out, and
      // no file is open for writing, which would make the read-only remount fail.
      std::ofstream o("const.kor", std::ios::binary);
      o << "12.34567";
    }
    if (read_only) {
      if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        finish(std::string("S") + "cannot remount read-only: " + std::strerror(errno));
    } else {
      // Fill it up.
      int f = open("filler", O_WRONLY | O_CREAT, 0666);
      char block[512] = {};
      // Goes on until a write fails for lack of space, so that nothing is left for a new file's
      // data.
      while (write(f, block, sizeof block) > 0) {
      }
      close(f);
    }
    std::string err;
    const bool saved = zap_kor(11.48545, &err);
    std::string names;
    for (const auto& e : fs::directory_iterator("."))
      if (e.path().filename() != "filler") names += e.path().filename().string() + " ";
    // The content and names are gathered here because the parent cannot see this mount. The zero
    // bytes are added as single characters; within a literal they would end the string.
    finish(std::string("R") + (saved ? "1" : "0") + '\0' + err + '\0' + whole_file("const.kor") + '\0' + names);
  }
  // While the parent held its own copy of the write end, the read loop below would never see the
  // end of the data.
  close(fds[1]);
  std::string got;
  char buf[512];
  // Reads to the end before waiting for the child: the other way round, a child blocked on a full
  // pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got.empty()) {
    out.skip = "child gave no report";
    return out;
  }
  if (got[0] == 'S') {
    out.skip = got.substr(1);
    return out;
  }
  std::vector<std::string> parts;
  // Skips the leading letter.
  std::size_t start = 1;
  for (std::size_t p; (p = got.find('\0', start)) != std::string::npos; start = p + 1)
    parts.push_back(got.substr(start, p - start));
  // No zero byte follows the last field, so the loop leaves it over. Three separators thus give
  // four parts, and any other count is treated as garbled.
  parts.push_back(got.substr(start));
  if (parts.size() != 4) {
    out.skip = "garbled report";
    return out;
  }
  out.saved = parts[0] == "1";
  out.err = parts[1];
  out.content = parts[2];
  out.names = parts[3];
  return out;
}

TEST_F(ZapKor, FullOrReadOnlyFilesystemKeepsTheOldFile) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only filesystem" : "full filesystem");
    // No error when the directory is still there from the first pass; in this process it stays an
    // ordinary empty directory.
    fs::create_directories("mnt");
    const TmpfsOutcome o = save_on_tmpfs((fs::path(dir_) / "mnt").string(), read_only);
    // Leaves the whole test and not just this pass, so a set-up that fails for the full filesystem
    // skips the read-only one as well.
    if (!o.skip.empty()) GTEST_SKIP() << o.skip;
    EXPECT_FALSE(o.saved);
    EXPECT_FALSE(o.err.empty());
    EXPECT_EQ(o.content, "12.34567") << "const.kor after the failed save";
    // The blank at the end belongs to the report, which puts one after each name.
    EXPECT_EQ(o.names, "const.kor ") << "names left beside the filler";
  }
}

}  // namespace
