#include "platform/automation/reading_log.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/bios/bios.h"
#include "platform/bios/service.h"
#include "platform/output/output.h"

namespace {

std::FILE* g_file = nullptr;
std::string g_path;
std::uint64_t g_origin_ns = 0;
std::uint64_t g_flushed_at = 0;  // real clock
bool g_dirty = false;

constexpr std::uint64_t kFlushEveryNs = 1000000000ULL;

// to_chars never looks at the user's locale: always a point, no grouping.
char* put(char* p, char* end, double v) { return std::to_chars(p, end, v).ptr; }

}  // namespace

bool reading_log_open(const std::string& path, std::string* err) {
  reading_log_close();
  g_file = output_open(path, "the log", false, err);
  if (!g_file) return false;
  g_path = path;
  std::fputs("seconds,count,cycles,mean_count,value,unit\n", g_file);
  g_dirty = true;
  reading_log_flush();
  g_origin_ns = clock_ns();
  g_flushed_at = real_clock_ns();
  g_dirty = false;
  return true;
}

void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit) {
  if (!g_file) return;
  char line[256];
  char* end = line + sizeof line - 16;
  double seconds = static_cast<double>(clock_ns() - g_origin_ns) / 1e9;
  char* p = std::to_chars(line, end, seconds, std::chars_format::fixed, 6).ptr;
  *p++ = ',';
  p = put(p, end, count);
  *p++ = ',';
  p = put(p, end, cycles);
  *p++ = ',';
  p = put(p, end, mean_count);
  *p++ = ',';
  p = put(p, end, value);
  *p++ = ',';
  std::fwrite(line, 1, static_cast<std::size_t>(p - line), g_file);
  std::fputs(unit ? unit : "", g_file);
  std::fputc('\n', g_file);
  g_dirty = true;
  std::uint64_t now = real_clock_ns();
  if (now - g_flushed_at >= kFlushEveryNs) reading_log_flush();
}

namespace {

// A log that cannot be written (a full disk, a reader gone) stops, said once;
// the meter goes on.
void give_up(int error) {
  std::fclose(g_file);
  g_file = nullptr;
  g_dirty = false;
  output_failed(output_cause("the log", g_path, error));
}

}  // namespace

void reading_log_flush() {
  if (!g_file || !g_dirty) return;
  if (std::fflush(g_file) != 0 || std::ferror(g_file)) return give_up(errno);
  g_dirty = false;
  g_flushed_at = real_clock_ns();
}

void reading_log_close() {
  if (!g_file) return;
  reading_log_flush();
  if (g_file && std::fclose(g_file) != 0) output_failed(output_cause("the log", g_path, errno));
  g_file = nullptr;
  g_dirty = false;
}
