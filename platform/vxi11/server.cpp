// The VXI-11 server's thread: the two channels' RPC transports, the links
// and their SCPI lines.
#include <poll.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <rpc/rpc_com.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "platform/remote/lines.h"
#include "platform/remote/mailbox.h"
#include "platform/remote/remote.h"
#include "platform/vxi11/vxi11.h"
#include <vxi11_rpc.h>  // rpcgen's, in the build tree

// rpcgen's dispatch of each channel.
extern "C" void device_core_1(struct svc_req* rqstp, SVCXPRT* transp);
extern "C" void device_async_1(struct svc_req* rqstp, SVCXPRT* transp);

namespace {

// The protocol's error codes and flags.
constexpr long kErrNone = 0, kErrNotAccessible = 3, kErrInvalidLink = 4, kErrParameter = 5,
               kErrNotSupported = 8, kErrResources = 9, kErrLocked = 11, kErrNoLock = 12, kErrTimeout = 15;
constexpr long kFlagEnd = 0x08, kFlagTermChar = 0x80;
constexpr long kReasonCount = 0x01, kReasonChar = 0x02, kReasonEnd = 0x04;
// However long a client asks to wait, this thread serves the others again
// after this.
constexpr unsigned long kLongestWaitMs = 10000;

struct Link {
  RemoteLines* lines = nullptr;
  std::string in;   // written, not yet taken as lines
  bool line_busy = false;
  std::string out;  // answers not yet read
};

int g_core = -1, g_abort = -1, g_wake = -1;
SVCXPRT* g_core_xprt = nullptr;
SVCXPRT* g_abort_xprt = nullptr;
std::thread g_thread;
std::atomic<bool> g_stop{false};
bool g_running = false;
bool g_registered = false;
int g_port = 0;
std::map<long, Link> g_links;  // the server's thread only
long g_next_lid = 1;
long g_lock_owner = 0;  // 0: nobody holds the lock

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void drain_wake() {
  std::uint64_t n;
  ssize_t r = read(g_wake, &n, sizeof n);
  (void)r;
}

// Carries the link's lines out until one waits for the meter or its answers
// pile up unread.
void pump(Link& l) {
  for (;;) {
    if (l.line_busy) {
      if (!remote_lines_run(l.lines, &l.out)) return;
      l.line_busy = false;
    }
    if (l.out.size() > kVxi11RecvBytes) return;
    std::size_t lf = l.in.find('\n');
    if (lf == std::string::npos) return;
    std::string line = l.in.substr(0, lf);
    l.in.erase(0, lf + 1);
    remote_lines_begin(l.lines, line, !l.out.empty());
    l.line_busy = true;
  }
}

// Pumps until the link has an answer or nothing under way, or timeout_ms
// passes. True when it is no longer waiting.
bool pump_until_answer(Link& l, unsigned long timeout_ms) {
  const std::uint64_t end = now_ms() + std::min(timeout_ms, kLongestWaitMs);
  for (;;) {
    pump(l);
    if (!l.out.empty() || !l.line_busy) return true;
    std::uint64_t now = now_ms();
    if (now >= end) return false;
    pollfd p{g_wake, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) > 0) drain_wake();
  }
}

Link* find(long lid) {
  auto it = g_links.find(lid);
  return it == g_links.end() ? nullptr : &it->second;
}

bool locked_out(long lid) { return g_lock_owner != 0 && g_lock_owner != lid; }

void serve() {
  std::vector<pollfd> fds;
  while (!g_stop.load()) {
    // TI-RPC's own descriptors first, at their indices, then the wake.
    fds.assign(svc_pollfd, svc_pollfd + svc_max_pollfd);
    for (pollfd& p : fds) p.revents = 0;
    fds.push_back({g_wake, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (g_stop.load()) break;
    if (fds.back().revents & POLLIN) {
      drain_wake();
      --n;
      // The meter moved on: lines that waited go on.
      for (auto& [lid, l] : g_links) pump(l);
    }
    if (n > 0) svc_getreq_poll(fds.data(), n);
  }
}

}  // namespace

// ---- The core channel ---------------------------------------------------------
// rpcgen's dispatch calls these with the arguments decoded and frees the
// results after sending them.

bool_t create_link_1_svc(Create_LinkParms* p, Create_LinkResp* r, struct svc_req* req) {
  std::memset(r, 0, sizeof *r);
  r->abortPort = static_cast<unsigned short>(net_bound_port(g_abort));
  r->maxRecvSize = kVxi11RecvBytes;
  std::string device = p->device ? p->device : "";
  std::transform(device.begin(), device.end(), device.begin(), [](unsigned char c) { return std::tolower(c); });
  if (device != "inst0") {
    r->error = kErrNotAccessible;
    return TRUE;
  }
  if (static_cast<int>(g_links.size()) >= kVxi11Links) {
    r->error = kErrResources;
    return TRUE;
  }
  if (p->lockDevice && g_lock_owner != 0) {
    r->error = kErrLocked;
    return TRUE;
  }
  const long lid = g_next_lid++;
  // An address not known is taken as beyond loopback.
  const netbuf* caller = svc_getrpccaller(req->rq_xprt);
  const bool beyond = !(caller && caller->buf && caller->len >= sizeof(sa_family_t) &&
                        net_is_loopback(static_cast<const sockaddr*>(caller->buf)));
  g_links[lid].lines = remote_lines_open(beyond);
  if (p->lockDevice) g_lock_owner = lid;
  r->lid = lid;
  return TRUE;
}

bool_t device_write_1_svc(Device_WriteParms* p, Device_WriteResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if (locked_out(p->lid)) return r->error = kErrLocked, TRUE;
  const std::size_t size = p->data.data_len;
  if (size > kVxi11RecvBytes || l->in.size() + size > kVxi11RecvBytes) return r->error = kErrResources, TRUE;
  l->in.append(p->data.data_val, size);
  // END closes the message: what stands after the last line end is a line too.
  if ((p->flags & kFlagEnd) && !l->in.empty() && l->in.back() != '\n') l->in += '\n';
  r->size = static_cast<unsigned long>(size);
  pump(*l);
  return TRUE;
}

bool_t device_read_1_svc(Device_ReadParms* p, Device_ReadResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if (locked_out(p->lid)) return r->error = kErrLocked, TRUE;
  if (!pump_until_answer(*l, p->io_timeout) || l->out.empty()) return r->error = kErrTimeout, TRUE;
  std::size_t n = std::min<std::size_t>(l->out.size(), p->requestSize);
  long reason = 0;
  if (p->flags & kFlagTermChar) {
    std::size_t at = l->out.find(static_cast<char>(p->termChar));
    if (at != std::string::npos && at < n) n = at + 1, reason |= kReasonChar;
  }
  // An answer ends with its line end: END there.
  if (n > 0 && l->out[n - 1] == '\n') reason |= kReasonEnd;
  if (!(reason & (kReasonEnd | kReasonChar)) && n == p->requestSize) reason |= kReasonCount;
  r->reason = reason;
  r->data.data_len = static_cast<u_int>(n);
  r->data.data_val = static_cast<char*>(std::malloc(n ? n : 1));
  std::memcpy(r->data.data_val, l->out.data(), n);
  l->out.erase(0, n);
  return TRUE;
}

bool_t device_readstb_1_svc(Device_GenericParms* p, Device_ReadStbResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  pump(*l);
  r->stb = static_cast<u_char>(remote_lines_status_byte(!l->out.empty()));
  return TRUE;
}

bool_t device_clear_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  Link* l = find(p->lid);
  r->error = l ? kErrNone : kErrInvalidLink;
  if (l && locked_out(p->lid)) return r->error = kErrLocked, TRUE;
  if (l) {
    remote_lines_clear(l->lines);
    l->line_busy = false;
    l->in.clear();
    l->out.clear();
  }
  return TRUE;
}

bool_t device_lock_1_svc(Device_LockParms* p, Device_Error* r, struct svc_req*) {
  if (!find(p->lid)) return r->error = kErrInvalidLink, TRUE;
  r->error = locked_out(p->lid) ? kErrLocked : kErrNone;
  if (r->error == kErrNone) g_lock_owner = p->lid;
  return TRUE;
}

bool_t device_unlock_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  if (!find(*lid)) return r->error = kErrInvalidLink, TRUE;
  r->error = g_lock_owner == *lid ? kErrNone : kErrNoLock;
  if (r->error == kErrNone) g_lock_owner = 0;
  return TRUE;
}

bool_t destroy_link_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  auto it = g_links.find(*lid);
  if (it == g_links.end()) return r->error = kErrInvalidLink, TRUE;
  remote_lines_close(it->second.lines);
  g_links.erase(it);
  if (g_lock_owner == *lid) g_lock_owner = 0;
  r->error = kErrNone;
  return TRUE;
}

namespace {

bool_t not_supported(long lid, Device_Error* r) {
  r->error = find(lid) ? kErrNotSupported : kErrInvalidLink;
  return TRUE;
}

}  // namespace

// A meter has no trigger, no remote/local state, no service requests and no
// device-specific commands.
bool_t device_trigger_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) { return not_supported(p->lid, r); }
bool_t device_remote_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) { return not_supported(p->lid, r); }
bool_t device_local_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) { return not_supported(p->lid, r); }
bool_t device_enable_srq_1_svc(Device_EnableSrqParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, r);
}
bool_t device_docmd_1_svc(Device_DocmdParms* p, Device_DocmdResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  r->error = find(p->lid) ? kErrNotSupported : kErrInvalidLink;
  return TRUE;
}
bool_t create_intr_chan_1_svc(Device_RemoteFunc*, Device_Error* r, struct svc_req*) {
  r->error = kErrNotSupported;
  return TRUE;
}
bool_t destroy_intr_chan_1_svc(void*, Device_Error* r, struct svc_req*) {
  r->error = kErrNotSupported;
  return TRUE;
}

int device_core_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

// ---- The abort channel --------------------------------------------------------
// The one thread answers a call at a time, so there is never a call under
// way on a link to abort: the link is only checked.
bool_t device_abort_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  r->error = find(*lid) ? kErrNone : kErrInvalidLink;
  return TRUE;
}

int device_async_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

namespace {

void close_all() {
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
  for (auto& [lid, l] : g_links) remote_lines_close(l.lines);
  g_links.clear();
  g_lock_owner = 0;
  if (g_wake >= 0) {
    mailbox_unwatch(g_wake);
    close(g_wake);
  }
  g_wake = -1;
}

}  // namespace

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
  g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  mailbox_watch(g_wake);
  g_stop = false;
  // Signals are the program's watcher's, never this thread's.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  g_thread = std::thread(serve);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_running = true;
  std::string at = net_address_text(a);
  if (net_is_loopback(a))
    std::fprintf(stderr, "vxi11: listening on %s\n", at.c_str());
  else
    std::fprintf(stderr, "vxi11: listening on %s: reachable from the network; token %s\n", at.c_str(),
                 remote_token().c_str());
  return true;
}

void vxi11_stop() {
  if (!g_running) return;
  g_stop = true;
  std::uint64_t one = 1;
  ssize_t n = write(g_wake, &one, sizeof one);
  (void)n;
  if (g_thread.joinable()) g_thread.join();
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
