#include "platform/automation/reading_log.h"

#include <cerrno>
#include <charconv>
#include <cmath>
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

// One interval of --log-every: Welford's running mean and square sum.
struct Interval {
  std::uint64_t every_ns = 0;  // 0: a line per cycle
  std::uint64_t end_ns = 0;    // on the program's clock
  long long cycles = 0, readings = 0;
  long long status[5] = {};
  double mean = 0, m2 = 0, min = 0, max = 0;

  void add(double x) {
    ++readings;
    const double d = x - mean;
    mean += d / static_cast<double>(readings);
    m2 += d * (x - mean);
    if (readings == 1 || x < min) min = x;
    if (readings == 1 || x > max) max = x;
  }
  void clear() {
    cycles = readings = 0;
    for (long long& s : status) s = 0;
    mean = m2 = min = max = 0;
  }
};
Interval g_interval;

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

void (*g_tap)(const ReadingRow&) = nullptr;
bool g_clock_started = false;

void start_clock() {
  g_origin_ns = clock_ns();
  g_wall_origin_ns = wall_clock_ns();
  g_clock_started = true;
}

}  // namespace

const char* reading_status_name(ReadingStatus status) {
  switch (status) {
    case ReadingStatus::ok: return "ok";
    case ReadingStatus::open: return "open";
    case ReadingStatus::over: return "over";
    case ReadingStatus::disturbed: return "disturbed";
    case ReadingStatus::loaded: return "loaded";
    case ReadingStatus::restored: return "restored";
  }
  return "";
}

std::string reading_row_csv(const ReadingRow& row) {
  char line[256];
  char* end = line + sizeof line - 16;
  char* p = put_utc(line, end, row.utc_ns);
  *p++ = ',';
  p = std::to_chars(p, end, row.seconds, std::chars_format::fixed, 6).ptr;
  for (double v : {row.count, row.cycles, row.mean_count, row.value}) {
    *p++ = ',';
    p = put(p, end, v);
  }
  *p++ = ',';
  std::string out(line, p);
  out += row.unit ? row.unit : "";
  out += ',';
  out += reading_status_name(row.status);
  char tail[40];
  tail[0] = ',';
  char* t = put(tail + 1, tail + sizeof tail - 1, row.null_farads);
  *t++ = '\n';
  out.append(tail, t);
  return out;
}

namespace {

double unit_farads(const char* unit) {
  if (!unit) return 0;
  if (std::strcmp(unit, "pF") == 0) return 1e-12;
  if (std::strcmp(unit, "nF") == 0) return 1e-9;
  if (std::strcmp(unit, "uF") == 0) return 1e-6;
  return 0;
}

// The shortest text that reads back as the same double: 1.0004e-07.
char* put_farads(char* p, char* end, double v) {
  auto r = std::to_chars(p, end, v);
  return r.ec == std::errc() ? r.ptr : p;
}

// The line of the interval ending at end_ns (on the program's clock).
void write_interval(std::uint64_t end_ns) {
  const Interval& iv = g_interval;
  char line[512];
  char* end = line + sizeof line - 32;
  const std::uint64_t since_ns = end_ns - g_origin_ns;
  char* p = put_utc(line, end, g_wall_origin_ns + since_ns);
  *p++ = ',';
  p = std::to_chars(p, end, static_cast<double>(since_ns / 1000) / 1e6, std::chars_format::fixed, 6).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, iv.cycles).ptr;
  *p++ = ',';
  p = std::to_chars(p, end, iv.readings).ptr;
  const double sdev = iv.readings > 1 ? std::sqrt(iv.m2 / static_cast<double>(iv.readings - 1)) : 0.0;
  for (double v : {iv.mean, iv.min, iv.max, sdev}) {
    *p++ = ',';
    if (iv.readings > 0) p = put_farads(p, end, v);
  }
  for (long long s : iv.status) {
    *p++ = ',';
    p = std::to_chars(p, end, s).ptr;
  }
  *p++ = ',';
  p = put(p, end, g_null_farads);
  *p++ = '\n';
  std::fwrite(line, 1, static_cast<std::size_t>(p - line), g_file);
  g_dirty = true;
}

// Writes every interval that has ended by now_ns, empty ones included.
void write_intervals_until(std::uint64_t now_ns) {
  while (g_file && g_interval.every_ns != 0 && now_ns >= g_interval.end_ns) {
    write_interval(g_interval.end_ns);
    g_interval.clear();
    g_interval.end_ns += g_interval.every_ns;
  }
}

// A cycle into the interval it ends in.
void interval_cycle(const ReadingRow& row) {
  write_intervals_until(clock_ns());
  if (!g_file) return;
  Interval& iv = g_interval;
  ++iv.cycles;
  ++iv.status[static_cast<int>(row.status)];
  // The cycle's own count through the factor: value is the mean count's.
  // Twelve significant digits: the same count is the same reading, not one
  // that differs in its last bit with the running mean's rounding.
  const double unit_f = unit_farads(row.unit);
  if ((row.status != ReadingStatus::ok && row.status != ReadingStatus::loaded) || unit_f == 0 ||
      row.mean_count <= 0 || row.count <= 0)
    return;
  const double farads = row.count / row.mean_count * row.value * unit_f;
  const double scale = std::pow(10.0, 11 - std::floor(std::log10(farads)));
  iv.add(std::round(farads * scale) / scale);
}

}  // namespace

void reading_log_set_tap(void (*tap)(const ReadingRow& row)) {
  g_tap = tap;
  if (tap && !g_clock_started) start_clock();
}

bool reading_log_open(const std::string& path, std::string* err, std::uint64_t every_ns) {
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
  std::fputs(every_ns ? "time,seconds,cycles,readings,mean,min,max,sdev,ok,open,over,disturbed,loaded,null\n"
                      : kReadingLogHeader,
             g_file);
  g_dirty = true;
  reading_log_flush();
  start_clock();
  g_flushed_at = real_clock_ns();
  g_dirty = false;
  g_null_farads = 0;
  g_interval = Interval{};
  g_interval.every_ns = every_ns;
  g_interval.end_ns = g_origin_ns + every_ns;
  return true;
}

void reading_log_cycle(double count, double cycles, double mean_count, double value,
                       const char* unit, ReadingStatus status) {
  if (!g_file && !g_tap) return;
  ReadingRow row;
  const std::uint64_t since_ns = clock_ns() - g_origin_ns;
  row.utc_ns = g_wall_origin_ns + since_ns;
  // Whole microseconds in both columns, so time minus seconds stays the start.
  row.seconds = static_cast<double>(since_ns / 1000) / 1e6;
  row.count = count;
  row.cycles = cycles;
  row.mean_count = mean_count;
  row.value = value;
  row.unit = unit ? unit : "";
  row.status = status;
  row.null_farads = g_null_farads;
  if (g_tap) g_tap(row);
  if (!g_file) return;
  if (g_interval.every_ns != 0) {
    // The intervals count a restored reading among the ok ones.
    if (status == ReadingStatus::restored) row.status = ReadingStatus::ok;
    interval_cycle(row);
  } else {
    const std::string line = reading_row_csv(row);
    std::fwrite(line.data(), 1, line.size(), g_file);
    g_dirty = true;
  }
  std::uint64_t now = real_clock_ns();
  if (now - g_flushed_at >= kFlushEveryNs) reading_log_flush();
}

namespace {

// A log that cannot be written (a full disk, a reader gone) stops, said once;
// the meter goes on.
void give_up(int error) {
  const bool on_stdout = g_file == stdout;
  if (!on_stdout) std::fclose(g_file);
  g_file = nullptr;
  g_dirty = false;
  // Standard output closed by its reader (--log - | head): nobody is left
  // to read the log, so it ends without a word.
  if (on_stdout && error == EPIPE) return;
  output_failed(output_cause("the log", g_path, error));
}

}  // namespace
void reading_log_set_null(double farads) {
  // The intervals that ended before it keep the null they ended with.
  write_intervals_until(clock_ns());
  g_null_farads = farads;
}

void reading_log_flush() {
  if (g_file && g_interval.every_ns != 0) write_intervals_until(clock_ns());
  if (!g_file || !g_dirty) return;
  if (std::fflush(g_file) != 0 || std::ferror(g_file)) return give_up(errno);
  g_dirty = false;
  g_flushed_at = real_clock_ns();
}

void reading_log_close() {
  if (!g_file) return;
  if (g_interval.every_ns != 0) {
    const std::uint64_t now = clock_ns();
    write_intervals_until(now);
    if (g_file && g_interval.cycles > 0) write_interval(now);
    g_interval.clear();
  }
  reading_log_flush();
  if (g_file == stdout) {
    // Standard output stays open for whatever the program still says.
  } else if (g_file && std::fclose(g_file) != 0) {
    output_failed(output_cause("the log", g_path, errno));
  }
  g_file = nullptr;
  g_dirty = false;
}
