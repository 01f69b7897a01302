// Square-wave tone through SDL audio. Without an audio device the tone is
// silent and nothing else changes.
#pragma once

bool audio_open();
void audio_tone(unsigned frequency_hz);  // 0: silent
void audio_close();
