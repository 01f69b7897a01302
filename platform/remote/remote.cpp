// What the server and the meter's thread share, the meter's side of it, and
// the SCPI commands.
#include "platform/remote/remote.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/automation/automation.h"
#include "platform/automation/reading_log.h"
#include "platform/bios/bios.h"
#include "platform/bios/keyboard.h"
#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/remote/session.h"

namespace {

// Runs SCPI lines on the server's thread and turns them into numbered operations for the meter's
// thread; the two meet in one Shared object under its mutex. session_begin parses a line and
// session_run executes its units in order, with enqueue numbering each operation and waking the
// meter. There push_first moves it into the keyboard buffer, remote_take_op hands it out and
// remote_settled acknowledges it, while remote_cycle feeds null, statistics, limits and pending
// reads. A query that must wait sets wake_wanted and is executed again once the server wakes.
// session_setup has to run first, since it supplies both wake-up paths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Closes the automatic calibration's last wait for a key.
constexpr std::uint16_t kKeySpace = 0x3920;
// Operations waiting for the meter, from all connections together.
constexpr std::size_t kQueueCap = 256;
// The screen's palette indices, as a screen operation copies them.
constexpr std::size_t kScreenBytes = static_cast<std::size_t>(kScreenWidth) * kScreenHeight;

// Operations of remote control's own (RemoteOp::local).
enum Local : int {
  // These travel through the same queue as the meter's operations, so a change of null or limits
  // takes effect at its place among the commands around it. apply_locked carries them out.
  kNullState, kNullValue, kNullAuto, kStatsState, kStatsClear,
  kLimLower, kLimUpper, kLimState, kLimClear, kLocalReset,
};

struct Stats {
  std::uint64_t n = 0;
  double mean = 0, m2 = 0, min = 0, max = 0;
  void clear() { *this = Stats{}; }
  // Welford's update: no loss of precision over long runs.
  void add(double x) {
    // n goes up first because the new mean divides by it, and m2 needs the deviation from both the
    // old and the new mean. Adding 2 and then 4: mean 2 with m2 0, then d = 2, mean 3 and m2 = 2 *
    // (4 - 3) = 2.
    ++n;
    double d = x - mean;
    mean += d / static_cast<double>(n);
    m2 += d * (x - mean);
    // The first value sets both extremes, since the zeros left by clear() are not readings.
    if (n == 1 || x < min) min = x;
    if (n == 1 || x > max) max = x;
  }
};

// One pending READ? or MEASure?, matched to its session by seq. remote_read_started adds it,
// remote_cycle fills it or remote_settled ends it as stale, and the waiting query erases it when
// it collects the value.
struct Capture {
  std::uint64_t seq = 0;
  int count = 0;
  bool done = false;
  bool stale = false;  // measuring stopped before the count was reached
  double value = 0;
};

struct Shared {
  std::mutex mu;
  // Server to meter, in order; queued mirrors its size for a cheap look.
  std::deque<RemoteOp> queue;
  std::atomic<std::size_t> queued{0};
  // Incremented before use, so the first operation is 1 and a zero in pushed or acked means none
  // yet.
  std::uint64_t next_seq = 0;
  // The meter's side: what it took into the keyboard buffer.
  std::uint64_t pushed = 0;     // newest operation put into the buffer
  std::deque<RemoteOp> taken;   // operations whose kKeyRemote is in the buffer
  bool at_key_wait = false;     // the loop's key wait, with the buffer empty,
  std::uint64_t key_wait_taken = 0;  // ... and no key taken since
  // Meter to server.
  RemoteReadout readout;
  // False until the first remote_settled: before that the readout holds its defaults and must not
  // answer a query.
  bool loop_ready = false;
  std::uint64_t acked = 0;  // every operation up to this one is carried out
  // Screen copies by operation number, held until the query that asked takes them out.
  std::map<std::uint64_t, std::string> results;
  std::vector<Capture> captures;
  // Reads and screen dumps whose connection closed before the answer came.
  std::set<std::uint64_t> abandoned;
  // Null, statistics, limits.
  bool null_on = false, null_auto = false;
  // Kept while null is off; null_in_force decides whether it counts.
  double null_value = 0;
  bool stats_on = false;
  Stats stats;
  bool lim_on = false, lim_fail = false;
  double lim_lower = 0, lim_upper = 0;
  // Belongs to the server's side: it is set at once, not through the queue, and copied into each
  // read as that is queued.
  int sample_count = 10;
  // The server sleeps until the meter moves on.
  bool wake_wanted = false;
  // -1 while no server runs, which turns every wake-up into nothing.
  int server_wake_fd = -1;
  void (*wake_meter)() = nullptr;
  std::string version;
};

Shared g;

// Null, statistics and limits operations; caller holds g.mu.
void apply_locked(const RemoteOp& op);

// Zero when null is off, so callers subtract it without a test of their own. Caller holds g.mu.
double null_in_force() { return g.null_on ? g.null_value : 0.0; }

// The server's wake-up descriptor when it asked to be woken, else -1.
// Caller holds g.mu; the write happens after unlocking, in wake_server.
int take_wake() {
  int fd = g.wake_wanted ? g.server_wake_fd : -1;
  // A request is good for one wake-up. A query that still cannot go on when it is executed again
  // has to ask anew.
  g.wake_wanted = false;
  return fd;
}

void wake_server(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;  // a full counter already wakes it
}

// Both bounds are inside. Written as a negation so that NaN, which fails both comparisons, counts
// as outside, as does +infinity against a finite upper limit.
bool outside_limits(double v) { return !(v >= g.lim_lower && v <= g.lim_upper); }

// The screen operation's copy of the screen.
void op_result(const RemoteOp& op, std::string bytes) {
  int wake;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // The connection closed before the copy was made. Its mark is used up here and the pixels are
    // dropped, since nobody would take them out of results.
    if (g.abandoned.erase(op.seq)) return;
    g.results[op.seq] = std::move(bytes);
    wake = take_wake();
  }
  wake_server(wake);
}

// Puts the queue's first item into the empty keyboard buffer; caller holds g.mu.
bool push_first(bool key_wait_ok) {
  // Returns true only when an item went in. Requiring an empty buffer means one item at a time, so
  // the next one waits until the meter has taken this one.
  if (g.queue.empty() || !keyboard_empty()) return false;
  RemoteOp& op = g.queue.front();
  if (op.kind == RemoteOpKind::key) {
    if (!keyboard_push(op.code)) return false;
  } else {
    // The permission is tested before the push, so no announcement gets into the buffer where the
    // loop would not take it. The operation itself goes to taken, as the buffer carries just a key
    // code.
    if (!key_wait_ok || !keyboard_push(kKeyRemote)) return false;
    g.taken.push_back(op);
  }
  // op refers to the queue's front, so its number has to be read before pop_front destroys it.
  g.pushed = op.seq;
  g.queue.pop_front();
  g.queued.store(g.queue.size(), std::memory_order_release);
  // The buffer now holds something, so the key wait noted by remote_settled no longer stands.
  g.at_key_wait = false;
  return true;
}

}  // namespace

// --- The meter's thread ------------------------------------------------------

void remote_service() {
  // The atomic size is looked at before the mutex is taken, so a look for a key with nothing
  // queued costs no lock. It is stored under g.mu whenever the queue grows or shrinks.
  if (g.queued.load(std::memory_order_acquire) == 0 || !keyboard_empty()) return;
  std::lock_guard<std::mutex> lock(g.mu);
  // Another operation only where the loop's own key wait will take it.
  bool key_wait = g.at_key_wait && g.key_wait_taken == keyboard_taken();
  push_first(key_wait);
}

// The order matters: the readout is published first, then what has been carried out is
// acknowledged, and only then is the next item pushed. Pushing earlier would move g.pushed on and
// fill the buffer, and the finished operations could not be acknowledged at this step.
void remote_settled(const RemoteReadout& readout, bool at_key_wait) {
  int wake;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.readout = readout;
    bool changed = !g.loop_ready;  // queries held since start-up may go on
    g.loop_ready = true;
    // An operation whose kKeyRemote another wait took (a key typed at the
    // same moment opened the help page, say) is announced again.
    if (!g.taken.empty() && keyboard_empty()) keyboard_push(kKeyRemote);
    // An empty buffer and an empty taken list mean the meter has consumed everything pushed so
    // far, and being back in the loop means it has finished it. With pushed 5 and acked 4, acked
    // becomes 5 and queries waiting for operation 5 may go on.
    if (keyboard_empty() && g.taken.empty() && g.acked != g.pushed) {
      g.acked = g.pushed;
      changed = true;
    }
    // With measuring stopped no further cycle will fill these captures, so they end as stale with
    // NaN instead of leaving their queries waiting.
    if (!readout.measuring) {
      for (Capture& c : g.captures) {
        // A read not yet acknowledged is left alone: its operation is still under way, and
        // measuring may be about to start for it.
        if (c.done || c.seq > g.acked) continue;
        c.done = c.stale = true;
        c.value = kNaN;
        changed = true;
      }
    }
    // Nothing was left to push, so the wait is remembered together with the count of keys taken.
    // An operation arriving during this same wait can then be pushed by remote_service; once any
    // key is taken the counts differ and the permission lapses.
    if (!push_first(true) && at_key_wait && keyboard_empty()) {
      g.at_key_wait = true;
      g.key_wait_taken = keyboard_taken();
    } else if (!at_key_wait) {
      g.at_key_wait = false;
    }
    // When nothing changed the server's request is left standing for a later step, as take_wake
    // would use it up.
    wake = changed ? take_wake() : -1;
  }
  wake_server(wake);
}

// Feeds one measuring cycle to everything that depends on it. The automatic null comes first, so
// statistics, limits and captures of the same cycle already use the new value.
void remote_cycle(const RemoteCycle& c) {
  bool done = false;
  int wake;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Waits for a finite value, so an open circuit or an over-range cycle leaves the request
    // armed. It works once: with 4.7e-9 shown, that becomes the null and the limits of this cycle
    // judge 0.
    if (g.null_auto && std::isfinite(c.shown_farads)) {
      g.null_value = c.shown_farads;
      g.null_on = true;
      g.null_auto = false;
      reading_log_set_null(g.null_value);
    }
    double null = null_in_force();
    // Statistics take the cycle's own reading, while limits and captures use the shown value. NaN
    // and infinity are kept out because one of them would spoil the mean and m2 for good.
    if (g.stats_on && std::isfinite(c.reading_farads)) g.stats.add(c.reading_farads - null);
    if (g.lim_on) g.lim_fail = outside_limits(c.shown_farads - null);
    // Only the shown value is renewed here; the other fields keep what the last remote_settled
    // published.
    g.readout.shown_farads = c.shown_farads;
    bool no_reading = !std::isfinite(c.reading_farads);
    for (Capture& cap : g.captures) {
      if (cap.done) continue;
      // A cycle without a reading ends the capture at once and passes its NaN or infinity on
      // unchanged. Otherwise a count of 10 stays open at c.cycles 9 and is filled at 10 with the
      // shown value less the null.
      if (no_reading || c.cycles >= cap.count) {
        cap.done = true;
        cap.value = no_reading ? c.reading_farads : c.shown_farads - null;
        done = true;
      }
    }
    wake = done ? take_wake() : -1;
  }
  wake_server(wake);
}

bool remote_take_op(RemoteOp* op) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.taken.empty()) return false;
    *op = g.taken.front();
    g.taken.pop_front();
    // The meter's reset also clears null, statistics and limits. Doing it here, when the operation
    // is taken, keeps it in order with the local operations queued before and after it.
    if (op->kind == RemoteOpKind::reset) {
      RemoteOp local;
      local.local = kLocalReset;
      apply_locked(local);
      reading_log_set_null(null_in_force());
    }
  }
  // Typed before the caller even has the operation. While this key lies in the buffer
  // remote_settled does not acknowledge, so the calibration does not count as done before it is
  // taken.
  if (op->kind == RemoteOpKind::calibrate) keyboard_push(kKeySpace);
  if (op->kind == RemoteOpKind::screen) {
    // Only a copy here; the server's thread makes the PNG of it.
    const std::uint8_t* px = surface_pixels();
    // op_result takes g.mu itself, so this has to stay outside the locked block above; std::mutex
    // cannot be locked twice by one thread.
    op_result(*op, std::string(reinterpret_cast<const char*>(px), kScreenBytes));
  }
  return true;
}

namespace {

void apply_locked(const RemoteOp& op) {
  bool on = op.value != 0;
  switch (op.local) {
    // State and value are independent: switching null off keeps the value, and setting a value
    // does not switch null on.
    case kNullState: g.null_on = on; break;
    case kNullValue: g.null_value = op.value; break;
    // Arms or disarms the request; the value is taken by the next remote_cycle that shows a finite
    // one.
    case kNullAuto: g.null_auto = on; break;
    case kStatsState:
      // Only going from off to on starts a new run. ON sent while statistics are already running
      // keeps what was collected.
      if (on && !g.stats_on) g.stats.clear();
      g.stats_on = on;
      break;
    case kStatsClear: g.stats.clear(); break;
    case kLimLower:
    case kLimUpper:
    case kLimState:
      if (op.local == kLimLower) g.lim_lower = op.value;
      else if (op.local == kLimUpper) g.lim_upper = op.value;
      else g.lim_on = on;
      // The reading shown now is sorted at once against the new limits.
      g.lim_fail = g.lim_on && outside_limits(g.readout.shown_farads - null_in_force());
      break;
    // The verdict stays cleared until the next cycle, or a change of the limits, judges again.
    case kLimClear: g.lim_fail = false; break;
    case kLocalReset:
      g.null_on = g.null_auto = false;
      g.null_value = 0;
      g.stats_on = false;
      g.stats.clear();
      g.lim_on = g.lim_fail = false;
      g.lim_lower = g.lim_upper = 0;
      break;
    default: break;
  }
}

}  // namespace

// For the local operations, on the meter's thread. The reading log is told the null after each
// one, so it follows whether the state or the value changed.
void remote_apply(const RemoteOp& op) {
  std::lock_guard<std::mutex> lock(g.mu);
  apply_locked(op);
  reading_log_set_null(null_in_force());
}

// Called when the meter starts the read, with the count fixed at the time it was queued. If the
// connection has closed meanwhile, no capture is made, as nobody would erase it.
void remote_read_started(const RemoteOp& op) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (g.abandoned.erase(op.seq)) return;
  g.captures.push_back({op.seq, op.count, false, false, 0});
}



// --- The server's thread: the commands -----------------------------------------

namespace {

// Links the rows of the command table to the cases of execute. A command and its query mostly
// share one id and are told apart by u.query.
enum Cmd : int {
  kIdn, kRst, kCls, kOpc, kWai, kEsr, kEse, kSre, kStb, kTst,
  kErr, kVers, kKey,
  kConfCap, kConfQ, kRange, kRangeAuto,
  kInit, kAbort, kFetch, kRead, kMeas, kSampleCount,
  kNull, kNullVal, kNullValAuto,
  kAvgState, kAvgClear, kAvgMin, kAvgMax, kAvgMean, kAvgSdev, kAvgPtp, kAvgCount,
  kLimLow, kLimUpp, kLimStat, kLimFail, kLimClr,
  kCalFactor, kCalAuto, kScreen,
};

// Built at the first call and constant afterwards. In a pattern the capitals are the short form
// and brackets enclose parts that may be left out; the two flags say whether the command form and
// the query form exist.
const ScpiTree& tree() {
  static const ScpiTree built = [] {
    ScpiTree t;
    struct Row {
      const char* pattern;
      int id;
      bool set, query;
    };
    static constexpr Row rows[] = {
        {"*IDN", kIdn, false, true},
        {"*RST", kRst, true, false},
        {"*CLS", kCls, true, false},
        {"*OPC", kOpc, true, true},
        {"*WAI", kWai, true, false},
        {"*ESR", kEsr, false, true},
        {"*ESE", kEse, true, true},
        {"*SRE", kSre, true, true},
        {"*STB", kStb, false, true},
        {"*TST", kTst, false, true},
        {"SYSTem:ERRor[:NEXT]", kErr, false, true},
        {"SYSTem:VERSion", kVers, false, true},
        {"SYSTem:KEY", kKey, true, true},
        {"CONFigure[:CAPacitance]", kConfCap, true, false},
        {"CONFigure", kConfQ, false, true},
        {"[SENSe:]CAPacitance:RANGe[:UPPer]", kRange, true, true},
        {"[SENSe:]CAPacitance:RANGe:AUTO", kRangeAuto, true, true},
        {"INITiate[:IMMediate]", kInit, true, false},
        {"ABORt", kAbort, true, false},
        {"FETCh[:CAPacitance]", kFetch, false, true},
        {"READ", kRead, false, true},
        {"MEASure[:CAPacitance]", kMeas, false, true},
        {"SAMPle:COUNt", kSampleCount, true, true},
        {"[SENSe:]CAPacitance:NULL[:STATe]", kNull, true, true},
        {"[SENSe:]CAPacitance:NULL:VALue", kNullVal, true, true},
        {"[SENSe:]CAPacitance:NULL:VALue:AUTO", kNullValAuto, true, true},
        {"CALCulate:AVERage[:STATe]", kAvgState, true, true},
        {"CALCulate:AVERage:CLEar", kAvgClear, true, false},
        {"CALCulate:AVERage:MINimum", kAvgMin, false, true},
        {"CALCulate:AVERage:MAXimum", kAvgMax, false, true},
        {"CALCulate:AVERage:AVERage", kAvgMean, false, true},
        {"CALCulate:AVERage:SDEViation", kAvgSdev, false, true},
        {"CALCulate:AVERage:PTPeak", kAvgPtp, false, true},
        {"CALCulate:AVERage:COUNt", kAvgCount, false, true},
        {"CALCulate:LIMit:LOWer[:DATA]", kLimLow, true, true},
        {"CALCulate:LIMit:UPPer[:DATA]", kLimUpp, true, true},
        {"CALCulate:LIMit[:STATe]", kLimStat, true, true},
        {"CALCulate:LIMit:FAIL", kLimFail, false, true},
        {"CALCulate:LIMit:CLEar", kLimClr, true, false},
        {"CALibration:FACTor", kCalFactor, true, true},
        {"CALibration:AUTO", kCalAuto, true, false},
        {"HCOPy:SDUMp:DATA", kScreen, false, true},
    };
    for (const Row& r : rows) t.add(r.pattern, r.id, r.set, r.query);
    return t;
  }();
  return built;
}

// wait leaves session_run at the same unit, and execute later runs it again from its top. Whatever
// precedes a wait must therefore bear repeating or be guarded by s.stage.
enum class Step { done, wait };

// Answers of one line are joined by semicolons: "1" and then "0" give "1;0". any_answer is tracked
// separately, so the separator does not depend on the text being non-empty.
void answer(Session& s, const std::string& text) {
  if (s.any_answer) s.response += ';';
  s.response += text;
  s.any_answer = true;
}

std::string nr1(long long v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "1" : "0"; }

// Checks the number of parameters, from lo to hi inclusive, and records the error itself. Callers
// just end the unit, and the rest of the line still runs.
bool arity(Session& s, const ScpiUnit& u, std::size_t lo, std::size_t hi) {
  if (u.params.size() < lo) {
    session_error(s, kScpiMissingParameter);
    return false;
  }
  if (u.params.size() > hi) {
    session_error(s, kScpiParameterNotAllowed);
    return false;
  }
  return true;
}

// Numbering and queueing happen under one lock, so queue order and number order agree.
// Acknowledging by a single highest number relies on that.
std::uint64_t enqueue(Session& s, RemoteOp op) {
  {
    std::lock_guard<std::mutex> lock(g.mu);
    op.seq = ++g.next_seq;
    g.queue.push_back(op);
    g.queued.store(g.queue.size(), std::memory_order_release);
  }
  // Later queries of this connection wait for this number, and so see the effect of its own
  // commands without waiting for those queued after it by others.
  s.last_seq = op.seq;
  if (g.wake_meter) g.wake_meter();
  return op.seq;
}

void enqueue_local(Session& s, int which, double value) {
  RemoteOp op;
  op.kind = RemoteOpKind::local;
  op.local = which;
  op.value = value;
  enqueue(s, op);
}

// True once every operation up to seq is carried out; otherwise asks the
// meter to wake the server when it moves on. Caller holds g.mu.
bool done_locked(std::uint64_t seq) {
  // Without loop_ready a seq of 0 would pass before the meter has published anything, since acked
  // also starts at 0.
  if (g.loop_ready && g.acked >= seq) return true;
  g.wake_wanted = true;
  return false;
}

// The unit whose four digits hold the value (the smallest such).
bool unit_for(double farads, RemoteUnit* unit) {
  // The negated comparison refuses NaN along with zero and negative values.
  if (!(farads > 0) || !std::isfinite(farads)) return false;
  // The upper ends are exclusive: 4.7e-9 gives pf, exactly 1e-8 gives nf, and 1e-2 or more fits no
  // unit.
  if (farads < 1e-8) *unit = RemoteUnit::pf;
  else if (farads < 1e-5) *unit = RemoteUnit::nf;
  else if (farads < 1e-2) *unit = RemoteUnit::uf;
  else return false;
  return true;
}

// Full scale of a manual unit: 10,000 of it.
double range_of(RemoteUnit u) {
  // For pf that is 10,000 * 1e-12 = 1e-8 farads, the bound at which unit_for moves on to nf.
  switch (u) {
    case RemoteUnit::pf: return 1e-8;
    case RemoteUnit::nf: return 1e-5;
    case RemoteUnit::uf: return 1e-2;
  }
  return 1e-2;
}

// A range parameter: AUTO (when allowed), MINimum, MAXimum, DEFault or a
// capacitance. Fills op as the range operation it asks for.
bool range_param(Session& s, const std::string& p, bool auto_ok, RemoteOp* op) {
  // DEFault means automatic range where that is allowed; elsewhere it falls through to the largest
  // unit, like MAXimum.
  if (auto_ok && (scpi_word(p, "AUTO") || scpi_word(p, "DEFault"))) {
    op->kind = RemoteOpKind::auto_range;
    return true;
  }
  op->kind = RemoteOpKind::manual_range;
  if (scpi_word(p, "MINimum")) {
    op->unit = RemoteUnit::pf;
    return true;
  }
  if (scpi_word(p, "MAXimum") || (!auto_ok && scpi_word(p, "DEFault"))) {
    op->unit = RemoteUnit::uf;
    return true;
  }
  double v = 0;
  int err = scpi_number(p, &v);
  // Words are legal here, so text that is not a number is reported as a wrong value and not as a
  // wrong type.
  if (err == kScpiDataTypeError) err = kScpiIllegalParameterValue;
  if (!err && !unit_for(v, &op->unit)) err = kScpiDataOutOfRange;
  // op->kind has been changed by now, so a caller must not queue op after a false return.
  if (err) {
    session_error(s, err);
    return false;
  }
  return true;
}

bool number_param(Session& s, const std::string& p, double* v) {
  int err = scpi_number(p, v);
  if (err) session_error(s, err);
  return err == 0;
}

bool bool_param(Session& s, const std::string& p, bool* v) {
  int err = scpi_bool(p, v);
  if (err) session_error(s, err);
  return err == 0;
}

// A key as SYSTem:KEY takes it: a BIOS code, or a name as --keys writes it.
bool key_param(Session& s, std::string p, std::uint16_t* code) {
  // Strips one pair of matching quotes. The size test keeps a single quote character from serving
  // as both ends.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front())
    p = p.substr(1, p.size() - 2);
  double v = 0;
  int err = scpi_number(p, &v);
  if (err == 0) {
    // Whole codes from 1 to 65535, except kKeyRemote: typed as a key, it would pass for the
    // announcement of an operation.
    if (v < 1 || v > 0xFFFF || v != std::floor(v) || v == kKeyRemote) {
      session_error(s, kScpiDataOutOfRange);
      return false;
    }
    *code = static_cast<std::uint16_t>(v);
    return true;
  }
  std::vector<ScriptItem> items;
  std::string why;
  // The script parser accepts more than one key, so the text must hold no blanks and yield exactly
  // one item, and that item must be a key.
  if (p.find_first_of(" \t") == std::string::npos && key_script_parse(p, &items, &why) &&
      items.size() == 1 && items[0].kind == ScriptItem::Kind::key) {
    *code = items[0].code;
    return true;
  }
  session_error(s, kScpiIllegalParameterValue);
  return false;
}

// Executes one unit, possibly several times until it returns done. Errors also end in done, so a
// bad unit does not stop the line. A query that needs the meter checks that this connection's
// operations are acknowledged before it reads any shared state.
Step execute(Session& s, const ScpiUnit& u) {
  const auto& P = u.params;
  // A query about the meter first waits for this connection's commands.
  auto settled = [&s]() {
    std::lock_guard<std::mutex> lock(g.mu);
    return done_locked(s.last_seq);
  };
  // Copies the readout under the lock, so the answer can be formatted without holding up the
  // meter.
  auto snapshot = [] {
    std::lock_guard<std::mutex> lock(g.mu);
    return g.readout;
  };
  auto null_now = [] {
    std::lock_guard<std::mutex> lock(g.mu);
    return null_in_force();
  };
  RemoteOp op;
  switch (u.id) {
    case kIdn:
      if (arity(s, u, 0, 0)) answer(s, "tovraks,capacitance meter,0," + g.version);
      return Step::done;
    case kRst:
      if (!arity(s, u, 0, 0)) return Step::done;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        // Set on this thread because READ? copies the count as it queues. In a line with *RST
        // before READ? the read already uses 10, though the meter has not yet carried out the
        // reset.
        g.sample_count = 10;
      }
      op.kind = RemoteOpKind::reset;
      enqueue(s, op);
      return Step::done;
    case kCls:
      if (arity(s, u, 0, 0)) {
        // Disarming also cancels an earlier *OPC, whose completion will then not be recorded.
        s.errors.clear();
        s.esr = 0;
        s.opc_armed = false;
      }
      return Step::done;
    case kOpc:
      if (!arity(s, u, 0, 0)) return Step::done;
      if (!u.query) {
        // The command form does not wait. It notes the newest operation, and *ESR? later compares
        // that number with acked: for 7, an acked of 6 leaves the bit clear and 7 sets it.
        s.opc_seq = s.last_seq;
        s.opc_armed = true;
        return Step::done;
      }
      if (!settled()) return Step::wait;
      answer(s, "1");
      return Step::done;
    case kWai:
      if (!arity(s, u, 0, 0)) return Step::done;
      return settled() ? Step::done : Step::wait;
    case kEsr:
      if (!arity(s, u, 0, 0)) return Step::done;
      if (s.opc_armed) {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.loop_ready && g.acked >= s.opc_seq) {
          s.esr |= 1;
          s.opc_armed = false;
        }
      }
      answer(s, nr1(s.esr));
      // Reading the register clears it, so each event is reported once.
      s.esr = 0;
      return Step::done;
    case kEse:
    case kSre: {
      int& reg = u.id == kEse ? s.ese : s.sre;
      if (u.query) {
        if (arity(s, u, 0, 0)) answer(s, nr1(reg));
        return Step::done;
      }
      double v = 0;
      if (!arity(s, u, 1, 1) || !number_param(s, P[0], &v)) return Step::done;
      // The range is tested before rounding: 3.6 is stored as 4, but 255.4 is refused.
      if (v < 0 || v > 255) session_error(s, kScpiDataOutOfRange);
      else reg = static_cast<int>(std::lround(v));
      return Step::done;
    }
    case kStb: {
      if (!arity(s, u, 0, 0)) return Step::done;
      // Bit 4 tells of queued errors, bit 32 of an enabled event in the event register, and 64 is
      // added when *SRE enables either. With errors queued, esr, ese and sre all 32: 4 + 32 = 36,
      // and 36 & 32 is not zero, so the answer is 100.
      int stb = (s.errors.empty() ? 0 : 4) | ((s.esr & s.ese) ? 32 : 0);
      if (stb & s.sre) stb |= 64;
      answer(s, nr1(stb));
      return Step::done;
    }
    case kTst:
      if (arity(s, u, 0, 0)) answer(s, "0");
      return Step::done;
    case kErr:
      if (arity(s, u, 0, 0)) answer(s, s.errors.next());
      return Step::done;
    case kVers:
      if (arity(s, u, 0, 0)) answer(s, "1999.0");
      return Step::done;
    case kKey:
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        if (!settled()) return Step::wait;
        answer(s, nr1(snapshot().last_key));
        return Step::done;
      }
      if (!arity(s, u, 1, 1)) return Step::done;
      op.kind = RemoteOpKind::key;
      if (key_param(s, P[0], &op.code)) enqueue(s, op);
      return Step::done;
    case kConfCap:
      if (!arity(s, u, 0, 1)) return Step::done;
      // The default without a parameter; range_param overwrites it when one is given.
      op.kind = RemoteOpKind::auto_range;
      if (P.empty() || range_param(s, P[0], true, &op)) enqueue(s, op);
      return Step::done;
    case kConfQ: {
      if (!arity(s, u, 0, 0)) return Step::done;
      if (!settled()) return Step::wait;
      RemoteReadout r = snapshot();
      answer(s, r.auto_range ? "\"CAP AUTO\"" : "\"CAP " + scpi_nr3(range_of(r.manual_unit)) + "\"");
      return Step::done;
    }
    case kRange:
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        if (!settled()) return Step::wait;
        answer(s, scpi_nr3(range_of(snapshot().manual_unit)));
        return Step::done;
      }
      if (arity(s, u, 1, 1) && range_param(s, P[0], false, &op)) enqueue(s, op);
      return Step::done;
    case kRangeAuto: {
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        if (!settled()) return Step::wait;
        answer(s, flag(snapshot().auto_range));
        return Step::done;
      }
      bool on = false;
      if (!arity(s, u, 1, 1) || !bool_param(s, P[0], &on)) return Step::done;
      // Switching automatic range off names no unit, unlike the manual_range operation that a
      // range parameter produces.
      op.kind = on ? RemoteOpKind::auto_range : RemoteOpKind::range_manual;
      enqueue(s, op);
      return Step::done;
    }
    case kInit:
    case kAbort:
      if (!arity(s, u, 0, 0)) return Step::done;
      op.kind = u.id == kInit ? RemoteOpKind::init : RemoteOpKind::abort;
      enqueue(s, op);
      return Step::done;
    case kFetch:
      if (!arity(s, u, 0, 0)) return Step::done;
      if (!settled()) return Step::wait;
      // NaN and infinity pass through the subtraction, so a missing or over-range reading stays
      // recognisable.
      answer(s, scpi_nr3(snapshot().shown_farads - null_now()));
      return Step::done;
    case kRead:
    case kMeas: {
      // Queue only on the first pass. The unit is executed again after each wake-up, and without
      // the stage each pass would start another measurement.
      if (s.stage == 0) {
        if (!arity(s, u, 0, u.id == kMeas ? 1 : 0)) return Step::done;
        if (u.id == kMeas) {
          // The range goes into the queue ahead of the read, so the read is made in it. A bad
          // parameter returns before either is queued.
          op.kind = RemoteOpKind::auto_range;
          if (!P.empty() && !range_param(s, P[0], true, &op)) return Step::done;
          enqueue(s, op);
        }
        RemoteOp read;
        read.kind = RemoteOpKind::read;
        {
          std::lock_guard<std::mutex> lock(g.mu);
          read.count = g.sample_count;
        }
        s.wait_seq = enqueue(s, read);
        s.stage = 1;
      }
      Capture got;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        auto it = g.captures.begin();
        while (it != g.captures.end() && it->seq != s.wait_seq) ++it;
        // No capture yet means the meter has not started the read; one not done means it is still
        // counting cycles. Both wait.
        if (it == g.captures.end() || !it->done) {
          g.wake_wanted = true;
          return Step::wait;
        }
        got = *it;
        g.captures.erase(it);
      }
      // A stale capture still gets an answer, its NaN, beside the error, so a client reading the
      // reply is not left without one.
      if (got.stale) session_error(s, kScpiDataStale);
      answer(s, scpi_nr3(got.value));
      return Step::done;
    }
    case kSampleCount: {
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        std::lock_guard<std::mutex> lock(g.mu);
        answer(s, nr1(g.sample_count));
        return Step::done;
      }
      if (!arity(s, u, 1, 1)) return Step::done;
      double v = 0;
      if (scpi_word(P[0], "MINimum")) v = 1;
      else if (scpi_word(P[0], "MAXimum")) v = 1000000;
      else if (scpi_word(P[0], "DEFault")) v = 10;
      else if (!number_param(s, P[0], &v)) return Step::done;
      // The comparison with floor refuses fractions, such as 2.5.
      if (v < 1 || v > 1000000 || v != std::floor(v)) {
        session_error(s, kScpiDataOutOfRange);
        return Step::done;
      }
      std::lock_guard<std::mutex> lock(g.mu);
      g.sample_count = static_cast<int>(v);
      return Step::done;
    }
    case kNull:
    case kNullValAuto:
    case kAvgState:
    case kLimStat: {
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        std::lock_guard<std::mutex> lock(g.mu);
        // The lock is held from this test to the read of the value, so the meter cannot change it
        // in between. done_locked is called directly because settled would lock g.mu a second
        // time.
        if (!done_locked(s.last_seq)) return Step::wait;
        bool v = u.id == kNull ? g.null_on : u.id == kNullValAuto ? g.null_auto
                 : u.id == kAvgState ? g.stats_on : g.lim_on;
        answer(s, flag(v));
        return Step::done;
      }
      bool on = false;
      if (!arity(s, u, 1, 1) || !bool_param(s, P[0], &on)) return Step::done;
      int which = u.id == kNull ? kNullState : u.id == kNullValAuto ? kNullAuto
                  : u.id == kAvgState ? kStatsState : kLimState;
      enqueue_local(s, which, on ? 1 : 0);
      return Step::done;
    }
    case kNullVal:
    case kLimLow:
    case kLimUpp: {
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        std::lock_guard<std::mutex> lock(g.mu);
        if (!done_locked(s.last_seq)) return Step::wait;
        answer(s, scpi_nr3(u.id == kNullVal ? g.null_value : u.id == kLimLow ? g.lim_lower : g.lim_upper));
        return Step::done;
      }
      double v = 0;
      if (!arity(s, u, 1, 1) || !number_param(s, P[0], &v)) return Step::done;
      // Signs are allowed, as a null or a limit on a nulled value may be negative, but the
      // magnitude must stay below one farad.
      if (std::fabs(v) >= 1.0) {
        session_error(s, kScpiDataOutOfRange);
        return Step::done;
      }
      enqueue_local(s, u.id == kNullVal ? kNullValue : u.id == kLimLow ? kLimLower : kLimUpper, v);
      return Step::done;
    }
    case kAvgClear:
    case kLimClr:
      if (arity(s, u, 0, 0)) enqueue_local(s, u.id == kAvgClear ? kStatsClear : kLimClear, 0);
      return Step::done;
    case kAvgMin:
    case kAvgMax:
    case kAvgMean:
    case kAvgSdev:
    case kAvgPtp:
    case kAvgCount: {
      if (!arity(s, u, 0, 0)) return Step::done;
      std::lock_guard<std::mutex> lock(g.mu);
      if (!done_locked(s.last_seq)) return Step::wait;
      const Stats& st = g.stats;
      if (u.id == kAvgCount) {
        answer(s, nr1(static_cast<long long>(st.n)));
        return Step::done;
      }
      // Without any reading every figure except the count is NaN, not a misleading zero.
      double v = kNaN;
      if (st.n > 0) {
        switch (u.id) {
          case kAvgMin: v = st.min; break;
          case kAvgMax: v = st.max; break;
          case kAvgMean: v = st.mean; break;
          case kAvgPtp: v = st.max - st.min; break;
          // Sample deviation, dividing by n - 1: the values 2 and 4 have m2 = 2, which gives
          // sqrt(2 / 1), about 1.414. A single reading answers 0 and avoids dividing by zero.
          default: v = st.n > 1 ? std::sqrt(st.m2 / static_cast<double>(st.n - 1)) : 0.0; break;
        }
      }
      answer(s, scpi_nr3(v));
      return Step::done;
    }
    case kLimFail: {
      if (!arity(s, u, 0, 0)) return Step::done;
      std::lock_guard<std::mutex> lock(g.mu);
      if (!done_locked(s.last_seq)) return Step::wait;
      answer(s, flag(g.lim_on && g.lim_fail));
      return Step::done;
    }
    case kCalFactor: {
      if (u.query) {
        if (!arity(s, u, 0, 0)) return Step::done;
        if (!settled()) return Step::wait;
        answer(s, scpi_nr3(snapshot().factor));
        return Step::done;
      }
      double v = 0;
      if (!arity(s, u, 1, 1) || !number_param(s, P[0], &v)) return Step::done;
      // Negated so that NaN is refused together with zero and negative factors.
      if (!(v > 0) || v > 1e12) {
        session_error(s, kScpiDataOutOfRange);
        return Step::done;
      }
      op.kind = RemoteOpKind::factor;
      op.value = v;
      enqueue(s, op);
      return Step::done;
    }
    case kCalAuto:
      if (!arity(s, u, 0, 0)) return Step::done;
      op.kind = RemoteOpKind::calibrate;
      enqueue(s, op);
      return Step::done;
    case kScreen: {
      // As with READ?, the stage keeps later passes from asking for another copy.
      if (s.stage == 0) {
        if (!arity(s, u, 0, 0)) return Step::done;
        op.kind = RemoteOpKind::screen;
        s.wait_seq = enqueue(s, op);
        s.stage = 1;
      }
      std::string pixels;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        auto it = g.results.find(s.wait_seq);
        if (it == g.results.end()) {
          g.wake_wanted = true;
          return Step::wait;
        }
        // The pixels are moved out and the entry erased under the lock; the slow PNG encoding then
        // runs without it, and the meter can go on.
        pixels = std::move(it->second);
        g.results.erase(it);
      }
      std::string png, why;
      // The size is checked first because encode_png gets only a pointer. On failure an empty
      // block is answered along with the error.
      if (pixels.size() != kScreenBytes ||
          !encode_png(reinterpret_cast<const std::uint8_t*>(pixels.data()), &png, &why)) {
        png.clear();
        session_error(s, kScpiDataStale);
      }
      answer(s, scpi_block(png));
      return Step::done;
    }
    default:
      session_error(s, kScpiUndefinedHeader);
      return Step::done;
  }
}

}  // namespace

// Queues the error and sets the event register bit of its hundred: -113 sets 32, -222 sets 16,
// -410 sets 4. Codes above -100 set no bit.
void session_error(Session& s, int code) {
  s.errors.push(code);
  if (code <= -100 && code > -200) s.esr |= 32;       // command error
  else if (code <= -200 && code > -300) s.esr |= 16;  // execution error
  else if (code <= -300 && code > -400) s.esr |= 8;   // device-dependent error
  else if (code <= -400) s.esr |= 4;                  // query error
}

void session_abandon(Session& s) {
  // Either the line is finished or its current unit has queued nothing that will be answered
  // later.
  if (s.unit >= s.line.units.size() || s.stage == 0) return;
  int id = s.line.units[s.unit].id;
  if (id != kRead && id != kMeas && id != kScreen) return;
  std::lock_guard<std::mutex> lock(g.mu);
  auto it = g.captures.begin();
  while (it != g.captures.end() && it->seq != s.wait_seq) ++it;
  // The answer can be in three places: a capture already started, a finished screen copy, or still
  // to come. In the last case the number is left in abandoned, where remote_read_started or
  // op_result finds it and drops the answer.
  if (it != g.captures.end()) g.captures.erase(it);
  else if (!g.results.erase(s.wait_seq)) g.abandoned.insert(s.wait_seq);
}

// Replaces the previous line's state, so that line must be finished or abandoned first. last_seq
// is kept, and queries here still wait for commands of earlier lines.
void session_begin(Session& s, std::string_view line) {
  s.line = tree().parse(line);
  s.unit = 0;
  s.stage = 0;
  s.response.clear();
  s.any_answer = false;
}

bool session_run(Session& s) {
  while (s.unit < s.line.units.size()) {
    // Only a unit that has not started is held back. One at stage 1 has its operation queued
    // already and must be able to collect the answer however full the queue is.
    if (s.stage == 0) {
      // A flood of commands waits for the meter to catch up.
      std::lock_guard<std::mutex> lock(g.mu);
      // Tested once per unit, not per operation: MEASure? adds two, so a queue of 255 can reach
      // 257.
      if (g.queue.size() >= kQueueCap) {
        g.wake_wanted = true;
        return false;
      }
    }
    if (execute(s, s.line.units[s.unit]) == Step::wait) return false;
    ++s.unit;
    s.stage = 0;
  }
  // The units parsed before the faulty place have run by now, so the error comes after theirs.
  // Clearing it keeps a further call from reporting it twice.
  if (s.line.error) {
    session_error(s, s.line.error);
    s.line.error = kScpiNoError;
  }
  return true;
}

void session_setup(const std::string& version, void (*wake_meter)(), int server_wake_fd) {
  std::lock_guard<std::mutex> lock(g.mu);
  // A server started again starts from nothing.
  g.queue.clear();
  g.queued = 0;
  g.next_seq = g.pushed = g.acked = 0;
  g.taken.clear();
  g.at_key_wait = false;
  g.readout = RemoteReadout{};
  g.loop_ready = false;
  g.results.clear();
  g.captures.clear();
  g.abandoned.clear();
  // apply_locked looks at local alone, so the operation's kind need not be set. This puts null,
  // statistics and limits back to their starting values.
  RemoteOp reset;
  reset.local = kLocalReset;
  apply_locked(reset);
  g.sample_count = 10;
  g.wake_wanted = false;
  g.version = version;
  g.wake_meter = wake_meter;
  g.server_wake_fd = server_wake_fd;
}

// The meter may still run after the server has stopped: take_wake then yields -1 and nothing is
// written. The remaining state stays until session_setup clears it.
void session_teardown() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.server_wake_fd = -1;
  g.wake_meter = nullptr;
}
