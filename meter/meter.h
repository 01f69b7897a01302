// Measurement control: start-up, the measuring loop, the range step and the
// command keys.
#pragma once

#include <cstdint>

struct PortRead;

// Count-loop bound: a cycle that reaches it is an over-range reading.
constexpr double kCountLimit = 12000000.0;
// The same bound in time, for ports whose reads are slow (a USB adapter's
// take about 1 ms): kCountLimit passes are 1045 uF at the default factor,
// and DCD stays active about 14 us per nF (5 kOhm receiver) to 20 us per nF
// (7 kOhm), so 14 to 21 s for them; half as much again is 30 s, which no
// capacitor the indicator is meant for reaches on any port.
constexpr double kCountTimeLimitNs = 30e9;

// The sums cleared (res, i), and with them the run of disturbed tries: every
// reset of the sums goes through here.
void sums_reset();
// True when the latest cycle added nothing: its count was unsure (the moment
// of an edge unknown), to be run again, or its tries were over.
bool cycle_held();
// Something other than the polling step came after the latest cycle (a key,
// the loop head): the rest before the next count is not the cycle's own.
void rest_broken();
// What the cycle learnt of the port and its tries forgotten, as at the
// program's start (for tests that run several starts).
void cycle_reset();

// The UART's I/O base the port choice set: 0x3F8 (COM1) or 0x2F8 (COM2).
extern unsigned base_addr;

// The program's start-up and measuring loop; never returns.
[[noreturn]] void meter_main();

// The loop's entry points; every command ends by naming the next one. poll is
// the polling step itself: where a cycle with a reading goes on (no register
// is written on the way, unlike resume).
enum class Entry { loop_head, resume, key_wait, poll };

// One transition of the measuring loop from e (the loop head's redraw and
// UART set-up, the resume point's MCR write, one keyboard look and cycle, or
// one key taken and dispatched); returns where the loop goes on.
Entry loop_step(Entry e);
// The measuring loop from e; only End leaves it.
[[noreturn]] void meter_loop(Entry e);

// One measuring cycle (count, discharge wait, sums, range or open circuit).
// Returns Entry::poll while measuring goes on, Entry::key_wait once stopped.
Entry cycle(unsigned base);
// The count loop: adds 1.0 to wrem for each MSR read at msr_addr that finds
// DCD active, until one finds it inactive or wrem reaches bound. Counts on
// from the wrem it finds; returns wrem.
double count_dcd(unsigned msr_addr, double bound = kCountLimit);
// The same on a read resolved once (port_read_resolved).
double count_dcd(const PortRead& msr, double bound);
// The pass bound on a port whose read costs read_cost_ns: kCountLimit, or
// fewer passes where that many reads would last longer than
// kCountTimeLimitNs (at least 1; kCountLimit for an unknown cost, 0).
double count_bound(std::uint64_t read_cost_ns);
// The range step after a cycle with a non-zero count. Returns the unit it
// showed ("pF", "nF", "uF"), or nullptr when no block fired.
const char* range_step();
// Recomputes res_t for the current range without measuring; with no reading
// held, the unit window shows that again after a moment.
void opr_nom();
// True while the sums hold a reading: a cycle with a count since they were
// last cleared (by an open circuit, an over-range count or Enter's start).
bool has_reading();
// The unit window when no reading is held: empty after an over-range count
// (a stuck line is no open circuit), "Обрыв" otherwise.
void show_no_reading();
// With a reading held in automatic mode: names the automatic unit of the
// latest count in the unit window, as an automatic display does, and keeps
// it as the unit last shown. Draws nothing without a reading.
void show_automatic_unit();
// Farads in one unit of res_t (1e-12, 1e-9, 1e-6) as the range step or
// opr_nom last computed it; 0 before either did. A range key while measuring
// changes the unit only with the next cycle.
double shown_unit_farads();
// Fills the unit window with black and draws text at (x, 287).
void show_label(const char* text, int x);
// Runs the command for key code kl; returns the next entry point.
Entry command(int kl);
// What End does: save the factor, close the screen, exit with status 0, or
// kExitKorUnsaved with one line naming the cause when the save failed.
[[noreturn]] void save_and_exit();
// Measuring again after a calibration, as after the answer y at start-up:
// the loop goes on at its head with no reading held (the calibration's pass
// count is none).
void measure_after_calibration();
// pkor changed: what save_and_exit_from_outside will save.
void publish_factor();
// The factor becomes value, as a trim changes it (the next cycle shows its
// reading with it), and is published.
void set_factor(double value);
// End as End does, from another thread while the meter's own is inside a
// count: the factor last published is saved, nothing of the meter's state
// is touched.
[[noreturn]] void save_and_exit_from_outside();

// What the loop tells remote control, filled in by the process entry when
// remote control is on; an unset hook does nothing.
struct MeterHooks {
  // After each measuring cycle, its display and readings-log line done (not
  // after a disturbed count, which is run again).
  void (*cycle_done)() = nullptr;
  // At the polling step (false) and the key wait (true): the last cycle or
  // command is complete.
  void (*settled)(bool at_key_wait) = nullptr;
  // The key wait took kKeyMailbox: carries out remote control's command
  // through the keys' own code; returns where the loop goes on.
  Entry (*mailbox_turn)() = nullptr;
};
void meter_set_hooks(const MeterHooks& hooks);
// What runs once the graphics screen is open, before the port prompt (the
// desktop's port chooser, filled in by the process entry); nullptr: nothing.
void meter_set_before_port_prompt(void (*before)());

// res_t after an over-range reading: more than the indicator can hold, so it
// shows its overflow pattern.
constexpr double kOverRangeShown = 1e9;

// Key codes of the command table: scan code * 256 + character code.
constexpr int kKeyEnter = 0x1C0D;
constexpr int kKeyComma = 0x332C;    // ,  factor up by 1/10000
constexpr int kKeyLess = 0x333C;     // <  factor up by 1/1000
constexpr int kKeyPeriod = 0x342E;   // .  factor down by 1/10000
constexpr int kKeyGreater = 0x343E;  // >  factor down by 1/1000
constexpr int kKeyF1 = 0x3B00;
constexpr int kKeyF2 = 0x3C00;
constexpr int kKeyF3 = 0x3D00;
constexpr int kKeyF4 = 0x3E00;
constexpr int kKeyF5 = 0x3F00;
constexpr int kKeyEnd = 0x4F00;
constexpr int kKeyCtrlF1 = 0x5E00;

// Screen texts shared by several steps.
inline constexpr const char* kTextPf = "пикоФарад";
inline constexpr const char* kTextNf = "наноФарад";
inline constexpr const char* kTextUf = "микроФарад";
inline constexpr const char* kTextOpen = "Обрыв";
inline constexpr const char* kTextMeasuring = "измеряю...";
inline constexpr const char* kTextPrompt = "Выберите порт подключения: COM1 (1), COM2 (2)";
inline constexpr const char* kTextWrongPort = "Неверный номер!!! Будьте внимательны при наборе.";
