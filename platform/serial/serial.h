// Setting the serial ports up and listing them: what the process entry and
// the platform's set-up use. The ports' I/O is port.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Parses what a port is ("sim:100n", "sim:open", "io:0x3F8", "/dev/ttyS0").
// A simulated probe may add the time one read of it takes, as a slow port's
// does: "sim:stuck,read=1ms". Returns false with a message when the text
// cannot be a port.
bool port_configure(int com /*1 or 2*/, const std::string& port_name, std::string* err);
// How a serial device's port times the charge: the count loop (the
// default), DCD edges the driver wakes the meter on (TIOCMIWAIT), or the
// stamps of a PPS source bound to the port. For the ports configured after
// this; only a serial device can be timed other than by the count.
enum class PortTiming { count, edges, pps };
// pps_path: the PPS device for PortTiming::pps (--pps), or "" to find the
// one bound to the port through sysfs.
void port_set_timing(PortTiming timing, const std::string& pps_path);
// What runs when a port is first opened (the window's title names it), with
// the port as the user gave it; nullptr: nothing.
void ports_on_open(void (*opened)(int com, const char* name));
// Closes every opened port, RTS and DTR lowered.
void ports_close_all();
// The program ends from another thread than the instrument's: RTS and DTR
// of every port lowered without closing it (the process's end closes it).
void ports_lower_from_outside();

// Capacitance text: a number with an optional p, n, u or m prefix and an
// optional F ("22p", "100n", "4.7uF", "0.1u", "1m"); farads out.
bool parse_capacitance(const std::string& text, double* farads);
// Read time text: a number with ns, us, µs, ms or s ("1ms", "250us"),
// from 1 ns to kLongestReadTimeNs; nanoseconds out.
constexpr double kLongestReadTimeNs = 10e9;
bool parse_read_time(const std::string& text, std::uint64_t* ns);

// Prints this computer's serial ports, one a line with their transport
// (native, USB with vendor and product, Bluetooth); returns false with the
// cause in err when they cannot be listed.
bool list_ports_print(std::string* err);
// The same ports' names as a port is named: the by-id name where udev gives
// one, else the device path.
bool list_port_names(std::vector<std::string>* names, std::string* err);

// The wiring check (--check-port): opens and programs the port as the meter
// does, raises and lowers RTS a few times while watching DCD, CTS, DSR and
// RI, prints what it saw, which timing modes the port supports (edges: its
// driver takes TIOCMIWAIT; pps: a PPS source is bound to it, or the one
// port_set_timing named), and one line saying what it means (a capacitor
// there, an open circuit or wrong pins, stuck or shorted) with the pins to
// look at. Gives the exit status: 0 for a capacitor there, kExitOpenCircuit
// for an open circuit, wrong pins or an unsteady answer, kExitStuck for a
// line stuck or shorted, 2 for a name that cannot be a port, 4 when the port
// cannot be opened or failed during the check.
int check_port_run(const std::string& port_name);
