// Byte-wide I/O to the UARTs of COM1 (base 0x3F8) and COM2 (base 0x2F8).
//
// Each port is one of three backends, chosen at start: a simulated probe,
// a serial device through the OS driver, or direct port I/O. A write or read
// at base + offset reaches that port's 8250 registers (LCR with its divisor
// latch bit, DLL/DLM, IER, MCR, MSR). An address of no configured port reads
// 0xFF and ignores writes, as an empty ISA address does.
//
// The device is opened at the first access to its port. A port that cannot
// be opened ends the program with a message that names it (status 4).
#pragma once

#include <cstdint>

// The register offsets and bits (kUartMcr, kMcrRts, kMsrDcd, ...).
#include "platform/serial/uart8250.h"

void outportb(unsigned port, unsigned char value);
// Opens the port at this base now, as its first access would: a port that
// cannot be opened ends the program here, right after it was chosen.
void port_open(unsigned base);
unsigned char inportb(unsigned port);

// One register's read resolved once, for a loop that reads it on every pass:
// port_read(r) is inportb(port) without the router's look-up of the port,
// straight to the backend's own read where the clock needs no charge.
struct PortRead {
  std::uint8_t (*read)(void* self, unsigned offset);
  void* self;
  unsigned offset;
};
PortRead port_read_resolved(unsigned port);
inline unsigned char port_read(const PortRead& r) { return r.read(r.self, r.offset); }
// What one read at the port with this base costs, in ns of the program's
// clock: a simulated probe's modelled read time; for other ports measured at
// the first call, as the median of a few batches' mean read of the modem
// status (which changes nothing), then kept. 0 for no configured port.
std::uint64_t port_read_cost_ns(unsigned base);
// A port timed by the kernel (--timing edges or pps): the charge of one
// cycle, RTS having just been raised, as counts of a stated time each.
struct TimedCharge {
  double count = 0;        // 0: open circuit; the bound: DCD held
  bool disturbed = false;  // its end is not known: run again, as a held count
};
// For such a port, sleeps until DCD drops or for bound counts' time and
// gives the charge; false (nothing done) for a port whose charge the count
// loop counts. Its port_read_cost_ns is the time per count.
bool port_timed_charge(unsigned base, double bound, TimedCharge* charge);
// True while the port at this base has failed (its reads give MSR 0 until a
// write opens it again): its count of nothing is the port's, not a hold's.
bool port_failed(unsigned base);
