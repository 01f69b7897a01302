// The VXI-11 server's thread: the channels' RPC transports, rpcbind, and the wake from the meter.
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/mailbox/mailbox.h"
#include "platform/net/front_thread.h"
#include "platform/net/net.h"
#include "platform/scpi/server.h"
#include "platform/vxi11/private/links.h"
#include "platform/vxi11/vxi11.h"

#include <vxi11_rpc.h>  // rpcgen's, in the build tree

// rpcgen's dispatch of each channel.
extern "C" void device_core_1(struct svc_req* rqstp, SVCXPRT* transp);
extern "C" void device_async_1(struct svc_req* rqstp, SVCXPRT* transp);

namespace {

int g_core = -1, g_abort = -1, g_wake = -1;  // g_wake: g_thread's
SVCXPRT* g_core_xprt = nullptr;
SVCXPRT* g_abort_xprt = nullptr;
FrontThread g_thread;
bool g_running = false;
bool g_registered = false;
int g_port = 0;

void drain_wake() {
  std::uint64_t n;
  ssize_t r = read(g_wake, &n, sizeof n);
  (void)r;
}

// The two channels' RPC and the wake, until stopped.
void serve_channels() {
  std::vector<pollfd> fds;
  while (!g_thread.stopping()) {
    // TI-RPC's own descriptors first, at their indices, then the wake.
    fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
    for (pollfd& p : fds) p.revents = 0;
    fds.push_back({g_wake, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (g_thread.stopping()) break;
    if (fds.back().revents & POLLIN) {
      drain_wake();
      --n;
      // The meter moved on: lines that waited go on.
      links_pump_all();
    }
    if (n > 0) svc_getreq_poll(fds.data(), n);
  }
}

void close_all() {
  // The thread first: it serves the transports closed below.
  if (g_wake >= 0) mailbox_unwatch(g_wake);
  g_thread.stop();  // closes the wake
  g_wake = -1;
  if (g_registered) {
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    pmap_unset(DEVICE_ASYNC, DEVICE_ASYNC_VERSION);
    g_registered = false;
  }
  svc_unregister(DEVICE_CORE, DEVICE_CORE_VERSION);
  svc_unregister(DEVICE_ASYNC, DEVICE_ASYNC_VERSION);
  if (g_core_xprt) svc_destroy(g_core_xprt);  // closes its socket
  if (g_abort_xprt) svc_destroy(g_abort_xprt);
  g_core_xprt = g_abort_xprt = nullptr;
  g_core = g_abort = -1;
  links_close_all();
}

}  // namespace

unsigned short vxi11_abort_port() { return static_cast<unsigned short>(net_bound_port(g_abort)); }

void vxi11_wait_for_meter(int timeout_ms) {
  pollfd p{g_wake, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) > 0) drain_wake();
}

bool vxi11_start(const std::string& where, std::string* err) {
  vxi11_stop();
  g_core = net_listen(where, "--vxi11", "[ADDR:]PORT", err);
  if (g_core < 0) return false;
  // The abort channel beside it, on the same address.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(g_core, reinterpret_cast<sockaddr*>(&bound), &len);
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&bound);
  std::string host = net_host_text(a);
  g_abort = net_listen((a->sa_family == AF_INET6 ? "[" + host + "]" : host) + ":0", "--vxi11", "[ADDR:]PORT", err);
  if (g_abort < 0) {
    close(g_core);
    g_core = -1;
    return false;
  }
  g_port = net_bound_port(g_core);
  // Records over the limit are refused and the connections do not block
  // the thread on a client that does not read.
  int maxrec = static_cast<int>(kVxi11RecvBytes + 1024);
  rpc_control(RPC_SVC_CONNMAXREC_SET, &maxrec);
  g_core_xprt = svc_vc_create(g_core, 0, 0);
  g_abort_xprt = svc_vc_create(g_abort, 0, 0);
  if (!g_core_xprt || !g_abort_xprt) {
    *err = "--vxi11: the RPC transport did not start";
    if (!g_core_xprt) close(g_core);
    if (!g_abort_xprt) close(g_abort);
    g_core = g_abort = -1;
    close_all();
    return false;
  }
  // Dispatch here; rpcbind told the ports separately, as a transport made on
  // a socket of our own does not know its port for the registration.
  if (!svc_register(g_core_xprt, DEVICE_CORE, DEVICE_CORE_VERSION, device_core_1, 0) ||
      !svc_register(g_abort_xprt, DEVICE_ASYNC, DEVICE_ASYNC_VERSION, device_async_1, 0)) {
    *err = "--vxi11: the RPC programs could not be set up";
    close_all();
    return false;
  }
  pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
  pmap_unset(DEVICE_ASYNC, DEVICE_ASYNC_VERSION);
  g_registered = true;
  if (!pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, static_cast<u_short>(g_port)) ||
      !pmap_set(DEVICE_ASYNC, DEVICE_ASYNC_VERSION, IPPROTO_TCP, static_cast<u_short>(net_bound_port(g_abort)))) {
    *err = "--vxi11: rpcbind did not take the registration (is rpcbind running?)";
    close_all();
    return false;
  }
  if (!g_thread.open_wake("--vxi11", err)) {
    close_all();
    return false;
  }
  g_wake = g_thread.wake_fd();
  mailbox_watch(g_wake);
  if (!g_thread.start("tovraks-vxi11", serve_channels, "--vxi11", err)) {
    close_all();
    return false;
  }
  g_running = true;
  std::string at = net_address_text(a);
  if (net_is_loopback(a))
    net_note_listening("vxi11: listening on " + at);
  else
    net_note_listening("vxi11: listening on " + at + ": reachable from the network" +
                       scpi_access_token_said());
  return true;
}

void vxi11_stop() {
  if (!g_running) return;
  close_all();
  g_running = false;
  g_port = 0;
}

int vxi11_port() { return g_port; }
bool vxi11_beyond_loopback() { return g_running && !net_bound_loopback(g_core); }

#if defined(__SANITIZE_ADDRESS__)
// libtirpc's pmap_set frees the netbuf uaddr2taddr gave it but not its address
// buffer: 16 bytes a registration that are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
