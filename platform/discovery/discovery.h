// Announcing the meter's network services by mDNS/DNS-SD through the
// system's Avahi daemon (Debian's libavahi-client), so lab tools that browse
// for instruments find it. Avahi's own thread runs the announcement; a
// missing daemon is one line on standard error, never a failure.
#pragma once

#include <string>
#include <vector>

struct DiscoveryService {
  std::string type;              // "_scpi-raw._tcp", "_http._tcp", "_lxi._tcp"
  int port = 0;
  std::vector<std::string> txt;  // "path=/", ...
};

// Announces services under one instance name ("tovraks on HOST"; another
// one if that name is taken). Nothing to do for an empty list.
void discovery_start(const std::vector<DiscoveryService>& services);
// Withdraws the announcement and ends Avahi's thread (idempotent).
void discovery_stop();
