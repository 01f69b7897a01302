#include "platform/automation/reading_log.h"

#include <cerrno>
#include <charconv>
#include <system_error>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/bios/bios.h"
#include "platform/bios/service.h"
#include "platform/output/output.h"

namespace {

std::FILE* g_file = nullptr;
std::string g_path;
std::uint64_t g_origin_ns = 0;
std::uint64_t g_wall_origin_ns = 0;  // the real time of day at g_origin_ns
std::uint64_t g_flushed_at = 0;  // real clock
bool g_dirty = false;
double g_null_farads = 0;  // remote control's null offset, in farads

constexpr std::uint64_t kFlushEveryNs = 1000000000ULL;

// to_chars never looks at the user's locale: always a point, no grouping;
// fixed, so an over-range count of 12000000 is not written 1.2e+07.
char* put(char* p, char* end, double v) {
  auto r = std::to_chars(p, end, v, std::chars_format::fixed);
  return r.ec == std::errc() ? r.ptr : p;
}

std::uint64_t wall_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// 2026-12-22T17:20:05.123456Z
char* put_utc(char* p, char* end, std::uint64_t ns) {
  const std::time_t sec = static_cast<std::time_t>(ns / 1000000000ULL);
  std::tm tm;
  gmtime_r(&sec, &tm);
  int n = std::snprintf(p, static_cast<std::size_t>(end - p), "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<unsigned>(ns % 1000000000ULL / 1000));
  return n > 0 && n < end - p ? p + n : p;
}

const char* status_name(ReadingStatus status) {
  switch (status) {
    case ReadingStatus::ok: return "ok";
    case ReadingStatus::open: return "open";
    case ReadingStatus::over: return "over";
    case ReadingStatus::disturbed: return "disturbed";
    case ReadingStatus::loaded: return "loaded";
  }
  return "";
}

}  // namespace

bool reading_log_open(const std::string& path, std::string* err) {
  reading_log_close();
  // "-" is standard output, as for most command-line tools.
  if (path == "-") {
    g_file = stdout;
    g_path = "on standard output";
  } else {
    g_file = output_open(path, "the log", false, err);
    if (!g_file) return false;
    g_path = path;
  }
  std::fputs("time,seconds,count,cycles,mean_count,value,unit,status,null\n", g_file);
  g_dirty = true;
  reading_log_flush();
  g_origin_ns = clock_ns();
  g_wall_origin_ns = wall_clock_ns();
  g_flushed_at = real_clock_ns();
  g_dirty = false;
  g_null_farads = 0;
  return true;
}

void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit, ReadingStatus status) {
  if (!g_file) return;
  char line[256];
  char* end = line + sizeof line - 16;
  const std::uint64_t since_ns = clock_ns() - g_origin_ns;
  char* p = put_utc(line, end, g_wall_origin_ns + since_ns);
  *p++ = ',';
  // Whole microseconds in both columns, so time minus seconds stays the start.
  double seconds = static_cast<double>(since_ns / 1000) / 1e6;
  p = std::to_chars(p, end, seconds, std::chars_format::fixed, 6).ptr;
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
  std::fputc(',', g_file);
  std::fputs(status_name(status), g_file);
  char tail[40];
  tail[0] = ',';
  char* t = put(tail + 1, tail + sizeof tail - 1, g_null_farads);
  *t++ = '\n';
  std::fwrite(tail, 1, static_cast<std::size_t>(t - tail), g_file);
  g_dirty = true;
  std::uint64_t now = real_clock_ns();
  if (now - g_flushed_at >= kFlushEveryNs) reading_log_flush();
}

namespace {

// A log that cannot be written (a full disk, a reader gone) stops, said once;
// the meter goes on.
void give_up(int error) {
  if (g_file != stdout) std::fclose(g_file);
  g_file = nullptr;
  g_dirty = false;
  output_failed(output_cause("the log", g_path, error));
}

}  // namespace
void reading_log_set_null(double farads) { g_null_farads = farads; }

void reading_log_flush() {
  if (!g_file || !g_dirty) return;
  if (std::fflush(g_file) != 0 || std::ferror(g_file)) return give_up(errno);
  g_dirty = false;
  g_flushed_at = real_clock_ns();
}

void reading_log_close() {
  if (!g_file) return;
  reading_log_flush();
  if (g_file == stdout) {
    // Standard output stays open for whatever the program still says.
  } else if (g_file && std::fclose(g_file) != 0) {
    output_failed(output_cause("the log", g_path, errno));
  }
  g_file = nullptr;
  g_dirty = false;
}
