// The event stream's news for one client, as Server-Sent Events.
#include "platform/web/private/stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/web/private/pages.h"
#include "platform/web/web.h"

namespace {

// An event stream with nothing to say sends a comment this often: well
// inside the idle limit, and a client gone is noticed.
constexpr int kKeepAliveMs = static_cast<int>(kWebIdleSeconds) * 1000 / 3;
// How soon a page whose stream broke tries again.
constexpr int kRetryMs = 1000;

void add_frame(EventStream& s, const WebView& view) {
  if (view.marks.frame == s.marks.frame) return;
  const WebFrame frame = feed_frame();
  char head[64];
  std::snprintf(head, sizeof head, "event: frame\ndata: %llu %.3f ",
                static_cast<unsigned long long>(frame.seq), frame.drawn_ms);
  if (frame.base64 && !frame.base64->empty()) ((s.out += head) += *frame.base64) += "\n\n";
  s.marks.frame = frame.seq;
}

// Points and status, when due; true when news is held back for later.
bool add_data(EventStream& s, const WebView& view) {
  const WebStats stats = history_stats();
  const bool changed = !s.status_sent || s.open_point || view.marks.readings != s.marks.readings ||
                       view.marks.readout != s.marks.readout ||
                       stats.generation != s.stats_generation;
  if (!changed) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < s.data_due) return true;
  bool open = false;
  std::vector<WebPoint> points = history_points_since(s.point_seq, &open);
  if (!points.empty()) {
    s.point_seq = points.back().seq;
    s.out += "id: " + history_run() + ":" + std::to_string(s.point_seq) +
             "\nevent: points\ndata: " + points_json(points) + "\n\n";
  }
  if (!s.status_sent || view.marks.readings != s.marks.readings ||
      view.marks.readout != s.marks.readout || stats.generation != s.stats_generation) {
    s.out += "event: status\ndata: " + status_json(web_config(), view, stats) + "\n\n";
    s.status_sent = true;
    s.marks.readings = view.marks.readings;
    s.marks.readout = view.marks.readout;
    s.stats_generation = stats.generation;
  }
  s.open_point = open;
  s.data_due = now + std::chrono::nanoseconds(kWebDataEveryNs);
  return open;
}

}  // namespace

void stream_open(EventStream& s, const std::string& last_event_id) {
  const std::string run = history_run();
  const auto colon = last_event_id.rfind(':');
  if (colon != std::string::npos && last_event_id.substr(0, colon) == run) {
    char* end = nullptr;
    const char* digits = last_event_id.c_str() + colon + 1;
    const unsigned long long seq = std::strtoull(digits, &end, 10);
    if (end != digits && *end == '\0' && seq <= history_last_seq()) {
      s.point_seq = seq;
      s.resumed = true;
    }
  }
}

bool stream_refill(EventStream& s) {
  s.out.clear();
  s.sent = 0;
  if (s.ended) return false;
  if (!s.started) {
    s.out += "retry: " + std::to_string(kRetryMs) +
             "\n\nevent: run\ndata: " + run_json(web_config(), s.resumed) + "\n\n";
    s.started = true;
  }
  // A thread of its own: waiting here holds up nobody else.
  while (s.out.empty()) {
    if (!web_running()) {
      // Said once, so the page knows the meter went and did not just vanish.
      s.out += "event: ended\ndata: {}\n\n";
      s.ended = true;
      return true;
    }
    const WebView view = feed_view();
    add_frame(s, view);
    // A frame goes at once; points and status follow as soon as it is sent.
    if (!s.out.empty()) break;
    const bool held = add_data(s, view);
    if (!s.out.empty()) break;
    if (held) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          s.data_due - std::chrono::steady_clock::now());
      feed_wait(s.marks, static_cast<int>(std::max<long long>(1, left.count() + 1)), true);
    } else if (!feed_wait(s.marks, kKeepAliveMs)) {
      if (!web_running()) continue;
      s.out = ": still here\n\n";
    }
  }
  return true;
}
