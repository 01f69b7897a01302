/*
 * Appends a line for each tone change, the time since the log was opened and the frequency, and
 * does nothing while no log is open.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/automation/automation.h"
#include "platform/bios/bios.h"
#include "platform/output/output.h"

namespace {
std::FILE* g_file = nullptr;
std::string g_path;
std::uint64_t g_origin_ns = 0;
}  // namespace

bool tone_log_open(const std::string& path, std::string* err) {
  // Even when the open below fails, the earlier log has ended.
  tone_log_close();
  g_file = output_open(path, "the tone log", false, err);
  if (!g_file) return false;
  g_path = path;
  g_origin_ns = clock_ns();
  return true;
}

void tone_log_change(unsigned frequency_hz) {
  if (!g_file) return;
  // Whole milliseconds, rounded down: 2999999 ns gives 2.
  unsigned long long ms = (clock_ns() - g_origin_ns) / 1000000ULL;
  std::fprintf(g_file, "%llu %u\n", ms, frequency_hz);
  // A run cut short still leaves its tones; a log that cannot be written
  // stops, said once.
  if (std::fflush(g_file) != 0 || std::ferror(g_file)) {
    // Saved first, as fclose may overwrite errno.
    const int error = errno;
    std::fclose(g_file);
    g_file = nullptr;
    output_failed(output_cause("the tone log", g_path, error));
  }
}

void tone_log_close() {
  if (g_file && std::fclose(g_file) != 0) output_failed(output_cause("the tone log", g_path, errno));
  // Cleared even after a failed fclose, since the stream is gone either way.
  g_file = nullptr;
}
