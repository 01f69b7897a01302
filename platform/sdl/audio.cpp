#include "platform/sdl/audio.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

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

// ALSA prints pages of configuration errors on stderr when there is no sound
// card; the program's stderr is for its own one-line messages.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

bool open_device() {
  QuietStderr quiet;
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
  if (g_device) return true;
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!open_device()) return false;
  // Paused while silent: an idle meter should not wake for audio.
  SDL_PauseAudioDevice(g_device, g_frequency.load() == 0);
  return true;
}

void audio_tone(unsigned frequency_hz) {
  g_frequency.store(frequency_hz, std::memory_order_relaxed);
  if (g_device) SDL_PauseAudioDevice(g_device, frequency_hz == 0);
}

void audio_close() {
  if (!g_device) return;
  SDL_CloseAudioDevice(g_device);
  g_device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (!SDL_WasInit(SDL_INIT_EVERYTHING)) SDL_Quit();
}
