// The serial device backend against a stand-in for the serial library: lazy
// open, RTS/DTR and line format from the register writes, a port failing
// while the meter runs and coming back, the USB warning and the port list.
// No real device is ever opened here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/port.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/private/device.h"
#include "tests/test_support.h"

namespace {

// The tests drive the code as register traffic: one of these bases plus an offset such as kUartMsr
// names the register of one port.
constexpr unsigned kCom1 = 0x3F8, kCom2 = 0x2F8;

// One set_lines request. The defaulted equality lets a test compare the whole recorded sequence in
// a single EXPECT_EQ.
struct Lines {
  bool rts, dtr;
  bool operator==(const Lines&) const = default;
};

// What the stand-in device has been asked, and how it should answer.
struct Fake {
  int opens = 0, closes = 0, signal_reads = 0;
  int live = 0;  // handle now open, 0 for none
  bool open_fails = false;
  DeviceCause open_cause{ENOENT, "No such file or directory"};
  bool signals_fail = false, lines_fail = false;
  int msr = kMsrDcd;
  DeviceCause failure{EIO, "Input/output error"};
  std::vector<Lines> lines;
  std::vector<LineFormat> formats;
  std::map<std::string, PortEntry> known;
  std::vector<PortEntry> ports;
  bool list_fails = false;
  // Collected here and not asserted on the spot; TearDown fails the test if anything was recorded.
  std::vector<std::string> errors;  // misuse of the library seen by the stand-in
};

// The DeviceOps entries are plain function pointers, so their lambdas cannot capture the fixture
// and reach the current Fake through this pointer.
Fake* g_fake = nullptr;
// Only the addresses matter, as distinct handles; the integers themselves are never read.
int g_handles[64];

// Catches both a call with nothing open and a call with a handle from an earlier open, since live
// selects the one address accepted now.
void check(void* h, const char* op) {
  if (!g_fake->live || h != &g_handles[g_fake->live])
    g_fake->errors.push_back(std::string(op) + " on a handle that is not open");
}

// The initializers are positional, so they must stay in the order in which DeviceOps declares its
// members.
const DeviceOps kFakeOps = {
    [](const char*, DeviceCause* cause) -> void* {
      ++g_fake->opens;
      if (g_fake->live) g_fake->errors.push_back("opened while still open");
      if (g_fake->open_fails) {
        *cause = g_fake->open_cause;
        return nullptr;
      }
      // Stays within 1..63: it fits g_handles and never yields 0, which means no handle. The first
      // open gives 2, the second 3, so a handle kept across a reopen differs from the live one and
      // check reports it.
      g_fake->live = g_fake->opens % 63 + 1;
      return &g_handles[g_fake->live];
    },
    [](void* h) {
      check(h, "close");
      ++g_fake->closes;
      // From here on check reports any use of the closed handle, a second close included.
      g_fake->live = 0;
    },
    [](void* h, bool rts, bool dtr) {
      check(h, "set_lines");
      // Recorded even when the request is then refused, so lines holds what was asked, not what
      // took effect.
      g_fake->lines.push_back({rts, dtr});
      return !g_fake->lines_fail;
    },
    [](void* h, const LineFormat& f) {
      check(h, "set_format");
      g_fake->formats.push_back(f);
    },
    [](void* h) {
      check(h, "signals");
      ++g_fake->signal_reads;
      // A negative result stands for a failed query; the cause is then fetched separately through
      // the next entry.
      return g_fake->signals_fail ? -1 : g_fake->msr;
    },
    [](DeviceCause* cause) { *cause = g_fake->failure; },
    [](const char* path, PortEntry* e) {
      auto it = g_fake->known.find(path);
      // A path the test did not register is one about which nothing is known, which is different
      // from a known native port.
      if (it == g_fake->known.end()) return false;
      *e = it->second;
      return true;
    },
    [](std::vector<PortEntry>* out, std::string* err) {
      if (g_fake->list_fails) {
        *err = "cannot list the serial ports: no sysfs";
        return false;
      }
      *out = g_fake->ports;
      return true;
    },
};

PortEntry native_entry(const std::string& name) {
  PortEntry e;
  e.name = name;
  return e;
}

PortEntry usb_entry(const std::string& name) {
  PortEntry e;
  e.name = name;
  e.transport = PortTransport::usb;
  e.usb_manufacturer = "FTDI";
  e.usb_product = "FT232R USB UART";
  e.usb_vid = 0x0403;
  e.usb_pid = 0x6001;
  return e;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    device_set_ops(&kFakeOps);
  }
  void TearDown() override {
    ports_close_all();
    // Leave no device-backed port behind for the next test.
    std::string err;
    port_configure(1, "sim:open", &err);
    port_configure(2, "sim:open", &err);
    device_set_ops(nullptr);
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(fake.errors.empty()) << fake.errors.front();
    g_fake = nullptr;
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
  // calling test goes on.
  static void use(int com, const std::string& port_name) {
    std::string err;
    ASSERT_TRUE(port_configure(com, port_name, &err)) << port_name << ": " << err;
  }
  // A miniature of the meter's count: raise RTS, poll while DCD is active, lower RTS. It returns 0
  // if the first read already shows DCD inactive, and limit if DCD never drops, which makes limit
  // the guard against an endless loop.
  static long count(unsigned base, long limit) {
    outportb(base + kUartMcr, kMcrRts);
    long n = 0;
    while ((inportb(base + kUartMsr) & kMsrDcd) && n < limit) ++n;
    outportb(base + kUartMcr, 0);
    return n;
  }
  Fake fake;
};

TEST_F(Device, OpensOnlyAtFirstUseOfItsOwnPort) {
  use(1, "sim:100n");
  use(2, "/dev/ttyFAKE1");
  EXPECT_EQ(fake.opens, 0) << "configuring must not open the device";
  // COM1 is simulated here, so a read and a write on it must leave the device behind COM2
  // untouched.
  inportb(kCom1 + kUartMsr);
  outportb(kCom1 + kUartMcr, 0);
  EXPECT_EQ(fake.opens, 0) << "COM1's traffic opened COM2's device";
  // The first access is a register write and the second a read: either kind may open the device,
  // but only one of them does.
  outportb(kCom2 + kUartLcr, kLcrDlab);
  inportb(kCom2 + kUartMsr);
  EXPECT_EQ(fake.opens, 1) << "the device opens once, at its port's first access";
}

TEST_F(Device, McrDrivesRtsAndDtrWithoutRepeats) {
  use(1, "/dev/ttyFAKE0");
  // Seven writes give five requests: the leading 0x00 and the repeated kMcrRts change nothing. The
  // step from DTR alone to both lines shows that the two are tracked separately.
  const unsigned char mcr[] = {0x00, kMcrRts, kMcrRts, 0x00, kMcrDtr, kMcrRts | kMcrDtr, 0x00};
  for (unsigned char v : mcr) outportb(kCom1 + kUartMcr, v);
  // The open leaves both low, so the first MCR 0 asks nothing of the driver.
  const std::vector<Lines> want = {{true, false}, {false, false}, {false, true}, {true, true},
                                   {false, false}};
  EXPECT_EQ(fake.lines, want);
}

TEST_F(Device, LoopHeadSetsTheLineFormatOnceTheLatchCloses) {
  use(1, "/dev/ttyFAKE0");
  outportb(kCom1 + kUartLcr, 0x80);
  // While the latch is open, the first two register addresses hold the divisor. 0x0060 is 96, and
  // 115200 / 96 gives the 1200 baud expected below; LCR 0x00 means 5 data bits, 1 stop bit, no
  // parity.
  outportb(kCom1 + kUartDlm, 0x00);
  outportb(kCom1 + kUartDll, 0x60);
  EXPECT_TRUE(fake.formats.empty()) << "format set while the latch was still open";
  outportb(kCom1 + kUartLcr, 0x00);
  outportb(kCom1 + kUartIer, 0x00);
  // Fatal on purpose, because the next line indexes formats[0].
  ASSERT_EQ(fake.formats.size(), 1u);
  EXPECT_EQ(fake.formats[0], (LineFormat{1200, 5, 1, 'N'}));
  // The same programming again is not sent to the driver again.
  outportb(kCom1 + kUartLcr, 0x80);
  outportb(kCom1 + kUartLcr, 0x00);
  EXPECT_EQ(fake.formats.size(), 1u);
}

struct FormatCase {
  std::uint8_t lcr;
  std::uint16_t divisor;
  LineFormat want;
};

// Walks the LCR fields: bits 0-1 are the word length less 5, bit 2 the second stop bit, bits 3-5
// the parity. 0x1A is 0001 1010: length 2 + 5 = 7, one stop bit, parity on and even; divisor 384
// gives 115200 / 384 = 300 baud. The last case has the latch bit set, which must not disturb the
// format, and divisor 0, which must give baud 0 and not a division by zero.
TEST(LineFormat, FromLcrAndDivisor) {
  const FormatCase cases[] = {
      {0x00, 96, {1200, 5, 1, 'N'}},  {0x03, 1, {115200, 8, 1, 'N'}},
      {0x07, 12, {9600, 8, 2, 'N'}},  {0x1A, 384, {300, 7, 1, 'E'}},
      {0x0A, 6, {19200, 7, 1, 'O'}},  {0x2B, 3, {38400, 8, 1, 'M'}},
      {0x3B, 2, {57600, 8, 1, 'S'}},  {0x83, 0, {0, 8, 1, 'N'}},
  };
  for (const FormatCase& c : cases) {
    LineFormat f = line_format(c.lcr, c.divisor);
    EXPECT_EQ(f, c.want) << "LCR 0x" << std::hex << int(c.lcr) << " divisor " << std::dec
                         << c.divisor << ": got " << f.baud << " " << f.data_bits << f.parity
                         << f.stop_bits;
  }
}

// The library numbers CTS, DSR, DCD and RI as 1, 2, 4, 8, while the UART has RI below DCD, so a
// plain shift by four would swap the last two. Flags 5, CTS with DCD, become 0x10 | 0x80 = 0x90.
TEST(LineFormat, ModemStatusBitsFromTheLibrarysFlags) {
  const struct { unsigned flags; std::uint8_t msr; } cases[] = {
      {0, 0x00}, {1, 0x10}, {2, 0x20}, {4, 0x80}, {8, 0x40}, {15, 0xF0}, {5, 0x90}};
  for (const auto& c : cases)
    EXPECT_EQ(msr_of_signals(c.flags), c.msr) << "flags " << c.flags;
}

// Follows one port through failure, failed reopen, recovery and a second failure. The steps build
// on each other, so their order cannot be changed freely.
TEST_F(Device, ReadFailureShowsOneOpenCircuitAndTheNextStartReopens) {
  use(1, "/dev/ttyFAKE0");
  fake.msr = kMsrDcd;
  testing::internal::CaptureStderr();
  // The adapter goes away during a count: the count ends there.
  outportb(kCom1 + kUartMcr, kMcrRts);
  // Polled by hand and not through count, since the failure has to strike in the middle with RTS
  // still high.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(inportb(kCom1 + kUartMsr), kMsrDcd);
  fake.signals_fail = true;
  EXPECT_EQ(inportb(kCom1 + kUartMsr), 0) << "a failed read must read as DCD inactive";
  // With the tally frozen here, the three zeros that follow must be answered without asking the
  // device.
  int reads = fake.signal_reads;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(inportb(kCom1 + kUartMsr), 0);
  EXPECT_EQ(fake.signal_reads, reads) << "a failed port must not be queried in the count loop";
  // The count the failure ended is no count: the meter shows the open
  // circuit and stops, the port failed until then, however soon the device
  // returns.
  const int opens = fake.opens;
  // The device is healthy again from here, yet port_failed must still hold and no reopen may
  // happen: recovery waits for the next charge.
  fake.signals_fail = false;
  EXPECT_TRUE(port_failed(kCom1)) << "the meter must see why the count ended";
  outportb(kCom1 + kUartMcr, 0);
  ASSERT_FALSE(fake.lines.empty());
  EXPECT_EQ(fake.lines.back(), (Lines{false, false}))
      << "RTS lowered where it can be: the capacitor discharges";
  EXPECT_EQ(fake.opens, opens) << "no reopen before the meter has stopped";
  // Enter: the resume lowers RTS (nothing), the first charge tries the
  // device again; still gone.
  fake.open_fails = true;
  outportb(kCom1 + kUartMcr, 0);
  EXPECT_EQ(fake.opens, opens);
  EXPECT_EQ(count(kCom1, 100), 0);
  // Exactly one more attempt: the failed reopen must not be retried by each poll of the loop.
  EXPECT_EQ(fake.opens, opens + 1);
  std::string err = testing::internal::GetCapturedStderr();
  // Covers the read failure and the failed reopen together; with no success between them they are
  // one failure to the user.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, once; got:\n" << err;
  EXPECT_NE(err.find("/dev/ttyFAKE0"), std::string::npos) << err;
  EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
  // Plugged in again: Enter's charge reopens it, silently, format restored.
  fake.open_fails = false;
  outportb(kCom1 + kUartLcr, 0x80);
  outportb(kCom1 + kUartDll, 0x60);
  outportb(kCom1 + kUartLcr, 0x00);
  // Taken after the registers are programmed, so the one extra format expected below can only come
  // from the reopening that follows.
  std::size_t formats = fake.formats.size();
  testing::internal::CaptureStderr();
  outportb(kCom1 + kUartMcr, 0);
  EXPECT_EQ(count(kCom1, 50), 50) << "measuring must go on after the device came back";
  EXPECT_EQ(fake.formats.size(), formats + 1) << "the line format must be set on the new handle";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "recovery is silent";
  // A later failure is a new one, told again.
  testing::internal::CaptureStderr();
  fake.signals_fail = true;
  // The count of 50 above was a success, so this failure is reported afresh, unlike the failed
  // reopen earlier.
  EXPECT_EQ(count(kCom1, 50), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(Device, RefusedLinesCountAsAFailure) {
  use(1, "/dev/ttyFAKE0");
  fake.lines_fail = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(count(kCom1, 50), 0) << "a port that will not raise RTS reads as open";
  // The second refusal follows the first with no good count between, so the single line of stderr
  // checked below covers both.
  EXPECT_EQ(count(kCom1, 50), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  fake.lines_fail = false;
  EXPECT_EQ(count(kCom1, 50), 50);
}

TEST_F(Device, CloseLowersLinesOnceAndUseReopens) {
  use(1, "/dev/ttyFAKE0");
  outportb(kCom1 + kUartMcr, kMcrRts);
  ports_close_all();
  ASSERT_FALSE(fake.lines.empty());
  EXPECT_EQ(fake.lines.back(), (Lines{false, false})) << "close must lower RTS and DTR";
  EXPECT_EQ(fake.closes, 1);
  ports_close_all();
  EXPECT_EQ(fake.closes, 1) << "a second close_all must not close again";
  inportb(kCom1 + kUartMsr);
  EXPECT_EQ(fake.opens, 2) << "the port opens again at its next use";
  use(1, "sim:100n");
  // The second close is that of the handle reopened just above; moving a port to another backend
  // must not leave it open.
  EXPECT_EQ(fake.closes, 2) << "configuring the port anew closes the open device";
}

TEST_F(Device, OpenFailureEndsTheProgramNamingTheDevice) {
  // The threadsafe style runs the test again in a fresh process up to the statement that should
  // exit. The parent never performs the read, so the port is still unopened for the second case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected words do not occur in the cause texts, so the program must add its own hint,
  // chosen by the error code.
  struct Case { int code; const char* cause; const char* expect; } cases[] = {
      {EACCES, "Permission denied", "dialout"},
      {ENOENT, "No such file or directory", "no such device"},
  };
  for (const Case& c : cases) {
    fake.open_fails = true;
    fake.open_cause = {c.code, c.cause};
    use(1, "/dev/ttyFAKE9");
    EXPECT_EXIT(inportb(kCom1 + kUartMsr), testing::ExitedWithCode(4),
                std::string("/dev/ttyFAKE9.*") + c.expect)
        << c.cause;
  }
}

TEST_F(Device, UsbAdapterIsWarnedAboutAtConfigureWithoutOpening) {
  fake.known["/dev/ttyUSB7"] = usb_entry("/dev/ttyUSB7");
  fake.known["/dev/ttyS4"] = native_entry("/dev/ttyS4");
  testing::internal::CaptureStderr();
  use(2, "/dev/ttyUSB7");
  std::string err = testing::internal::GetCapturedStderr();
  // Compared whole, so any change of wording has to be made here too. The ids are printed as four
  // hex digits with leading zeros: 0x0403 becomes 0403.
  EXPECT_EQ(err,
            "tovraks: COM2 is /dev/ttyUSB7, a USB serial adapter (FTDI FT232R USB UART "
            "0403:6001): readings below about 1 \u00b5F will be coarse, because a USB adapter "
            "answers a modem-status query only about once a millisecond\n");
  EXPECT_EQ(fake.opens, 0) << "the warning must not open the device";
  const char* quiet[] = {"/dev/ttyS4", "/dev/ttyUNKNOWN"};
  for (const char* path : quiet) {
    testing::internal::CaptureStderr();
    use(1, path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
  }
}

TEST(PortList, OneLinePerPortWithItsTransport) {
  PortEntry bare_usb;
  bare_usb.name = "/dev/ttyACM0";
  bare_usb.transport = PortTransport::usb;
  PortEntry names_only = usb_entry("/dev/ttyUSB1");
  // -1 marks an id as unknown, and the line then leaves out the whole vid:pid part.
  names_only.usb_vid = names_only.usb_pid = -1;
  PortEntry ids_only = bare_usb;
  ids_only.name = "/dev/ttyUSB2";
  ids_only.usb_vid = 0x1a86;
  ids_only.usb_pid = 0x7523;
  PortEntry bt;
  bt.name = "/dev/rfcomm0";
  bt.transport = PortTransport::bluetooth;
  bt.bluetooth_address = "00:11:22:33:44:55";
  const struct { PortEntry entry; const char* line; } cases[] = {
      {native_entry("/dev/ttyS0"), "/dev/ttyS0  native"},
      {usb_entry("/dev/ttyUSB0"), "/dev/ttyUSB0  usb FTDI FT232R USB UART 0403:6001"},
      {names_only, "/dev/ttyUSB1  usb FTDI FT232R USB UART"},
      {ids_only, "/dev/ttyUSB2  usb 1a86:7523"},
      {bare_usb, "/dev/ttyACM0  usb"},
      {bt, "/dev/rfcomm0  bluetooth 00:11:22:33:44:55"},
      {[] {
         // A by-id name goes last on the line, after two spaces, and leaves the rest of the line
         // as it was.
         PortEntry e = usb_entry("/dev/ttyUSB3");
         e.by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
         return e;
       }(),
       "/dev/ttyUSB3  usb FTDI FT232R USB UART 0403:6001  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_port_line(c.entry), c.line);
  EXPECT_EQ(usb_warning(1, native_entry("/dev/ttyS0")), "") << "no warning for a native port";
  // With neither names nor ids the parentheses vanish as well, so the colon follows "adapter"
  // directly.
  EXPECT_NE(usb_warning(1, bare_usb).find("COM1 is /dev/ttyACM0, a USB serial adapter:"),
            std::string::npos)
      << usb_warning(1, bare_usb);
}

TEST(PortList, ByIdNamesAreTheLinksThatLeadToEachDevice) {
  // A stand-in for /dev: two devices, and a by-id folder as udev makes it,
  // with relative links, one of them to no port listed and one broken.
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time apart; the removal that follows
  // clears what an aborted run with the same id may have left.
  const fs::path dev = fs::temp_directory_path() / ("tovraks-by-id-" + std::to_string(getpid()));
  fs::remove_all(dev);
  fs::create_directories(dev / "serial" / "by-id");
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0"}) std::ofstream(dev / name) << "";
  const fs::path by_id = dev / "serial" / "by-id";
  // Relative to the by-id folder, two levels up is dev itself. The links are made in another order
  // than the entries below, so a match by position and not by target would fail.
  fs::create_symlink("../../ttyUSB1", by_id / "usb-Prolific_PL2303-if00-port0");
  fs::create_symlink("../../ttyUSB0", by_id / "usb-FTDI_FT232R_USB_UART_A1-if00-port0");
  fs::create_symlink("../../ttyACM0", by_id / "usb-Arduino_Uno_1234-if00");
  fs::create_symlink("../../ttyUSB9", by_id / "usb-gone-if00-port0");
  std::vector<PortEntry> entries = {native_entry((dev / "ttyS0").string()), usb_entry((dev / "ttyUSB0").string()),
                                    usb_entry((dev / "ttyUSB1").string())};
  add_by_id_names(&entries, by_id.string());
  EXPECT_EQ(entries[0].by_id, "") << "a port udev names not";
  // The name stored is the path of the link, not that of the device it resolves to.
  EXPECT_EQ(entries[1].by_id, (by_id / "usb-FTDI_FT232R_USB_UART_A1-if00-port0").string());
  EXPECT_EQ(entries[2].by_id, (by_id / "usb-Prolific_PL2303-if00-port0").string());
  std::vector<PortEntry> none = {usb_entry((dev / "ttyUSB0").string())};
  add_by_id_names(&none, (dev / "no-such-folder").string());
  EXPECT_EQ(none[0].by_id, "") << "no by-id folder: no names";
  fs::remove_all(dev);
}

TEST_F(Device, ListPrintsEveryPortOrSaysWhyNot) {
  fake.ports = {native_entry("/dev/ttyS0"), usb_entry("/dev/ttyUSB0")};
  std::string err;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(list_ports_print(&err)) << err;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "/dev/ttyS0  native\n/dev/ttyUSB0  usb FTDI FT232R USB UART 0403:6001\n");
  fake.list_fails = true;
  EXPECT_FALSE(list_ports_print(&err));
  // The reason given by the device layer must reach the caller's err, not just a general failure.
  EXPECT_NE(err.find("no sysfs"), std::string::npos) << err;
}

// The whole program with ports that cannot be listed: its sysfs class
// directory hidden under an empty tmpfs in a private mount namespace, so no
// real port is seen, let alone opened.
TEST(PortList, ListThatFailsEndsWithThePortStatus) {
  // Tells the guard that the run below sees no ports; it has to agree before anything is forked.
  PortGuard hidden;
  hidden.ports_hidden = true;
  ASSERT_TRUE(ports_safe_to_run({"--list-ports"}, hidden));
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(err_pipe[0]);
    // The child cannot skip the test itself, so it sends the reason through the pipe and exits
    // with 77 for the parent to act on. It uses _exit, so neither the exit handlers nor the stdio
    // buffers copied from the parent run twice. It never returns, so the code after a call may
    // rely on the step having worked.
    auto skip = [&](const std::string& why) {
      const std::string line = "SKIP " + why;
      if (write(err_pipe[1], line.data(), line.size()) < 0) _exit(2);
      _exit(77);
    };
    // The private remount must come before the tmpfs: where the root mount is shared, a new
    // namespace alone would let the mount spread back to the host.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      skip(std::string("no private mount namespace: ") + std::strerror(errno));
    if (mount("tovraks-test", "/sys/class", "tmpfs", 0, "size=16k") != 0)
      skip(std::string("cannot mount a tmpfs on /sys/class: ") + std::strerror(errno));
    struct stat st;
    // Last check before the real program starts: if the tty class can still be seen, real ports
    // could be listed.
    if (stat("/sys/class/tty", &st) == 0) skip("the mount did not take effect");
    // Only now does stderr become the pipe; stdin and stdout go to /dev/null, so the parent reads
    // nothing but the program's error text.
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::string bin = TOVRAKS_BIN, arg = "--list-ports";
    char* argv[] = {bin.data(), arg.data(), nullptr};
    execv(bin.c_str(), argv);
    // Reached only if execv fails; the parent then sees 127 and fails the status check.
    _exit(127);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(err_pipe[1]);
  std::string err;
  char buf[512];
  // Drains the pipe before waitpid, so a child with much to say cannot block on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Both signs are required, so a program that itself exits with 77 is still a failure and not a
  // skip. substr(5) cuts off "SKIP " with its space.
  if (WEXITSTATUS(status) == 77 && err.rfind("SKIP ", 0) == 0) GTEST_SKIP() << err.substr(5);
  EXPECT_EQ(WEXITSTATUS(status), kExitPort) << err;
  EXPECT_EQ(err.rfind("tovraks: cannot list the serial ports: ", 0), 0u) << err;
  // The first newline being the last character means exactly one line, properly ended.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

}  // namespace
