// The event stream's news for one client, as Server-Sent Events.
#include "platform/web/private/stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/web/private/pages.h"
#include "platform/web/web.h"

namespace {

// An event stream with nothing to say sends a comment this often: well
// inside the idle limit, and a client gone is noticed.
constexpr int kKeepAliveMs = static_cast<int>(kWebIdleSeconds) * 1000 / 3;

// The frame at once (the meter hands one over at most every
// kWebFrameEveryNs); readings and the readout, which change every cycle,
// together at most that often.
bool add_news(EventStream& s) {
  WebView view = feed_view();
  const auto now = std::chrono::steady_clock::now();
  const bool data = view.marks.readings != s.marks.readings ||
                    view.marks.readout != s.marks.readout || s.marks.readout == 0;
  const bool data_due = data && now >= s.data_due;
  if (view.marks.frame != s.marks.frame) {
    std::uint64_t seq = 0;
    double drawn_ms = 0;
    auto png = feed_frame_png(&seq, &drawn_ms);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, " %.3f ", drawn_ms);
    if (png && !png->empty())
      s.out += "event: frame\ndata: " + std::to_string(seq) + stamp + base64(*png) + "\n\n";
    s.marks.frame = seq;
  }
  if (data_due) {
    if (view.marks.readings != s.marks.readings) {
      std::vector<WebRow> rows = feed_rows_since(s.marks.readings);
      if (!rows.empty()) s.out += "event: readings\ndata: " + rows_json(rows) + "\n\n";
      s.marks.readings = view.marks.readings;
    }
    if (view.marks.readout != s.marks.readout || s.marks.readout == 0) {
      s.out += "event: status\ndata: " + status_json(view, feed_stats()) + "\n\n";
      s.marks.readout = view.marks.readout == 0 ? 1 : view.marks.readout;
    }
    s.data_due = now + std::chrono::nanoseconds(kWebFrameEveryNs);
  }
  // News held back: wake for a frame meanwhile, or when it is due.
  return data && !data_due;
}

}  // namespace

bool stream_refill(EventStream& s) {
  s.out.clear();
  s.sent = 0;
  // A thread of its own: waiting here holds up nobody else.
  while (s.out.empty()) {
    const bool held = add_news(s);
    if (!s.out.empty()) break;
    if (!web_running()) return false;
    if (held) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          s.data_due - std::chrono::steady_clock::now());
      feed_wait(s.marks, static_cast<int>(std::max<long long>(1, left.count() + 1)), true);
    } else if (!feed_wait(s.marks, kKeepAliveMs)) {
      if (!web_running()) return false;
      s.out = ": still here\n\n";
    }
  }
  return true;
}
