// The BIOS tick count, the virtual clock and the waits on it.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "platform/bios/bios.h"
#include "platform/bios/vclock.h"
#include "platform/host/platform.h"

namespace {

// These tests check the conversion from nanoseconds since midnight to BIOS ticks, then the clock
// built on it, in virtual and in real time. Each clock test first calls setup, which configures
// the platform afresh; in virtual mode that puts the clock count at 0 and the time of day at noon.
// From there virtual time moves only by delays, waits, explicit advances and the cost of each tick
// read, so exact values can be expected. Real time allows only bounds.
void setup(bool virtual_time) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = true;
  c.virtual_time = virtual_time;
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
}

// Unsigned 64-bit, so that products such as 12 * 3600 * kSecond, about 4.3e13, do not overflow.
constexpr std::uint64_t kSecond = 1000000000ULL;

}  // namespace

TEST(BiosTicks, CountAt1193180Over65536TicksASecondFromMidnight) {
  struct Case {
    std::uint64_t ns;
    long ticks;
  } cases[] = {
      {0, 0},
      {54925493, 0},                   // the first tick lasts 65536/1193180 s
      {54925494, 1},
      {kSecond, 18},                   // 18.2 a second
      {3600 * kSecond, 65543},         // 65543.2 an hour
      {12 * 3600 * kSecond, 786520},   // noon
      {kNsPerDay - 1, 1573040},        // the day's last tick: the BIOS's own wrap value
      {kNsPerDay, 0},                  // and midnight again
  };
  for (const Case& c : cases) EXPECT_EQ(bios_ticks_at(c.ns), c.ticks) << c.ns << " ns";
  // A day holds about 1573040.04 ticks, so tick 1573040 is cut short by midnight after some 2.1
  // ms.
  EXPECT_EQ(bios_ticks_at(kNsPerDay - 1), kBiosTicksPerDayApprox);
}

TEST(VirtualClock, StartsAtNoonAndEachTickReadCostsItsModelledTime) {
  setup(true);
  EXPECT_TRUE(clock_is_virtual());
  EXPECT_EQ(clock_ns(), 0u);
  EXPECT_EQ(biostime(0, 0), 786520);
  EXPECT_EQ(clock_ns(), kBiostimeReadCostNs);
  // Reads through one whole tick: the count the automatic calibration sees.
  long t0 = biostime(0, 0);
  // Runs up to a tick boundary, so that the count below covers a whole tick and not the rest of
  // one.
  while (biostime(0, 0) == t0) {
  }
  t0 = biostime(0, 0);
  long reads = 0;
  while (biostime(0, 0) == t0) ++reads;
  EXPECT_EQ(biostime(0, 0), t0 + 1);
  EXPECT_LE(reads, static_cast<long>(54925494 / kBiostimeReadCostNs));
  // Two reads of the tick go uncounted: the one that ended the first loop and the one that set t0.
  EXPECT_GE(reads, static_cast<long>(54925494 / kBiostimeReadCostNs) - 2);
}

TEST(VirtualClock, DelaysAdvancesAndWaitsMoveItExactly) {
  setup(true);
  delay(50);
  EXPECT_EQ(clock_ns(), 50000000u);
  clock_advance_ns(1234);
  EXPECT_EQ(clock_ns(), 50001234u);
  // The argument is a point on the clock, not a duration: this moves it by 9998766 ns.
  wait_until_ns(60000000);
  EXPECT_EQ(clock_ns(), 60000000u);
  wait_until_ns(10);
  EXPECT_EQ(clock_ns(), 60000000u) << "a wait for a past time must not turn the clock back";
  delay(0);
  EXPECT_EQ(clock_ns(), 60000000u);
}

TEST(VirtualClock, RepeatsExactlyFromEverySetUp) {
  setup(true);
  // 700 ms is over 12 ticks, so time left over from the first setup would show in the count below.
  delay(700);
  biostime(0, 0);
  setup(true);
  EXPECT_EQ(clock_ns(), 0u);
  EXPECT_EQ(biostime(0, 0), 786520);
}

TEST(VirtualClock, TickCountWrapsToZeroAtMidnight) {
  setup(true);
  delay(10);
  clock_set_time_of_day_ns(kNsPerDay - 30000000);  // 30 ms before midnight
  EXPECT_EQ(clock_ns(), 10000000u) << "setting the time of day leaves the clock count alone";
  // 30 ms is more than the last tick's 2.1 ms, so the count is still one short of its maximum.
  EXPECT_EQ(biostime(0, 0), 1573039);
  delay(29);  // into the day's last tick, which lasts only 2.1 ms
  EXPECT_EQ(biostime(0, 0), 1573040);
  delay(1);
  EXPECT_EQ(biostime(0, 0), 0);
  delay(55);
  EXPECT_EQ(biostime(0, 0), 1);
}

TEST(VirtualClock, SettingTheTickCountMovesTheTimeOfDay) {
  setup(true);
  EXPECT_EQ(biostime(1, 1573040), 1573040);
  EXPECT_EQ(biostime(0, 0), 1573040);
  // At most 2.1 ms remain before midnight, so 55 ms crosses it and stops short of tick 1, due 54.9
  // ms into the new day.
  delay(55);
  EXPECT_EQ(biostime(0, 0), 0);
}

TEST(RealClock, TicksFollowTheLocalTimeOfDay) {
  setup(false);
  EXPECT_FALSE(clock_is_virtual());
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  long seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  // Whole seconds round down and were taken before the tick read, so the count cannot be lower;
  // the fraction dropped adds up to 18 ticks.
  long expected = bios_ticks_at(static_cast<std::uint64_t>(seconds) * kSecond);
  long ticks = biostime(0, 0);
  // The count may wrap to 0 between the two readings.
  if (seconds > 86390) GTEST_SKIP() << "too close to midnight to compare";
  EXPECT_GE(ticks, expected);
  EXPECT_LE(ticks, expected + 40) << "within two seconds of the time of day";
}

TEST(RealClock, DelayAndWaitTakeAtLeastTheirTime) {
  setup(false);
  std::uint64_t t0 = clock_ns();
  delay(20);
  std::uint64_t t1 = clock_ns();
  EXPECT_GE(t1 - t0, 20000000u);
  wait_until_ns(t1 + 3000000);
  EXPECT_GE(clock_ns(), t1 + 3000000);
  clock_advance_ns(kSecond);  // only the virtual clock moves by decree
  // Holds as long as the steps since t1 take under a second of real time.
  EXPECT_LT(clock_ns(), t1 + kSecond);
}
