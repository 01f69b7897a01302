// Inside the serial port: the backends behind port.h. A table of operations
// per backend lets the simulated probe, a serial device and direct port I/O
// stand in for one another; the router in port.cpp picks by base address.
// Only the serial port's own files (and its tests) include this; the set-up
// API is serial.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/serial/port.h"
#include "platform/serial/serial.h"

// What one register read costs on the modelled clock: about one ISA-bus read
// of an on-board UART, set so that the meter's default 11.48545 counts per nF
// reads a simulated 100 nF right at steady state.
constexpr std::uint64_t kPortReadCostNs = 1198;

struct PortBackend {
  // Opens the backend; on failure fills err with the cause and returns false.
  bool (*open)(void* self, std::string* err);
  void (*close)(void* self);  // lowers RTS and DTR first
  void (*write)(void* self, unsigned offset, std::uint8_t value);
  std::uint8_t (*read)(void* self, unsigned offset);
  void* self;
  std::string name;  // as the user gave it, for messages
  void (*destroy)(void* self) = nullptr;  // frees self; the router owns it
  // What one read costs on the modelled clock (a slow simulated port's own).
  std::uint64_t read_cost_ns = kPortReadCostNs;
  // From another thread while the instrument's may be inside a read (the
  // program ends from outside a long count): lowers RTS and DTR through
  // the OS alone, touching nothing a read uses. Null: no lines to lower.
  void (*lower_from_outside)(void* self) = nullptr;
  // True while the port has failed and its reads give MSR 0; null: never.
  bool (*failed)(void* self) = nullptr;
  // A port timed by the kernel: the charge after RTS rose (port.h); null
  // for a port the count loop counts.
  bool (*timed_charge)(void* self, double bound, TimedCharge* charge) = nullptr;
  // The wiring check's line on the timing modes the open port supports;
  // null: the count loop's only.
  std::string (*timing_modes)(void* self) = nullptr;
};


// The clock the ports run on: now() for the simulated probe's physics,
// advance() charged kPortReadCostNs by every inportb. Defaults: clock_ns and
// clock_advance_ns; tests may drive their own. Null restores a default.
using PortClockNow = std::uint64_t (*)();
using PortClockAdvance = void (*)(std::uint64_t ns);
void port_set_time_source(PortClockNow now, PortClockAdvance advance);
std::uint64_t port_clock_now();
void port_clock_advance(std::uint64_t ns);
// True when the ports run on the wall clock (no virtual time, no test
// clock): a simulated read must then take its modelled time for real.
bool port_clock_is_wall();

// The backend behind COM1 or COM2, or null when that port is not configured.
PortBackend* port_backend(int com);

// "io:ADDR" address, hex with 0x or decimal, room for the 8 registers.
bool parse_io_address(const std::string& text, unsigned* address);

// Backends, created closed; the router opens them at first use.
PortBackend device_backend(const std::string& path, PortTiming timing = PortTiming::count,
                           const std::string& pps_path = "");
PortBackend direct_io_backend(unsigned address);

// Why a port could not be opened, as one line for the user. error_code is
// the errno value when known (0 otherwise); cause the system's own words.
std::string device_open_failure_message(const std::string& path, int error_code,
                                        const std::string& cause);
std::string direct_io_failure_message(unsigned address, int error_code,
                                      const std::string& cause);
