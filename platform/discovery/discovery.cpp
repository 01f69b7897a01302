#include "platform/discovery/discovery.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// How long the end waits for Avahi's thread.
constexpr auto kStopWait = std::chrono::milliseconds(500);

// Where one service is announced.
struct Where {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  bool found = true;  // a named address that no interface has: not announced
};

// One announcement: everything its thread uses, shared with the end only
// through the lock, and freed by whichever of the two lets go last.
struct Announcement {
  std::vector<DiscoveryService> services;
  std::vector<Where> where;
  std::string name;
  bool said = false;  // one line on standard error at most

  std::mutex mu;
  std::condition_variable done_cv;
  bool stop = false;
  bool done = false;
  AvahiSimplePoll* poll = nullptr;  // under mu while the thread may free it
  AvahiClient* client = nullptr;    // the thread's only
  AvahiEntryGroup* group = nullptr;
};

std::shared_ptr<Announcement> g_current;

void say(Announcement& a, const char* what, int error) {
  if (a.said) return;
  a.said = true;
  std::fprintf(stderr, "discovery: %s (%s); the meter is not announced\n", what, avahi_strerror(error));
}

Where where_of(const std::string& address) {
  Where w;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
    w.protocol = AVAHI_PROTO_INET;
    if (a4.s_addr == htonl(INADDR_ANY)) return w;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    // The IPv6 wildcard takes IPv4 too (unless the socket is v6-only).
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return w;
    w.protocol = AVAHI_PROTO_INET6;
  } else {
    return w;  // a name: let Avahi announce it everywhere
  }
  w.found = false;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return w;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    bool same = false;
    if (i->ifa_addr->sa_family == AF_INET && w.protocol == AVAHI_PROTO_INET)
      same = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr;
    else if (i->ifa_addr->sa_family == AF_INET6 && w.protocol == AVAHI_PROTO_INET6)
      same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6,
                         sizeof a6) == 0;
    if (!same) continue;
    w.interface = static_cast<AvahiIfIndex>(if_nametoindex(i->ifa_name));
    w.found = w.interface > 0;
    break;
  }
  freeifaddrs(all);
  return w;
}

void publish(Announcement& a, AvahiClient* c);

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  Announcement& a = *static_cast<Announcement*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another host has this name: the next one Avahi proposes.
    char* other = avahi_alternative_service_name(a.name.c_str());
    a.name = other;
    avahi_free(other);
    avahi_entry_group_reset(g);
    publish(a, avahi_entry_group_get_client(g));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    say(a, "the announcement failed", avahi_client_errno(avahi_entry_group_get_client(g)));
  }
}

void publish(Announcement& a, AvahiClient* c) {
  if (!a.group) a.group = avahi_entry_group_new(c, group_changed, &a);
  if (!a.group) return say(a, "no entry group", avahi_client_errno(c));
  bool any = false;
  for (std::size_t k = 0; k < a.services.size(); ++k) {
    const DiscoveryService& s = a.services[k];
    const Where& w = a.where[k];
    if (!w.found) continue;
    AvahiStringList* txt = nullptr;
    for (const std::string& t : s.txt) txt = avahi_string_list_add(txt, t.c_str());
    int rc = avahi_entry_group_add_service_strlst(
        a.group, w.interface, w.protocol, static_cast<AvahiPublishFlags>(0), a.name.c_str(),
        s.type.c_str(), nullptr, nullptr, static_cast<std::uint16_t>(s.port), txt);
    avahi_string_list_free(txt);
    if (rc == AVAHI_ERR_COLLISION) return group_changed(a.group, AVAHI_ENTRY_GROUP_COLLISION, &a);
    if (rc < 0) return say(a, ("cannot announce " + s.type).c_str(), rc);
    any = true;
  }
  if (!any) return;
  int rc = avahi_entry_group_commit(a.group);
  if (rc < 0) say(a, "cannot commit the announcement", rc);
}

void client_changed(AvahiClient* c, AvahiClientState state, void* data) {
  Announcement& a = *static_cast<Announcement*>(data);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: publish(a, c); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      if (a.group) avahi_entry_group_reset(a.group);
      break;
    case AVAHI_CLIENT_FAILURE: say(a, "the Avahi daemon went away", avahi_client_errno(c)); break;
    default: break;
  }
}

bool stopping(Announcement& a) {
  std::lock_guard<std::mutex> lock(a.mu);
  return a.stop;
}

// The announcement's thread: every call to Avahi (each a D-Bus round trip
// that a hung daemon can hold for long) is made here.
void announce(std::shared_ptr<Announcement> keep) {
  Announcement& a = *keep;
  pthread_setname_np(pthread_self(), "tovraks-mdns");
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.poll = poll;
  }
  if (!poll) {
    say(a, "no poll for Avahi", AVAHI_ERR_NO_MEMORY);
  } else {
    int error = 0;
    a.client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                client_changed, &a, &error);
    if (!a.client) say(a, "no Avahi daemon", error);
    while (a.client && !stopping(a))
      if (avahi_simple_poll_iterate(poll, -1) != 0) break;
    if (a.client) avahi_client_free(a.client);  // withdraws the group too
    a.client = nullptr;
    a.group = nullptr;
  }
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.poll) avahi_simple_poll_free(a.poll);
  a.poll = nullptr;
  a.done = true;
  a.done_cv.notify_all();
}

}  // namespace

void discovery_start(const std::vector<DiscoveryService>& services, const std::string& name) {
  discovery_stop();
  if (services.empty()) return;
  auto a = std::make_shared<Announcement>();
  a->services = services;
  for (const DiscoveryService& s : services) a->where.push_back(where_of(s.address));
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  // "tovraks bench 3 on lab-pc": a browser's list tells the meters apart.
  a->name = std::string("tovraks ") + (name.empty() ? "" : name + " ") + "on " + host;
  // DNS-SD allows 63 bytes; cut on a character's start.
  if (a->name.size() > 63) {
    std::size_t cut = 63;
    while (cut > 0 && (static_cast<unsigned char>(a->name[cut]) & 0xC0) == 0x80) --cut;
    a->name.resize(cut);
  }
  // Signals are the program's watcher's, never the announcement's.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(announce, a).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_current = a;
}

void discovery_stop() {
  if (!g_current) return;
  std::shared_ptr<Announcement> a = std::move(g_current);
  std::unique_lock<std::mutex> lock(a->mu);
  a->stop = true;
  if (a->poll) avahi_simple_poll_wakeup(a->poll);
  a->done_cv.wait_for(lock, kStopWait, [&] { return a->done; });
}
