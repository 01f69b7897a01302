#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/bios/speaker.h"
#include "platform/sdl/audio.h"

namespace {

unsigned g_frequency = 0;

void set_tone(unsigned hz) {
  if (hz == g_frequency) return;  // the same tone again is no change
  g_frequency = hz;
  audio_tone(hz);
  tone_log_change(hz);
}

}  // namespace

unsigned speaker_frequency() { return g_frequency; }

void sound(unsigned frequency_hz) { set_tone(frequency_hz); }

void nosound() { set_tone(0); }
