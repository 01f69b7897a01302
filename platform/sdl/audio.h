// Square-wave tone through SDL audio. Without an audio device the tone is
// silent and nothing else changes.
#pragma once

// Opening and closing are SDL calls of the window's thread (before any
// window, the thread that opens the audio takes that part).
bool audio_open();
// Any thread: the frequency from now on, noted with the time for the audio
// thread, which plays it at the matching sample a fixed delay later.
void audio_tone(unsigned frequency_hz);  // 0: silent
void audio_close();
