// Announcing the meter's network services by mDNS/DNS-SD through the
// system's Avahi daemon (Debian's libavahi-client), so lab tools that browse
// for instruments find it. A thread of the announcement's own talks to Avahi;
// a missing daemon is one line on standard error, never a failure, and a
// daemon that does not answer never holds up the start or the end.
#pragma once

#include <string>
#include <vector>

struct DiscoveryService {
  std::string type;              // "_scpi-raw._tcp", "_http._tcp", "_lxi._tcp"
  int port = 0;
  std::vector<std::string> txt;  // "path=/", "Manufacturer=tovraks", ...
  // The address its front end listens on ("10.1.2.3", "::", "0.0.0.0"): a
  // service is announced only on the interface that has it, on every one for
  // a wildcard, and only for the address family it takes.
  std::string address = "0.0.0.0";
};

// Announces services under one instance name ("tovraks on HOST"; another
// one if that name is taken). Nothing to do for an empty list. Returns at
// once: Avahi is asked on the announcement's thread.
// name: the meter's description (--name), in the services' names, or empty.
void discovery_start(const std::vector<DiscoveryService>& services, const std::string& name = {});
// Withdraws the announcement and ends its thread, waiting at most half a
// second for Avahi: a daemon that hangs is left to the thread, which ends
// when Avahi answers or the program does (idempotent).
void discovery_stop();
