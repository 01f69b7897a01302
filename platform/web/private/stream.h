// One client's event stream (/events), paced by change:
//   run      first: the run's id (a page that holds another run starts a
//            new chart), and whether the stream resumes the page's;
//   points   the chart's points past the page's last (id RUN:SEQ, so a
//            stream cut and resumed with Last-Event-ID sends no point twice;
//            a new page gets the whole run's);
//   status   the readout, the state and the statistics, when they changed;
//   frame    the panel, as soon as it changed;
//   ended    the meter is ending (the page reconnects when it is back).
// Points and status go at most every kWebDataEveryNs; nothing goes while
// nothing changes but a comment that keeps the stream alive. The bytes
// only; the server hands them to its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/web/private/feed.h"

constexpr std::uint64_t kWebDataEveryNs = 250'000'000;

struct EventStream {
  WebMarks marks;
  std::uint64_t point_seq = 0;  // the last point the page has
  std::uint64_t stats_generation = ~std::uint64_t{0};
  bool started = false, resumed = false, status_sent = false, open_point = false, ended = false;
  bool done = false;                                 // the server's: the stream has ended
  std::chrono::steady_clock::time_point data_due{};  // points and status not before
  std::string out;                                   // bytes built, not yet handed to the server
  std::size_t sent = 0;
};

// A stream for a page that last saw last_event_id ("RUN:SEQ", or empty).
void stream_open(EventStream& s, const std::string& last_event_id);
// Called once out is all sent: new bytes in out, waiting for news as long as
// it takes (on the connection's own thread). False when the server stops.
bool stream_refill(EventStream& s);
