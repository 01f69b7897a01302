#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"

namespace {
std::FILE* g_file = nullptr;
std::uint64_t g_origin_ns = 0;
}  // namespace

bool tone_log_open(const std::string& path, std::string* err) {
  tone_log_close();
  g_file = std::fopen(path.c_str(), "w");
  if (!g_file) {
    *err = "cannot write the tone log " + path + ": " + std::strerror(errno);
    return false;
  }
  g_origin_ns = clock_ns();
  return true;
}

void tone_log_change(unsigned frequency_hz) {
  if (!g_file) return;
  unsigned long long ms = (clock_ns() - g_origin_ns) / 1000000ULL;
  std::fprintf(g_file, "%llu %u\n", ms, frequency_hz);
  std::fflush(g_file);  // a run cut short still leaves its tones
}

void tone_log_close() {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}
