// Remote control: SCPI over TCP (a raw socket, as on port 5025) or over
// standard input and output, beside the meter.
//
// Two threads meet here. The server runs on a thread of its own, asleep in
// poll() when nothing happens, with up to kRemoteClients connections. It
// answers queries from what the meter last published, and hands every
// command that changes state to the meter's thread as an operation in one
// queue, in the order received. The meter's thread takes them only between
// its cycles: keys (SYSTem:KEY) go into the keyboard buffer as if typed, one
// at a time, and every other operation is announced by kKeyRemote in the
// buffer at the loop's polling step or key wait; the key wait hands that
// code to remote_take_op and carries the operation out through the code of
// the key that does the same. A query waits until the commands its own
// connection sent before it are carried out, so it sees their effect; the
// server goes on serving the other connections meanwhile.
//
// Null offset, statistics and limits are remote control's own: they are
// kept here, from the readings the meter publishes after every cycle.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

constexpr int kRemoteClients = 8;
// A line longer than this is refused with -363 Input buffer overrun.
constexpr std::size_t kRemoteLineBytes = 4096;
// A connection with more output waiting than this is closed.
constexpr std::size_t kRemotePendingOutBytes = 64 * 1024;

// The manual units, in the order of the keys F3, F4, F5.
enum class RemoteUnit { uf, nf, pf };

// What the meter shows, published at every polling step and key wait.
struct RemoteReadout {
  bool measuring = false;
  bool auto_range = true;
  RemoteUnit manual_unit = RemoteUnit::uf;  // engaged, or the one F2 would engage
  // The indicator's value in farads: NaN when there is no reading (open
  // circuit, nothing measured yet), +infinity after an over-range count.
  double shown_farads = std::numeric_limits<double>::quiet_NaN();
  double factor = 0;  // counts per nanofarad
  int last_key = 0;
};

// One measuring cycle, published right after it.
struct RemoteCycle {
  // This cycle's own count through the factor; NaN for an open circuit,
  // +infinity for an over-range count.
  double reading_farads = 0;
  double shown_farads = 0;  // the indicator after the cycle, as above
  double cycles = 0;        // cycles in the running mean
};

enum class RemoteOpKind {
  init,          // start with the sums cleared (Enter when stopped; Enter, Enter when measuring)
  abort,         // stop (Enter when measuring)
  auto_range,    // F1
  manual_range,  // F2, then F3, F4 or F5 for unit
  range_manual,  // F2 alone
  factor,        // the calibration factor becomes value
  calibrate,     // the automatic calibration, as y runs it
  screen,        // the screen as PNG (remote_take_op copies it)
  reset,         // stopped, automatic range, null, statistics and limits off
  read,          // init, then the mean of the next `count` cycles
  local,         // null, statistics or limits: remote_apply carries it out
  key,           // typed into the keyboard buffer; never handed to the meter
};

struct RemoteOp {
  RemoteOpKind kind = RemoteOpKind::local;
  std::uint64_t seq = 0;
  RemoteUnit unit = RemoteUnit::uf;
  double value = 0;
  int count = 0;
  int local = 0;  // which local operation (remote.cpp's own)
  std::uint16_t code = 0;  // key: its BIOS code
};

struct RemoteHooks {
  // A command is waiting: wake the meter's key wait. Any thread.
  void (*wake_meter)() = nullptr;
  // Standard input ended (--scpi -) and every command of it is answered:
  // end the program as a quit request does. Called on the server's thread.
  void (*input_ended)() = nullptr;
};

// Starts the server: where is "PORT", "ADDR:PORT" or "-" (standard input and
// output). Prints the one line of where it listens on standard error. False
// with a one-line message in err when it cannot listen.
bool remote_start(const std::string& where, const std::string& version, const RemoteHooks& hooks,
                  std::string* err);
// Stops the server thread and closes every connection (idempotent).
void remote_stop();
bool remote_running();
// The TCP port listened on (0 with standard input and output).
int remote_port();

// --- The meter's thread --------------------------------------------------------
// At each look for a key and each wait for one: types a waiting key into the
// empty keyboard buffer, or puts kKeyRemote there when the meter waits at its
// key wait (see remote_settled).
void remote_service();
// At the loop's polling step (at_key_wait false) and key wait (true): the
// last cycle or command is complete. Publishes, and puts kKeyRemote in an
// empty buffer when an operation waits.
void remote_settled(const RemoteReadout& readout, bool at_key_wait);
void remote_cycle(const RemoteCycle& cycle);
// The operation whose kKeyRemote the key wait just took. Remote control does
// its own part here: a reset clears null, statistics and limits, a screen
// operation copies the screen, a calibration types the key that closes it.
bool remote_take_op(RemoteOp* op);
// Null, statistics and limits operations.
void remote_apply(const RemoteOp& op);
// A read operation's init is done: its count starts with the next cycle.
void remote_read_started(const RemoteOp& op);
