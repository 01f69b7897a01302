// How remote commands reach the meter's loop: the test plays the meter's
// thread (its polling step, key wait and service points) against a real
// server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/remote/remote.h"

namespace {

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard_clear();
    std::string err;
    ASSERT_TRUE(remote_start("127.0.0.1:0", "test", RemoteHooks{}, &err)) << err;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(remote_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    close(fd_);
    remote_stop();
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
    remote_settled(readout_, true);
    for (int k = 0; k < 2000 && keyboard_empty(); ++k) {
      remote_service();
      if (keyboard_empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !keyboard_empty();
  }

  int fd_ = -1;
  RemoteReadout readout_;
};

TEST_F(Handshake, KeysAndOperationsReachTheKeyWaitInTheOrderSent) {
  send_line("SYST:KEY F2;:CAL:FACT 12;SYST:KEY End;*OPC?");
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), 0x3C00);  // typed, as from the keyboard
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyRemote);  // the factor: an operation for this wait
  RemoteOp op;
  ASSERT_TRUE(remote_take_op(&op));
  EXPECT_EQ(op.kind, RemoteOpKind::factor);
  EXPECT_EQ(op.value, 12);
  EXPECT_FALSE(remote_take_op(&op));
  EXPECT_EQ(answer(100), "(none)") << "*OPC? before End was typed";
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), 0x4F00);
  readout_.factor = 12;
  remote_settled(readout_, true);
  EXPECT_EQ(answer(), "1");
  send_line("CAL:FACT?");
  EXPECT_EQ(answer(), "+1.20000000E+01");
}

TEST_F(Handshake, AnOperationWaitsForTheLoopNotAnotherWait) {
  remote_settled(readout_, true);
  // The key wait takes a local key that opens a wait of its own (the help
  // page's): an operation arriving now must not go to that wait.
  keyboard_push(0x5E00);
  EXPECT_EQ(bioskey(0), 0x5E00);
  send_line("CAL:FACT 13");
  for (int k = 0; k < 200; ++k) {
    remote_service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(keyboard_empty());
  // Back at the loop's key wait it comes.
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyRemote);
  RemoteOp op;
  ASSERT_TRUE(remote_take_op(&op));
  EXPECT_EQ(op.value, 13);
}

TEST_F(Handshake, AnAnnouncementAnotherWaitTookIsMadeAgain) {
  send_line("CAL:FACT 14;*OPC?");
  ASSERT_TRUE(key_wait_until_key());
  // Something else took it (a key typed at the same moment opened a wait).
  EXPECT_EQ(bioskey(0), kKeyRemote);
  EXPECT_EQ(answer(100), "(none)");
  ASSERT_TRUE(key_wait_until_key());
  EXPECT_EQ(bioskey(0), kKeyRemote);
  RemoteOp op;
  ASSERT_TRUE(remote_take_op(&op));
  EXPECT_EQ(op.value, 14);
  remote_settled(readout_, true);
  EXPECT_EQ(answer(), "1");
}

TEST_F(Handshake, QueriesWaitForTheLoopToStart) {
  send_line("FETC?");
  EXPECT_EQ(answer(100), "(none)") << "answered before the meter published anything";
  readout_.shown_farads = 1.5e-9;
  remote_settled(readout_, false);
  EXPECT_EQ(answer(), "+1.50000000E-09");
}

}  // namespace
