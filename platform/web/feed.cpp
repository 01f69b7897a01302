#include "platform/web/private/feed.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "platform/graphics/surface.h"

namespace {

constexpr std::size_t kPixels = 640 * 480;

std::mutex g_mutex;
std::condition_variable g_news;        // anything new
std::condition_variable g_frame_news;  // a new frame: streams holding back readings wait on this alone
bool g_stopped = false;
// Guarded by g_mutex.
std::uint64_t g_generation = ~std::uint64_t{0};  // of the newest frame
std::vector<std::uint8_t> g_pixels;
std::uint64_t g_frame_seq = 0;
double g_frame_drawn_ms = 0;
std::shared_ptr<const std::string> g_png;  // of g_png_seq
std::uint64_t g_png_seq = 0;
std::deque<WebRow> g_rows;
std::uint64_t g_rows_added = 0;
WebReadout g_readout;
std::uint64_t g_readout_seq = 0;
std::array<std::uint64_t, 5> g_cycles{};
double g_last_farads = std::numeric_limits<double>::quiet_NaN();
bool g_has_last = false;
int g_connections = 0;

bool news_past(const WebMarks& m) {
  return g_frame_seq != m.frame || g_rows_added != m.readings || g_readout_seq != m.readout;
}

}  // namespace

double row_farads(const ReadingRow& row) {
  if (row.status == ReadingStatus::over) return std::numeric_limits<double>::infinity();
  if (row.status == ReadingStatus::open) return std::numeric_limits<double>::quiet_NaN();
  const std::string unit = row.unit ? row.unit : "";
  double scale = unit == "pF" ? 1e-12 : unit == "nF" ? 1e-9 : unit == "uF" ? 1e-6 : 0;
  if (scale == 0) return std::numeric_limits<double>::quiet_NaN();
  return row.value * scale;
}

void feed_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stopped = false;
  g_generation = ~std::uint64_t{0};
  g_pixels.clear();
  g_frame_seq = g_png_seq = 0;
  g_png.reset();
  g_rows.clear();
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
    g_generation = generation;
    g_pixels.assign(pixels, pixels + kPixels);
    ++g_frame_seq;
    g_frame_drawn_ms = handed_ms;
  }
  g_news.notify_all();
  g_frame_news.notify_all();
}

void web_reading(const ReadingRow& row) {
  if (!web_running()) return;
  WebRow r;
  r.row = row;
  std::strncpy(r.unit_text, row.unit ? row.unit : "", sizeof r.unit_text - 1);
  r.row.unit = nullptr;  // unit_text holds it; the caller's text may not last
  r.seconds = row.seconds;
  r.farads = row_farads(row);
  r.status = row.status;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_cycles[static_cast<std::size_t>(row.status)];
    if (row.status != ReadingStatus::disturbed) {
      g_last_farads = r.farads;
      g_has_last = true;
    }
    g_rows.push_back(r);
    if (g_rows.size() > kWebReadingsKept) g_rows.pop_front();
    ++g_rows_added;
  }
  g_news.notify_all();
}

void web_publish(const WebReadout& readout) {
  if (!web_running()) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const WebReadout& o = g_readout;
    bool same = o.measuring == readout.measuring && o.auto_range == readout.auto_range &&
                o.unit == readout.unit && o.factor == readout.factor && o.port == readout.port &&
                o.state == readout.state && o.limits_on == readout.limits_on &&
                o.limit_low == readout.limit_low && o.limit_high == readout.limit_high &&
                (o.shown_farads == readout.shown_farads ||
                 (std::isnan(o.shown_farads) && std::isnan(readout.shown_farads)));
    if (same && g_readout_seq != 0) return;
    g_readout = readout;
    ++g_readout_seq;
  }
  g_news.notify_all();
}

std::shared_ptr<const std::string> feed_frame_png(std::uint64_t* seq, double* drawn_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  *seq = g_frame_seq;
  if (drawn_ms) *drawn_ms = g_frame_drawn_ms;
  if (g_frame_seq == 0) return nullptr;
  if (g_png_seq != g_frame_seq) {
    // Encoded once per frame, outside the lock, for every client.
    std::vector<std::uint8_t> pixels = g_pixels;
    std::uint64_t of = g_frame_seq;
    lock.unlock();
    auto png = std::make_shared<std::string>();
    std::string why;
    if (!encode_png(pixels.data(), png.get(), &why)) png->clear();
    lock.lock();
    if (of > g_png_seq) {
      g_png = png;
      g_png_seq = of;
    }
    *seq = of;
    return png;
  }
  return g_png;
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

std::vector<WebRow> feed_rows_since(std::uint64_t mark) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::uint64_t first = g_rows_added - g_rows.size();
  std::size_t from = mark <= first ? 0 : static_cast<std::size_t>(mark - first);
  std::vector<WebRow> out;
  if (from < g_rows.size()) out.assign(g_rows.begin() + static_cast<std::ptrdiff_t>(from), g_rows.end());
  for (WebRow& r : out) r.row.unit = r.unit_text;
  return out;
}

WebStats feed_stats() {
  std::lock_guard<std::mutex> lock(g_mutex);
  WebStats s;
  double sum = 0, sum_sq = 0;
  for (const WebRow& r : g_rows) {
    if ((r.status != ReadingStatus::ok && r.status != ReadingStatus::loaded) || !std::isfinite(r.farads))
      continue;
    if (s.count == 0 || r.farads < s.min) s.min = r.farads;
    if (s.count == 0 || r.farads > s.max) s.max = r.farads;
    ++s.count;
    sum += r.farads;
  }
  if (s.count == 0) return s;
  s.mean = sum / static_cast<double>(s.count);
  for (const WebRow& r : g_rows) {
    if ((r.status != ReadingStatus::ok && r.status != ReadingStatus::loaded) || !std::isfinite(r.farads))
      continue;
    sum_sq += (r.farads - s.mean) * (r.farads - s.mean);
  }
  s.sdev = s.count > 1 ? std::sqrt(sum_sq / static_cast<double>(s.count - 1)) : 0;
  return s;
}

bool feed_wait(const WebMarks& marks, int timeout_ms, bool frames_only) {
  std::unique_lock<std::mutex> lock(g_mutex);
  auto news = [&] { return frames_only ? g_frame_seq != marks.frame : news_past(marks); };
  (frames_only ? g_frame_news : g_news)
      .wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return g_stopped || news(); });
  return !g_stopped && news();
}

void feed_stop() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopped = true;
  }
  g_news.notify_all();
  g_frame_news.notify_all();
}
