#include "platform/discovery/discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

AvahiThreadedPoll* g_poll = nullptr;
AvahiClient* g_client = nullptr;
AvahiEntryGroup* g_group = nullptr;
std::vector<DiscoveryService> g_services;
std::string g_name;
bool g_said = false;  // one line on standard error at most

void say(const char* what, int error) {
  if (g_said) return;
  g_said = true;
  std::fprintf(stderr, "discovery: %s (%s); the meter is not announced\n", what, avahi_strerror(error));
}

void publish(AvahiClient* c);

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another host has this name: the next one Avahi proposes.
    char* other = avahi_alternative_service_name(g_name.c_str());
    g_name = other;
    avahi_free(other);
    avahi_entry_group_reset(g);
    publish(avahi_entry_group_get_client(g));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    say("the announcement failed", avahi_client_errno(avahi_entry_group_get_client(g)));
  }
}

void publish(AvahiClient* c) {
  if (!g_group) g_group = avahi_entry_group_new(c, group_changed, nullptr);
  if (!g_group) return say("no entry group", avahi_client_errno(c));
  for (const DiscoveryService& s : g_services) {
    AvahiStringList* txt = nullptr;
    for (const std::string& t : s.txt) txt = avahi_string_list_add(txt, t.c_str());
    int rc = avahi_entry_group_add_service_strlst(g_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                  static_cast<AvahiPublishFlags>(0), g_name.c_str(), s.type.c_str(),
                                                  nullptr, nullptr, static_cast<std::uint16_t>(s.port), txt);
    avahi_string_list_free(txt);
    if (rc == AVAHI_ERR_COLLISION) return group_changed(g_group, AVAHI_ENTRY_GROUP_COLLISION, nullptr);
    if (rc < 0) return say(("cannot announce " + s.type).c_str(), rc);
  }
  int rc = avahi_entry_group_commit(g_group);
  if (rc < 0) say("cannot commit the announcement", rc);
}

void client_changed(AvahiClient* c, AvahiClientState state, void*) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING: publish(c); break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      if (g_group) avahi_entry_group_reset(g_group);
      break;
    case AVAHI_CLIENT_FAILURE: say("the Avahi daemon went away", avahi_client_errno(c)); break;
    default: break;
  }
}

// Avahi's first step on its own thread: the thread's name.
void name_thread(AvahiTimeout* timeout, void*) {
  pthread_setname_np(pthread_self(), "tovraks-mdns");
  avahi_threaded_poll_get(g_poll)->timeout_free(timeout);
}

}  // namespace

void discovery_start(const std::vector<DiscoveryService>& services) {
  discovery_stop();
  if (services.empty()) return;
  g_services = services;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  g_name = std::string("tovraks on ") + host;
  g_said = false;
  g_poll = avahi_threaded_poll_new();
  if (!g_poll) return say("no poll for Avahi", AVAHI_ERR_NO_MEMORY);
  int error = 0;
  g_client = avahi_client_new(avahi_threaded_poll_get(g_poll), static_cast<AvahiClientFlags>(0), client_changed,
                              nullptr, &error);
  if (!g_client) {
    say("no Avahi daemon", error);
    avahi_threaded_poll_free(g_poll);
    g_poll = nullptr;
    return;
  }
  const AvahiPoll* api = avahi_threaded_poll_get(g_poll);
  timeval now{};  // already due
  api->timeout_new(api, &now, name_thread, nullptr);
  // Signals are the program's watcher's, never Avahi's thread's.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  if (avahi_threaded_poll_start(g_poll) < 0) say("Avahi's thread did not start", AVAHI_ERR_FAILURE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void discovery_stop() {
  if (!g_poll) return;
  avahi_threaded_poll_stop(g_poll);
  if (g_client) avahi_client_free(g_client);  // frees the group too
  g_client = nullptr;
  g_group = nullptr;
  avahi_threaded_poll_free(g_poll);
  g_poll = nullptr;
}
