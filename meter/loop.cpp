// Start-up, port selection and the measuring loop's entry points.
#include <cstdio>

#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/port.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

void beep_three_times() {
  for (int tmp = 0; tmp < 3; ++tmp) {
    sound(440);
    delay(50);
    nosound();
    delay(100);
  }
}

// Asks for COM1 or COM2 until one of them is typed; sets base_addr.
void choose_port() {
  phase = Phase::port_prompt;
  for (;;) {
    setcolor(kWhite);
    outtext_centred(275, kTextPrompt);
    kl = getch();
    if (kl == 0x31) {
      base_addr = 0x3F8;
      return;
    }
    if (kl == 0x32) {
      base_addr = 0x2F8;
      return;
    }
    setcolor(kBlack);
    outtext_centred(275, kTextPrompt);
    setcolor(kYellow);
    outtext_centred(275, kTextWrongPort);
    beep_three_times();
    setcolor(kBlack);
    outtext_centred(275, kTextWrongPort);
  }
}

// SIGINT or SIGTERM while the failed graphics start waits for its key: the
// same end as the key.
void halt_failed() { exit_program(kExitGraphics); }

// Window closed, SIGINT or SIGTERM once the loop runs: end as End does.
void quit_saving() { save_and_exit(); }

void program_uart() {
  outportb(base_addr + kUartLcr, kLcrDlab);
  outportb(base_addr + kUartDlm, 0x00);
  outportb(base_addr + kUartDll, 0x60);
  outportb(base_addr + kUartLcr, 0x00);
  outportb(base_addr + kUartIer, 0x00);
  outportb(base_addr + kUartMcr, 0x00);
}

MeterHooks g_hooks;
void (*g_before_port_prompt)() = nullptr;

}  // namespace

unsigned base_addr = 0x3F8;

void meter_set_hooks(const MeterHooks& hooks) { g_hooks = hooks; }

void meter_set_before_port_prompt(void (*before)()) { g_before_port_prompt = before; }

void measure_after_calibration() {
  ns = 1, fs = kLightRed;
  sums_reset();
  res_t = 0.0, wrem = 0.0;
}

Entry loop_step(Entry e) {
  // Only a cycle right after a cycle follows its rest as planned.
  if (e != Entry::poll) rest_broken();
  switch (e) {
    case Entry::loop_head:
      phase = Phase::panel;
      // The calibration's pass count is no reading; the latest count of a
      // reading still in the sums stays, for the range keys and the help.
      if (!has_reading()) wrem = 0.0;
      panel();
      program_uart();
      return Entry::poll;
    case Entry::resume:
      outportb(base_addr + kUartMcr, 0x00);
      return Entry::poll;
    case Entry::poll: {
      if (g_hooks.settled) g_hooks.settled(false);
      // A waiting key goes first; bioskey(1) only looks, never blocks.
      if (bioskey(1) != 0) return Entry::key_wait;
      Entry next = cycle(base_addr);
      // A disturbed count, to be run again, is no cycle of the reading.
      if (g_hooks.cycle_done && !cycle_held()) g_hooks.cycle_done();
      return next;
    }
    case Entry::key_wait: {
      if (g_hooks.settled) g_hooks.settled(true);
      int code = bioskey(0);
      if (code == kKeyMailbox) {
        if (g_hooks.mailbox_turn) return g_hooks.mailbox_turn();
        return ns == 1 ? Entry::resume : Entry::key_wait;
      }
      kl = code;
      return command(kl);
    }
  }
  return Entry::key_wait;
}

void meter_loop(Entry e) {
  for (;;) e = loop_step(e);
}

void meter_main() {
  pf = nf = mf = 0;
  wrem1 = 0.0;
  int gdriver = 0;  // autodetect
  int gmode = 0;
  initgraph(&gdriver, &gmode, "");
  int errorcode = graphresult();
  if (errorcode != grOk) {
    std::printf("Graphics error: %s\n", grapherrormsg(errorcode));
    std::printf("Press any key to halt:");
    std::fflush(stdout);
    set_quit_handler(halt_failed);
    set_outside_quit_handler(halt_failed);
    getch();
    exit_program(kExitGraphics);
  }
  if (g_before_port_prompt) g_before_port_prompt();
  choose_port();
  setcolor(kBlack);
  outtext_centred(275, kTextPrompt);
  port_open(base_addr);  // a port that cannot be had is told now, not after the calibration
  kor_startup();
  // From here on a quit request must not lose the factor.
  publish_factor();
  set_quit_handler(quit_saving);
  set_outside_quit_handler(save_and_exit_from_outside);
  meter_loop(Entry::loop_head);
}
