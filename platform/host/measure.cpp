#include "platform/host/private/measure.h"

#include <charconv>
#include <cstdio>

#include "platform/bios/keyboard.h"
#include "platform/bios/keycodes.h"
#include "platform/lifecycle/lifecycle.h"

namespace {

int g_left = 0;
bool g_on = false, g_print = true;
int g_status = kExitOk;

// The End key, as the user's: the meter saves the factor (a calibration's
// too) and ends as it always does.
void press_end(int status) {
  g_left = 0;
  g_status = status;
  std::uint16_t end = 0;
  if (key_for_name("End", &end)) keyboard_push(bios_code(end, 0));
}

}  // namespace

void measure_start(int readings, bool print) {
  g_on = readings > 0;
  g_left = readings;
  g_print = print;
  g_status = kExitOk;
}

bool measure_on() { return g_on; }

void measure_row(const ReadingRow& row) {
  if (!g_on || g_left == 0) return;
  switch (row.status) {
    case ReadingStatus::disturbed: return;  // run again: no cycle of the reading
    case ReadingStatus::loaded: return;     // tries that came to nothing: nothing new
    case ReadingStatus::ok:
    case ReadingStatus::restored:
      if (*row.unit) {
        if (g_print) {
          char value[64];
          auto r = std::to_chars(value, value + sizeof value, row.value, std::chars_format::fixed);
          std::printf("%.*s %s\n", static_cast<int>(r.ptr - value), value, row.unit);
          std::fflush(stdout);  // a pipeline's reader sees each reading as it comes
        }
        if (--g_left == 0) press_end(kExitOk);
        return;
      }
      break;
    case ReadingStatus::over:
      std::fprintf(
          stderr,
          "tovraks: over the range: DCD stayed active (a line stuck or shorted, or a capacitor "
          "too large for the meter)\n");
      press_end(kExitStuck);
      return;
    case ReadingStatus::open: break;
  }
  std::fprintf(
      stderr,
      "tovraks: open circuit: DCD never went active (no capacitor, a broken wire or the wrong "
      "pins; --check-port PORT tells which)\n");
  press_end(kExitOpenCircuit);
}

int measure_status(int status) { return g_on && status == kExitOk ? g_status : status; }
