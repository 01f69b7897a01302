/*
 * Keeps one run's measuring history in memory: the latest rows, the chart's points and the running
 * statistics, all under one mutex. Each cycle enters through history_add, which stores the row,
 * counts it into the open point and, if it gave a finite reading, updates the point's mean and the
 * statistics. The open point closes by age, by history_close_point or when a reader finds it
 * overdue. Readers get copies, and find rows and points again by numbers that only grow until
 * history_reset.
 */
#include "platform/web/private/history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::mutex g_mutex;
std::string g_run;
std::deque<WebRow> g_rows;
// Counts dropped rows too, so a row keeps its number for the whole run; the oldest one kept is
// g_rows_added - g_rows.size().
std::uint64_t g_rows_added = 0;
std::deque<WebPoint> g_points;      // closed
WebPoint g_open;                    // being filled when g_open_cycles > 0
std::uint64_t g_open_since_ns = 0;  // steady clock at its first cycle
// The last number given to a closed point. Merging leaves gaps but keeps g_points in rising order,
// which the search in history_points_since needs.
std::uint64_t g_seq = 0;
// Unit of the last finite reading. It outlives the point, so a range change between two points is
// flagged on the later one.
std::string g_last_unit;
// Welford over the readings since the last clear.
WebStats g_stats;
double g_stats_m2 = 0;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

double unit_farads(const char* unit) {
  if (!unit) return 0;
  if (std::strcmp(unit, "pF") == 0) return 1e-12;
  if (std::strcmp(unit, "nF") == 0) return 1e-9;
  if (std::strcmp(unit, "uF") == 0) return 1e-6;
  return 0;
}

// Two neighbours as one (Chan's merge of their spreads).
WebPoint merged(const WebPoint& a, const WebPoint& b) {
  WebPoint m = a;
  // With b's seq, a reader that had seen only a gets the merged point, a's readings included; one
  // that had seen b does not.
  m.seq = b.seq;
  m.utc_last_ns = b.utc_last_ns;
  m.seconds_last = b.seconds_last;
  m.flags = a.flags | b.flags;
  m.null_farads = b.null_farads;
  for (std::size_t k = 0; k < m.status.size(); ++k) m.status[k] = a.status[k] + b.status[k];
  m.readings = a.readings + b.readings;
  // A side without readings has no mean, minimum or maximum to contribute, so the other side's
  // stand alone.
  if (a.readings == 0) {
    m.mean = b.mean, m.m2 = b.m2, m.min = b.min, m.max = b.max;
  } else if (b.readings != 0) {
    const double na = a.readings, nb = b.readings, d = b.mean - a.mean;
    // One reading of 10 merged with three of 14: d is 4, the mean 10 + 4 * 3 / 4 = 13, and m2
    // grows by 16 * 3 / 4 = 12.
    m.mean = a.mean + d * nb / (na + nb);
    m.m2 = a.m2 + b.m2 + d * d * na * nb / (na + nb);
    m.min = std::min(a.min, b.min);
    m.max = std::max(a.max, b.max);
  }
  return m;
}

void close_open() {
  // Nothing counted, nothing closed: web_publish may ask again and again while stopped without
  // adding blank points. Callers hold g_mutex.
  if (g_open.cycles() == 0) return;
  g_open.seq = ++g_seq;
  g_points.push_back(g_open);
  g_open = WebPoint();
  if (g_points.size() < kWebPointsKept) return;
  // The oldest half merged pairwise: the run stays whole, coarser where it
  // is older, finer where a page looks most.
  std::deque<WebPoint> out;
  const std::size_t half = g_points.size() / 2;
  // Of 10 points, half is 5: two pairs merge, the fifth is copied as it is, and 8 remain.
  std::size_t k = 0;
  for (; k + 1 < half; k += 2) out.push_back(merged(g_points[k], g_points[k + 1]));
  for (; k < g_points.size(); ++k) out.push_back(g_points[k]);
  g_points.swap(out);
}

}  // namespace

std::uint64_t WebPoint::cycles() const {
  std::uint64_t n = 0;
  for (std::uint64_t s : status) n += s;
  return n;
}

// NaN means the cycle gave no reading. With a factor, count / factor is in nF: 4700 at 1000 gives
// 4.7e-9 F.
double cycle_farads(const ReadingRow& row, double factor) {
  // A loaded cycle's count is a try's, shown nowhere.
  if ((row.status != ReadingStatus::ok && row.status != ReadingStatus::restored) || row.count <= 0)
    return kNaN;
  // Remote control's statistics take the count through the factor, also
  // where the range step showed no unit.
  if (factor > 0) return row.count / factor * 1e-9;
  const double unit_f = unit_farads(row.unit);
  if (unit_f == 0 || row.mean_count <= 0) return kNaN;
  // value is the mean count's; the same count is the same reading, not one
  // that differs in its last bit with the running mean's rounding.
  const double farads = row.count / row.mean_count * row.value * unit_f;
  // Rounds to 12 significant digits: 4.7e-9 has exponent -9, so the scale is 1e20 and 470000000000
  // is what gets rounded.
  const double scale = std::pow(10.0, 11 - std::floor(std::log10(farads)));
  return std::round(farads * scale) / scale;
}

void history_reset(const std::string& run) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_run = run;
  g_rows.clear();
  g_rows_added = 0;
  g_points.clear();
  g_open = WebPoint();
  g_seq = 0;
  g_last_unit.clear();
  g_stats = WebStats();
  g_stats_m2 = 0;
}

std::string history_run() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_run;
}

void history_add(const ReadingRow& row, double factor) {
  WebRow r;
  r.row = row;
  std::strncpy(r.unit_text, row.unit ? row.unit : "", sizeof r.unit_text - 1);
  r.row.unit = nullptr;  // unit_text holds it; the caller's text may not last
  r.farads = cycle_farads(row, factor);
  const std::uint64_t now = steady_ns();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rows.push_back(r);
  if (g_rows.size() > kWebRowsKept) g_rows.pop_front();
  ++g_rows_added;
  if (g_open.cycles() == 0) {
    g_open.utc_first_ns = row.utc_ns;
    g_open_since_ns = now;
  }
  WebPoint& p = g_open;
  p.utc_last_ns = row.utc_ns;
  p.seconds_last = row.seconds;
  p.null_farads = row.null_farads;
  // Every cycle counts, with or without a reading. This makes the point non-empty, so it must
  // follow the test for a first cycle above.
  ++p.status[static_cast<std::size_t>(row.status)];
  if (row.status == ReadingStatus::over) p.flags |= kPointOver;
  if (row.status == ReadingStatus::open) p.flags |= kPointOpen;
  if (std::isfinite(r.farads)) {
    if (!g_last_unit.empty() && g_last_unit != r.unit_text) p.flags |= kPointRangeChange;
    g_last_unit = r.unit_text;
    ++p.readings;
    const double dp = r.farads - p.mean;
    p.mean += dp / static_cast<double>(p.readings);
    // Welford needs the old mean in dp and the new one here: after 2, a reading of 4 gives dp 2,
    // mean 3 and m2 2 * 1 = 2.
    p.m2 += dp * (r.farads - p.mean);
    if (p.readings == 1 || r.farads < p.min) p.min = r.farads;
    if (p.readings == 1 || r.farads > p.max) p.max = r.farads;
    // The statistics are of the reading after the null, as remote control's.
    const double x = r.farads - row.null_farads;
    ++g_stats.count;
    // Rises with each reading and each clear, so a change shows even when count comes back to an
    // earlier value.
    ++g_stats.generation;
    const double d = x - g_stats.mean;
    g_stats.mean += d / static_cast<double>(g_stats.count);
    g_stats_m2 += d * (x - g_stats.mean);
    if (g_stats.count == 1 || x < g_stats.min) g_stats.min = x;
    if (g_stats.count == 1 || x > g_stats.max) g_stats.max = x;
  }
  if (now - g_open_since_ns >= kWebPointNs) close_open();
}

void history_close_point() {
  std::lock_guard<std::mutex> lock(g_mutex);
  close_open();
}

std::vector<WebPoint> history_points_since(std::uint64_t after, bool* open) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Without new cycles history_add closes nothing, so an overdue point is closed here.
  if (g_open.cycles() != 0 && steady_ns() - g_open_since_ns >= kWebPointNs) close_open();
  if (open) *open = g_open.cycles() != 0;
  std::vector<WebPoint> out;
  auto from = std::upper_bound(g_points.begin(), g_points.end(), after,
                               [](std::uint64_t seq, const WebPoint& p) { return seq < p.seq; });
  out.assign(from, g_points.end());
  return out;
}

std::uint64_t history_last_seq() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_seq;
}

WebStats history_stats() {
  std::lock_guard<std::mutex> lock(g_mutex);
  WebStats s = g_stats;
  // The sample deviation, worked out on the copy; below two readings it is 0, as the divisor would
  // be.
  s.sdev = s.count > 1 ? std::sqrt(g_stats_m2 / static_cast<double>(s.count - 1)) : 0;
  return s;
}

void history_clear_stats() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::uint64_t generation = g_stats.generation + 1;
  g_stats = WebStats();
  g_stats.generation = generation;
  g_stats_m2 = 0;
}

std::vector<WebRow> history_rows(std::uint64_t from, std::size_t max, std::uint64_t* first,
                                 std::uint64_t* total) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::uint64_t oldest = g_rows_added - g_rows.size();
  *first = oldest;
  *total = g_rows_added;
  std::vector<WebRow> out;
  // With 1500 rows added and 1000 kept, asking from 200 starts at 500.
  if (from < oldest) from = oldest;
  for (std::uint64_t k = from; k < g_rows_added && out.size() < max; ++k)
    out.push_back(g_rows[static_cast<std::size_t>(k - oldest)]);
  // Each unit points into its own element, so a row copied out still points at the vector's.
  for (WebRow& r : out) r.row.unit = r.unit_text;  // once the vector has stopped moving
  return out;
}

// Number of the first row later than seconds, fit as from in history_rows; the total when none is
// later. Rows must be in order of seconds.
std::uint64_t history_row_after(double seconds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = std::upper_bound(g_rows.begin(), g_rows.end(), seconds,
                             [](double s, const WebRow& r) { return s < r.row.seconds; });
  return g_rows_added - g_rows.size() + static_cast<std::uint64_t>(it - g_rows.begin());
}
