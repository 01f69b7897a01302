#include "platform/sdl/audio.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/sdl/private/library_allocations.h"
#include "platform/sdl/private/window_parts.h"
#include "platform/sdl/window.h"

namespace {

SDL_AudioDeviceID g_device = 0;
int g_rate = 48000;
std::atomic<unsigned> g_frequency{0};
double g_phase = 0;  // only the audio thread touches it

constexpr Sint16 kAmplitude = 6000;  // a speaker's beep, not a siren

void fill(void*, Uint8* stream, int len) {
  auto* out = reinterpret_cast<Sint16*>(stream);
  int n = len / static_cast<int>(sizeof(Sint16));
  unsigned f = g_frequency.load(std::memory_order_relaxed);
  double step = static_cast<double>(f) / g_rate;
  for (int i = 0; i < n; ++i) {
    if (f == 0) {
      out[i] = 0;
      continue;
    }
    g_phase += step;
    if (g_phase >= 1.0) g_phase -= static_cast<int>(g_phase);
    out[i] = g_phase < 0.5 ? kAmplitude : static_cast<Sint16>(-kAmplitude);
  }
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
  return true;
}

}  // namespace

bool audio_open() {
  window_on_its_thread("audio_open");
  if (g_device) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!open_device()) return false;
  window_thread_claim();
  // Plays from the start, silence while the frequency is 0: SDL's audio
  // thread writes a paused device's silence at the same pace anyway, and a
  // tone change is then only a store, with no SDL call on the meter's thread.
  SDL_PauseAudioDevice(g_device, 0);
  return true;
}

void audio_tone(unsigned frequency_hz) {
  g_frequency.store(frequency_hz, std::memory_order_relaxed);
}

void audio_close() {
  if (!g_device) return;
  window_on_its_thread("audio_close");
  SDL_CloseAudioDevice(g_device);
  g_device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}
