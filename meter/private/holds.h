// The hold rules: what a count that the process was held up in still tells.
//
// The capacitor charges while the process is held (preempted, a long
// interrupt); only the passes stop. So a count is also a measure of time: the
// clock is read before RTS rises, after the write that raises it, between
// chunks of passes (each about kChunkNs at the port's pass cost) and after the
// read that found DCD gone. A count whose chunks' passes explain their time
// was not held and stands as counted; one with chunks that were held is
// restored from its time: the count it would have made adds the passes that
// the held time costs at the port's unloaded pass cost, as the DOS meter
// counted with interrupts masked. That needs the moment of both edges: RTS
// rose within its write, and DCD dropped within the last chunk. A hold inside
// either leaves the moment unknown, and only then does the cycle run again.
//
// The unloaded pass cost is learnt from the chunks of each count (its median
// chunk: a chunk that was held is only dearer, and holds a slice apart fall
// in few of them), and from counts too short for chunks that were not held;
// never from a held count's time. Until some tell, and after a run of tries
// with nothing sure, it is taken from bursts of reads short enough to fit in
// a time slice (their median: one that was held is only dearer).
//
// Another program busy on the same processor takes turns with the meter,
// and each count starts a fresh turn after its rest: so the turns fall on the
// same part of every count, and where that is the drop, every try is unsure.
// Then the counts give the processor away for a moment (a pause, held time
// like any other) at a point that moves the turns off the drop, learning
// which point does so best.
//
// The rest with RTS low lasts as long as RTS was high, so that the next count
// starts from the charge a steady cycle leaves. A rest held longer than that
// leaves less charge, and the next count comes out long (by up to 2.2 %, as
// the first after a start): it too runs again.
#pragma once

#include <cstdint>

#include "platform/automation/reading_log.h"

// A count's resolution: one pass, or this fraction of the charge, whichever
// is more (a 220 uF charge of 3 s to within 3 ms). A count may run over its
// passes' cost by that and by two passes (it is whole passes, and the clock
// reads around it cost a little) and stand as counted; held longer, it is
// restored. The moment of each edge must be known as precisely.
constexpr double kEdgeResolutionFraction = 0.001;
constexpr double kDisturbedSlackReads = 2.0;
// A pass's cost varies by this much from cycle to cycle (a system call's
// does on a busy Linux machine): a count that ran over its passes by no more
// tells what a pass costs, and so do a stretch of passes between clock reads.
constexpr double kDisturbedSlackFraction = 0.02;
// Counts of fewer passes say little of what a pass costs. Once it is known,
// it is learnt from a count at most this often: its median over the latest
// 31 then moves only where the port stays slower or faster for a second
// and more, longer than the machine's other work slows it.
constexpr double kPassesToTell = 8;
constexpr std::uint64_t kLearnEveryNs = 50000000;
// A stretch of passes that ran over its passes' cost by more than
// kDisturbedSlackFraction of it and kHeldNs was held: an interrupt costs a
// few microseconds, a preemption tens or more.
constexpr std::uint64_t kHeldNs = 10000;
// The clock is read between chunks of passes this long: a hold costs a rerun
// only in the chunk DCD drops in, and the clock read (some 20 ns) adds less
// than 0.03 % to a pass of an on-board port's 1.2 us.
constexpr std::uint64_t kChunkNs = 100000;
// Near the count the probe's last steady cycle made (a count varies from
// cycle to cycle by less than this fraction) the chunks are this short.
constexpr std::uint64_t kFineChunkNs = 10000;
constexpr double kFineZoneFraction = 0.03;
// Bursts of reads that tell a pass's cost: each well inside a time slice.
constexpr int kBursts = 7;
constexpr std::uint64_t kBurstNs = 100000;
// The next count starting later than the rest's end by more than kRestSlackNs
// (the range step, the display and the keyboard look between them) and 10 %
// of the rest (which costs a count about 0.6 %) found less charge than a
// steady cycle leaves.
constexpr std::uint64_t kRestSlackNs = 50000;
constexpr double kRestSlackFraction = 0.1;
// Tries with nothing sure (a machine too loaded to measure) before the cycle
// gives up on them: nothing new is shown, and the log says so (loaded).
constexpr int kDisturbedTries = 8;

// A hold this long in the chunk DCD dropped in is another program's turn on
// the processor (a time slice), not an interrupt.
constexpr std::uint64_t kTurnNs = 500000;
// Where the drop falls in another program's turn try after try (the turns
// in step with the cycle), the count gives the processor away for a moment
// at one of these points (a share of the expected count) for so long: the
// turns then fall elsewhere, and the point that lets the drop be seen most
// often is kept; those not tried yet in this order; none for counts shorter than kDodgeFromNs,
// which fit in a turn, nor one whose pause would reach the short chunks.
struct DodgePoint {
  double at;
  std::uint64_t ns;
};
constexpr DodgePoint kDodges[] = {
    {0.5, 2000000}, {0.65, 1000000}, {0.35, 2000000}, {0.8, 500000},
    {0.2, 1000000}, {0.6, 4000000},  {0.45, 500000},  {0.7, 2000000},
};
constexpr int kDodgeCount = static_cast<int>(sizeof kDodges / sizeof kDodges[0]);
constexpr std::uint64_t kDodgeFromNs = 3000000;
// Cycles with the drop in a turn among the latest four that show the turns
// in step with the cycle (one is chance); cycles since the latest before the
// counts stop dodging (the load may be gone); how far one dodged count moves
// its point's record.
constexpr int kTurnsInStep = 2;
constexpr unsigned kTurnsWindowMask = 0xF;
constexpr int kDodgeCycles = 128;
constexpr double kDodgeLearning = 0.25;

// Whole chunks of a count whose cost a pass is kept, the latest.
constexpr int kChunksKept = 31;

// What the clock saw of one count.
struct CountClock {
  std::uint64_t edge_ns = 0;        // before the write that raises RTS
  std::uint64_t rose_ns = 0;        // after it
  std::uint64_t last_chunk_ns = 0;  // before the chunk of passes DCD dropped in
  double last_chunk_from = 0;       // the count when that chunk began
  std::uint64_t after_ns = 0;       // after the read that ended the count
  // What a pass cost in the count's latest whole chunks, and how many there
  // were in all: a chunk that was held is only dearer, so their median is
  // what a pass costs unloaded, however the count was held.
  double chunk_pass_ns[kChunksKept] = {};
  int whole_chunks = 0;
  // The time whole chunks ran over their passes' cost where they were held.
  double held_ns = 0;
};

// Where a count gives the processor away: once it has reached `at` passes,
// for ns, if that ends no later than end_by_ns after RTS rose (at 0: nowhere).
struct Dodge {
  double at = 0;
  std::uint64_t ns = 0, end_by_ns = 0;
};

// What a count goes by: what a pass costs (0: unknown), the count and the
// time after RTS rose that the drop is expected at (0: none expected), and
// where it gives the processor away.
struct CountPlan {
  double pass_ns = 0;
  double expected = 0;
  std::uint64_t expected_ns = 0;
  Dodge dodge;
};

// The count loop (count_dcd) on the MSR at msr_addr from wrem up to bound, in
// chunks of about kChunkNs at the plan's pass cost (one chunk for an unknown
// cost), of kFineChunkNs from kFineZoneFraction before the expected count
// or time, whichever comes first (a held count lags in passes), reading the
// clock between them into clock (whose rose_ns is set). The dodge's pause is
// a hold of the count's like any other.
double count_in_chunks(unsigned msr_addr, double bound, const CountPlan& plan, CountClock* clock);
// Where the count expected of `expected` passes at pass_ns a pass, its drop
// expected_ns after RTS rose, gives the processor away, if at all, as the
// dodge kDodges[index] asks.
Dodge dodge_for(int index, double expected, double pass_ns, std::uint64_t expected_ns);

// counted: the count stands as counted; restored: held, and restored from
// its time; unsure: an edge's moment unknown, so the cycle adds nothing and
// runs again; given_up: unsure on every try, so nothing new is shown.
enum class Verdict { counted, restored, unsure, given_up };
struct Judged {
  Verdict verdict = Verdict::counted;
  double count = 0;             // as counted, or restored
  std::uint64_t took_ns = 0;    // the charge's time, from the rise to the end
  bool tells = false;           // its passes tell what a pass costs
  double chunk_pass_ns = 0;     // what a pass cost in its median chunk (0: too few)
  bool charge_unknown = false;  // RTS stayed high for longer than its charge
  bool drop_in_turn = false;    // the drop hidden in another program's turn
};
// A count of `counted` passes up to `bound` with what the clock saw of it, on
// a port whose pass costs pass_ns (0: unknown) and whose RTS write typically
// takes write_ns.
Judged judge_count(const CountClock& clock, double counted, double bound, double pass_ns,
                   double write_ns);
// True when a count starting late_ns after the end of its rest of rest_ns
// started too late for the charge it finds.
bool rest_held(std::uint64_t late_ns, std::uint64_t rest_ns);

// The cycle's side, with what it keeps between cycles.

// Before a count on the port at base: what it goes by. What a pass costs
// there is measured by bursts of reads when nothing better is known yet (so
// RTS must be low).
CountPlan hold_plan(unsigned base);
// After the count, RTS low again: the verdict on it (timed: a port timed by
// the kernel, whose own rules say whether it was disturbed; failed: a read
// failed and ended it, which is no count, nor a hold), with the rest
// before it and the tries before it taken into account, and what it teaches
// learnt.
Judged hold_judge(const CountClock& clock, double counted, double bound, bool timed,
                  bool timed_disturbed, bool failed);
// When the rest after the count judged so ends; it is kept for the next.
// Bursts of reads that are due (the tries were over) are taken now, inside
// the rest.
std::uint64_t hold_rest_until(const Judged& judged, std::uint64_t fell_ns);
// True when the cycle adds nothing (unsure or given up).
inline bool adds_nothing(const Judged& judged) {
  return judged.verdict == Verdict::unsure || judged.verdict == Verdict::given_up;
}
// The count stood: its rest and charge are the probe's steady ones, and the
// tries are over.
void hold_count_stood(const Judged& judged);
// The reading log's status for the cycle judged so.
ReadingStatus hold_status(const Judged& judged);
