// The BIOS-like services alone: the hooks through which they reach the
// services above them, and the end they take part in, with no platform set
// up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/private/speaker.h"
#include "platform/bios/service.h"
#include "platform/lifecycle/lifecycle.h"

namespace {

std::vector<Service> g_served;
int g_taken = 0;
int g_ran_out = 0;
std::vector<unsigned> g_tones;

BiosHooks recording_hooks() {
  BiosHooks h;
  h.service = [](Service kind) { g_served.push_back(kind); };
  h.key_taken = [] { ++g_taken; };
  h.keys_ran_out = [] { ++g_ran_out; };
  h.tone_changed = [](unsigned hz) { g_tones.push_back(hz); };
  return h;
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_served.clear();
    g_taken = g_ran_out = 0;
    g_tones.clear();
    keyboard_clear();
    bios_set_hooks(recording_hooks());
  }
  void TearDown() override {
    nosound();
    bios_set_hooks({});
    keyboard_clear();
  }
};

TEST_F(Hooks, LooksWaitsAndPausesReachTheServiceAboveAndOnlyATakenKeyIsReported) {
  constexpr int kEnter = 0x1C0D;
  EXPECT_EQ(bioskey(1), 0);
  EXPECT_EQ(g_ran_out, 1) << "an empty look must tell the service above";
  ASSERT_TRUE(keyboard_push(kEnter));
  EXPECT_EQ(bioskey(1), kEnter);
  EXPECT_EQ(g_taken, 0) << "a look must not take the key";
  EXPECT_EQ(bioskey(0), kEnter);
  EXPECT_EQ(g_taken, 1);
  delay(0);
  EXPECT_EQ(g_served,
            (std::vector<Service>{Service::look, Service::look, Service::wait, Service::pause}));
}

TEST_F(Hooks, TheSpeakerReportsEachChangeOfToneOnce) {
  sound(440);
  sound(440);
  sound(880);
  nosound();
  nosound();
  EXPECT_EQ(g_tones, (std::vector<unsigned>{440, 880, 0}));
}

TEST(NoHooks, ServicesWorkAloneAndAQuitEndsWithStatus0) {
  bios_set_hooks({});
  keyboard_clear();
  EXPECT_EQ(bioskey(1), 0) << "no key script above: an empty look just finds nothing";
  ASSERT_TRUE(keyboard_push(0x3B00));
  EXPECT_EQ(bioskey(0), 0x3B00);
  sound(440);
  EXPECT_EQ(speaker_frequency(), 440u);
  nosound();
  EXPECT_EXIT(
      {
        request_quit();
        bioskey(1);
        std::fputs("the quit was not seen", stderr);
        std::_Exit(9);
      },
      testing::ExitedWithCode(0), "^$");
}

// The program's end: each clean-up in the order it was added, once however
// often it was added; the BIOS's own (terminal and tone) added first, as the
// set-up does.
TEST(ExitList, CleanUpsRunInOrderOnceEachAfterTheToneIsOff) {
  EXPECT_EXIT(
      {
        BiosHooks h;
        h.tone_changed = [](unsigned hz) { std::fprintf(stderr, "tone %u;", hz); };
        bios_set_hooks(h);
        sound(440);
        exit_list_add(bios_restore);
        exit_list_add([] { std::fputs("ports;", stderr); });
        exit_list_add([] { std::fputs("shot;", stderr); });
        auto* window = +[] { std::fputs("window;", stderr); };
        exit_list_add(window);
        exit_list_add(window);
        exit_program(5);
      },
      testing::ExitedWithCode(5), "^tone 440;tone 0;ports;shot;window;$");
}

}  // namespace
