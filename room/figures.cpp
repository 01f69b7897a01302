// The room's figures: null offset, statistics, limits and the readings
// READ? waits for, kept from what the meter publishes after every cycle.
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "room/room.h"
#include "platform/automation/reading_log.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A READ? waiting for its cycles.
struct Capture {
  std::uint64_t seq = 0;
  // Compared with the cycles in the running mean, never counted down.
  int count = 0;
};

// Guards the three variables below, which commands on the server's thread and hooks on the meter's
// thread share.
std::mutex g_mu;
Figures g_fig;
double g_shown = kNaN;  // the indicator after the last cycle
std::vector<Capture> g_captures;

// Both bounds count as inside. The negated test puts NaN outside, since every comparison with NaN
// is false.
bool outside_limits(double v) { return !(v >= g_fig.lim_lower && v <= g_fig.lim_upper); }

void reply(std::uint64_t seq, double value, bool stale) {
  MailboxReply r;
  r.value = value;
  r.stale = stale;
  mailbox_reply(seq, std::move(r));
}

}  // namespace

// Welford's update: no loss of precision over long runs.
void Stats::add(double x) {
  ++n;
  double d = x - mean;
  mean += d / static_cast<double>(n);
  // Needs the old deviation d and the mean already updated: after 2, adding 4 gives d = 2, mean 3
  // and m2 = 2 * 1 = 2.
  m2 += d * (x - mean);
  // The first value must seed min and max, or their initial zeros would pass for readings.
  if (n == 1 || x < min) min = x;
  if (n == 1 || x > max) max = x;
}

Figures figures_now() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Returns a copy, so the caller has one consistent set of figures after the lock is gone.
  return g_fig;
}

void figures_set_sample_count(int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fig.sample_count = count;
}

void figures_clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fig = Figures{};
  g_shown = kNaN;
  g_captures.clear();
}

void figures_apply(Figure which, double value) {
  std::lock_guard<std::mutex> lock(g_mu);
  bool on = value != 0;
  switch (which) {
    case Figure::null_state: g_fig.null_on = on; break;
    case Figure::null_value: g_fig.null_value = value; break;
    case Figure::null_auto: g_fig.null_auto = on; break;
    case Figure::stats_state:
      // Only the change from off to on starts afresh; switching on again keeps what was gathered.
      if (on && !g_fig.stats_on) g_fig.stats = Stats{};
      g_fig.stats_on = on;
      break;
    case Figure::stats_clear: g_fig.stats = Stats{}; break;
    case Figure::lim_lower: g_fig.lim_lower = value; break;
    case Figure::lim_upper: g_fig.lim_upper = value; break;
    case Figure::lim_state: g_fig.lim_on = on; break;
    case Figure::lim_clear: g_fig.lim_fail = false; break;
  }
  // The reading shown now is sorted at once against new limits.
  if (which == Figure::lim_lower || which == Figure::lim_upper || which == Figure::lim_state)
    g_fig.lim_fail = g_fig.lim_on && outside_limits(g_shown - g_fig.null_in_force());
  // Runs after every setting, so the log subtracts the null now in force, 0 when it is off.
  reading_log_set_null(g_fig.null_in_force());
}

void figures_reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  // The sample count outlives the reset. Reads still waiting are left alone too.
  int samples = g_fig.sample_count;
  g_fig = Figures{};
  g_fig.sample_count = samples;
  reading_log_set_null(0);
}

void figures_cycle(double reading_farads, double shown_farads, double cycles) {
  std::vector<Capture> done;
  std::vector<double> values;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_shown = shown_farads;
    // One shot: the first finite indicator value becomes the null; until one comes, the request
    // stays armed.
    if (g_fig.null_auto && std::isfinite(shown_farads)) {
      g_fig.null_value = shown_farads;
      g_fig.null_on = true;
      g_fig.null_auto = false;
      reading_log_set_null(g_fig.null_value);
    }
    // Taken after the automatic null, so the cycle that sets it already counts: 5 nF shown gives
    // 0.
    double null = g_fig.null_in_force();
    // Statistics take this cycle's own reading, while limits and waiting reads use the indicator's
    // value.
    if (g_fig.stats_on && std::isfinite(reading_farads)) g_fig.stats.add(reading_farads - null);
    if (g_fig.lim_on) g_fig.lim_fail = outside_limits(shown_farads - null);
    bool no_reading = !std::isfinite(reading_farads);
    for (auto it = g_captures.begin(); it != g_captures.end();) {
      // A cycle without a finite reading ends every waiting read at once with that NaN or
      // infinity; otherwise a count of 10 is answered once 10 cycles are in the mean.
      if (no_reading || cycles >= it->count) {
        done.push_back(*it);
        values.push_back(no_reading ? reading_farads : shown_farads - null);
        it = g_captures.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Replies go out with g_mu released, so the mailbox is never entered from here while it is held.
  for (std::size_t k = 0; k < done.size(); ++k) reply(done[k].seq, values[k], false);
}

void figures_read_started(std::uint64_t seq, int count) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_captures.push_back({seq, count});
}

void figures_settled(const MailboxReadout& readout) {
  std::uint64_t acked = mailbox_acked();
  std::vector<std::uint64_t> stale;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Stored even while measuring, so new limits are sorted against what is shown now.
    g_shown = readout.shown_farads;
    if (readout.measuring) return;
    for (auto it = g_captures.begin(); it != g_captures.end();) {
      // Ends only reads the mailbox has acknowledged: with acked at 7, read 7 is stale and read 8
      // stays.
      if (it->seq <= acked) {
        stale.push_back(it->seq);
        it = g_captures.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::uint64_t seq : stale) reply(seq, kNaN, true);
}
