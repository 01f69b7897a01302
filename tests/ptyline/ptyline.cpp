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
//   PTYLINE_LOG=FILE          appends one line per call on the pty: the
//                             line format asked by tcsetattr, each modem-line
//                             change, runs of status reads, other ioctls,
//                             opens and closes
//
// The model is the device's: one set of lines for every descriptor of the
// pty, raised when the first one opens (as the tty driver does) and lowered
// when the last one closes. It assumes one thread drives the pty.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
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

#include "platform/serial/private/backend.h"
#include "platform/serial/private/probe_circuit.h"

#define PTYLINE_API extern "C" __attribute__((visibility("default")))

namespace {

enum class Probe { kCapacitor, kOpen, kStuck, kWire };

constexpr int kMaxFd = 4096;
// What is known of a descriptor: 0 not looked at, 1 the pty. Others are
// looked at again each time: their numbers may be reused unseen.
std::atomic<unsigned char> g_fd_is_pty[kMaxFd];

struct Config {
  bool ready = false;
  dev_t rdev = 0;
  Probe probe = Probe::kCapacitor;
  double farads = 100e-9;
  long fail_at = 0;  // 0: reads never fail
  int fail_errno = EIO;
  std::uint64_t read_ns = 0;
  int log_fd = -1;
};

struct Lines {
  bool rts = false, dtr = false;
  int open_fds = 0;
  long reads = 0;        // modem-status reads of the run
  bool failing = false;  // reads fail until the next open
  long run_reads = 0, run_dcd = 0, run_failed = 0;  // not yet logged
  int run_errno = 0;
  std::uint64_t last_read_ns = 0;  // with PTYLINE_READ_NS: the probe's time of the last read
};

Config g_config;
ProbeCircuit g_circuit;
Lines g_lines;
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
    if (probe == "open") g_config.probe = Probe::kOpen;
    else if (probe == "stuck") g_config.probe = Probe::kStuck;
    else if (probe == "wire") g_config.probe = Probe::kWire;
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
  if (const char* path = std::getenv("PTYLINE_LOG"))
    g_config.log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_config.probe == Probe::kCapacitor) g_circuit = ProbeCircuit(g_config.farads);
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

void set_rts(bool high) {
  if (high == g_lines.rts) return;
  g_lines.rts = high;
  std::uint64_t now = probe_now();
  g_circuit.rts_edge(high, now);
  g_lines.last_read_ns = now;
}

// With PTYLINE_READ_NS: waits for this read's moment and gives it.
std::uint64_t paced_read() {
  std::uint64_t due = g_lines.last_read_ns + g_config.read_ns;
  if (due < now_ns() && !g_lines.rts) due = now_ns();  // RTS low: nothing to keep pace with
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
    case Probe::kOpen: return false;
    case Probe::kStuck: return true;
    case Probe::kWire: return g_lines.rts;
    case Probe::kCapacitor: return g_lines.rts && g_circuit.dcd_active(ns);
  }
  return false;
}

int modem_bits(std::uint64_t ns) {
  int bits = (g_lines.rts ? TIOCM_RTS : 0) | (g_lines.dtr ? TIOCM_DTR : 0);
  if (dcd_at(ns)) bits |= TIOCM_CAR;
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
  g_lines.dtr = dtr;
  set_rts(rts);
  log_event(std::string(name) + " " + bits_text(*bits) + " -> " + lines_text());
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

}  // namespace

PTYLINE_API int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!is_pty(fd)) return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  switch (request) {
    case TIOCMGET: return modem_status(fd, static_cast<int*>(arg));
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
