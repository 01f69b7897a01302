// One IEEE 488.2 message exchange: the input buffer, the parser, the output
// queue and MAV, shared by every SCPI front end (the socket, standard input
// and output, each VXI-11 link), so that the same bytes give the same answers
// and the same errors whichever way they came.
//
// A front end holds one ScpiExchange per connection or link and uses it from
// its own thread only:
//
//   ScpiExchange* x = scpi_exchange_open({.beyond_loopback = b});
//   scpi_exchange_write(x, bytes, end);   // bytes in, as they come
//   scpi_exchange_run(x);                 // carry out what can be now
//   while (scpi_exchange_mav(x))          // answers out
//     send(scpi_exchange_read(x, max, &end_of_answer));
//   ...                                   // the mailbox woke us: run again
//   scpi_exchange_close(x);
//
// Bytes in. A line feed outside a string ("...", '...') and outside a
// definite-length block ends a program message; so does `end` (VXI-11's
// END flag, the end of a socket's or standard input's bytes) after the bytes
// it comes with, whatever they hold. A message longer than
// kScpiMessageBytes is refused with -363 Input buffer overrun and dropped up
// to its end; the exchange goes on with the next.
//
// Carrying out. scpi_exchange_run() takes the messages in order, unit by unit
// through the command table; a unit that waits for the meter returns false,
// and the mailbox wakes the front end's watcher when the meter moves on: call
// run again then. Nothing here blocks.
//
// Answers out. The answers of one message are one response message: its
// units' answers joined by ';' and a line feed. The output queue keeps them
// until read; MAV (bit 4 of the status byte) is set while it holds any. At
// most kScpiAnswerBytes of answers are kept for one message: a unit whose
// answer would pass that is refused with -363 and the rest of its message
// dropped. While the queue holds more than kScpiOutputBytes no further
// message is started: read it.
//
// The query errors (IEEE 488.2 6.3):
// - -410 Query INTERRUPTED: a message arrives (its end is written) while the
//   output queue holds an unread answer (the queue is cleared), or, where the
//   front end interrupts (`interrupts`), while a query of an earlier message
//   still waits for the meter (that message is given up; a measurement
//   INITiate started goes on).
// - -420 Query UNTERMINATED: scpi_exchange_read_unasked(), a read when no
//   answer waits and none is coming (nothing asked, or a query not yet ended).
// - -440 Query UNTERMINATED after indefinite response: a query after *IDN?
//   (whose answer is arbitrary ASCII, ending only with the message) in the
//   same message; the rest of that message is dropped.
//
// Device clear (scpi_exchange_clear): the input, the message under way and
// the output queue are dropped; the exchange keeps its token.
//
// Access: beyond loopback nothing but SYSTem:TOKen, *IDN? and reading the
// exchange's own errors (SYSTem:ERRor...?) is carried out before the meter's
// token is given; each refused unit is -203 in the exchange's own error queue,
// never the instrument's, and scpi_exchange_refused() counts the messages
// refused so the front end can let a stranger go.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest program message taken.
constexpr std::size_t kScpiMessageBytes = 4096;
// The most the answers of one message may hold.
constexpr std::size_t kScpiAnswerBytes = 64 * 1024;
// No message is started while the output queue holds more than this.
constexpr std::size_t kScpiOutputBytes = 64 * 1024;
// Input kept unrun (whole messages waiting, and a message's start) beyond
// which scpi_exchange_wants_input() says no.
constexpr std::size_t kScpiInputBytes = 64 * 1024;

struct ScpiExchange;

struct ScpiExchangeOptions {
  // The peer is not on loopback: the token first.
  bool beyond_loopback = false;
  // A new message gives up a query that still waits for the meter (-410);
  // false for standard input, a script that waits for each answer in turn.
  bool interrupts = true;
};


// The command table is built on first use (the room's rows are in place
// before any front end starts). Each exchange is for one thread at a time;
// different threads may each use their own at once.
ScpiExchange* scpi_exchange_open(const ScpiExchangeOptions& options);
// Gives up what it waited for and frees it (null is fine).
void scpi_exchange_close(ScpiExchange* x);

// Bytes in; end: these bytes end a message (VXI-11 END, end of input). While
// more than kScpiInputBytes wait (scpi_exchange_wants_input() false: a peer
// that writes on without reading its answers), new bytes are dropped with
// the message they belong to: -363, once until the waiting drains.
void scpi_exchange_write(ScpiExchange* x, std::string_view bytes, bool end);
// False when the input waiting to be run passed kScpiInputBytes: read no
// more until a run has taken some.
bool scpi_exchange_wants_input(const ScpiExchange* x);

// Carries out what it can. True when nothing waits for the meter (all done,
// or held until the output queue is read); false while a unit waits for it.
bool scpi_exchange_run(ScpiExchange* x);
// Nothing under way, no message waiting, no message begun.
bool scpi_exchange_idle(const ScpiExchange* x);
// Everything this exchange asked of the meter is carried out (and the
// measurement it started is complete).
bool scpi_exchange_settled(const ScpiExchange* x);

// MAV: an answer waits to be read.
bool scpi_exchange_mav(const ScpiExchange* x);
// Bytes waiting in the output queue.
std::size_t scpi_exchange_pending(const ScpiExchange* x);
// Takes up to max bytes of the output queue, never past the end of one
// response message; *end (when given) is set when they finish one.
std::string scpi_exchange_read(ScpiExchange* x, std::size_t max, bool* end = nullptr);
// A read finds the output queue empty. True when an answer may still come
// (a message under way or waiting): wait for it. False when none is coming:
// -420 is recorded.
bool scpi_exchange_read_unasked(ScpiExchange* x);
// Something in the output queue, or written to the peer and not yet taken
// by it (the socket's unsent bytes): the MAV *STB? reports.
void scpi_exchange_set_unsent(ScpiExchange* x, bool unsent);

// Device clear.
void scpi_exchange_clear(ScpiExchange* x);
// The status byte as it is now, with this exchange's MAV (and the bit of an
// *OPC of its own that is complete).
int scpi_exchange_status_byte(ScpiExchange* x);

// The peer may control the meter: on loopback, or the token given.
bool scpi_exchange_trusted(const ScpiExchange* x);
// Messages refused for want of the token so far.
int scpi_exchange_refused(const ScpiExchange* x);
