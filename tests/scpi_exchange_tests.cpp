// The message exchange every front end shares, driven as a front end drives
// it, over a small command table of its own: a query that answers at once,
// one that waits until the test lets it go, and one whose answer is as long
// as asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scpi/commands.h"
#include "platform/scpi/exchange.h"
#include "platform/scpi/server.h"
#include "platform/scpi/status.h"

namespace {

// The gate for SLOW?. It is a global because a handler is given nothing but the session and the
// unit, so it outlives a test and has to be lowered again before the next test or table case.
bool g_released = false;

ScpiStep identity(Session& s, const ScpiUnit&) {
  scpi_answer(s, "tovraks,test,0,1");
  return ScpiStep::done;
}
// Returning wait leaves the query unfinished and unanswered; a later scpi_exchange_run tries it
// again and gets "slow" once the flag is up.
ScpiStep slow(Session& s, const ScpiUnit&) {
  if (!g_released) return ScpiStep::wait;
  scpi_answer(s, "slow");
  return ScpiStep::done;
}
// The one parameter sets the length: LONG? 3 answers "xxx". When the count or the number is
// refused, the unit still finishes, with no answer.
ScpiStep long_answer(Session& s, const ScpiUnit& u) {
  double n = 0;
  if (scpi_arity(s, u, 1, 1) && scpi_number_param(s, u.params[0], &n))
    scpi_answer(s, std::string(static_cast<std::size_t>(n), 'x'));
  return ScpiStep::done;
}
// Leaves its parameters unread, so a case that sends SET with thousands of digits sees just the
// errors of the exchange itself.
ScpiStep setting(Session&, const ScpiUnit&) { return ScpiStep::done; }

const ScpiCommand kRows[] = {
    {"*IDN?", identity}, {"SLOW?", slow}, {"LONG?", long_answer}, {"SETting", setting}};

// One step of a front end: bytes written (with END or not), a read of the
// output queue, or a read that finds it empty.
struct Step {
  enum Kind { write, write_end, read, read_unasked, release } kind;
  std::string text;  // written, or the answer the read expects
};

// Holds one exchange at a time in x_. SetUp opens none, since the tests differ in their options; a
// test calls open() itself and TearDown closes the last one opened.
class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    scpi_set_commands(kRows, std::size(kRows));
    // The status is shared by the whole process, so errors left by an earlier test are cleared
    // here.
    instrument_status().power_on();
    g_released = false;
  }
  void TearDown() override { scpi_exchange_close(x_); }

  // Overwrites x_ without closing what it held, so a second open() in one test must come after
  // scpi_exchange_close.
  ScpiExchange* open(ScpiExchangeOptions o = {}) { return x_ = scpi_exchange_open(o); }

  // Runs the steps; the errors the instrument's queue holds after them.
  std::string play(const std::vector<Step>& steps) {
    for (const Step& st : steps) {
      switch (st.kind) {
        case Step::write:
        case Step::write_end:
          scpi_exchange_write(x_, st.text, st.kind == Step::write_end);
          // Running after each write lets the message act before the next step, so a later write
          // meets an unread answer or a waiting query.
          scpi_exchange_run(x_);
          break;
        case Step::release:
          g_released = true;
          scpi_exchange_run(x_);
          break;
        case Step::read: {
          bool end = false;
          // The limit of 1048576 bytes is far above the longest answer in the cases, 40001 bytes
          // with its line feed, so a read stops at the end of a response and not at the limit.
          std::string got = scpi_exchange_read(x_, 1 << 20, &end);
          EXPECT_EQ(got, st.text);
          EXPECT_EQ(end, !got.empty()) << "a whole answer ends its response message";
          break;
        }
        case Step::read_unasked:
          // Checked first because an unasked read is one that finds no answer waiting; the call
          // after it is what puts -420 in the queue.
          EXPECT_FALSE(scpi_exchange_mav(x_));
          EXPECT_FALSE(scpi_exchange_read_unasked(x_));
          break;
      }
    }
    return instrument_status().all_errors();
  }

  ScpiExchange* x_ = nullptr;
};

constexpr const char* kNone = "0,\"No error\"";

TEST_F(Exchange, QueryRulesAndFraming) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string errors;
  };
  const std::string id = "tovraks,test,0,1\n";
  // "SET " and 5000 digits make 5004 bytes, past 4096. In the case sent in pieces the quote is
  // still followed while the excess is discarded, so the first line feed is string data and the
  // message ends behind the closing quote; ending earlier would leave a tail with an error of its
  // own. For the answers, 40000 + 1 + 30000 bytes pass 65536, so the second is dropped, and LONG?
  // 1 with it although its one byte would fit.
  const Case cases[] = {
      {"one query, one answer", {{Step::write, "*IDN?\n"}, {Step::read, id}}, kNone},
      {"END ends a message as a line feed does",
       {{Step::write, "*ID"}, {Step::write_end, "N?"}, {Step::read, id}},
       kNone},
      {"two messages in one write: two answers",
       {{Step::write, "*IDN?\n*IDN?\n"}, {Step::read, id}, {Step::read, id}},
       kNone},
      {"a second message before the first answer was read: -410, the first given up",
       {{Step::write, "*IDN?\n"},
        {Step::write, "LONG? 3\n"},
        {Step::read, "xxx\n"},
        {Step::read, ""}},
       "-410,\"Query INTERRUPTED;a new message before the answer was read\""},
      {"a new message while a query waits for the meter: -410",
       {{Step::write, "SLOW?\n"},
        {Step::write, "*IDN?\n"},
        {Step::read, id},
        {Step::release, ""},
        {Step::read, ""}},
       "-410,\"Query INTERRUPTED;a new message before the answer was read\""},
      {"a message begun does not interrupt",
       {{Step::write, "SLOW?\n*ID"},
        {Step::release, ""},
        {Step::read, "slow\n"},
        {Step::write, "N?\n"},
        {Step::read, id}},
       kNone},
      {"a read with nothing asked: -420",
       {{Step::read_unasked, ""}},
       "-420,\"Query UNTERMINATED;a read with nothing asked\""},
      {"a read before the query's end: -420, then the end completes it",
       {{Step::write, "*IDN?"}, {Step::read_unasked, ""}, {Step::write_end, ""}, {Step::read, id}},
       "-420,\"Query UNTERMINATED;a read before the message ended\""},
      {"a query after *IDN? in one message: -440, the rest dropped",
       {{Step::write, "*IDN?;LONG? 2;SET\n"}, {Step::read, id}},
       "-440,\"Query UNTERMINATED after indefinite response\""},
      {"*IDN? last in its message is fine",
       {{Step::write, "LONG? 2;*IDN?\n"}, {Step::read, "xx;" + id}},
       kNone},
      {"a message over 4096 bytes: -363, the next one answered",
       {{Step::write, "SET " + std::string(5000, '1') + "\n*IDN?\n"}, {Step::read, id}},
       "-363,\"Input buffer overrun\""},
      {"an overlong message in pieces, a quote in it, ended by its line feed",
       {{Step::write, "SET \"" + std::string(3000, 'a')},
        {Step::write, std::string(3000, 'a') + "\nmore"},
        {Step::write, "\"\n*IDN?\n"},
        {Step::read, id}},
       "-363,\"Input buffer overrun\""},
      {"answers of one message past 64 KiB: -363, the rest dropped",
       {{Step::write, "LONG? 40000;LONG? 30000;LONG? 1\n"},
        {Step::read, std::string(40000, 'x') + "\n"}},
       "-363,\"Input buffer overrun;the answers to one message passed 64 KiB\""},
      {"a line feed in a string that closes is data",
       {{Step::write, "SET \"a\nb\";*IDN?\n"}, {Step::read, id}},
       kNone},
      {"an unclosed quote does not swallow the next line",
       {{Step::write, "SET \"a\n"}, {Step::write, "*IDN?\n"}, {Step::read, id}},
       "-102,\"Syntax error;unterminated string\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    instrument_status().power_on();
    g_released = false;
    // Closed before open() so that a half-sent message, a waiting query or an unread answer of one
    // case cannot reach the next. On the first pass x_ is still null.
    scpi_exchange_close(x_);
    open();
    EXPECT_EQ(play(c.steps), c.errors);
  }
}

TEST_F(Exchange, APeerThatWritesWithoutReadingCannotMakeTheInputGrow) {
  ScpiExchangeOptions o;
  o.interrupts = false;  // no -410 clearing the answers: only the input's bound
  open(o);
  std::string many;
  while (many.size() < 40 * 1024) many += "*IDN?\n";
  // The answers fill the output queue; the messages after them wait, until
  // more than 64 KiB wait.
  std::size_t taken = 0;
  // One write is 6827 queries of 6 bytes, each answered with 17, so the output fills first. The
  // cap of 10 passes makes an exchange that goes on taking input fail at the assertion below
  // instead of looping on.
  for (int k = 0; k < 10 && scpi_exchange_wants_input(x_); ++k, ++taken) {
    scpi_exchange_write(x_, many, false);
    scpi_exchange_run(x_);
  }
  ASSERT_FALSE(scpi_exchange_wants_input(x_));
  for (int k = 0; k < 3; ++k) {
    scpi_exchange_write(x_, many, false);  // dropped
    scpi_exchange_run(x_);
  }
  EXPECT_LE(scpi_exchange_pending(x_), kScpiOutputBytes + 64);
  // Read everything: the waiting messages are answered, the dropped ones not.
  const std::string id = "tovraks,test,0,1\n";
  std::size_t answers = 0;
  // A read takes one response at most, and the run after it lets waiting messages use the room it
  // made; without that run the loop would end with them unanswered. Even ten writes taken, 68270
  // answers, stay under the cap of 100000.
  for (int k = 0; k < 100000 && scpi_exchange_mav(x_); ++k) {
    answers += scpi_exchange_read(x_, 1 << 20).size() / id.size();
    scpi_exchange_run(x_);
  }
  EXPECT_EQ(answers, taken * (many.size() / 6)) << "every message taken answered, none dropped";
  EXPECT_TRUE(scpi_exchange_idle(x_));
  // Three writes were dropped, yet they leave one entry.
  EXPECT_EQ(instrument_status().all_errors(),
            "-363,\"Input buffer overrun;more than 64 KiB of messages waiting\"");
  scpi_exchange_write(x_, "*IDN?\n", false);
  scpi_exchange_run(x_);
  EXPECT_EQ(scpi_exchange_read(x_, 100), id) << "the exchange goes on";
}

TEST_F(Exchange, ReadsInPiecesKeepTheResponseMessagesApart) {
  open();
  scpi_exchange_write(x_, "LONG? 5\n*IDN?\n", false);
  scpi_exchange_run(x_);
  bool end = true;
  EXPECT_EQ(scpi_exchange_read(x_, 4, &end), "xxxx");
  EXPECT_FALSE(end);
  EXPECT_EQ(scpi_exchange_read(x_, 100, &end), "x\n") << "never past one response's end";
  EXPECT_TRUE(end);
  EXPECT_TRUE(scpi_exchange_mav(x_));
  EXPECT_EQ(scpi_exchange_status_byte(x_) & 16, 16) << "MAV while an answer waits";
  EXPECT_EQ(scpi_exchange_read(x_, 100, &end), "tovraks,test,0,1\n");
  EXPECT_EQ(scpi_exchange_status_byte(x_) & 16, 0);
}

TEST_F(Exchange, StandardInputWaitsForEachAnswerInTurn) {
  ScpiExchangeOptions o;
  o.interrupts = false;
  open(o);
  scpi_exchange_write(x_, "SLOW?\n*IDN?\n", false);
  EXPECT_FALSE(scpi_exchange_run(x_)) << "the slow query waits for the meter";
  g_released = true;
  EXPECT_TRUE(scpi_exchange_run(x_));
  EXPECT_EQ(scpi_exchange_read(x_, 100), "slow\n");
  EXPECT_EQ(scpi_exchange_read(x_, 100), "tovraks,test,0,1\n");
  EXPECT_EQ(instrument_status().all_errors(), kNone);
}

TEST_F(Exchange, DeviceClearDropsInputWorkAndAnswers) {
  open();
  // Leaves an unread answer, a query that cannot finish because the flag stays down, and an open
  // string. Had the string survived the clear, the next *IDN? would become part of it.
  scpi_exchange_write(x_, "*IDN?\nSLOW?\nSET \"half", false);
  scpi_exchange_run(x_);
  scpi_exchange_clear(x_);
  EXPECT_FALSE(scpi_exchange_mav(x_));
  EXPECT_TRUE(scpi_exchange_idle(x_));
  scpi_exchange_write(x_, "*IDN?\n", false);
  scpi_exchange_run(x_);
  EXPECT_EQ(scpi_exchange_read(x_, 100), "tovraks,test,0,1\n")
      << "no -410 for what the clear dropped";
  EXPECT_EQ(instrument_status().all_errors(), kNone);
}

TEST_F(Exchange, AStrangerGetsItsIdentityAndItsOwnErrorsOnly) {
  scpi_set_access_token("sesame-0123456789");
  ScpiExchangeOptions o;
  o.beyond_loopback = true;
  open(o);
  // These run in order on one exchange and its errors add up. The count of 4 matches the units
  // SET, LONG? and SET in the two refused lines, plus the wrong token.
  const struct {
    const char* sent;
    const char* answer;  // "" for none
  } steps[] = {
      {"SET 1\n", ""},
      {"*IDN?\n", "tovraks,test,0,1\n"},
      {"LONG? 2;SET 1\n", ""},
      {"SYST:TOK \"nope-nope-nope\"\n", ""},
      {"SYST:ERR:COUN?\n", "4\n"},
      {"SYST:ERR?\n", "-203,\"Command protected;the token first, from beyond loopback\"\n"},
  };
  for (const auto& st : steps) {
    scpi_exchange_write(x_, st.sent, false);
    scpi_exchange_run(x_);
    EXPECT_EQ(scpi_exchange_read(x_, 1000), st.answer) << st.sent;
  }
  EXPECT_EQ(scpi_exchange_refused(x_), 2) << "lines refused, not units";
  EXPECT_FALSE(scpi_exchange_trusted(x_));
  EXPECT_EQ(instrument_status().all_errors(), kNone)
      << "nothing of a stranger's in the instrument's queue";
  // The token takes effect within its own message, so LONG? 2 in the unit after it is already
  // answered.
  scpi_exchange_write(x_, "SYST:TOK \"sesame-0123456789\";LONG? 2\n", false);
  scpi_exchange_run(x_);
  EXPECT_EQ(scpi_exchange_read(x_, 1000), "xx\n");
  EXPECT_TRUE(scpi_exchange_trusted(x_));
  scpi_exchange_clear(x_);
  EXPECT_TRUE(scpi_exchange_trusted(x_)) << "a device clear keeps the token";
  // The token is set apart from any exchange, so closing x_ would not undo it for later tests.
  scpi_set_access_token("");
}

}  // namespace
