// Ports as the options name them: capacitances, I/O addresses, what
// port_configure accepts and refuses, and the messages of a port that cannot
// be opened. Nothing here opens a port.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/serial/private/backend.h"
#include "platform/serial/private/device.h"
#include "platform/serial/port.h"
#include "platform/serial/private/sim_probe.h"

namespace {

// A number with an optional fraction, then an optional lower-case prefix and an optional F in
// either case. Without a prefix the value is in farads, so "1" and "1F" both give 1.0. Leading
// zeros do not mean octal: "0010n" is 10e-9.
TEST(Capacitance, AcceptedForms) {
  const struct { const char* text; double farads; } cases[] = {
      {"22p", 22e-12},   {"100n", 100e-9}, {"4.7uF", 4.7e-6}, {"0.1u", 0.1e-6},
      {"1m", 1e-3},      {"1", 1.0},       {"1F", 1.0},       {"100nF", 100e-9},
      {"2.2\u00b5F", 2.2e-6}, {"470pf", 470e-12}, {".5n", 0.5e-9}, {"0010n", 10e-9},
  };
  for (const auto& c : cases) {
    // No case expects a negative value, so a parser that returns true without storing a result
    // fails the ratio check below.
    double f = -1;
    ASSERT_TRUE(parse_capacitance(c.text, &f)) << "refused: " << c.text;
    // The ratio is compared because the values run from 22e-12 to 1. An absolute tolerance of
    // 1e-12 would let "22p" be wrong by about 4.5 percent.
    EXPECT_NEAR(f / c.farads, 1.0, 1e-12) << c.text << " gave " << f << " F";
  }
}

// Several of these are numbers to strtod ("1e-9", "nan", "inf", "-1n" up to its suffix), so the
// parser has to be stricter than that. Zero is refused in any spelling, and so are blanks on
// either side and upper-case N and M.
TEST(Capacitance, RefusedForms) {
  const char* bad[] = {"",    "n",     "1x",   "-1n", "+1n",  "1e",  "1e-9", "nan",  "inf",
                       "0",   "0.0n",  "1.2.3n", "1 n", "1N",  "1M",  "F",    "1nFF", ".",
                       "1pn", "100n ", " 100n", "1,5n", "0x10n"};
  for (const char* text : bad) {
    double f = 42;
    EXPECT_FALSE(parse_capacitance(text, &f)) << "accepted: \"" << text << "\" as " << f;
    EXPECT_EQ(f, 42) << "a refused text must leave the value alone: " << text;
  }
}

// The unit is required and the result is in whole nanoseconds: "1.4ns" gives 1, while "0.4ns"
// would come to 0 and is refused like "0ms". At the top, "10s" passes and "11s" does not.
TEST(ReadTime, AcceptedAndRefusedForms) {
  const struct { const char* text; bool ok; std::uint64_t ns; } cases[] = {
      {"1ms", true, 1000000}, {"250us", true, 250000}, {"2.5\u00b5s", true, 2500},
      {"1198ns", true, 1198}, {"0.5s", true, 500000000}, {"10s", true, 10000000000},
      {"1.4ns", true, 1},
      {"", false, 0}, {"1", false, 0}, {"ms", false, 0}, {"0ms", false, 0}, {"0.4ns", false, 0},
      {"11s", false, 0}, {"-1ms", false, 0}, {"1 ms", false, 0}, {"1MS", false, 0},
      {"1e3ns", false, 0}, {"1msx", false, 0},
  };
  for (const auto& c : cases) {
    // No accepted case yields 42, so the one variable shows both a missing store on success and a
    // stray store on refusal.
    std::uint64_t ns = 42;
    EXPECT_EQ(parse_read_time(c.text, &ns), c.ok) << "\"" << c.text << "\"";
    EXPECT_EQ(ns, c.ok ? c.ns : 42) << c.text;
  }
}

// The base address must leave room for seven more below 0x10000: 0xFFF8 + 7 is 0xFFFF and fits,
// 0xFFF9 + 7 is 0x10000 and does not. Hex needs its prefix, so "3F8" is refused, while decimal
// 1016 is the same address as 0x3F8.
TEST(IoAddress, HexOrDecimalWithRoomForEightRegisters) {
  const struct { const char* text; bool ok; unsigned address; } cases[] = {
      {"0x3F8", true, 0x3F8}, {"0X2f8", true, 0x2F8}, {"1016", true, 1016},
      {"0xFFF8", true, 0xFFF8}, {"0", true, 0},
      {"", false, 0}, {"0x", false, 0}, {"3F8", false, 0}, {"-1", false, 0},
      {"+1016", false, 0}, {"0x10000", false, 0}, {"0xFFF9", false, 0}, {"0x3F8 ", false, 0},
      {"99999999999", false, 0}, {"0x-3F8", false, 0},
  };
  for (const auto& c : cases) {
    // Checked only after a success, where 7777, which no case expects, would show that nothing was
    // stored. What a refusal leaves here is not tested.
    unsigned a = 7777;
    EXPECT_EQ(parse_io_address(c.text, &a), c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(a, c.address) << c.text;
    }
  }
}

// Device paths here go to a stand-in that knows no port, so the transport
// probe finds nothing and nothing real is looked at.
const DeviceOps kNoDevices = {
    [](const char*, DeviceCause* cause) -> void* {
      *cause = {ENOENT, "No such file or directory"};
      // The cause is filled in before the null handle is returned, so the failed open reads like
      // that of a path that does not exist.
      return nullptr;
    },
    [](void*) {},
    [](void*, bool, bool) { return false; },
    [](void*, const LineFormat&) {},
    [](void*) { return -1; },
    [](DeviceCause*) {},
    [](const char*, PortEntry*) { return false; },
    [](std::vector<PortEntry>*, std::string*) { return true; },
};

// Port settings and the device operations outlive a single test, so the fixture puts both back
// after each one.
class Configure : public ::testing::Test {
 protected:
  void SetUp() override { device_set_ops(&kNoDevices); }
  void TearDown() override {
    std::string err;
    port_configure(1, "sim:open", &err);
    port_configure(2, "sim:open", &err);
    device_set_ops(nullptr);
  }
};

TEST_F(Configure, SpecsAcceptedOrRefusedWithTheirName) {
  const struct { int com; const char* port_name; bool ok; const char* names; } cases[] = {
      {1, "sim:100n", true, ""},        {2, "sim:4.7uF", true, ""},
      {1, "sim:open", true, ""},        {1, "sim:stuck", true, ""},
      {1, "io:0x3F8", true, ""},        {2, "io:760", true, ""},
      {1, "/dev/ttyNOSUCH", true, ""},  {2, "relative-name", true, ""},
      {1, "sim:1x", false, "sim:1x"},   {1, "sim:", false, "sim:"},
      {1, "sim:-1n", false, "sim:-1n"}, {2, "sim:Open", false, "sim:Open"},
      {1, "io:zz", false, "io:zz"},     {1, "io:0x10000", false, "io:0x10000"},
      {1, "io:", false, "io:"},         {1, "", false, "COM1"},
      {3, "sim:100n", false, "COM3"},   {0, "sim:100n", false, "COM0"},
      {1, "sim:stuck,read=1ms", true, ""}, {2, "sim:100n,read=250us", true, ""},
      {1, "sim:100n,read=", false, "sim:100n,read="}, {1, "sim:100n,read=1", false, ",read=1"},
      {1, "sim:100n,speed=1ms", false, ",speed=1ms"}, {1, "sim:,read=1ms", false, "sim:,read=1ms"},
      {1, "sim:100n,read=1ms,read=2ms", false, ",read=1ms,read=2ms"},
      {1, "sim:100n,", false, "sim:100n,"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(port_configure(c.com, c.port_name, &err), c.ok) << c.com << " \"" << c.port_name << "\": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find(c.names), std::string::npos) << "message must name " << c.names << ": " << err;
      EXPECT_EQ(err.find('\n'), std::string::npos) << "one line: " << err;
    }
  }
}

// A refusal must come before the old setting is given up. It is tried with a bad spec of the same
// kind and with one of another kind, and the probe is compared by address, not by its contents.
TEST_F(Configure, RefusedSpecKeepsThePortAsItWas) {
  std::string err;
  ASSERT_TRUE(port_configure(1, "sim:100n", &err)) << err;
  SimProbe* before = sim_probe(1);
  ASSERT_NE(before, nullptr);
  EXPECT_FALSE(port_configure(1, "sim:bad", &err));
  EXPECT_EQ(sim_probe(1), before) << "a refused port name replaced the configured probe";
  EXPECT_FALSE(port_configure(1, "io:nope", &err));
  EXPECT_EQ(sim_probe(1), before);
}

// The first three codes have wording of their own. EBUSY adds the cause, which here carries the
// program holding the port; EIO shows the cause as it is, and code 0 with an empty cause still has
// to say something.
TEST(OpenFailure, DeviceMessagesNameTheDeviceAndTheCause) {
  const struct { int code; const char* cause; const char* expect; } cases[] = {
      {EACCES, "Permission denied", "dialout"},
      {ENOENT, "No such file or directory", "no such device"},
      {ENOTTY, "Inappropriate ioctl for device", "not a serial port"},
      {EBUSY, "process 1234 (picocom)", "in use by another program: process 1234 (picocom)"},
      {EIO, "Input/output error", "Input/output error"},
      {0, "", "unknown error"},
  };
  for (const auto& c : cases) {
    std::string m = device_open_failure_message("/dev/ttyS7", c.code, c.cause);
    EXPECT_NE(m.find("/dev/ttyS7"), std::string::npos) << m;
    EXPECT_NE(m.find(c.expect), std::string::npos) << "expected \"" << c.expect << "\" in: " << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
  EXPECT_EQ(device_open_failure_message("/dev/ttyS7", ENOENT, "x").find("dialout"), std::string::npos)
      << "the group hint belongs to permission errors only";
}

// The message gives the whole block of eight registers, so 0x3F8 appears as 0x3F8-0x3FF. Only the
// EPERM case has to mention root and the capability; EINVAL gives the range followed by the plain
// cause.
TEST(OpenFailure, DirectIoRefusalNamesRootOrCapability) {
  std::string m = direct_io_failure_message(0x3F8, EPERM, "Operation not permitted");
  EXPECT_NE(m.find("0x3F8-0x3FF"), std::string::npos) << m;
  EXPECT_NE(m.find("root"), std::string::npos) << m;
  EXPECT_NE(m.find("CAP_SYS_RAWIO"), std::string::npos) << m;
  std::string other = direct_io_failure_message(0x2F8, EINVAL, "Invalid argument");
  EXPECT_NE(other.find("0x2F8-0x2FF: Invalid argument"), std::string::npos) << other;
  EXPECT_EQ(other.find("CAP_SYS_RAWIO"), std::string::npos) << other;
}

}  // namespace
