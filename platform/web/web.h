// The meter's web page: an HTTP server on a thread of its own (Debian's
// libmicrohttpd, a thread per connection, bounded) beside the meter.
//
// It knows nothing of the instrument. The meter's thread hands it three
// things, each a copy taken under a short lock, never waiting on a client:
// each frame as the window shows it (web_show_frame), every cycle's log row
// (web_reading) and what the meter shows (web_publish). Clients get them as
// the page, Server-Sent Events (each changed frame as PNG, each reading, the
// readout), the screen as PNG, the readings as CSV, plain-text status,
// Prometheus metrics and the LXI identification. Keys from the page's
// buttons go through remote control's mailbox, in the order they come among
// the window's and the other front ends' keys.
//
// Access: a client on loopback may read; pressing a key needs the token when
// the server listens beyond loopback, and a client from beyond loopback
// needs it for everything.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

struct ReadingRow;  // platform/automation/reading_log.h

// Connections served at once; kWebSpareConnections more are taken in to
// make room, and more still are refused at accept.
constexpr unsigned kWebConnections = 32;
// A request's header block (and any body) must fit in this.
constexpr std::size_t kWebRequestBytes = 16 * 1024;
// A connection that moves no byte for this long is closed (clients that do
// not read, idle keep-alive).
constexpr unsigned kWebIdleSeconds = 6;
// A request, header and body, must be in within this, however slowly it
// trickles; the connection's first within this of its opening.
constexpr unsigned kWebRequestSeconds = 4;
// Connections accepted beyond kWebConnections, each of which makes room by
// cutting the one that has waited longest for its request.
constexpr unsigned kWebSpareConnections = 8;
// Readings and the readout pushed to a page at most this often; a change
// between is pushed at the end of the interval. Frames go as the window
// shows them.
constexpr std::uint64_t kWebFrameEveryNs = 40'000'000;

struct WebConfig {
  std::string where;    // "PORT" or "ADDR:PORT"; the address is 127.0.0.1 unless named
  std::string version;  // the program's version
  std::string token;    // needed beyond loopback; empty: one is made and printed
  bool token_made = true;  // false: read from a file, never printed
  // The other front ends' VISA resources, with HOST where the host goes
  // ("TCPIP::HOST::5025::SOCKET").
  std::vector<std::string> resources;
  std::string name;        // --name: tells meters apart (title, identification)
  std::string com1, com2;  // the ports' paths ("/dev/ttyUSB0", "sim:100n")
  // Filled in by web_start: the ports' names under /dev/serial/by-id, if any.
  std::string com1_by_id, com2_by_id;
};

// What the meter shows, published at its polling step and key wait.
struct WebReadout {
  bool measuring = false;
  bool auto_range = true;
  std::string
      state;  // as SYST:STAT? names it: PROMPT, QUESTION, HELP, CALIBRATING, MEASURING, STOPPED
  std::string unit;  // the unit shown: "pF", "nF", "uF", or empty
  // The indicator's value in farads: NaN without a reading, +infinity over range.
  double shown_farads = std::numeric_limits<double>::quiet_NaN();
  double factor = 0;  // counts per nanofarad
  std::string port;   // "COM1", "COM2", or empty before one is chosen
  // Limits set by remote control, drawn on the chart when on.
  bool limits_on = false;
  double limit_low = 0, limit_high = 0;
  bool limits_fail = false;  // the reading shown is outside them
  double null_farads = 0;    // the null offset in force, 0 when off
};

// Starts listening; prints "web: listening on http://ADDR:PORT/" on standard
// error. False with a one-line message in err when it cannot.
bool web_start(const WebConfig& config, std::string* err);
// Stops the server and closes every connection (idempotent).
void web_stop();
bool web_running();
int web_port();
// True when the address listened on is not a loopback one.
bool web_beyond_loopback();

// --- The meter's thread --------------------------------------------------------
// Each frame as the window shows it, at the window's pace (the frame shown
// without a window too): the 640x480 palette indices, made into the PNG every
// client gets before it returns (the bands of rows that changed compressed
// again, the rest kept), tagged with the screen generation and when the
// meter handed it over (milliseconds of the time of day). Any one thread.
void web_show_frame(const std::uint8_t* pixels, std::uint64_t generation, double handed_ms);
void web_reading(const ReadingRow& row);
void web_publish(const WebReadout& readout);
