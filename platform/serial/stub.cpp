// Placeholder until the serial port lands.
#include "platform/serial/backend.h"
#include "platform/serial/port.h"
void outportb(unsigned, unsigned char) {}
unsigned char inportb(unsigned) { return 0; }
bool port_configure(int, const std::string&, std::string*) { return true; }
void ports_close_all() {}
// Returns true without writing through the double pointer; the caller's value stays as it was,
// whatever the text.
bool parse_capacitance(const std::string&, double*) { return true; }
bool list_ports_print(std::string*) { return true; }
