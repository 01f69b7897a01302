#include "platform/sdl/audio.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/sdl/private/library_allocations.h"
#include "platform/sdl/private/window_parts.h"
#include "platform/sdl/window.h"

namespace {

SDL_AudioDeviceID g_device = 0;
int g_rate = 48000;
int g_buffer_samples = 512;

constexpr Sint16 kAmplitude = 6000;  // a speaker's beep, not a siren

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Tone changes on their way to the audio thread, stamped with when they
// were made. The audio thread plays each at the sample that falls that long
// after the one before it, a fixed delay later (a buffer is filled before it
// plays), so that a tone lasts what the meter held it, to the sample, not
// to the buffer.
struct Change {
  std::int64_t at_ns;
  unsigned hz;
};
constexpr int kChangesKept = 64;
std::mutex g_changes_lock;
Change g_changes[kChangesKept];
int g_changes_count = 0;

// Only the audio thread touches these.
double g_phase = 0;
unsigned g_playing = 0;
std::uint64_t g_written = 0;  // samples written since the device opened
// The stream's clock: sample g_anchor_sample was asked for at g_anchor_ns.
bool g_anchored = false;
std::int64_t g_anchor_ns = 0;
std::uint64_t g_anchor_sample = 0;

std::int64_t buffer_ns() { return std::int64_t(g_buffer_samples) * 1000000000 / g_rate; }
// How long after it was made a change is played: the buffer being filled
// and the next, and a margin for the audio thread's lateness.
std::int64_t delay_ns() { return 2 * buffer_ns() + 2000000; }

// The sample at which a change made at at_ns is played (may be in the past).
std::int64_t sample_of(std::int64_t at_ns) {
  const std::int64_t since = at_ns + delay_ns() - g_anchor_ns;
  return std::int64_t(g_anchor_sample) + since * g_rate / 1000000000;
}

void put_samples(Sint16* out, int from, int to) {
  if (g_playing == 0) {
    for (int k = from; k < to; ++k) out[k] = 0;
    return;
  }
  const double step = static_cast<double>(g_playing) / g_rate;
  for (int k = from; k < to; ++k) {
    g_phase += step;
    if (g_phase >= 1.0) g_phase -= static_cast<int>(g_phase);
    out[k] = g_phase < 0.5 ? kAmplitude : static_cast<Sint16>(-kAmplitude);
  }
}

void fill(void*, Uint8* stream, int len) {
  auto* out = reinterpret_cast<Sint16*>(stream);
  const int n = len / static_cast<int>(sizeof(Sint16));
  const std::int64_t now = now_ns();
  if (!g_anchored) {
    g_anchor_ns = now;
    g_anchor_sample = g_written;
    g_anchored = true;
  }
  Change due[kChangesKept];
  int due_count = 0;
  {
    std::lock_guard<std::mutex> hold(g_changes_lock);
    // The device's clock and ours part a little (a sound card's crystal, a
    // driver that writes to a file at its own pace): where silence lets it
    // go unheard, the stream's clock is set again when it ran ahead of the
    // delay's margin or fell far behind.
    const std::int64_t model =
        g_anchor_ns + std::int64_t(g_written - g_anchor_sample) * 1000000000 / g_rate;
    const std::int64_t drift = now - model;
    if (g_changes_count == 0 && g_playing == 0 && (drift < -2000000 || drift > 10 * buffer_ns())) {
      g_anchor_ns = now;
      g_anchor_sample = g_written;
    }
    const std::int64_t end = std::int64_t(g_written) + n;
    while (due_count < g_changes_count && sample_of(g_changes[due_count].at_ns) < end) ++due_count;
    std::copy(g_changes, g_changes + due_count, due);
    std::copy(g_changes + due_count, g_changes + g_changes_count, g_changes);
    g_changes_count -= due_count;
  }
  int at = 0;
  for (int k = 0; k < due_count; ++k) {
    std::int64_t s = sample_of(due[k].at_ns) - std::int64_t(g_written);
    if (s < at) {
      // Late (this thread ran ahead of the delay): from here, and the
      // stream's clock moves so that what follows keeps its spacing.
      g_anchor_ns -= (at - s) * 1000000000 / g_rate;
      s = at;
    }
    put_samples(out, at, static_cast<int>(s));
    at = static_cast<int>(s);
    g_playing = due[k].hz;
  }
  put_samples(out, at, n);
  g_written += static_cast<std::uint64_t>(n);
}

// ALSA prints pages of configuration errors on standard error when there is
// no sound card, and SDL tries ALSA then; the program's standard error is for
// its own one-line messages, and a meter without sound is simply mute. SDL
// loads the same libasound, so its handler is the one set here.
void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The driver to offer SDL, chosen so that no library fills standard error
// trying sound that cannot be there: SDL's own order where a sound server
// listens, ALSA alone where there are sound devices but no server, and none
// where there are neither (the meter is then mute).
enum class Sound { sdl_choice, alsa, none };

Sound pick_driver() {
  if (set("SDL_AUDIODRIVER") || set("PULSE_SERVER")) return Sound::sdl_choice;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string dir = run;
    for (const char* socket : {"/pulse/native", "/pipewire-0"})
      if (access((dir + socket).c_str(), F_OK) == 0) return Sound::sdl_choice;
  }
  return access("/dev/snd", F_OK) == 0 ? Sound::alsa : Sound::none;
}

bool open_device() {
  [[maybe_unused]] LibraryAllocations theirs;
  const Sound sound = pick_driver();
  if (sound == Sound::none) return false;
  if (sound == Sound::alsa) SDL_SetHint(SDL_HINT_AUDIODRIVER, "alsa");
  snd_lib_error_set_handler(ignore_alsa_error);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{}, have{};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 512;
  want.callback = fill;
  g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (!g_device) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  g_rate = have.freq;
  g_buffer_samples = have.samples > 0 ? have.samples : 512;
  return true;
}

}  // namespace

bool audio_open() {
  window_on_its_thread("audio_open");
  if (g_device) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  {
    std::lock_guard<std::mutex> hold(g_changes_lock);
    g_changes_count = 0;
  }
  g_playing = 0;
  g_written = 0;
  g_anchored = false;
  if (!open_device()) return false;
  window_thread_claim();
  // Plays from the start, silence while the frequency is 0: SDL's audio
  // thread writes a paused device's silence at the same pace anyway, and a
  // tone change is then only a note in a list, with no SDL call on the
  // meter's thread.
  SDL_PauseAudioDevice(g_device, 0);
  return true;
}

void audio_tone(unsigned frequency_hz) {
  const Change change{now_ns(), frequency_hz};
  std::lock_guard<std::mutex> hold(g_changes_lock);
  // Full (no device takes them): the newest tone is the one that counts.
  if (g_changes_count == kChangesKept) --g_changes_count;
  g_changes[g_changes_count++] = change;
}

void audio_close() {
  if (!g_device) return;
  window_on_its_thread("audio_close");
  SDL_CloseAudioDevice(g_device);
  g_device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}
