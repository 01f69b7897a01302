// What the meter handed the web server, kept for its connections: the
// newest frame as PNG (made as it comes, once for every client), the readout
// and the cycle counters; the cycles themselves go to the history. The
// meter's side writes under a short lock; the connections' threads read
// copies and wait for news.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/reading_log.h"
#include "platform/web/private/history.h"
#include "platform/web/web.h"

// Where a client has got to; news is anything past it.
struct WebMarks {
  std::uint64_t frame = 0;
  std::uint64_t readings = 0;  // rows ever added
  std::uint64_t readout = 0;
};

// A snapshot for one answer.
struct WebView {
  WebMarks marks;
  WebReadout readout;
  std::array<std::uint64_t, 6> cycles{};  // by ReadingStatus
  // The last cycle's value as the indicator shows it: NaN before one or for
  // an open circuit, +infinity over range or beyond a manual range's digits.
  double last_farads = 0;
  bool has_last = false;
  int connections = 0;  // the web server's, this one's among them
};

void feed_reset();
void feed_connections(int change);
// The newest frame: its number (0 before the first), when the meter handed
// it over, in milliseconds of the time of day (a page on this computer
// measures how long it took to arrive), and its PNG as bytes and as base64
// (null before the first frame, empty when it could not be encoded).
struct WebFrame {
  std::uint64_t seq = 0;
  double drawn_ms = 0;
  std::shared_ptr<const std::string> png, base64;
};
WebFrame feed_frame();
WebView feed_view();
// Blocks until there is news past marks (a new frame only, when
// frames_only), the feed stops, or timeout_ms passes. True on news.
bool feed_wait(const WebMarks& marks, int timeout_ms, bool frames_only = false);
// News for the streams beside the meter's: something the status carries
// changed (the statistics were cleared).
void feed_touch();
// Wakes every waiting connection for good (the server stops).
void feed_stop();
// A cycle's value as the indicator shows it (see WebView::last_farads).
double row_farads(const ReadingRow& row);
