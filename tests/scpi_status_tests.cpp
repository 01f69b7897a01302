/*
 * Checks the status model as a chain: a condition change passes the transition filters into an
 * event register, an enabled event sums into the status byte, and an enabled bit of that byte
 * raises the service request bit. Errors take a second path, into a queue and the standard event
 * register. Taking an event or an error removes it, so the order of the reads matters in these
 * tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/scpi/status.h"

namespace {

constexpr auto kQues = ScpiRegisterSet::questionable;
constexpr auto kOper = ScpiRegisterSet::operation;

}  // namespace

TEST(ScpiStatusRegisters, EdgesPassTheTransitionFiltersIntoTheEvent) {
  struct Step {
    std::uint16_t ptr, ntr;
    std::uint16_t from, to;
    std::uint16_t event;
  };
  // In the last row one bit falls as the other rises, and with both filters open both are latched.
  const Step steps[] = {
      {0x7FFF, 0, 0, kQuesOverRange, kQuesOverRange},           // rising, preset filters
      {0x7FFF, 0, kQuesOverRange, 0, 0},                        // falling: not latched
      {0, kQuesOpenCircuit, kQuesOpenCircuit, 0, kQuesOpenCircuit},  // falling only
      {0, kQuesOpenCircuit, 0, kQuesOpenCircuit, 0},
      {0x7FFF, 0, kQuesLimitLow, kQuesLimitLow, 0},             // no change: no edge
      {0x7FFF, 0x7FFF, kQuesLimitLow, kQuesLimitHigh, kQuesLimitLow | kQuesLimitHigh},
  };
  for (const Step& s : steps) {
    ScpiStatus st;
    st.set_condition(kQues, s.from);
    // Going to the starting condition may itself latch an edge, so the event is emptied before the
    // filters under test are set. The next set_condition is then the one change measured.
    st.take_event(kQues);
    st.set_ptransition(kQues, s.ptr);
    st.set_ntransition(kQues, s.ntr);
    st.set_condition(kQues, s.to);
    EXPECT_EQ(st.read(kQues).condition, s.to);
    EXPECT_EQ(st.take_event(kQues), s.event) << s.from << " -> " << s.to;
    EXPECT_EQ(st.take_event(kQues), 0) << "reading clears the event";
  }
}

TEST(ScpiStatusRegisters, AnEventStaysAfterItsConditionIsGone) {
  ScpiStatus st;
  st.set_enable(kOper, kOperCalibrating);
  st.set_condition(kOper, kOperCalibrating);
  // The new condition replaces the old word, which drops the calibrating bit, while the event
  // register adds to what it holds.
  st.set_condition(kOper, kOperMeasuring);
  EXPECT_EQ(st.read(kOper).condition, kOperMeasuring);
  EXPECT_EQ(st.read(kOper).event, kOperCalibrating | kOperMeasuring);
  EXPECT_EQ(st.status_byte(false), 128) << "an enabled event sums into bit 7";
  st.take_event(kOper);
  EXPECT_EQ(st.status_byte(false), 0);
}

TEST(ScpiStatusByte, EachBitFromItsSource) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas may capture nothing and work on the status they are
    // given.
    void (*make)(ScpiStatus&);
    bool mav;
    int stb;
  };
  // Bit 64 sums up the enabled others: with 16 enabled and an answer waiting the byte is 16 + 64 =
  // 80. It cannot be enabled itself, so 64 | 4 keeps 4, and 255 keeps 255 - 64 = 191.
  const Case cases[] = {
      {"nothing", [](ScpiStatus&) {}, false, 0},
      {"an error queued", [](ScpiStatus& s) { s.error(kScpiUndefinedHeader); }, false, 4},
      {"questionable, not enabled", [](ScpiStatus& s) { s.set_condition(kQues, kQuesOverRange); }, false, 0},
      {"questionable, enabled",
       [](ScpiStatus& s) {
         s.set_enable(kQues, kQuesOverRange);
         s.set_condition(kQues, kQuesOverRange);
       },
       false, 8},
      {"an answer waits", [](ScpiStatus&) {}, true, 16},
      {"an enabled standard event",
       [](ScpiStatus& s) {
         s.set_event_enable(kEventOperationComplete);
         s.set_event(kEventOperationComplete);
       },
       false, 32},
      {"a standard event not enabled", [](ScpiStatus& s) { s.set_event(kEventOperationComplete); }, false, 0},
      {"a service request enabled on MAV", [](ScpiStatus& s) { s.set_service_enable(16); }, true, 16 | 64},
      {"*SRE 64 keeps nothing", [](ScpiStatus& s) { s.set_service_enable(64 | 4); s.error(-100); }, false, 4 | 64},
      {"operation, enabled",
       [](ScpiStatus& s) {
         s.set_enable(kOper, kOperMeasuring);
         s.set_condition(kOper, kOperMeasuring);
       },
       false, 128},
  };
  for (const Case& c : cases) {
    ScpiStatus st;
    c.make(st);
    EXPECT_EQ(st.status_byte(c.mav), c.stb) << c.what;
  }
  ScpiStatus st;
  st.set_service_enable(255);
  EXPECT_EQ(st.service_enable(), 191);
}

TEST(ScpiStatusErrors, EachClassSetsItsEventBit) {
  // The hundreds of the code choose the bit: -113 gives 32, -222 gives 16, -350 gives 8 and -410
  // gives 4. kScpiNoError sets no bit and queues nothing.
  const struct {
    int code;
    int bit;
  } cases[] = {{kScpiUndefinedHeader, 32}, {kScpiDataOutOfRange, 16}, {kScpiQueueOverflow, 8},
               {kScpiQueryInterrupted, 4}, {kScpiNoError, 0}};
  for (const auto& c : cases) {
    ScpiStatus st;
    st.error(c.code, "detail");
    EXPECT_EQ(st.take_event_status(), c.bit) << c.code;
    EXPECT_EQ(st.take_event_status(), 0) << "*ESR? clears";
    EXPECT_EQ(st.error_count(), c.code ? 1u : 0u);
  }
  ScpiStatus st;
  st.error(kScpiUndefinedHeader, "ABCD");
  EXPECT_EQ(st.next_error(), "-113,\"Undefined header;ABCD\"");
  EXPECT_EQ(st.next_error(), "0,\"No error\"");
}

TEST(ScpiStatusErrors, ClearPresetAndPowerOnEachResetTheirShare) {
  // Fills the registers and the queue first, because a reset shows only where something was set.
  // The rising condition latches an event as well. Each reset below starts from a newly loaded
  // status, since the one before has changed its own.
  auto loaded = [] {
    auto st = std::make_unique<ScpiStatus>();
    st->set_event_enable(32);
    st->set_service_enable(32);
    st->set_enable(kQues, 0x1E00);
    st->set_ntransition(kQues, 0x1E00);
    st->set_condition(kQues, kQuesOpenCircuit);
    st->error(kScpiUndefinedHeader);
    return st;
  };
  auto st = loaded();
  st->clear();
  EXPECT_EQ(st->error_count(), 0u);
  EXPECT_EQ(st->take_event_status(), 0);
  EXPECT_EQ(st->read(kQues).event, 0);
  EXPECT_EQ(st->read(kQues).condition, kQuesOpenCircuit);
  EXPECT_EQ(st->read(kQues).enable, 0x1E00) << "*CLS keeps the enables";
  EXPECT_EQ(st->event_enable(), 32);

  st = loaded();
  st->preset();
  EXPECT_EQ(st->read(kQues).enable, 0);
  EXPECT_EQ(st->read(kQues).ptransition, 0x7FFF);
  EXPECT_EQ(st->read(kQues).ntransition, 0);
  EXPECT_EQ(st->error_count(), 1u) << "STAT:PRES leaves the queue";
  EXPECT_EQ(st->event_enable(), 32) << "and the 488.2 registers";

  st = loaded();
  st->power_on();
  EXPECT_EQ(st->error_count(), 0u);
  EXPECT_EQ(st->event_enable(), 0);
  EXPECT_EQ(st->service_enable(), 0);
  EXPECT_EQ(st->read(kQues).enable, 0);
  EXPECT_EQ(st->read(kQues).condition, kQuesOpenCircuit) << "the meter's state is what it is";
}

TEST(ScpiStatusShared, ConnectionsOnTheirThreadsShareOneQueue) {
  // Four writers and a reader, as four connections and a front end: every
  // error is read exactly once, none is lost below the queue's capacity.
  ScpiStatus st;
  // The 16 errors in total must stay below the queue's capacity, or an overflow would replace
  // entries and the count would fall short.
  constexpr int kPerWriter = 4;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&st, w] {
      for (int k = 0; k < kPerWriter; ++k) st.error(kScpiUndefinedHeader, std::to_string(w));
    });
  int read = 0;
  std::thread reader([&] {
    // The bounded tries let the reader end even if an error were lost. It may also give up early,
    // so the rest is drained after the joins; by then no other thread touches read, and a plain
    // int is enough.
    for (int k = 0; k < 2000 && read < 4 * kPerWriter; ++k)
      if (st.next_error() != "0,\"No error\"") ++read;
      else std::this_thread::yield();
  });
  for (auto& t : writers) t.join();
  reader.join();
  while (st.next_error() != "0,\"No error\"") ++read;
  EXPECT_EQ(read, 4 * kPerWriter);
}
