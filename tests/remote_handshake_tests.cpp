// How remote commands reach the meter's loop: the test plays the meter's
// thread (its polling step, key wait and service points) against a real
// server on loopback with a small command table of its own, and plays a
// front end posting straight into the mailbox.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/scpi/commands.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/server.h"

namespace {

constexpr int kFactorOp = 7;
constexpr std::uint16_t kF1 = 0x3B00, kF2 = 0x3C00, kF3 = 0x3D00, kF4 = 0x3E00, kF5 = 0x3F00;
constexpr std::uint16_t kEnd = 0x4F00, kCtrlF1 = 0x5E00;

ScpiStep set_factor(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1) || !scpi_number_param(s, u.params[0], &v)) return ScpiStep::done;
  MailboxOp op;
  op.kind = kFactorOp;
  op.value = v;
  scpi_post(s, op);
  return ScpiStep::done;
}

ScpiStep factor_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, scpi_nr3(mailbox_readout().factor));
  return ScpiStep::done;
}

ScpiStep fetch_query(Session& s, const ScpiUnit& u) {
  if (!scpi_arity(s, u, 0, 0)) return ScpiStep::done;
  if (!scpi_settled(s)) return ScpiStep::wait;
  scpi_answer(s, scpi_nr3(mailbox_readout().shown_farads));
  return ScpiStep::done;
}

ScpiStep key(Session& s, const ScpiUnit& u) {
  double v = 0;
  if (!scpi_arity(s, u, 1, 1) || !scpi_number_param(s, u.params[0], &v)) return ScpiStep::done;
  MailboxOp op;
  op.key = static_cast<std::uint16_t>(v);
  scpi_post(s, op);
  return ScpiStep::done;
}

constexpr ScpiCommand kRows[] = {
    {"CALibration:FACTor", set_factor},
    {"CALibration:FACTor?", factor_query},
    {"FETCh?", fetch_query},
    {"SYSTem:KEY", key},
};

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard_clear();
    mailbox_open(nullptr);
    scpi_set_commands(kRows, std::size(kRows));
    std::string err;
    ASSERT_TRUE(scpi_server_start("127.0.0.1:0", ScpiServerHooks{}, &err)) << err;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(scpi_server_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    close(fd_);
    scpi_server_stop();
    keyboard_clear();
  }

  void send_line(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(send(fd_, l.data(), l.size(), 0), static_cast<ssize_t>(l.size()));
  }
  // One answer line, or "(none)" when none comes within timeout_ms.
  std::string answer(int timeout_ms = 2000) {
    std::string got;
    char c;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0 && recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return got;
      got += c;
    }
    return "(none)";
  }
  // The meter at its key wait, found stopped: publishes, then looks at the
  // buffer as its service points would until something is there.
  bool key_wait_until_key() {
    mailbox_settled(readout_, true);
    for (int k = 0; k < 2000 && keyboard_empty(); ++k) {
      mailbox_service();
      if (keyboard_empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !keyboard_empty();
  }

  int fd_ = -1;
  MailboxReadout readout_;
};

TEST_F(Handshake, KeysAndOperationsReachTheKeyWaitInTheOrderSent) {
  send_line("SYST:KEY 15360;:CAL:FACT 12;SYST:KEY 20224;*OPC?");
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kF2);  // typed, as from the keyboard
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyMailbox);  // the factor: an operation for this wait
  MailboxOp op;
  ASSERT_TRUE(mailbox_take(&op));
  EXPECT_EQ(op.kind, kFactorOp);
  EXPECT_EQ(op.value, 12);
  EXPECT_FALSE(mailbox_take(&op));
  EXPECT_EQ(answer(100), "(none)") << "*OPC? before End was typed";
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kEnd);
  readout_.factor = 12;
  mailbox_settled(readout_, true);
  EXPECT_EQ(answer(), "1");
  send_line("CAL:FACT?");
  EXPECT_EQ(answer(), "+1.20000000E+01");
}

TEST_F(Handshake, AnOperationWaitsForTheLoopNotAnotherWait) {
  mailbox_settled(readout_, true);
  // The key wait takes a local key that opens a wait of its own (the help
  // page's): an operation arriving now must not go to that wait.
  keyboard_push(kCtrlF1);
  EXPECT_EQ(bioskey(0), kCtrlF1);
  send_line("CAL:FACT 13");
  for (int k = 0; k < 200; ++k) {
    mailbox_service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(keyboard_empty());
  // Back at the loop's key wait it comes.
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyMailbox);
  MailboxOp op;
  ASSERT_TRUE(mailbox_take(&op));
  EXPECT_EQ(op.value, 13);
}

TEST_F(Handshake, AnAnnouncementAnotherWaitTookIsMadeAgain) {
  send_line("CAL:FACT 14;*OPC?");
  ASSERT_TRUE(key_wait_until_key());
  // Something else took it (a key typed at the same moment opened a wait).
  EXPECT_EQ(bioskey(0), kKeyMailbox);
  EXPECT_EQ(answer(100), "(none)");
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyMailbox);
  MailboxOp op;
  ASSERT_TRUE(mailbox_take(&op));
  EXPECT_EQ(op.value, 14);
  mailbox_settled(readout_, true);
  EXPECT_EQ(answer(), "1");
}

TEST_F(Handshake, QueriesWaitForTheLoopToStart) {
  send_line("FETC?");
  EXPECT_EQ(answer(100), "(none)") << "answered before the meter published anything";
  readout_.shown_farads = 1.5e-9;
  mailbox_settled(readout_, false);
  EXPECT_EQ(answer(), "+1.50000000E-09");
}

// --- Arrival order of window keys and remote items ----------------------------

std::string name_of(std::uint16_t code) {
  switch (code) {
    case kF1: return "F1";
    case kF2: return "F2";
    case kF3: return "F3";
    case kF4: return "F4";
    case kF5: return "F5";
  }
  return "?";
}

// Plays the loop after a cycle: polling step, key wait, one key or
// operation taken per turn, until nothing is left. Operations show as
// "op" and their value.
std::string meter_takes() {
  MailboxReadout r;
  r.measuring = true;
  std::string got;
  for (int turn = 0; turn < 20; ++turn) {
    mailbox_settled(r, false);
    mailbox_service();
    if (keyboard_empty()) break;  // the loop would run a cycle
    mailbox_settled(r, true);
    mailbox_service();
    int code = bioskey(0);
    MailboxOp op;
    if (!got.empty()) got += ' ';
    if (code == kKeyMailbox && mailbox_take(&op))
      got += "op" + std::to_string(static_cast<int>(op.value));
    else
      got += name_of(static_cast<std::uint16_t>(code));
  }
  return got;
}

TEST(ArrivalOrder, WindowKeysAndRemoteItemsAreTakenInTheOrderTheyCame) {
  // During a cycle: "w" a key typed in the window, "r" a key posted by a
  // front end (SYSTem:KEY), "o" an operation.
  struct Row {
    const char* what;
    std::vector<std::string> arrivals;
    const char* taken;
  };
  const Row rows[] = {
      {"remote key, then a window key", {"r F5", "w F2"}, "F5 F2"},
      {"window key, then a remote key", {"w F2", "r F5"}, "F2 F5"},
      {"operation, then a window key", {"o 1", "w F2"}, "op1 F2"},
      {"an operation between window keys", {"w F1", "o 1", "w F2"}, "F1 op1 F2"},
      {"remote items with window keys between",
       {"r F3", "w F1", "o 1", "r F4", "w F2"},
       "F3 F1 op1 F4 F2"},
      {"two operations, a window key after each", {"o 1", "w F1", "o 2", "w F2"}, "op1 F1 op2 F2"},
  };
  for (const Row& row : rows) {
    keyboard_clear();
    mailbox_open(nullptr);
    for (const std::string& a : row.arrivals) {
      std::string arg = a.substr(2);
      std::uint16_t code = arg == "F1"   ? kF1
                           : arg == "F2" ? kF2
                           : arg == "F3" ? kF3
                           : arg == "F4" ? kF4
                                         : kF5;
      MailboxOp op;
      if (a[0] == 'w') {
        keyboard_push(code);
        continue;
      }
      if (a[0] == 'r')
        op.key = code;
      else
        op.value = std::stoi(arg);
      mailbox_post(op);
    }
    EXPECT_EQ(meter_takes(), row.taken) << row.what;
  }
  keyboard_clear();
}

// A front end posting one message's operations holds them back until all
// are in: the meter takes them one after the other, no cycle between, while
// what was posted before the hold goes on.
TEST(ArrivalOrder, OneMessagesOperationsReachTheMeterTogether) {
  keyboard_clear();
  mailbox_open(nullptr);
  MailboxOp op;
  op.value = 1;
  mailbox_post(op);
  mailbox_hold();
  op.value = 2;
  mailbox_post(op);
  EXPECT_EQ(meter_takes(), "op1") << "posted before the hold, it goes on";
  op.value = 3;
  mailbox_post(op);
  EXPECT_EQ(meter_takes(), "") << "a cycle runs: nothing of the message may go yet";
  mailbox_release();
  EXPECT_EQ(meter_takes(), "op2 op3");
  keyboard_clear();
}

TEST(ArrivalOrder, AKeyTypedAfterAnOperationDoesNotHoldItsAcknowledgement) {
  keyboard_clear();
  mailbox_open(nullptr);
  MailboxReadout r;
  mailbox_settled(r, true);
  MailboxOp op;
  op.value = 1;
  std::uint64_t seq = mailbox_post(op);
  mailbox_service();
  keyboard_push(kF2);  // typed while the operation is carried out
  ASSERT_EQ(bioskey(0), kKeyMailbox);
  ASSERT_TRUE(mailbox_take(&op));
  mailbox_settled(r, true);
  EXPECT_TRUE(mailbox_done(seq)) << "F2 still in the buffer held the operation's end back";
  EXPECT_EQ(bioskey(0), kF2);
  keyboard_clear();
}

}  // namespace
