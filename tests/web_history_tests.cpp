// The web page's history of the run: points made coarser within their bound
// keep the run whole (every cycle counted, the extremes, the mean and the
// spread of the whole), the statistics are remote control's, and the cycles
// kept one by one are found by index and by time.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/web/private/history.h"

namespace {

constexpr double kFactor = 11.48545;

ReadingRow row(double count, double seconds, ReadingStatus status = ReadingStatus::ok,
               const char* unit = "nF", double null_farads = 0) {
  ReadingRow r;
  r.utc_ns = 1'800'000'000'000'000'000ULL + static_cast<std::uint64_t>(seconds * 1e9);
  r.seconds = seconds;
  r.count = count;
  r.cycles = 1;
  r.mean_count = count;
  r.value = count / kFactor;
  r.unit = unit;
  r.status = status;
  r.null_farads = null_farads;
  return r;
}

double farads(double count) { return count / kFactor * 1e-9; }

TEST(WebHistory, PointsMadeCoarserKeepTheWholeRun) {
  history_reset("run");
  // Far more points than are kept, of counts that vary, some closed on
  // one cycle, some on several.
  std::vector<double> values;
  double t = 0;
  const int points = static_cast<int>(kWebPointsKept) * 5 / 2;
  for (int p = 0; p < points; ++p) {
    for (int k = 0; k <= p % 4; ++k) {
      const double count = 1000 + (p * 7 + k * 13) % 97;
      history_add(row(count, t += 0.01), kFactor);
      values.push_back(farads(count));
    }
    history_close_point();
  }
  const std::vector<WebPoint> got = history_points_since(0);
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), kWebPointsKept);
  // (A point also closes when it is kWebPointNs old: a stalled machine may
  // close one more.)
  EXPECT_GE(got.back().seq, static_cast<std::uint64_t>(points));
  EXPECT_EQ(history_last_seq(), got.back().seq);
  std::uint64_t cycles = 0, readings = 0;
  double lo = INFINITY, hi = -INFINITY, mean = 0, m2 = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (k > 0) {
      ASSERT_GT(got[k].seq, got[k - 1].seq) << "at point " << k;
      ASSERT_GE(got[k].utc_first_ns, got[k - 1].utc_last_ns) << "at point " << k;
    }
    cycles += got[k].cycles();
    lo = std::min(lo, got[k].min), hi = std::max(hi, got[k].max);
    // The points' spreads merged again must be the whole run's.
    const double n = static_cast<double>(readings), nb = static_cast<double>(got[k].readings);
    const double d = got[k].mean - mean;
    mean += d * nb / (n + nb);
    m2 += got[k].m2 + d * d * n * nb / (n + nb);
    readings += got[k].readings;
  }
  EXPECT_EQ(cycles, values.size());
  EXPECT_EQ(readings, values.size());
  double sum = 0;
  for (double v : values) sum += v;
  const double true_mean = sum / static_cast<double>(values.size());
  double true_m2 = 0;
  for (double v : values) true_m2 += (v - true_mean) * (v - true_mean);
  EXPECT_DOUBLE_EQ(lo, farads(1000));
  EXPECT_DOUBLE_EQ(hi, farads(1096));
  EXPECT_NEAR(mean / true_mean, 1, 1e-12);
  EXPECT_NEAR(m2 / true_m2, 1, 1e-9);
  // Finer where it is newer: the last points are single ones still.
  EXPECT_EQ(got.back().seq - got[got.size() - 2].seq, 1u);
  EXPECT_GT(got[1].seq - got[0].seq, 1u);
  // Resuming past a point gives only what came after it.
  const std::vector<WebPoint> tail = history_points_since(got[got.size() - 3].seq);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].seq, got[got.size() - 2].seq);
}

TEST(WebHistory, StatisticsAreTheReadingsLessTheNull) {
  history_reset("run");
  struct Case {
    double count;
    ReadingStatus status;
    const char* unit;
    bool counts;  // a reading of the statistics
  };
  const Case cases[] = {
      {1149, ReadingStatus::ok, "nF", true},
      {1151, ReadingStatus::ok, "", true},  // no unit shown: still a count through the factor
      {1300, ReadingStatus::disturbed, "", false},
      {1300, ReadingStatus::loaded, "", false},  // a try's count that nothing shows
      {1150, ReadingStatus::restored, "nF", true},
      {0, ReadingStatus::open, "", false},
      {12'000'000, ReadingStatus::over, "", false},
  };
  const double null_farads = 1e-9;
  std::vector<double> want;
  double t = 0;
  for (const Case& c : cases) {
    history_add(row(c.count, t += 0.1, c.status, c.unit, null_farads), kFactor);
    if (c.counts) want.push_back(farads(c.count) - null_farads);
  }
  WebStats s = history_stats();
  ASSERT_EQ(s.count, want.size());
  const double mean = (want[0] + want[1] + want[2]) / 3;
  double m2 = 0;
  for (double v : want) m2 += (v - mean) * (v - mean);
  EXPECT_NEAR(s.mean / mean, 1, 1e-12);
  EXPECT_NEAR(s.sdev / std::sqrt(m2 / 2), 1, 1e-9);
  EXPECT_DOUBLE_EQ(s.min, want[0]);
  EXPECT_DOUBLE_EQ(s.max, want[1]);
  // Cleared: none, and news for whoever waits on the generation.
  const std::uint64_t generation = s.generation;
  history_clear_stats();
  s = history_stats();
  EXPECT_EQ(s.count, 0u);
  EXPECT_NE(s.generation, generation);
  // The point of these cycles says what else happened.
  history_close_point();
  std::uint64_t cycles = 0, readings = 0;
  unsigned flags = 0;
  for (const WebPoint& p : history_points_since(0)) {
    cycles += p.cycles(), readings += p.readings;
    flags |= p.flags;
  }
  EXPECT_EQ(cycles, std::size(cases));
  EXPECT_EQ(readings, 3u);
  EXPECT_EQ(flags & (kPointOver | kPointOpen), kPointOver | kPointOpen);
}

TEST(WebHistory, ARangeChangeIsMarkedOnItsPoint) {
  history_reset("run");
  history_add(row(1149, 0.1, ReadingStatus::ok, "nF"), kFactor);
  history_close_point();
  history_add(row(1150, 0.2, ReadingStatus::ok, "nF"), kFactor);
  history_close_point();
  history_add(row(1150, 0.3, ReadingStatus::ok, "uF"), kFactor);
  history_close_point();
  const std::vector<WebPoint> got = history_points_since(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].flags & kPointRangeChange, 0u);
  EXPECT_EQ(got[1].flags & kPointRangeChange, 0u);
  EXPECT_EQ(got[2].flags & kPointRangeChange, kPointRangeChange);
}

TEST(WebHistory, CyclesKeptOneByOneByIndexAndByTime) {
  history_reset("run");
  const std::size_t extra = 100;
  for (std::size_t k = 0; k < kWebRowsKept + extra; ++k)
    history_add(row(1000 + static_cast<double>(k % 50), static_cast<double>(k) * 0.001), kFactor);
  std::uint64_t first = 0, total = 0;
  std::vector<WebRow> rows = history_rows(0, 3, &first, &total);
  EXPECT_EQ(first, extra);  // the oldest went first
  EXPECT_EQ(total, kWebRowsKept + extra);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_DOUBLE_EQ(rows[0].row.seconds, static_cast<double>(extra) * 0.001);
  EXPECT_STREQ(rows[0].row.unit, "nF");  // each row's own copy of its unit
  EXPECT_EQ(rows[2].row.unit, rows[2].unit_text);
  // After a moment: the first cycle later than it.
  const std::uint64_t at = history_row_after(150.5 * 0.001);
  EXPECT_EQ(at, 151u);
  rows = history_rows(at, 1, &first, &total);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].row.seconds, 150.5 * 0.001);
  EXPECT_TRUE(history_rows(total, 10, &first, &total).empty());
}

}  // namespace
