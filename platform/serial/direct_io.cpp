// Direct port I/O ("io:ADDR"): the UART's registers through ioperm and
// inb/outb, the closest to an ISA card's own timing. x86 Linux only.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/serial/private/backend.h"
#include "platform/serial/port.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#include <sys/io.h>
#define TOVRAKS_PORT_IO 1
#else
#define TOVRAKS_PORT_IO 0
#endif

namespace {

constexpr unsigned kRegisterCount = 8;

// One port's state, shared by the callbacks below through the backend's self pointer.
struct DirectIo {
  unsigned base;
  bool granted = false;
  std::atomic<bool> granted_outside{false};  // granted, for another thread
  // The last byte written to MCR, kept so that io_close can drop RTS and DTR and leave the other
  // bits as they were.
  std::uint8_t mcr = 0;
};

bool io_open(void* self, std::string* err) {
  auto* d = static_cast<DirectIo*>(self);
#if TOVRAKS_PORT_IO
  if (ioperm(d->base, kRegisterCount, 1) != 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    *err = direct_io_failure_message(d->base, e, std::strerror(e));
    return false;
  }
  d->granted = true;
  d->granted_outside = true;
  return true;
#else
  *err = direct_io_failure_message(d->base, 0, "direct port I/O works only on x86 Linux");
  return false;
#endif
}

void io_close(void* self) {
  auto* d = static_cast<DirectIo*>(self);
  // A failed open or a second close ends here, so no port is touched without permission.
  if (!d->granted) return;
#if TOVRAKS_PORT_IO
  // This must come before the permission is given back, since outb without it faults. With 0x0B
  // last written, 0x08 goes out.
  outb(d->mcr & ~(kMcrRts | kMcrDtr), d->base + kUartMcr);
  ioperm(d->base, kRegisterCount, 0);
#endif
  d->granted = false;
  d->granted_outside = false;
}

// The port permission is the process's: a write from any thread reaches
// the UART.
void io_lower_from_outside(void* self) {
  [[maybe_unused]] auto* d = static_cast<DirectIo*>(self);
#if TOVRAKS_PORT_IO
  if (d->granted_outside) outb(0, d->base + kUartMcr);
#endif
}

void io_write(void* self, unsigned offset, std::uint8_t value) {
  auto* d = static_cast<DirectIo*>(self);
  if (offset == kUartMcr) d->mcr = value;
#if TOVRAKS_PORT_IO
  outb(value, d->base + offset);
#endif
}

std::uint8_t io_read(void* self, unsigned offset) {
#if TOVRAKS_PORT_IO
  return inb(static_cast<DirectIo*>(self)->base + offset);
#else
  (void)self;
  (void)offset;
  // The same value inportb gives for an address with no device.
  return 0xFF;
#endif
}

}  // namespace

// Takes decimal or 0x hex, so "1016" and "0x3F8" give the same base; on failure *address is left
// alone.
bool parse_io_address(const std::string& text, unsigned* address) {
  const char* p = text.data();
  const char* end = p + text.size();
  int base = 10;
  if (text.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    base = 16;
  }
  // The end test comes first, so empty text never has *p read.
  if (p == end || *p == '-' || *p == '+') return false;
  unsigned value = 0;
  auto [stop, ec] = std::from_chars(p, end, value, base);
  // Overflow sets ec, and trailing characters leave stop short of end: "3F8" without 0x stops at
  // the F and is refused.
  if (ec != std::errc() || stop != end) return false;
  // The highest base accepted is 0xFFF8, whose last register is 0xFFFF.
  if (value > 0xFFFF - (kRegisterCount - 1)) return false;  // all 8 registers must fit
  *address = value;
  return true;
}

std::string direct_io_failure_message(unsigned address, int code, const std::string& cause) {
  char range[32];
  std::snprintf(range, sizeof range, "0x%X-0x%X", address, address + kRegisterCount - 1);
  std::string head = std::string("cannot use I/O ports ") + range + ": " +
                     (cause.empty() ? std::string("unknown error") : cause);
  // A build without port I/O passes code 0 and so gets no advice about privileges.
  if (code == EPERM || code == EACCES)
    return head + "; direct port I/O needs root or the CAP_SYS_RAWIO capability";
  return head;
}

// The backend owns the DirectIo until destroy, which only frees it: close has to run first to
// lower the lines. timed_charge and failed are not set here, and the router checks both before
// calling.
PortBackend direct_io_backend(unsigned address) {
  PortBackend b{};
  b.self = new DirectIo{address};
  b.open = io_open;
  b.close = io_close;
  b.lower_from_outside = io_lower_from_outside;
  b.write = io_write;
  b.read = io_read;
  b.destroy = [](void* self) { delete static_cast<DirectIo*>(self); };
  return b;
}
