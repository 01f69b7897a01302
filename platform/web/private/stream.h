// One client's event stream (/events): the frame as soon as it changes,
// readings and the readout together at most every kWebFrameEveryNs, and a
// comment that keeps a quiet stream alive. The bytes only; the server hands
// them to its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/web/private/feed.h"

struct EventStream {
  WebMarks marks;
  std::chrono::steady_clock::time_point data_due{};  // readings and readout not before
  std::string out;                                   // bytes built, not yet handed to the server
  std::size_t sent = 0;
};

// Called once out is all sent: new bytes in out, waiting for news as long as
// it takes (on the connection's own thread). False when the server stops.
bool stream_refill(EventStream& s);
