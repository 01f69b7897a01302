// The simulated probe and the router: the RC physics behind the count, the
// 8250 register model, and how addresses reach the ports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/service.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/port.h"
#include "platform/serial/private/sim_probe.h"
#include "tests/platform_support.h"

namespace {

constexpr unsigned kCom1 = 0x3F8, kCom2 = 0x2F8;
constexpr double kFactor = 11.48545;  // the meter's default counts per nF
// Far beyond any count these tests expect; a stuck line stops here.
constexpr long kCountLimit = 2'000'000;

std::uint64_t g_now = 0;
std::uint64_t test_now() { return g_now; }
void test_advance(std::uint64_t ns) { g_now += ns; }

// Drives the ports on a clock of the test's own, as the virtual clock would.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1'000'000'000;
    port_set_time_source(test_now, test_advance);
  }
  void TearDown() override {
    ports_close_all();
    port_set_time_source(nullptr, nullptr);
  }
  static void use(int com, const std::string& port_name) {
    std::string err;
    ASSERT_TRUE(port_configure(com, port_name, &err)) << port_name << ": " << err;
  }
  // One measuring cycle as the meter runs it: RTS up, count DCD, RTS down,
  // then RTS stays low for as long as the count took.
  static long cycle(unsigned base = kCom1) {
    std::uint64_t t0 = g_now;
    outportb(base + kUartMcr, kMcrRts);
    long n = 0;
    while ((inportb(base + kUartMsr) & kMsrDcd) && n < kCountLimit) ++n;
    outportb(base + kUartMcr, 0);
    g_now += g_now - t0;
    return n;
  }
  static std::vector<long> cycles(int n, unsigned base = kCom1) {
    std::vector<long> out;
    for (int k = 0; k < n; ++k) out.push_back(cycle(base));
    return out;
  }
  static double mean_tail(const std::vector<long>& c, std::size_t tail) {
    double sum = 0;
    for (std::size_t k = c.size() - tail; k < c.size(); ++k) sum += static_cast<double>(c[k]);
    return sum / static_cast<double>(tail);
  }
};

TEST_F(Sim, SteadyCountOf100nReads100nAtTheDefaultFactor) {
  use(1, "sim:100n");
  std::vector<long> c = cycles(40);
  double steady = mean_tail(c, 20);
  double shown_nf = steady / kFactor;
  EXPECT_NEAR(shown_nf, 100.0, 0.1) << "steady count " << steady << " shows " << shown_nf
                                    << " nF, expected 100 nF within 0.1 %";
  // Settled: the last cycles agree with each other to a count.
  EXPECT_LE(std::abs(c.back() - c[c.size() - 10]), 1) << "count still drifting";
}

TEST_F(Sim, FirstCountIsSlightlyAboveSteady) {
  // The first cycle starts from a fully discharged capacitor; every later one
  // starts with the residue of a discharge as long as the charge.
  use(1, "sim:100n");
  std::vector<long> c = cycles(30);
  double steady = mean_tail(c, 10);
  double excess = static_cast<double>(c[0]) / steady - 1;
  EXPECT_GT(excess, 0.005) << "first " << c[0] << ", steady " << steady;
  EXPECT_LT(excess, 0.05) << "first " << c[0] << ", steady " << steady;
}

TEST_F(Sim, LongRestRestoresTheFirstCount) {
  use(1, "sim:100n");
  long first = cycle();
  cycles(10);
  g_now += 1'000'000'000;  // a second with RTS low: thousands of time constants
  EXPECT_EQ(cycle(), first) << "a full discharge must give the first count again";
}

TEST_F(Sim, ShortRestShortensTheNextCount) {
  use(1, "sim:100n");
  cycles(10);
  long steady = cycle();
  // RTS straight back up after the count: almost the whole charge is left.
  outportb(kCom1 + kUartMcr, kMcrRts);
  long n = 0;
  while ((inportb(kCom1 + kUartMsr) & kMsrDcd) && n < kCountLimit) ++n;
  outportb(kCom1 + kUartMcr, 0);
  outportb(kCom1 + kUartMcr, kMcrRts);
  long quick = 0;
  while ((inportb(kCom1 + kUartMsr) & kMsrDcd) && quick < kCountLimit) ++quick;
  outportb(kCom1 + kUartMcr, 0);
  EXPECT_LT(quick, steady / 2) << "no rest: " << quick << ", steady " << steady;
}

struct Proportional {
  const char* port_name;
  double nf;
  double tolerance;  // relative; one count is 1/115 of 10 nF
};

TEST_F(Sim, SteadyCountScalesWithCapacitance) {
  const Proportional cases[] = {
      {"sim:10n", 10, 0.01}, {"sim:100n", 100, 0.001}, {"sim:1u", 1000, 0.001},
      {"sim:4.7uF", 4700, 0.001}};
  for (const Proportional& p : cases) {
    use(1, p.port_name);
    g_now += 10'000'000'000;  // let the previous probe's state not matter
    std::vector<long> c = cycles(40);
    double per_nf = mean_tail(c, 10) / p.nf;
    EXPECT_NEAR(per_nf / kFactor, 1.0, p.tolerance)
        << p.port_name << ": steady " << mean_tail(c, 10) << " counts, " << per_nf << " per nF";
  }
}

TEST_F(Sim, OpenNeverCountsAndStuckNeverLets) {
  use(1, "sim:open");
  for (long n : cycles(3)) EXPECT_EQ(n, 0) << "sim:open must read as nothing connected";
  use(2, "sim:stuck");
  EXPECT_EQ(cycle(kCom2), kCountLimit) << "sim:stuck must hold DCD active";
  EXPECT_EQ(inportb(kCom2 + kUartMsr) & kMsrDcd, kMsrDcd) << "DCD must stay active with RTS low";
}

TEST_F(Sim, DcdFollowsRtsOnlyWhileCharged) {
  use(1, "sim:100n");
  EXPECT_EQ(inportb(kCom1 + kUartMsr), 0) << "RTS low: DCD inactive";
  outportb(kCom1 + kUartMcr, kMcrRts);
  EXPECT_EQ(inportb(kCom1 + kUartMsr), kMsrDcd) << "only DCD, no CTS, DSR or RI";
  SimProbe* p = sim_probe(1);
  ASSERT_NE(p, nullptr);
  // Right after the edge the receiver sees close to the full step.
  EXPECT_NEAR(p->receiver_volts(), kRtsStepVolts, 0.1);
  g_now += static_cast<std::uint64_t>(p->tau_ns() * std::log(kRtsStepVolts / kReceiverThresholdVolts)) + 10'000;
  EXPECT_LT(p->receiver_volts(), kReceiverThresholdVolts);
  EXPECT_EQ(inportb(kCom1 + kUartMsr), 0) << "below the threshold DCD drops";
}

struct RegisterCase {
  const char* what;
  std::vector<SimWrite> writes;
  SimRegisters want;
};

TEST_F(Sim, DivisorLatchBitSelectsDllDlmOrIer) {
  const RegisterCase cases[] = {
      {"loop head", {{kUartLcr, 0x80}, {kUartDlm, 0x00}, {kUartDll, 0x60}, {kUartLcr, 0x00},
                     {kUartIer, 0x00}, {kUartMcr, 0x00}},
       {0x00, 0x60, 0x00, 0x00, 0x00, 0x00}},
      {"IER with the latch closed", {{kUartIer, 0x0F}}, {0, 0, 0, 0x0F, 0, 0}},
      {"DLM with the latch open", {{kUartLcr, 0x80}, {kUartDlm, 0x12}}, {0x80, 0, 0x12, 0, 0, 0}},
      {"THR write leaves DLL", {{kUartDll, 0x55}}, {0, 0, 0, 0, 0, 0}},
      {"latch then IER", {{kUartLcr, 0x83}, {kUartDll, 0x0C}, {kUartDlm, 0x01}, {kUartLcr, 0x03},
                          {kUartIer, 0x05}},
       {0x03, 0x0C, 0x01, 0x05, 0, 0}},
  };
  for (const RegisterCase& c : cases) {
    use(1, "sim:100n");
    std::vector<SimWrite> seen;
    record_sim_writes(1, &seen);
    for (const SimWrite& w : c.writes) outportb(kCom1 + w.offset, w.value);
    SimProbe* p = sim_probe(1);
    ASSERT_NE(p, nullptr);
    SimRegisters r = p->registers();
    EXPECT_EQ(r.lcr, c.want.lcr) << c.what;
    EXPECT_EQ(r.dll, c.want.dll) << c.what;
    EXPECT_EQ(r.dlm, c.want.dlm) << c.what;
    EXPECT_EQ(r.ier, c.want.ier) << c.what;
    EXPECT_EQ(r.mcr, c.want.mcr) << c.what;
    EXPECT_EQ(seen, c.writes) << c.what << ": the probe must be told of every write in order";
  }
}

TEST_F(Sim, RegistersReadBackThroughTheLatch) {
  use(1, "sim:100n");
  outportb(kCom1 + kUartLcr, 0x80);
  outportb(kCom1 + kUartDll, 0x60);
  outportb(kCom1 + kUartDlm, 0x01);
  EXPECT_EQ(inportb(kCom1 + kUartDll), 0x60);
  EXPECT_EQ(inportb(kCom1 + kUartDlm), 0x01);
  outportb(kCom1 + kUartLcr, 0x00);
  outportb(kCom1 + kUartIer, 0x00);
  EXPECT_EQ(inportb(kCom1 + kUartIer), 0x00) << "IER, not DLM, with the latch closed";
  EXPECT_EQ(inportb(kCom1 + kUartLcr), 0x00);
  outportb(kCom1 + kUartMcr, 0x02);
  EXPECT_EQ(inportb(kCom1 + kUartMcr), 0x02);
}

TEST_F(Sim, EveryReadCostsOnePortReadOnTheClock) {
  use(1, "sim:100n");
  const unsigned addresses[] = {kCom1 + kUartMsr, kCom1 + kUartLcr, 0x3E8 /*COM3*/, 0x378};
  for (unsigned a : addresses) {
    std::uint64_t before = g_now;
    inportb(a);
    EXPECT_EQ(g_now - before, kPortReadCostNs) << "read of 0x" << std::hex << a;
  }
  std::uint64_t before = g_now;
  outportb(kCom1 + kUartMcr, 0);
  EXPECT_EQ(g_now, before) << "a write is not charged";
}

// A slow simulated port: every read is charged its own time, and the read
// cost the meter asks for is measured as that.
TEST_F(Sim, SlowPortReadsCostTheirSetTime) {
  const struct { const char* port; std::uint64_t read_ns; } cases[] = {
      {"sim:stuck,read=1ms", 1000000}, {"sim:100n,read=250us", 250000},
      {"sim:open,read=3ns", 3}, {"sim:100n", kPortReadCostNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    use(1, c.port);
    std::vector<SimWrite> writes;
    record_sim_writes(1, &writes);
    for (unsigned offset : {kUartMsr, kUartLcr}) {
      std::uint64_t before = g_now;
      inportb(kCom1 + offset);
      EXPECT_EQ(g_now - before, c.read_ns) << "register " << offset;
    }
    EXPECT_EQ(port_read_cost_ns(kCom1), c.read_ns);
    std::uint64_t before = g_now;
    EXPECT_EQ(port_read_cost_ns(kCom1), c.read_ns);
    EXPECT_EQ(g_now, before) << "measured once, then kept";
    EXPECT_TRUE(writes.empty()) << "measuring writes nothing";
  }
  EXPECT_EQ(port_read_cost_ns(0x3E8), 0u) << "no port there";
}

// On the wall clock a slow port's read takes its time for real, whatever the
// lines do, and the measured cost says so.
TEST(SimWall, SlowPortReadTakesItsTimeForReal) {
  std::string err;
  ASSERT_TRUE(port_configure(1, "sim:stuck,read=2ms", &err)) << err;
  ASSERT_TRUE(port_clock_is_wall());
  const std::uint64_t start = real_clock_ns();
  for (int n = 0; n < 10; ++n) EXPECT_EQ(inportb(kCom1 + kUartMsr) & kMsrDcd, kMsrDcd);
  const double took_ms = static_cast<double>(real_clock_ns() - start) / 1e6;
  EXPECT_GE(took_ms, 18.0) << "ten reads of 2 ms each";
  EXPECT_NEAR(static_cast<double>(port_read_cost_ns(kCom1)), 2e6, 0.5e6);
  ASSERT_TRUE(port_configure(1, "sim:open", &err)) << err;
}

// On the wall clock every simulated read takes its modelled time, whatever
// the probe: a stuck carrier's count runs as long as its reads would, not as
// fast as the processor can loop.
TEST(SimWall, EveryProbesReadsTakeTheirTimeWithRtsHighOrLow) {
  std::string err;
  for (const char* probe : {"sim:stuck", "sim:open", "sim:100n"}) {
    for (unsigned char mcr : {kMcrRts, std::uint8_t{0}}) {
      SCOPED_TRACE(testing::Message() << probe << ", MCR " << int{mcr});
      ASSERT_TRUE(port_configure(1, probe, &err)) << err;
      ASSERT_TRUE(port_clock_is_wall());
      outportb(kCom1 + kUartMcr, mcr);
      constexpr int kReads = 2000;
      const std::uint64_t start = real_clock_ns();
      for (int n = 0; n < kReads; ++n) inportb(kCom1 + kUartMsr);
      const std::uint64_t took = real_clock_ns() - start;
      // Reads a little late catch up on their schedule, so not every one
      // takes its whole time; together they do.
      EXPECT_GE(took, 0.95 * kReads * kPortReadCostNs);
    }
  }
  ASSERT_TRUE(port_configure(1, "sim:open", &err)) << err;
}

// A stalled read stands for the process held off the processor right before
// it: the probe's clock moves on by the stall, at that pass of the count only.
TEST_F(Sim, AStalledReadHoldsTheCountAtItsPass) {
  use(1, "sim:stuck");
  SimProbe* p = sim_probe(1);
  ASSERT_NE(p, nullptr);
  constexpr std::uint64_t kHold = 500000;
  p->stall_read(3, kHold, 2);
  for (int count = 0; count < 3; ++count) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    outportb(kCom1 + kUartMcr, kMcrRts);
    for (int pass = 0; pass < 6; ++pass) {
      const std::uint64_t before = g_now;
      EXPECT_EQ(inportb(kCom1 + kUartMsr) & kMsrDcd, kMsrDcd);
      const bool held = pass == 3 && count < 2;
      EXPECT_EQ(g_now - before, kPortReadCostNs + (held ? kHold : 0)) << "pass " << pass;
    }
    outportb(kCom1 + kUartMcr, 0);
  }
}

TEST_F(Sim, AddressesOutsideBothPortsReadAsNothing) {
  use(1, "sim:stuck");
  use(2, "sim:stuck");
  std::vector<SimWrite> com1, com2;
  record_sim_writes(1, &com1);
  record_sim_writes(2, &com2);
  const unsigned empty[] = {0x3E8, 0x2E8, 0x378, 0x3F0, 0x400, 0x2F0, 0x300};
  for (unsigned a : empty) EXPECT_EQ(inportb(a), 0xFF) << "address 0x" << std::hex << a;
  outportb(0x3F8 + 8 + kUartMcr, kMcrRts);  // just past COM1
  EXPECT_EQ(com1.size(), 0u) << "a write past COM1's registers reached it";
  EXPECT_EQ(com2.size(), 0u);
}

TEST_F(Sim, EachBaseReachesItsOwnPort) {
  use(1, "sim:100n");
  use(2, "sim:10n");
  std::vector<SimWrite> com1, com2;
  record_sim_writes(1, &com1);
  record_sim_writes(2, &com2);
  outportb(kCom2 + kUartLcr, 0x80);
  outportb(kCom1 + kUartScr, 0x5A);
  const std::vector<SimWrite> com2_writes = {{kUartLcr, 0x80}}, com1_writes = {{kUartScr, 0x5A}};
  EXPECT_EQ(com2, com2_writes);
  EXPECT_EQ(com1, com1_writes);
  EXPECT_GT(cycle(kCom1), 5 * cycle(kCom2)) << "COM1 holds 100 nF, COM2 10 nF";
}

TEST_F(Sim, ClosingLowersRtsAndReconfiguringStartsAfresh) {
  use(1, "sim:100n");
  outportb(kCom1 + kUartMcr, kMcrRts | kMcrDtr);
  ports_close_all();
  EXPECT_EQ(sim_probe(1)->registers().mcr & (kMcrRts | kMcrDtr), 0) << "close must lower RTS, DTR";
  ports_close_all();  // twice is harmless
  std::vector<SimWrite> old_probe;
  record_sim_writes(1, &old_probe);
  use(1, "sim:100n");
  outportb(kCom1 + kUartMcr, kMcrRts);
  EXPECT_TRUE(old_probe.empty()) << "a write reached the probe the port no longer has";
  EXPECT_EQ(sim_probe(1)->registers().mcr, kMcrRts);
}

}  // namespace
