// The key script: its tokens, when its keys arrive, its shots, and the end of
// a headless run once it is used up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "tests/test_support.h"

namespace {

// Drives the key script through the calls a running program uses: platform_setup() takes the
// script, bioskey() and getch() fetch its keys, delay() lets time pass and clock_ns() tells how
// far the clock went. The parse tests check the items or the refusal; the timing and shot tests
// call setup() first, then mix looks, delays and pushed keys. A spent script ends the process, so
// the end tests work in child processes.
PlatformConfig config(const std::string& keys, bool virtual_time = true) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = true;
  c.virtual_time = virtual_time;
  c.keys = keys;
  return c;
}

// On failure ASSERT_TRUE leaves only this helper; the calling test goes on with the failure
// recorded. Setting up again puts the virtual clock back to 0, which tests that call this in a
// loop rely on.
void setup(const std::string& keys, bool virtual_time = true) {
  std::string err;
  ASSERT_TRUE(platform_setup(config(keys, virtual_time), &err)) << err;
}

std::uint64_t ms_now() { return clock_ns() / 1000000; }

}  // namespace

TEST(KeyScriptParse, UnknownTokensAreNamedInOneLine) {
  struct Case {
    const char* keys;
    const char* bad;
  } cases[] = {
      {"F13", "F13"},       {"1 2 bogus 3", "bogus"}, {"C-", "C-"},       {"X-1", "X-1"},
      {"+5", "+5"},         {"+5min", "+5min"},       {"+ms", "+ms"},     {"+-5ms", "+-5ms"},
      {"+1.5s", "+1.5s"},   {"shot:", "shot:"},       {"C-1", "C-1"},     {"A-", "A-"},
      {"\xc3\xa9", "\xc3\xa9"}, {"Enterr", "Enterr"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(platform_setup(config(c.keys), &err)) << c.keys;
    // The quotes are part of the search: for "1 2 bogus 3" the message must hold "bogus" in quotes
    // by itself, so quoting the whole script would not pass.
    EXPECT_NE(err.find(std::string("\"") + c.bad + "\""), std::string::npos) << c.keys << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

TEST(KeyScriptParse, PausesShotsAndKeysInTheirOrder) {
  std::vector<ScriptItem> items;
  std::string err;
  ASSERT_TRUE(key_script_parse("  1\t+500ms +2s shot:a b  Enter +0ms ", &items, &err)) << err;
  ASSERT_EQ(items.size(), 7u);
  // A key is one word, scan code in the high byte and character in the low: 0x02 for the 1 key and
  // 0x31 for '1'. A key without a character, such as End (0x4F00), has 0 there.
  EXPECT_EQ(items[0].code, 0x0231);
  EXPECT_EQ(items[1].pause_ns, 500000000u);
  EXPECT_EQ(items[2].pause_ns, 2000000000u);
  EXPECT_EQ(items[3].kind, ScriptItem::Kind::shot);
  EXPECT_EQ(items[3].file, "a");
  EXPECT_EQ(items[4].code, 0x3062) << "blanks separate tokens, even after shot:";
  EXPECT_EQ(items[5].code, 0x1C0D);
  EXPECT_EQ(items[6].kind, ScriptItem::Kind::pause);
  EXPECT_EQ(items[6].pause_ns, 0u);
}

TEST(KeyScriptParse, TheProgramRefusesAnUnknownTokenWithStatus2) {
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n", "--keys", "1 Fx"},
                            fresh_dir("script-bad"));
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_NE(r.err.find("Fx"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A key file: the same tokens as --keys, any white space between them, # to
// the end of a line a comment, and no limit of the command line's size.
TEST(KeyScriptFile, CommentsAndAnyWhiteSpaceSeparateTheSameTokens) {
  const std::string dir = fresh_dir("script-file");
  const std::string path = dir + "/keys.txt";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    // Each piece tries one rule: a comma inside a comment, CR LF line ends, a # within a token, an
    // End commented out, a last line without a newline. Only 1, n, the comma, the shot and End may
    // come through.
    std::fputs("# the port, then keep the factor\r\n1\tn # trailing comment , not a key\n"
               "\v\f,\r\n  shot:a#b.png   #\n#End\nEnd",
               f);
    std::fclose(f);
  }
  std::string tokens, err;
  ASSERT_TRUE(key_script_read_file(path, &tokens, &err)) << err;
  std::vector<ScriptItem> items;
  ASSERT_TRUE(key_script_parse(tokens, &items, &err)) << err << " in \"" << tokens << "\"";
  ASSERT_EQ(items.size(), 5u) << tokens;
  EXPECT_EQ(items[0].code, 0x0231);
  EXPECT_EQ(items[1].code, 0x316E);
  EXPECT_EQ(items[2].code, 0x332C) << "a comma after vertical tab and form feed";
  EXPECT_EQ(items[3].file, "a#b.png") << "a # inside a token is part of it";
  EXPECT_EQ(items[4].code, 0x4F00) << "End after the commented-out one";

  EXPECT_FALSE(key_script_read_file(dir + "/none.txt", &tokens, &err));
  EXPECT_EQ(err, "cannot read the key file " + dir + "/none.txt: No such file or directory");
}

// 40000 pauses of 5 bytes make 200000 bytes, above the 131072 that Linux allows for one argument.
// Pauses of 0 ms add bulk without moving the clock.
TEST(KeyScriptFile, TheProgramRunsAFileLargerThanTheArgumentLimitAfterItsKeys) {
  const std::string dir = fresh_dir("script-file-run");
  {
    std::FILE* f = std::fopen((dir + "/keys.txt").c_str(), "w");
    // 200 KiB of pauses, more than a command line may carry, then the trim.
    for (int n = 0; n < 40000; ++n) std::fputs(n % 8 ? "+0ms " : "+0ms\n", f);
    std::fputs("# trim once and save\n,\nEnd\n", f);
    std::fclose(f);
  }
  std::FILE* kor = std::fopen((dir + "/const.kor").c_str(), "w");
  std::fputs("12.5", kor);
  std::fclose(kor);
  RunResult r = run_tovraks(
      {"--headless", "--virtual-time", "--mute", "--sim", "100n", "--keys", "1 n", "--keys-file", "keys.txt"}, dir);
  EXPECT_EQ(r.status, kExitOk) << r.err;
  std::FILE* in = std::fopen((dir + "/const.kor").c_str(), "r");
  char buf[32] = {};
  ASSERT_NE(in, nullptr);
  std::fread(buf, 1, sizeof buf - 1, in);
  std::fclose(in);
  // The one comma raised 12.5 by a ten-thousandth of itself, 0.00125.
  EXPECT_STREQ(buf, "12.50125") << "the file's ',' came after --keys' 1 n";

  r = run_tovraks({"--headless", "--sim", "100n", "--keys-file", "missing.txt"}, dir);
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_EQ(r.err, "tovraks: cannot read the key file missing.txt: No such file or directory\n");
}

// bioskey(1) looks and bioskey(0) takes, waiting if it must. Due times in ms: 1 at 0, 2 at 500, 3
// at 500+1000=1500, 4 at 1500+250=1750. The delays end at 100, 800 and 3500, so 2 and 3 are waited
// for while 4 is overdue.
TEST(KeyScriptTiming, PausesCountFromWhenThePreviousKeyWasTaken) {
  setup("1 +500ms 2 +1s 3 +250ms 4");
  EXPECT_EQ(bioskey(0), 0x0231);
  EXPECT_EQ(ms_now(), 0u) << "the first key is there at once";
  delay(100);
  EXPECT_EQ(bioskey(1), 0) << "the 500 ms are not over";
  EXPECT_EQ(bioskey(0), 0x0332);
  EXPECT_EQ(ms_now(), 500u) << "waiting jumps the virtual clock to the key";
  delay(300);
  EXPECT_EQ(bioskey(0), 0x0433);
  EXPECT_EQ(ms_now(), 1500u) << "the pause counts from the take, not from the last look";
  delay(2000);  // the 250 ms after 3 passed meanwhile: 4 is waiting
  EXPECT_EQ(bioskey(1), 0x0534);
  EXPECT_EQ(bioskey(0), 0x0534);
  EXPECT_EQ(ms_now(), 3500u) << "a key already due must not move the clock";
}

TEST(KeyScriptTiming, AKeyAlreadyWaitingComesFirst) {
  setup("1 2");
  keyboard_push(0x1C0D);
  EXPECT_EQ(bioskey(0), 0x1C0D);
  EXPECT_EQ(bioskey(0), 0x0231);
  EXPECT_EQ(bioskey(0), 0x0332);
}

TEST(KeyScriptTiming, ScriptKeysArriveOneAtATime) {
  setup("1 2");
  // This look is what releases 1 into the keyboard queue, so the Enter pushed next lines up behind
  // it.
  EXPECT_EQ(bioskey(1), 0x0231);
  keyboard_push(0x1C0D);  // typed while 1 waits: before 2, which is not yet released
  EXPECT_EQ(bioskey(0), 0x0231);
  EXPECT_EQ(bioskey(0), 0x1C0D);
  EXPECT_EQ(bioskey(0), 0x0332);
}

// Keys from the window or from remote control (their commands arrive as
// kKeyMailbox) are taken between the script's own: the script's pause still
// runs its whole time from the script's key.
TEST(KeyScriptTiming, OtherKeysTakenDuringAPauseLeaveItsTime) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"Enter from the window", 0x1C0D}, {"F1 from the window", 0x3B00}, {"a remote command", kKeyMailbox}};
  for (const Case& c : cases) {
    // Times in each round: 1 is taken at 0, the other keys at 100 and 200, 2 at 500 and the last
    // other key at 900. The trailing second counts from 500 and ends at 1500 ms; counted from 900
    // it would end at 1900.
    setup("1 +500ms 2 +1s");
    EXPECT_EQ(bioskey(0), 0x0231) << c.name;
    delay(100);
    keyboard_push(static_cast<std::uint16_t>(c.code));
    EXPECT_EQ(bioskey(0), c.code) << c.name;
    delay(100);
    keyboard_push(static_cast<std::uint16_t>(c.code));  // and another, later in the pause
    EXPECT_EQ(bioskey(0), c.code) << c.name;
    EXPECT_EQ(bioskey(0), 0x0332) << c.name;
    EXPECT_EQ(ms_now(), 500u) << c.name << ": the pause was cut short or moved";
    delay(400);
    keyboard_push(static_cast<std::uint16_t>(c.code));
    EXPECT_EQ(bioskey(0), c.code) << c.name;
    EXPECT_FALSE(key_script_done()) << c.name << ": the trailing pause ended early";
    EXPECT_EQ(key_script_next_due_ns(), 1500000000u) << c.name;
  }
}

TEST(KeyScriptTiming, RealTimeWaitSleeps) {
  setup("+300ms 1", /*virtual_time=*/false);
  rusage before, after;
  // RUSAGE_SELF gives the processor time of the whole process. A wait of 0.3 s that spun would use
  // about 0.3 s of it; the limit below is half the wait, 0.15 s.
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bioskey(0), 0x0231);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               1e-6 * ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec));
  // The lower bound is checked on the program's clock: start is read only after setup(), so the
  // wall time measured may fall a little short of 300 ms.
  EXPECT_GE(ms_now(), 300u) << "the key came before its time on the program's clock";
  EXPECT_LT(cpu, waited / 2) << "the wait for a delayed key must sleep, not spin";
}

TEST(KeyScriptShots, WrittenWhereAKeyInTheirPlaceWouldBeTaken) {
  std::string dir = fresh_dir("script-shots");
  std::string a = dir + "/a.png", b = dir + "/b.png", c = dir + "/c.png";
  // The pixel at (0,0) dates each picture: its colour changes between the looks, so the colour
  // found in a file tells which look wrote it.
  setup("shot:" + a + " 1 shot:" + b + " +100ms shot:" + c + " 2");
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  putpixel(0, 0, 4);
  EXPECT_EQ(bioskey(1), 0x0231) << "the shot at the head goes at once, and the key after it";
  putpixel(0, 0, 5);
  EXPECT_EQ(bioskey(1), 0x0231);
  EXPECT_TRUE(read_screenshot(b).empty()) << "b must wait until 1 is taken";
  EXPECT_EQ(bioskey(0), 0x0231);
  putpixel(0, 0, 6);
  // With 1 gone, this look writes b at time 0 and starts the 100 ms; no key is due, so it returns
  // 0.
  EXPECT_EQ(bioskey(1), 0);
  delay(50);
  EXPECT_TRUE(read_screenshot(c).empty()) << "c comes 100 ms after b";
  putpixel(0, 0, 9);
  EXPECT_EQ(bioskey(0), 0x0332);
  EXPECT_EQ(ms_now(), 100u);
  std::vector<int> pa = read_screenshot(a), pb = read_screenshot(b), pc = read_screenshot(c);
  ASSERT_FALSE(pa.empty());
  ASSERT_FALSE(pb.empty());
  ASSERT_FALSE(pc.empty());
  EXPECT_EQ(pa[0], 4);
  EXPECT_EQ(pb[0], 6);
  EXPECT_EQ(pc[0], 9);
  closegraph();
}

// A pause is no look for a key: a shot that is due during it waits for the
// next look, where the screen shows what the pause led to.
TEST(KeyScriptShots, NotTakenInTheMiddleOfAPause) {
  std::string dir = fresh_dir("script-shot-pause");
  std::string a = dir + "/a.png";
  setup("1 +10ms shot:" + a + " 2");
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  EXPECT_EQ(bioskey(0), 0x0231);
  putpixel(0, 0, 4);
  // The shot is due at 10 ms and the delay ends at 50, but delay() does not look for a key. The
  // file is written by the bioskey(0) below, after the colour has become 5.
  delay(50);
  EXPECT_TRUE(read_screenshot(a).empty()) << "the shot came due inside the pause";
  putpixel(0, 0, 5);
  EXPECT_EQ(bioskey(0), 0x0332);
  std::vector<int> pa = read_screenshot(a);
  ASSERT_FALSE(pa.empty());
  EXPECT_EQ(pa[0], 5);
  closegraph();
}

using KeyScriptEnd = testing::Test;

// The one line the end says, after whatever the run wrote.
const std::string kRanOut =
    "tovraks: the key script ran out before End \\(add End to save the factor and end with 0\\)\n$";

// EXPECT_EXIT runs its block in a child process and matches the child's status and standard error.
// getch() gives 49 for '1' and, for F1, first 0 and then 59 (0x3B, its scan code). In the first
// block bioskey(1) ends the run although F1's second half is still pending. The exit(0) is reached
// only if the run did not end, and its status then fails the test.
TEST(KeyScriptEnd, LookAfterTheLastKeyEndsAHeadlessRunWithStatus3) {
  EXPECT_EXIT(
      {
        setup("1 F1");
        std::fprintf(stderr, "[%d]", getch());
        std::fprintf(stderr, "[%d]", getch());
        std::fprintf(stderr, "[%d]", bioskey(1) == 0 ? 0 : -1);  // never printed: the look ends it
        std::fprintf(stderr, "[%d]", getch());
        std::fprintf(stderr, "[%d]", getch());
        std::exit(0);
      },
      testing::ExitedWithCode(kExitScriptDone), "^\\[49\\]\\[0\\]" + kRanOut);
  EXPECT_EXIT(
      {
        setup("F1");
        std::fprintf(stderr, "[%d]", getch());
        std::fprintf(stderr, "[%d]", getch());  // the scan code half is still to come
        getch();
        std::exit(0);
      },
      testing::ExitedWithCode(kExitScriptDone), "^\\[0\\]\\[59\\]" + kRanOut);
}

TEST(KeyScriptEnd, ATrailingPauseRunsItsTimeFirst) {
  EXPECT_EXIT(
      {
        setup("1 +250ms");
        bioskey(0);
        for (;;) {
          // Written before the look, so the look that ends the run still leaves its time: the one
          // at 200 finds the 250 ms pause running, the one at 300 finds it over.
          std::fprintf(stderr, "t=%llu ", static_cast<unsigned long long>(ms_now()));
          bioskey(1);
          delay(100);
        }
      },
      testing::ExitedWithCode(kExitScriptDone), "^t=0 t=100 t=200 t=300 " + kRanOut);
  EXPECT_EXIT(
      {
        setup("+2s");
        bioskey(0);
        std::exit(0);
      },
      testing::ExitedWithCode(kExitScriptDone), "^" + kRanOut);
}

// Without --keys the script is spent from the start and has no pause to wait for, so the first
// look already ends the run.
TEST(KeyScriptEnd, NoKeysAtAllEndsAtTheFirstLook) {
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n"}, fresh_dir("script-none"));
  EXPECT_EQ(r.status, kExitScriptDone) << r.err;
}
