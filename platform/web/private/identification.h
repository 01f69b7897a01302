// The LXI identification document (/lxi/identification): who the meter is
// and where it is reached, as the InstrumentIdentification 1.0 schema has it,
// for the interface the asking connection arrived on.
#pragma once

#include <sys/socket.h>
#include <string>

#include "platform/web/web.h"

// The network interface behind one local address.
struct IdentityPlace {
  std::string hostname;  // this machine's name
  std::string address;   // the connection's local address, "10.1.2.3" or "fd00::1"
  bool ipv6 = false;
  std::string interface;  // "eth0"
  std::string netmask;    // "255.255.255.0", or the prefix length for IPv6
  std::string mac;        // "00:3F:F8:6A:1A:3A"; zeros where there is none (lo)
  std::string gateway;    // the interface's default route, "0.0.0.0" when none
  int port = 0;           // the web server's
};

// The place of a connection's local address (getsockname of its socket).
IdentityPlace identification_place(const sockaddr* local, int port);
std::string identification_xml(const WebConfig& config, const IdentityPlace& place);
