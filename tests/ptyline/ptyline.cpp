// A pseudo-terminal with modem lines, for tests and benchmarks of the device
// backend. Loaded with LD_PRELOAD into the unchanged program, it answers the
// modem-line ioctls (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) on descriptors of
// one pty slave, with a probe wired from RTS to DCD; the capacitor is the
// simulated probe's own ProbeCircuit on the real monotonic clock. Every other
// call goes to the kernel untouched. Each modelled call still makes its real
// ioctl on that descriptor first: it costs a kernel round trip, and once the
// device has gone away (the master closed: EIO) it fails as the kernel says.
// A pty answers the real modem-line ioctls with ENOTTY; that is the cue to
// answer from the model.
//
// Environment:
//   PTYLINE_TTY=/dev/pts/N    the pty slave that gets modem lines (required)
//   PTYLINE_PROBE=CAP|open|stuck|wire
//                             a capacitor (100n, 4.7u...), nothing, DCD held
//                             active, or a wire from RTS to DCD (default 100n)
//   PTYLINE_FAIL=EIO@N        the Nth modem-status read of the run and every
//   PTYLINE_FAIL=ENXIO@N      later one fails with that error until the pty
//                             is opened again
//   PTYLINE_READ_NS=D         each modem-status read is D ns of the probe's
//                             time: it waits until D ns after the previous
//                             one (the kernel round trip inside that time)
//                             and looks at DCD at that moment however late it
//                             comes, so the counts per nF hold however busy
//                             the machine; unset, the probe runs on the real
//                             clock and a read costs what the kernel takes
//   PTYLINE_READ_LATE=lost    with PTYLINE_READ_NS: a read more than 50 us
//                             late (the caller was preempted) looks when it
//                             comes, as on a real port the capacitor goes on
//                             charging while the caller is held
//   PTYLINE_LOG=FILE          appends one line per call on the pty: the
//                             line format asked by tcsetattr, each modem-line
//                             change, runs of status reads, other ioctls,
//                             opens and closes
//
// The kernel's own watch on DCD, for the timed modes:
//   PTYLINE_STATUS_NS=I       DCD as the driver knows it comes in status
//                             packets every I ns (a USB adapter's status
//                             interval: TIOCMGET, the wakes and the PPS
//                             stamps see DCD as the last packet had it; a
//                             pulse between two packets is not seen); unset
//                             or 0, every change at once, as a UART's
//                             modem-status interrupt
//   TIOCMIWAIT                sleeps until the driver's DCD changes, then
//   PTYLINE_WAKE_NS=L         L ns more (default 0) and a random
//   PTYLINE_JITTER_NS=J       0..J ns more (default 0): the wake's latency;
//                             a signal cuts it short (EINTR)
//   TIOCGICOUNT               the driver's count of DCD changes
//   PTYLINE_RISE_HOLD_NS=H@N  every Nth raising of RTS returns H ns after
//                             the edge: the caller held between its write
//                             and whatever it does next
//   PTYLINE_MIWAIT=EINVAL     a driver without TIOCMIWAIT: it fails so
//   PTYLINE_MIWAIT=ENOTTY     at once
//   PTYLINE_PPS=/dev/ppsN     a PPS source bound to the pty: an open of that
//                             path gives a descriptor whose PPS ioctls
//                             (PPS_GETPARAMS, PPS_GETCAP, PPS_FETCH) the
//                             model answers, both edges stamped at the
//                             driver's change (CLOCK_REALTIME)
//   PTYLINE_PPS_JITTER_NS=J   plus a random 0..J ns (default 1000), as an
//                             interrupt's entry varies
//   PTYLINE_PPS_GONE=N        the Nth PPS_FETCH of the run and every later
//                             one fails with ENODEV, and the path is gone
//                             (ENOENT), as when the line discipline is
//                             detached
//
// The model is the device's: one set of lines for every descriptor of the
// pty, raised when the first one opens (as the tty driver does) and lowered
// when the last one closes. It assumes one thread drives the pty.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <linux/pps.h>
#include <linux/serial.h>

#include "platform/serial/private/backend.h"
#include "platform/serial/private/probe_circuit.h"

#define PTYLINE_API extern "C" __attribute__((visibility("default")))

namespace {

enum class Probe { capacitor, open, stuck, wire };

constexpr int kMaxFd = 4096;
// What is known of a descriptor: 0 not looked at, 1 the pty. Others are
// looked at again each time: their numbers may be reused unseen.
std::atomic<unsigned char> g_fd_is_pty[kMaxFd];

struct Config {
  bool ready = false;
  dev_t rdev = 0;
  Probe probe = Probe::capacitor;
  double farads = 100e-9;
  long fail_at = 0;  // 0: reads never fail
  int fail_errno = EIO;
  std::uint64_t read_ns = 0;
  bool read_late_lost = false;  // PTYLINE_READ_LATE=lost
  int log_fd = -1;
  std::uint64_t status_ns = 0, wake_ns = 0, jitter_ns = 0;
  int miwait_errno = 0;
  std::string pps_path;
  std::uint64_t pps_jitter_ns = 1000;
  long pps_gone_at = 0;
  std::uint64_t rise_hold_ns = 0;  // with rise_hold_every: the hold after a rise
  long rise_hold_every = 0;
};

struct Lines {
  bool rts = false, dtr = false;
  int open_fds = 0;
  long reads = 0;        // modem-status reads of the run
  bool failing = false;  // reads fail until the next open
  long run_reads = 0, run_dcd = 0, run_failed = 0;  // not yet logged
  int run_errno = 0;
  std::uint64_t last_read_ns = 0;  // with PTYLINE_READ_NS: the probe's time of the last read
  std::uint64_t edge_ns = 0;       // the last RTS change
  bool dcd_before_edge = false;    // DCD just before it
};

// The PPS source's record: what a fetch hands out.
struct PpsRecord {
  std::uint32_t asserts = 0, clears = 0;
  std::uint64_t assert_real_ns = 0, clear_real_ns = 0;
  std::uint64_t upto_ns = 0;  // every driver change up to this moment is recorded
  long fetches = 0;
  bool gone = false;
};

Config g_config;
ProbeCircuit g_circuit;
Lines g_lines;
PpsRecord g_pps;
std::atomic<unsigned char> g_fd_is_pps[kMaxFd];
std::int64_t g_real_minus_mono_ns = 0;
std::uint64_t g_random = 0x9E3779B97F4A7C15u;
int (*g_real_open)(const char*, int, ...) = nullptr;
int (*g_real_close)(int) = nullptr;
int (*g_real_tcsetattr)(int, int, const struct termios*) = nullptr;

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void log_line(const std::string& line) {
  if (g_config.log_fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = write(g_config.log_fd, text.data(), text.size());
  (void)ignored;
}

// A run of status reads is one line, written when something else happens.
void flush_reads() {
  Lines& l = g_lines;
  if (l.run_reads) log_line("reads " + std::to_string(l.run_reads) + " dcd " + std::to_string(l.run_dcd));
  if (l.run_failed)
    log_line("reads-failed " + std::to_string(l.run_failed) + " " +
             (l.run_errno == ENXIO ? "ENXIO" : l.run_errno == EIO ? "EIO" : std::to_string(l.run_errno)));
  l.run_reads = l.run_dcd = l.run_failed = 0;
}

void log_event(const std::string& line) {
  flush_reads();
  log_line(line);
}

void fatal(const char* why) {
  std::fprintf(stderr, "ptyline: %s\n", why);
  std::_Exit(125);
}

void load() {
  const char* tty = std::getenv("PTYLINE_TTY");
  if (!tty || !*tty) return;  // loaded but given no pty: nothing is modelled
  struct stat st;
  if (stat(tty, &st) != 0 || !S_ISCHR(st.st_mode)) fatal("PTYLINE_TTY is no character device");
  g_config.rdev = st.st_rdev;
  if (const char* p = std::getenv("PTYLINE_PROBE")) {
    std::string probe = p;
    if (probe == "open")
      g_config.probe = Probe::open;
    else if (probe == "stuck")
      g_config.probe = Probe::stuck;
    else if (probe == "wire")
      g_config.probe = Probe::wire;
    else if (!parse_capacitance(probe, &g_config.farads)) fatal("PTYLINE_PROBE is not CAP, open, stuck or wire");
  }
  if (const char* f = std::getenv("PTYLINE_FAIL")) {
    std::string fail = f;
    std::size_t at = fail.find('@');
    std::string name = fail.substr(0, at);
    if (at == std::string::npos || (name != "EIO" && name != "ENXIO")) fatal("PTYLINE_FAIL is not EIO@N or ENXIO@N");
    g_config.fail_errno = name == "EIO" ? EIO : ENXIO;
    g_config.fail_at = std::strtol(fail.c_str() + at + 1, nullptr, 10);
    if (g_config.fail_at <= 0) fatal("PTYLINE_FAIL's read number must be 1 or more");
  }
  if (const char* d = std::getenv("PTYLINE_READ_NS")) g_config.read_ns = std::strtoull(d, nullptr, 10);
  if (const char* l = std::getenv("PTYLINE_READ_LATE")) g_config.read_late_lost = std::strcmp(l, "lost") == 0;
  auto ns_setting = [](const char* name, std::uint64_t* out) {
    if (const char* v = std::getenv(name)) *out = std::strtoull(v, nullptr, 10);
  };
  ns_setting("PTYLINE_STATUS_NS", &g_config.status_ns);
  ns_setting("PTYLINE_WAKE_NS", &g_config.wake_ns);
  ns_setting("PTYLINE_JITTER_NS", &g_config.jitter_ns);
  ns_setting("PTYLINE_PPS_JITTER_NS", &g_config.pps_jitter_ns);
  if (const char* m = std::getenv("PTYLINE_MIWAIT")) {
    std::string e = m;
    if (e == "EINVAL") g_config.miwait_errno = EINVAL;
    else if (e == "ENOTTY") g_config.miwait_errno = ENOTTY;
    else fatal("PTYLINE_MIWAIT is not EINVAL or ENOTTY");
  }
  if (const char* hold = std::getenv("PTYLINE_RISE_HOLD_NS")) {
    char* at = nullptr;
    g_config.rise_hold_ns = std::strtoull(hold, &at, 10);
    if (*at != '@' || (g_config.rise_hold_every = std::strtol(at + 1, nullptr, 10)) <= 0)
      fatal("PTYLINE_RISE_HOLD_NS is not H@N with N 1 or more");
  }
  if (const char* pps = std::getenv("PTYLINE_PPS")) g_config.pps_path = pps;
  if (const char* gone = std::getenv("PTYLINE_PPS_GONE")) {
    g_config.pps_gone_at = std::strtol(gone, nullptr, 10);
    if (g_config.pps_gone_at <= 0) fatal("PTYLINE_PPS_GONE's fetch number must be 1 or more");
  }
  {
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    g_real_minus_mono_ns = (static_cast<std::int64_t>(real.tv_sec) - mono.tv_sec) * 1'000'000'000 +
                           (static_cast<std::int64_t>(real.tv_nsec) - mono.tv_nsec);
  }
  if (const char* path = std::getenv("PTYLINE_LOG"))
    g_config.log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_config.probe == Probe::capacitor) g_circuit = ProbeCircuit(g_config.farads);
  g_config.ready = true;
}

// Loaded after g_circuit's own initialisation, which comes first in this file.
const bool g_loaded = (load(), true);

__attribute__((destructor)) void unload() { flush_reads(); }

const char* lines_text() {
  static const char* kText[4] = {"rts=0 dtr=0", "rts=0 dtr=1", "rts=1 dtr=0", "rts=1 dtr=1"};
  return kText[(g_lines.rts ? 2 : 0) + (g_lines.dtr ? 1 : 0)];
}

// The probe's time now: the real clock, and with PTYLINE_READ_NS never
// before the moment of the last read.
std::uint64_t probe_now() {
  std::uint64_t now = now_ns();
  return g_config.read_ns && g_lines.last_read_ns > now ? g_lines.last_read_ns : now;
}

bool dcd_at(std::uint64_t ns);
void record_pps(std::uint64_t upto_ns);

void set_rts(bool high) {
  if (high == g_lines.rts) return;
  std::uint64_t now = probe_now();
  record_pps(now);  // the changes so far, by the lines as they were
  g_lines.dcd_before_edge = dcd_at(now);
  g_lines.edge_ns = now;
  g_lines.rts = high;
  // The edge itself is a change still to record.
  if (g_pps.upto_ns >= now && now > 0) g_pps.upto_ns = now - 1;
  g_circuit.rts_edge(high, now);
  g_lines.last_read_ns = now;
}

// A read this much later than its moment means the caller was preempted,
// and the time is lost, as on the simulated probe; shorter delays (the
// kernel round trip's own jitter) are caught up.
constexpr std::uint64_t kPreemptedNs = 50000;

// With PTYLINE_READ_NS: waits for this read's moment and gives it.
std::uint64_t paced_read() {
  std::uint64_t due = g_lines.last_read_ns + g_config.read_ns;
  // RTS low: nothing to keep pace with; held up: the capacitor went on.
  if (due < now_ns() && (!g_lines.rts || (g_config.read_late_lost && now_ns() - due > kPreemptedNs)))
    due = now_ns();
  while (now_ns() < due) {
  }
  g_lines.last_read_ns = due;
  return due;
}

// True when fd is a descriptor of the modelled pty; its first sight is an open.
bool is_pty(int fd) {
  if (!g_config.ready || fd < 0) return false;
  if (fd < kMaxFd && g_fd_is_pty[fd].load(std::memory_order_relaxed)) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != g_config.rdev) return false;
  if (fd < kMaxFd) g_fd_is_pty[fd].store(1, std::memory_order_relaxed);
  if (g_lines.open_fds++ == 0) {
    // The tty driver raises both lines when the device is first opened.
    g_lines.dtr = true;
    set_rts(true);
  }
  g_lines.failing = false;
  log_event(std::string("open ") + lines_text());
  return true;
}

bool dcd_at(std::uint64_t ns) {
  switch (g_config.probe) {
    case Probe::open: return false;
    case Probe::stuck: return true;
    case Probe::wire: return g_lines.rts;
    case Probe::capacitor: return g_lines.rts && g_circuit.dcd_active(ns);
  }
  return false;
}

// DCD on the line at ns, before or after the last RTS edge.
bool line_dcd(std::uint64_t ns) { return ns < g_lines.edge_ns ? g_lines.dcd_before_edge : dcd_at(ns); }

// DCD as the driver knows it at ns: the line's at once, or at the last
// status packet.
bool driver_dcd(std::uint64_t ns) {
  const std::uint64_t i = g_config.status_ns;
  return line_dcd(i ? ns / i * i : ns);
}

constexpr std::uint64_t kNever = ~std::uint64_t{0};

// The first moment after t at which the driver's DCD differs from what it
// is at t, by the lines as they are now; kNever when nothing will change
// it before the next RTS edge.
std::uint64_t next_driver_change(std::uint64_t t) {
  std::uint64_t changes[2];
  int n = 0;
  // The line changes at the last RTS edge (a wire, a capacitor's charge)
  // and when a capacitor's charge has gone.
  changes[n++] = g_lines.edge_ns;
  if (g_config.probe == Probe::capacitor && g_lines.rts) changes[n++] = g_circuit.dcd_until_ns();
  const bool now = driver_dcd(t);
  const std::uint64_t i = g_config.status_ns;
  for (int k = 0; k < n; ++k) {
    const std::uint64_t c = changes[k];
    if (c == kNever) continue;
    const std::uint64_t seen = i ? (c + i - 1) / i * i : c;  // the packet that carries it
    if (seen > t && driver_dcd(seen) != now) return seen;
  }
  return kNever;
}

std::uint64_t random_below(std::uint64_t n) {
  if (n == 0) return 0;
  g_random ^= g_random << 13;
  g_random ^= g_random >> 7;
  g_random ^= g_random << 17;
  return g_random % (n + 1);
}

// Records every driver change up to upto_ns: the driver's count of DCD
// changes (TIOCGICOUNT), and a PPS event each, stamped then.
void record_pps(std::uint64_t upto_ns) {
  PpsRecord& r = g_pps;
  if (r.upto_ns == 0) r.upto_ns = upto_ns;  // nothing before the first look
  for (;;) {
    const std::uint64_t at = next_driver_change(r.upto_ns);
    if (at == kNever || at > upto_ns) break;
    const std::uint64_t real =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + g_real_minus_mono_ns) +
        random_below(g_config.pps_jitter_ns);
    if (driver_dcd(at)) {
      ++r.asserts;
      r.assert_real_ns = real;
    } else {
      ++r.clears;
      r.clear_real_ns = real;
    }
    r.upto_ns = at;
  }
  if (upto_ns > r.upto_ns) r.upto_ns = upto_ns;
}

bool sleep_until_slack(std::uint64_t at);

// Sleeps until the monotonic moment at (kNever: until a signal); false
// when a signal cut it short. An interrupt's wake has no timer slack: the
// sleep is made without it, the thread's own slack kept for its other waits.
bool sleep_until(std::uint64_t at) {
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  const bool slept = sleep_until_slack(at);
  if (slack > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
  return slept;
}

bool sleep_until_slack(std::uint64_t at) {
  for (;;) {
    timespec ts;
    if (at == kNever) {
      ts = {3600, 0};
      if (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr) == EINTR) return false;
      continue;
    }
    ts = {static_cast<time_t>(at / 1'000'000'000u), static_cast<long>(at % 1'000'000'000u)};
    const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (r == 0) return true;
    if (r == EINTR) return false;
  }
}

int modem_bits(std::uint64_t ns) {
  int bits = (g_lines.rts ? TIOCM_RTS : 0) | (g_lines.dtr ? TIOCM_DTR : 0);
  if (driver_dcd(ns)) bits |= TIOCM_CAR;
  return bits;  // nothing drives CTS, DSR or RI
}

std::string bits_text(int bits) {
  std::string out;
  if (bits & TIOCM_RTS) out += "RTS";
  if (bits & TIOCM_DTR) out += out.empty() ? "DTR" : "|DTR";
  return out.empty() ? "0" : out;
}

const char* ioctl_name(unsigned long request) {
  switch (request) {
    case TIOCEXCL: return "TIOCEXCL";
    case TIOCNXCL: return "TIOCNXCL";
    case TCGETS: return "TCGETS";
    case TCSETS: return "TCSETS";
    case TCSETSW: return "TCSETSW";
    case TCSETSF: return "TCSETSF";
    case TCFLSH: return "TCFLSH";
    case TIOCMIWAIT: return "TIOCMIWAIT";
    case TIOCGICOUNT: return "TIOCGICOUNT";
    case FIONREAD: return "FIONREAD";
    case TIOCOUTQ: return "TIOCOUTQ";
    default: return nullptr;
  }
}

int modem_status(int fd, int* out) {
  Lines& l = g_lines;
  long n = ++l.reads;
  int real = static_cast<int>(syscall(SYS_ioctl, fd, TIOCMGET, out));
  int error = real == 0 ? 0 : errno;
  if (error == ENOTTY) error = 0;  // a pty has no lines of its own: the model's
  if (!error && n == g_config.fail_at) l.failing = true;
  if (!error && l.failing) error = g_config.fail_errno;
  const std::uint64_t moment = g_config.read_ns ? paced_read() : now_ns();
  if (error) {
    if (l.run_reads) flush_reads();
    ++l.run_failed;
    l.run_errno = error;
    errno = error;
    return -1;
  }
  if (l.run_failed) flush_reads();
  *out = modem_bits(moment);
  ++l.run_reads;
  if (*out & TIOCM_CAR) ++l.run_dcd;
  return 0;
}

int modem_set(int fd, unsigned long request, const int* bits) {
  int real = static_cast<int>(syscall(SYS_ioctl, fd, request, bits));
  if (real != 0 && errno != ENOTTY) {
    int error = errno;
    log_event(std::string(request == TIOCMSET ? "TIOCMSET" : request == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC") +
              " failed " + std::strerror(error));
    errno = error;
    return -1;
  }
  bool rts = g_lines.rts, dtr = g_lines.dtr;
  const char* name = "TIOCMSET";
  if (request == TIOCMSET) {
    rts = *bits & TIOCM_RTS;
    dtr = *bits & TIOCM_DTR;
  } else if (request == TIOCMBIS) {
    name = "TIOCMBIS";
    rts = rts || (*bits & TIOCM_RTS);
    dtr = dtr || (*bits & TIOCM_DTR);
  } else {
    name = "TIOCMBIC";
    rts = rts && !(*bits & TIOCM_RTS);
    dtr = dtr && !(*bits & TIOCM_DTR);
  }
  // Logged before the lines change: the edge is as late as it can be, right
  // before the call returns, as a UART's register write is.
  const Lines was = g_lines;
  g_lines.rts = rts;
  g_lines.dtr = dtr;
  const std::string line = std::string(name) + " " + bits_text(*bits) + " -> " + lines_text();
  g_lines.rts = was.rts;
  log_event(line);
  g_lines.dtr = dtr;
  const bool rising = rts && !was.rts;
  set_rts(rts);
  static long rises = 0;
  if (rising && g_config.rise_hold_every > 0 && ++rises % g_config.rise_hold_every == 0) {
    const std::uint64_t until = now_ns() + g_config.rise_hold_ns;
    while (now_ns() < until) {
    }
  }
  return 0;
}

int baud_of(speed_t speed) {
  static const struct { speed_t code; int baud; } kSpeeds[] = {
      {B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200},
      {B300, 300}, {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800},
      {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
  for (const auto& s : kSpeeds)
    if (s.code == speed) return s.baud;
  return -1;
}

std::string termios_text(const struct termios* t) {
  int bits = (t->c_cflag & CSIZE) == CS5 ? 5 : (t->c_cflag & CSIZE) == CS6 ? 6 : (t->c_cflag & CSIZE) == CS7 ? 7 : 8;
  char parity = !(t->c_cflag & PARENB) ? 'N' : (t->c_cflag & PARODD) ? 'O' : 'E';
  if ((t->c_cflag & PARENB) && (t->c_cflag & CMSPAR)) parity = (t->c_cflag & PARODD) ? 'M' : 'S';
  char text[128];
  std::snprintf(text, sizeof text, "tcsetattr baud=%d bits=%d parity=%c stop=%d crtscts=%d clocal=%d",
                baud_of(cfgetospeed(t)), bits, parity, (t->c_cflag & CSTOPB) ? 2 : 1,
                (t->c_cflag & CRTSCTS) ? 1 : 0, (t->c_cflag & CLOCAL) ? 1 : 0);
  return text;
}

// TIOCMIWAIT: sleeps until the driver's DCD changes, and the wake's latency.
int modem_wait(int fd, unsigned long mask) {
  int ignored = 0;
  // The device gone (the master closed) fails as the kernel says.
  if (syscall(SYS_ioctl, fd, TIOCMGET, &ignored) != 0 && errno != ENOTTY) {
    int error = errno;
    log_event(std::string("TIOCMIWAIT failed ") + std::strerror(error));
    errno = error;
    return -1;
  }
  if (g_config.miwait_errno) {
    log_event(std::string("TIOCMIWAIT refused ") + std::strerror(g_config.miwait_errno));
    errno = g_config.miwait_errno;
    return -1;
  }
  const std::uint64_t change = (mask & TIOCM_CD) ? next_driver_change(now_ns()) : kNever;
  const std::uint64_t wake =
      change == kNever ? kNever : change + g_config.wake_ns + random_below(g_config.jitter_ns);
  if (!sleep_until(wake)) {
    log_event("TIOCMIWAIT interrupted");
    errno = EINTR;
    return -1;
  }
  log_event("TIOCMIWAIT woke");
  return 0;
}

void fill_ktime(pps_ktime* t, std::uint64_t real_ns) {
  t->sec = static_cast<std::int64_t>(real_ns / 1'000'000'000u);
  t->nsec = static_cast<std::int32_t>(real_ns % 1'000'000'000u);
  t->flags = 0;
}

constexpr int kPpsCaps = PPS_CAPTUREBOTH | PPS_OFFSETASSERT | PPS_OFFSETCLEAR | PPS_CANWAIT | PPS_TSFMT_TSPEC;

int pps_fetch(pps_fdata* f) {
  PpsRecord& r = g_pps;
  if (g_config.pps_gone_at && ++r.fetches >= g_config.pps_gone_at) {
    if (!r.gone) log_event("pps gone");
    r.gone = true;
  }
  if (r.gone) {
    errno = ENODEV;
    return -1;
  }
  std::uint64_t now = now_ns();
  record_pps(now);
  const std::uint32_t events = r.asserts + r.clears;
  if (!(f->timeout.flags & PPS_TIME_INVALID) && f->timeout.sec == 0 && f->timeout.nsec == 0) {
    // No wait: what is recorded now.
  } else {
    const std::uint64_t until = (f->timeout.flags & PPS_TIME_INVALID)
                                    ? kNever
                                    : now + static_cast<std::uint64_t>(f->timeout.sec) * 1'000'000'000u +
                                          static_cast<std::uint64_t>(f->timeout.nsec);
    const std::uint64_t change = next_driver_change(r.upto_ns);
    const std::uint64_t wake = change != kNever && change <= until ? change + g_config.wake_ns : until;
    if (!sleep_until(wake)) {
      errno = EINTR;
      return -1;
    }
    record_pps(now_ns());
    if (r.asserts + r.clears == events) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  f->info.assert_sequence = r.asserts;
  f->info.clear_sequence = r.clears;
  fill_ktime(&f->info.assert_tu, r.assert_real_ns);
  fill_ktime(&f->info.clear_tu, r.clear_real_ns);
  f->info.current_mode = PPS_CAPTUREBOTH | PPS_TSFMT_TSPEC;
  return 0;
}

int pps_ioctl(unsigned long request, void* arg) {
  switch (request) {
    case PPS_GETPARAMS: {
      auto* p = static_cast<pps_kparams*>(arg);
      *p = {};
      p->api_version = PPS_API_VERS;
      p->mode = PPS_CAPTUREBOTH | PPS_OFFSETASSERT | PPS_OFFSETCLEAR | PPS_TSFMT_TSPEC;
      return 0;
    }
    case PPS_GETCAP: *static_cast<int*>(arg) = kPpsCaps; return 0;
    case PPS_FETCH: return pps_fetch(static_cast<pps_fdata*>(arg));
    case PPS_SETPARAMS: errno = EPERM; return -1;  // needs CAP_SYS_TIME
    default: errno = ENOTTY; return -1;
  }
}

bool is_pps(int fd) { return fd >= 0 && fd < kMaxFd && g_fd_is_pps[fd].load(std::memory_order_relaxed); }

int open_path(const char* path, int flags, mode_t mode) {
  if (!g_real_open) g_real_open = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  if (!g_config.ready || g_config.pps_path.empty() || !path || g_config.pps_path != path)
    return g_real_open(path, flags, mode);
  if (g_pps.gone) {
    log_event("pps open failed");
    errno = ENOENT;
    return -1;
  }
  const int fd = g_real_open("/dev/null", (flags & O_CLOEXEC) | O_RDWR, 0);
  if (fd >= 0 && fd < kMaxFd) g_fd_is_pps[fd].store(1, std::memory_order_relaxed);
  log_event("pps open");
  return fd;
}

}  // namespace

PTYLINE_API int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_path(path, flags, mode);
}

PTYLINE_API int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_path(path, flags, mode);
}

PTYLINE_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (is_pps(fd)) return pps_ioctl(request, arg);
  if (!is_pty(fd)) return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  switch (request) {
    case TIOCMGET: return modem_status(fd, static_cast<int*>(arg));
    case TIOCMIWAIT: return modem_wait(fd, reinterpret_cast<unsigned long>(arg));
    case TIOCGICOUNT: {
      record_pps(now_ns());
      auto* counts = static_cast<serial_icounter_struct*>(arg);
      *counts = {};
      counts->dcd = static_cast<int>(g_pps.asserts + g_pps.clears);
      return 0;
    }
    case TIOCMSET: case TIOCMBIS: case TIOCMBIC:
      return modem_set(fd, request, static_cast<const int*>(arg));
    default: {
      int r = static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
      int error = errno;
      const char* name = ioctl_name(request);
      char other[32];
      std::snprintf(other, sizeof other, "0x%lx", request);
      log_event(std::string("ioctl ") + (name ? name : other) + (r == 0 ? "" : std::string(" failed ") + std::strerror(error)));
      errno = error;
      return r;
    }
  }
}

PTYLINE_API int tcsetattr(int fd, int action, const struct termios* t) {
  if (is_pty(fd) && t) log_event(termios_text(t));
  if (!g_real_tcsetattr)
    g_real_tcsetattr = reinterpret_cast<int (*)(int, int, const struct termios*)>(dlsym(RTLD_NEXT, "tcsetattr"));
  return g_real_tcsetattr(fd, action, t);
}

PTYLINE_API int close(int fd) {
  if (fd >= 0 && fd < kMaxFd && g_fd_is_pps[fd].exchange(0, std::memory_order_relaxed)) log_event("pps close");
  if (fd >= 0 && fd < kMaxFd && g_fd_is_pty[fd].exchange(0, std::memory_order_relaxed)) {
    if (--g_lines.open_fds == 0) {
      // The last close lowers both lines (HUPCL).
      g_lines.dtr = false;
      set_rts(false);
    }
    log_event(std::string("close ") + lines_text());
  }
  if (!g_real_close) g_real_close = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  return g_real_close(fd);
}
