// The speaker's tone log: one line per change, on the program's clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bios/bios.h"
#include "platform/bios/private/speaker.h"
#include "platform/bios/vclock.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "tests/test_support.h"

namespace {

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void setup(const std::string& tone_log) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = true;
  c.virtual_time = true;
  c.tone_log = tone_log;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
}

}  // namespace

TEST(ToneLog, OneLinePerChangeInMillisecondsOfTheProgramClock) {
  std::string log = fresh_dir("tone-log") + "/t.txt";
  setup(log);
  sound(440);
  delay(50);
  nosound();
  delay(100);
  sound(440);
  sound(440);  // the same tone again is no change
  delay(7);
  sound(1855);  // a new pitch is
  clock_advance_ns(999999);
  nosound();
  nosound();
  sound(0);  // silence, however it is asked for
  EXPECT_EQ(speaker_frequency(), 0u);
  EXPECT_EQ(text_of(log), "0 440\n50 0\n150 440\n157 1855\n157 0\n");
}

TEST(ToneLog, ASetUpStartsSilentAndCountsFromZero) {
  std::string dir = fresh_dir("tone-log-again");
  setup(dir + "/first.txt");
  sound(600);
  delay(30);
  setup(dir + "/second.txt");
  EXPECT_EQ(speaker_frequency(), 0u);
  sound(600);
  EXPECT_EQ(text_of(dir + "/first.txt"), "0 600\n");
  EXPECT_EQ(text_of(dir + "/second.txt"), "0 600\n") << "the tone left on must not count as sounding";
}

TEST(ToneLog, TheProgramsEndSilencesTheTone) {
  std::string log = fresh_dir("tone-log-end") + "/t.txt";
  EXPECT_EXIT(
      {
        setup(log);
        sound(1000);
        delay(30);
        exit_program(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(text_of(log), "0 1000\n30 0\n");
}

TEST(ToneLog, UnwritableLogFailsTheSetUp) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.headless = c.mute = true;
  c.tone_log = fresh_dir("tone-log-bad") + "/no/such/dir/t.txt";
  std::string err;
  EXPECT_FALSE(platform_setup(c, &err));
  EXPECT_NE(err.find(c.tone_log), std::string::npos) << err;
}

TEST(ToneLog, WrongPortAnswerBeepsThreeTimes) {
  std::string dir = fresh_dir("tone-log-run");
  RunResult r = run_tovraks({"--headless", "--virtual-time", "--sim", "100n", "--keys", "x",
                             "--tone-log", "t.txt"},
                            dir);
  EXPECT_EQ(r.status, kExitScriptDone) << r.err;
  // Three 440 Hz tones of 50 ms, 100 ms of silence after each.
  EXPECT_EQ(text_of(dir + "/t.txt"), "0 440\n50 0\n150 440\n200 0\n300 440\n350 0\n");
}

// With sound on and SDL made to try ALSA, a machine without a sound card
// (like this one) gets pages of ALSA configuration errors unless the meter
// takes them; standard error keeps the program's own lines only.
TEST(Sound, NoCardGivesNoAlsaMessages) {
  const char* old = std::getenv("SDL_AUDIODRIVER");
  const std::string saved = old ? old : "";
  setenv("SDL_AUDIODRIVER", "alsa", 1);
  const std::string dir = fresh_dir("sound-alsa");
  std::ofstream(dir + "/const.kor") << "11.48545";
  RunResult r = run_tovraks({"--headless", "--sim", "100n", "--keys", "1 n +200ms End"}, dir);
  if (old) setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
  else unsetenv("SDL_AUDIODRIVER");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
}
