/*
 * Describes the meter as an LXI identification document. identification_place gathers the facts
 * about one local address (host name, interface, netmask, MAC and gateway) from getifaddrs and the
 * kernel's route table. identification_xml then turns that IdentityPlace and the configuration
 * into XML without asking the system again, so the place has to be filled first. A lookup that
 * finds nothing leaves a default value behind, and the document keeps its full set of elements.
 */
#include "platform/web/private/identification.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Serves element text and double-quoted attributes; a single quote passes unchanged, so attributes
// built with it must use double quotes. Tab and line end are dropped too. The cast keeps UTF-8
// bytes from 0x80 up: as signed chars they would be negative and fail the comparison.
std::string xml_text(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters have no place in an XML 1.0 document.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// The address must not be null. A family other than IPv4 or IPv6 gives an empty string, because
// the buffer starts out empty.
std::string ip_text(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// getifaddrs may list an interface without an address, hence the null test. Only the address bytes
// are compared, so a port number in either structure makes no difference.
bool same_address(const sockaddr* a, const sockaddr* b) {
  if (!a || !b || a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// Counts the one bits of an IPv6 mask: ffff:ffff:ffff:ffff:: has eight bytes of eight ones, which
// gives 64. The bytes are read as a sockaddr_in6, so the caller passes IPv6 masks only.
int prefix_length(const sockaddr* mask) {
  const auto* m = reinterpret_cast<const unsigned char*>(
      &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = 0;
  for (int k = 0; k < 16; ++k) n += __builtin_popcount(m[k]);
  return n;
}

// The interface's IPv4 default route from the kernel's table, or 0.0.0.0.
std::string gateway_of(const std::string& interface) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream f(line);
    std::string name, dest, gw;
    // Destination 00000000 marks a default route; the first such row for the interface decides.
    if (!(f >> name >> dest >> gw) || name != interface || dest != "00000000") continue;
    in_addr a{};
    // The kernel prints the address as one number in the machine's own byte order, so it goes into
    // s_addr without htonl. On a little-endian machine 0101A8C0 lies in memory as C0 A8 01 01, the
    // order inet_ntop reads.
    a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
  }
  return "0.0.0.0";
}

}  // namespace

IdentityPlace identification_place(const sockaddr* local, int port) {
  IdentityPlace p;
  p.port = port;
  char host[256] = "";
  // One byte short of the buffer: the last one stays zero and ends the name even if gethostname
  // cuts it off.
  gethostname(host, sizeof host - 1);
  p.hostname = host;
  p.address = local ? ip_text(local) : "";
  p.ipv6 = local && local->sa_family == AF_INET6;
  // The defaults come before the lookups because the early return below hands them out as they
  // are. This mask covers just the one address.
  p.netmask = p.ipv6 ? "128" : "255.255.255.255";
  p.mac = "00:00:00:00:00:00";
  p.gateway = p.ipv6 ? "::" : "0.0.0.0";
  ifaddrs* all = nullptr;
  if (!local || getifaddrs(&all) != 0) return p;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!same_address(i->ifa_addr, local)) continue;
    p.interface = i->ifa_name;
    // The netmask can be null, and then the default stays.
    if (i->ifa_netmask)
      p.netmask = p.ipv6 ? std::to_string(prefix_length(i->ifa_netmask)) : ip_text(i->ifa_netmask);
    break;
  }
  // A second pass, because the list holds an interface's hardware address in an AF_PACKET entry of
  // its own, tied to the IP entry by name alone.
  for (ifaddrs* i = all; i && !p.interface.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || p.interface != i->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) break;
    // Six pairs of digits, five colons and the closing zero: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0],
                  ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4],
                  ll->sll_addr[5]);
    p.mac = buf;
    break;
  }
  freeifaddrs(all);
  if (!p.ipv6 && !p.interface.empty()) p.gateway = gateway_of(p.interface);
  return p;
}

std::string identification_xml(const WebConfig& config, const IdentityPlace& p) {
  // A URL needs brackets around an IPv6 address, or its colons would run into the port's.
  const std::string host = p.ipv6 ? "[" + p.address + "]" : p.address;
  const std::string base = "http://" + host + ":" + std::to_string(p.port);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xsi:schemaLocation=\"http://www.lxistandard.org/InstrumentIdentification/1.0"
      " http://www.lxistandard.org/InstrumentIdentification/1.0/LXIIdentification.xsd\">\n"
      "  <Manufacturer>tovraks</Manufacturer>\n"
      "  <Model>capacitance meter</Model>\n"
      "  <SerialNumber>0</SerialNumber>\n"
      "  <FirmwareRevision>" +
      xml_text(config.version) +
      "</FirmwareRevision>\n"
      "  <ManufacturerDescription>Capacitance meter on a serial port's RTS and DCD lines</ManufacturerDescription>\n"
      "  <HomepageURL>" +
      xml_text(base) +
      "/</HomepageURL>\n"
      "  <DriverURL>" +
      xml_text(base) +
      "/</DriverURL>\n"
      "  <UserDescription>" +
      // The description the user gave (--name), else the machine's name.
      xml_text(config.name.empty() ? "tovraks on " + p.hostname : config.name) +
      "</UserDescription>\n"
      "  <IdentificationURL>" +
      xml_text(base) +
      "/lxi/identification</IdentificationURL>\n"
      "  <Interface xsi:type=\"NetworkInformation\" InterfaceType=\"LXI\" IPType=\"" +
      (p.ipv6 ? "IPv6" : "IPv4") + "\" InterfaceName=\"" +
      xml_text(p.interface.empty() ? "network" : p.interface) + "\">\n";
  // Taken by value, so the replacement leaves the configuration's own list alone. Only the first
  // HOST in a resource is replaced, and for IPv6 by the bracketed form.
  for (std::string res : config.resources) {
    if (auto at = res.find("HOST"); at != std::string::npos) res.replace(at, 4, host);
    out += "    <InstrumentAddressString>" + xml_text(res) + "</InstrumentAddressString>\n";
  }
  out += "    <Hostname>" + xml_text(p.hostname) +
         "</Hostname>\n"
         "    <IPAddress>" +
         xml_text(p.address) +
         "</IPAddress>\n"
         "    <SubnetMask>" +
         xml_text(p.netmask) +
         "</SubnetMask>\n"
         "    <MACAddress>" +
         xml_text(p.mac) +
         "</MACAddress>\n"
         "    <Gateway>" +
         xml_text(p.gateway) +
         "</Gateway>\n"
         "    <DHCPEnabled>false</DHCPEnabled>\n"
         "    <AutoIPEnabled>false</AutoIPEnabled>\n"
         "  </Interface>\n"
         "  <LXIVersion>1.5</LXIVersion>\n"
         "</LXIDevice>\n";
  return out;
}
