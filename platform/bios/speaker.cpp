/*
 * Keeps the frequency now sounding, 0 for silence, and passes a new one to the tone hook only when
 * it differs.
 */
#include "platform/bios/bios.h"
#include "platform/bios/service.h"
#include "platform/bios/private/speaker.h"

namespace {

unsigned g_frequency = 0;

void set_tone(unsigned hz) {
  if (hz == g_frequency) return;  // the same tone again is no change
  g_frequency = hz;
  bios_tone_changed(hz);
}

}  // namespace

unsigned speaker_frequency() { return g_frequency; }

void sound(unsigned frequency_hz) { set_tone(frequency_hz); }

void nosound() { set_tone(0); }
