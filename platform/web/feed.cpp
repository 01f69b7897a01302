#include "platform/web/private/feed.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "platform/graphics/png_bands.h"
#include "platform/web/private/pages.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_news;        // anything new
std::condition_variable g_frame_news;  // a new frame: streams holding back readings wait on this alone
bool g_stopped = false;
// Guarded by g_mutex.
std::uint64_t g_generation = ~std::uint64_t{0};  // of the newest frame
std::uint64_t g_frame_seq = 0;
double g_frame_drawn_ms = 0;
std::shared_ptr<const std::string> g_png, g_png_base64;  // of frame g_frame_seq
std::uint64_t g_rows_added = 0;
WebReadout g_readout;
std::uint64_t g_readout_seq = 0;
std::array<std::uint64_t, 6> g_cycles{};
double g_last_farads = std::numeric_limits<double>::quiet_NaN();
bool g_has_last = false;
int g_connections = 0;
// The frames' encoder, on the thread that shows them; its bands outlive a
// restart of the server, as they are compared before they are used.
std::mutex g_encoder_mutex;
PngBands& g_encoder = *new PngBands;

// Compares for inequality, so marks taken before a reset, which may be higher than the counters,
// also count as news.
bool news_past(const WebMarks& m) {
  return g_frame_seq != m.frame || g_rows_added != m.readings || g_readout_seq != m.readout;
}

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_readout(const WebReadout& a, const WebReadout& b) {
  return a.measuring == b.measuring && a.auto_range == b.auto_range && a.state == b.state &&
         a.unit == b.unit && same_number(a.shown_farads, b.shown_farads) && a.factor == b.factor &&
         a.port == b.port && a.limits_on == b.limits_on && a.limit_low == b.limit_low &&
         a.limit_high == b.limit_high && a.limits_fail == b.limits_fail &&
         a.null_farads == b.null_farads;
}

}  // namespace

double row_farads(const ReadingRow& row) {
  if (row.status == ReadingStatus::over) return std::numeric_limits<double>::infinity();
  if (row.status == ReadingStatus::open) return std::numeric_limits<double>::quiet_NaN();
  const std::string unit = row.unit ? row.unit : "";
  double scale = unit == "pF" ? 1e-12 : unit == "nF" ? 1e-9 : unit == "uF" ? 1e-6 : 0;
  if (scale == 0) return std::numeric_limits<double>::quiet_NaN();
  // Four digits cannot hold it: the indicator's overflow, as over range.
  if (row.value >= 9999.5) return std::numeric_limits<double>::infinity();
  return row.value * scale;
}

void feed_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stopped = false;
  g_generation = ~std::uint64_t{0};
  g_frame_seq = 0;
  g_png.reset();
  g_png_base64.reset();
  g_rows_added = 0;
  g_readout = WebReadout();
  g_readout_seq = 0;
  g_cycles = {};
  g_last_farads = std::numeric_limits<double>::quiet_NaN();
  g_has_last = false;
  g_connections = 0;
}

void feed_connections(int change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_connections += change;
}

void web_show_frame(const std::uint8_t* pixels, std::uint64_t generation, double handed_ms) {
  if (!web_running()) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (generation == g_generation && g_frame_seq != 0) return;
  }
  // Encoded here, once for every client, as the frame comes: what a key
  // redrew costs its bands' compression, and a stream is woken with its
  // frame ready. Outside the lock the streams read under.
  auto png = std::make_shared<std::string>();
  {
    std::lock_guard<std::mutex> encoding(g_encoder_mutex);
    std::string why;
    if (!g_encoder.encode(pixels, png.get(), &why)) png->clear();
  }
  auto text = std::make_shared<const std::string>(base64(*png));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_generation = generation;
    g_png = std::move(png);
    g_png_base64 = std::move(text);
    ++g_frame_seq;
    g_frame_drawn_ms = handed_ms;
  }
  g_news.notify_all();
  g_frame_news.notify_all();
}

void web_reading(const ReadingRow& row) {
  if (!web_running()) return;
  double factor = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    factor = g_readout.factor;
  }
  history_add(row, factor);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_cycles[static_cast<std::size_t>(row.status)];
    // A cycle run again, or tries that came to nothing, show nothing new.
    if (row.status != ReadingStatus::disturbed && row.status != ReadingStatus::loaded) {
      g_last_farads = row_farads(row);
      g_has_last = true;
    }
    ++g_rows_added;
  }
  g_news.notify_all();
}

void web_publish(const WebReadout& readout) {
  if (!web_running()) return;
  // Stopped or waiting: the chart's last point is complete.
  if (!readout.measuring) history_close_point();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (same_readout(g_readout, readout) && g_readout_seq != 0) return;
    g_readout = readout;
    ++g_readout_seq;
  }
  g_news.notify_all();
}

WebFrame feed_frame() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return {g_frame_seq, g_frame_drawn_ms, g_png, g_png_base64};
}

WebView feed_view() {
  std::lock_guard<std::mutex> lock(g_mutex);
  WebView v;
  v.marks = {g_frame_seq, g_rows_added, g_readout_seq};
  v.readout = g_readout;
  v.cycles = g_cycles;
  v.last_farads = g_last_farads;
  v.has_last = g_has_last;
  v.connections = g_connections;
  return v;
}

// False on a timeout without news and after feed_stop, so a caller cannot tell the two apart from
// the result.
bool feed_wait(const WebMarks& marks, int timeout_ms, bool frames_only) {
  std::unique_lock<std::mutex> lock(g_mutex);
  auto news = [&] { return frames_only ? g_frame_seq != marks.frame : news_past(marks); };
  (frames_only ? g_frame_news : g_news)
      .wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return g_stopped || news(); });
  return !g_stopped && news();
}

void feed_touch() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_readout_seq;
  }
  g_news.notify_all();
}

void feed_stop() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopped = true;
  }
  g_news.notify_all();
  g_frame_news.notify_all();
}
