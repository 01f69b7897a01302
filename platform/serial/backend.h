// The serial port's backends, behind port.h. A table of operations per
// backend lets the simulated probe, a serial device and direct port I/O stand
// in for one another; the router in port.cpp picks by base address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PortBackend {
  // Opens the backend; on failure fills err with the cause and returns false.
  bool (*open)(void* self, std::string* err);
  void (*close)(void* self);  // lowers RTS and DTR first
  void (*write)(void* self, unsigned offset, std::uint8_t value);
  std::uint8_t (*read)(void* self, unsigned offset);
  void* self;
  std::string name;  // as the user gave it, for messages
};

// Parses a port spec ("sim:100n", "sim:open", "io:0x3F8", "/dev/ttyS0").
// Returns false with a message when the spec cannot be a port.
bool port_configure(int com /*1 or 2*/, const std::string& spec, std::string* err);
// Closes every opened port, RTS and DTR lowered.
void ports_close_all();

// Capacitance text: a number with an optional p, n, u or m prefix and an
// optional F ("22p", "100n", "4.7uF", "0.1u", "1m"); farads out.
bool parse_capacitance(const std::string& text, double* farads);

// Prints this computer's serial ports, one a line with their transport
// (native, USB with vendor and product, Bluetooth); returns false with the
// cause in err when they cannot be listed.
bool list_ports_print(std::string* err);
