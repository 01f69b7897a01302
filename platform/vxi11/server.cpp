// The VXI-11 server's threads: one accepts on both channels, one serves each
// connection (its calls through TI-RPC's transport and rpcgen's dispatch,
// its waits), and rpcbind is told where they listen.
#include <poll.h>
#include <pthread.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/mailbox/mailbox.h"
#include "platform/net/front_thread.h"
#include "platform/net/net.h"
#include "platform/scpi/exchange.h"
#include "platform/scpi/server.h"
#include "platform/vxi11/private/links.h"
#include "platform/vxi11/vxi11.h"

#include <vxi11_rpc.h>  // rpcgen's, in the build tree

// rpcgen's dispatch of each channel.
extern "C" void device_core_1(struct svc_req* rqstp, SVCXPRT* transp);
extern "C" void device_async_1(struct svc_req* rqstp, SVCXPRT* transp);

namespace {

// rpcbind's answer, each call: at the start, where a loaded machine may be
// slow, and at the end, where two calls must leave the end its time.
constexpr int kRpcbindStartMs = 1000;
constexpr int kRpcbindEndMs = 400;
// A reply the client does not take within this ends its connection.
constexpr int kSendTimeoutMs = 5000;
// The longest call record, its marks included: the largest device_write
// and room for its header. A longer one ends the connection.
constexpr std::size_t kRecordBytes = VXI11_WRITE_BYTES + 4096;

int g_core = -1, g_abort = -1;
// Accepts on both channels; its stop is every connection's too.
FrontThread g_acceptor;
// The mailbox's wake for every connection: the acceptor passes it on to
// each connection's own under g_conns_mu. Made once and never closed, as
// the mailbox may write to a watcher just after it unwatched.
int g_meter_wake = -1;
bool g_running = false;
bool g_registered = false;
int g_port = 0;
std::uint64_t g_next_serial = 1;

std::mutex g_conns_mu;
std::vector<std::unique_ptr<Vxi11Conn>> g_conns;  // under g_conns_mu

thread_local Vxi11Conn* t_conn = nullptr;
thread_local SVCXPRT* t_xprt = nullptr;

// TI-RPC destroys a transport whose client went or broke the protocol; its
// thread learns it here.
using XpOps = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
XpOps g_conn_ops;
void (*g_vc_destroy)(SVCXPRT*) = nullptr;
std::once_flag g_ops_once;

void conn_destroy(SVCXPRT* x) {
  if (t_xprt == x) t_xprt = nullptr;
  g_vc_destroy(x);
}

// Each channel's procedures only on its own connections.
void dispatch_core(svc_req* req, SVCXPRT* x) {
  if (t_conn && t_conn->abort_channel) return svcerr_noprog(x);
  device_core_1(req, x);
}
void dispatch_async(svc_req* req, SVCXPRT* x) {
  if (t_conn && !t_conn->abort_channel) return svcerr_noprog(x);
  device_async_1(req, x);
}

void drain(int fd) {
  std::uint64_t n;
  ssize_t r = read(fd, &n, sizeof n);
  (void)r;
}

void poke(int fd) {
  std::uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

// The first record waiting on the socket, looked at without taking it: its
// length with its marks once it is all there, 0 while it is still coming
// (*need: the bytes it takes to get further), -1 when it is longer than any
// call may be (or the client hung up).
long whole_record(int fd, std::vector<char>& buf, std::size_t* need) {
  ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  std::size_t at = 0;
  for (;;) {
    if (at + 4 > buf.size()) return -1;
    *need = at + 4;
    if (at + 4 > static_cast<std::size_t>(n)) return 0;
    std::uint32_t mark = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    std::size_t next = at + 4 + (mark & 0x7FFFFFFFu);
    if (next > buf.size()) return -1;
    *need = next;
    if (next > static_cast<std::size_t>(n)) return 0;
    if (mark & 0x80000000u) return static_cast<long>(next);
    at = next;
  }
}

void serve_conn(Vxi11Conn* c) {
  pthread_setname_np(pthread_self(), c->abort_channel ? "vxi11-abort" : "vxi11-link");
  t_conn = c;
  int rpc_fd = dup(c->fd);
  t_xprt = rpc_fd >= 0 ? svc_fd_create(rpc_fd, 0, 0) : nullptr;
  if (!t_xprt) {
    if (rpc_fd >= 0) close(rpc_fd);
  } else {
    // The callouts are the process's: registered once, with the first
    // transport, and never told to rpcbind here.
    std::call_once(g_ops_once, [] {
      g_conn_ops = *t_xprt->xp_ops;
      g_vc_destroy = g_conn_ops.xp_destroy;
      g_conn_ops.xp_destroy = conn_destroy;
      svc_register(t_xprt, DEVICE_CORE, DEVICE_CORE_VERSION, dispatch_core, 0);
      svc_register(t_xprt, DEVICE_ASYNC, DEVICE_ASYNC_VERSION, dispatch_async, 0);
    });
    t_xprt->xp_ops = &g_conn_ops;
  }
  std::vector<char> peek(kRecordBytes);
  int rcvlowat = 1;
  while (t_xprt && !c->stop.load()) {
    pollfd p[2] = {{c->fd, POLLIN, 0}, {c->wake, POLLIN, 0}};
    int idle_ms = c->abort_channel ? -1 : links_idle(c);
    int n = poll(p, 2, idle_ms);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) drain(c->wake);
    if (c->stop.load()) break;
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::size_t need = 1;
    long whole = whole_record(c->fd, peek, &need);
    if (whole < 0) break;
    // Part of a record: poll says "readable" again only once the rest is
    // here, rather than at once for what is already there.
    int lowat = whole > 0 ? 1 : static_cast<int>(need);
    if (lowat != rcvlowat && setsockopt(c->fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0)
      rcvlowat = lowat;
    // TI-RPC reads a record only once all of it is here.
    if (whole > 0) svc_getreq_common(rpc_fd);
  }
  if (!c->abort_channel) links_conn_closed(c);
  if (t_xprt) SVC_DESTROY(t_xprt);
  t_xprt = nullptr;
  // The client sees the end now; the descriptor itself goes when the thread is joined.
  shutdown(c->fd, SHUT_RDWR);
  t_conn = nullptr;
  c->finished = true;
}

// Joins the threads of connections that ended (under g_conns_mu).
void reap() {
  for (auto it = g_conns.begin(); it != g_conns.end();) {
    Vxi11Conn& c = **it;
    if (!c.finished.load()) {
      ++it;
      continue;
    }
    if (c.thread.joinable()) c.thread.join();
    close(c.wake);
    close(c.fd);
    it = g_conns.erase(it);
  }
}

std::size_t live_conns() {
  std::size_t n = 0;
  for (auto& c : g_conns) n += c->stop.load() ? 0 : 1;
  return n;
}

// All places taken: a connection from beyond loopback that holds nothing of a
// client who gave the token gives its place up.
bool free_a_place() {
  for (auto& c : g_conns) {
    if (c->stop.load() || !c->beyond_loopback || c->trusted.load()) continue;
    bool host_trusted = false;
    for (auto& o : g_conns)
      host_trusted |= !o->stop.load() && o->trusted.load() && o->peer_host == c->peer_host;
    if (host_trusted) continue;
    vxi11_let_go(c.get());
    return true;
  }
  return false;
}

void accept_on(int listener, bool abort_channel) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(g_conns_mu);
    reap();
    if (live_conns() >= static_cast<std::size_t>(kVxi11Connections) && !free_a_place()) {
      close(fd);
      continue;
    }
    // A client that does not take its replies loses its connection, and
    // the end never waits on it.
    timeval tv{kSendTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_unique<Vxi11Conn>();
    c->serial = g_next_serial++;
    c->abort_channel = abort_channel;
    c->fd = fd;
    c->peer = peer;
    const sockaddr* a = reinterpret_cast<const sockaddr*>(&peer);
    c->beyond_loopback = !net_is_loopback(a);
    c->trusted = !c->beyond_loopback;
    c->peer_host = net_host_text(a);
    c->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Vxi11Conn* raw = c.get();
    c->thread = std::thread(serve_conn, raw);
    g_conns.push_back(std::move(c));
  }
}

// Both listening sockets until stopped.
void accept_loop() {
  while (!g_acceptor.stopping()) {
    pollfd p[4] = {{g_core, POLLIN, 0},
                   {g_abort, POLLIN, 0},
                   {g_acceptor.wake_fd(), POLLIN, 0},
                   {g_meter_wake, POLLIN, 0}};
    int n = poll(p, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (g_acceptor.stopping()) break;
    if (p[2].revents & POLLIN) g_acceptor.drain();
    if (p[3].revents & POLLIN) {
      // The meter moved on: every connection looks again.
      drain(g_meter_wake);
      vxi11_wake_all();
    }
    if (p[0].revents & POLLIN) accept_on(g_core, false);
    if (p[1].revents & POLLIN) accept_on(g_abort, true);
  }
}

void close_listeners() {
  if (g_core >= 0) close(g_core);
  if (g_abort >= 0) close(g_abort);
  g_core = g_abort = -1;
}

void unregister() {
  if (!g_registered) return;
  // One that does not answer is not asked again.
  if (rpcbind_unset(DEVICE_CORE, DEVICE_CORE_VERSION, kRpcbindEndMs) != RpcbindAnswer::silent)
    rpcbind_unset(DEVICE_ASYNC, DEVICE_ASYNC_VERSION, kRpcbindEndMs);
  g_registered = false;
}

}  // namespace

Vxi11Conn* vxi11_conn() { return t_conn; }

unsigned short vxi11_abort_port() { return static_cast<unsigned short>(net_bound_port(g_abort)); }

std::uint64_t vxi11_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void vxi11_wake(Vxi11Conn* c) { poke(c->wake); }

void vxi11_wake_all() {
  std::lock_guard<std::mutex> lock(g_conns_mu);
  for (auto& c : g_conns)
    if (!c->finished.load()) poke(c->wake);
}

void vxi11_let_go(Vxi11Conn* c) {
  c->stop = true;
  // Ends a read or a write TI-RPC blocks in as well as our own waits.
  shutdown(c->fd, SHUT_RDWR);
  poke(c->wake);
}

Vxi11Wait vxi11_wait_once(Vxi11Conn* c, long lid, std::uint64_t deadline_ms) {
  if (lid != 0 && c->abort_lid.load() == lid) {
    c->abort_lid = 0;
    return Vxi11Wait::aborted;
  }
  if (c->stop.load() || g_acceptor.stopping()) return Vxi11Wait::gone;
  std::uint64_t now = vxi11_now_ms();
  if (now >= deadline_ms) return Vxi11Wait::timeout;
  // A client's next call waits its turn; its hang-up ends the wait.
  pollfd p[2] = {{c->wake, POLLIN, 0}, {c->fd, POLLRDHUP, 0}};
  int ms = static_cast<int>(std::min<std::uint64_t>(deadline_ms - now, INT_MAX));
  if (poll(p, 2, ms) > 0) {
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Vxi11Wait::gone;
    if (p[0].revents & POLLIN) drain(c->wake);
  }
  return Vxi11Wait::ready;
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
    close_listeners();
    return false;
  }
  g_port = net_bound_port(g_core);
  // Room in the kernel for a whole call, looked at before it is read.
  int rcvbuf = static_cast<int>(kRecordBytes);
  setsockopt(g_core, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(g_abort, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Entries a run before us left are replaced; an rpcbind that does not
  // answer is not asked again.
  bool up =
      rpcbind_unset(DEVICE_CORE, DEVICE_CORE_VERSION, kRpcbindStartMs) != RpcbindAnswer::silent &&
      rpcbind_unset(DEVICE_ASYNC, DEVICE_ASYNC_VERSION, kRpcbindStartMs) != RpcbindAnswer::silent;
  g_registered = up;
  if (!up ||
      rpcbind_set(DEVICE_CORE, DEVICE_CORE_VERSION, g_port, kRpcbindStartMs) !=
          RpcbindAnswer::yes ||
      rpcbind_set(DEVICE_ASYNC, DEVICE_ASYNC_VERSION, net_bound_port(g_abort), kRpcbindStartMs) !=
          RpcbindAnswer::yes) {
    *err = "--vxi11: rpcbind did not take the registration (is rpcbind running?)";
    unregister();
    close_listeners();
    g_port = 0;
    return false;
  }
  if (g_meter_wake < 0) g_meter_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  mailbox_watch(g_meter_wake);
  // Connection threads are started by the acceptor, with its blocked signals.
  if (!g_acceptor.start("tovraks-vxi11", accept_loop, "--vxi11", err)) {
    mailbox_unwatch(g_meter_wake);
    unregister();
    close_listeners();
    g_port = 0;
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
  // Clients stop finding us first; rpcbind gets a bounded moment.
  unregister();
  // The acceptor's stop flag stays up until it starts again: every wait sees it.
  g_acceptor.stop();
  mailbox_unwatch(g_meter_wake);
  std::vector<std::unique_ptr<Vxi11Conn>> all;
  {
    std::lock_guard<std::mutex> lock(g_conns_mu);
    for (auto& c : g_conns) vxi11_let_go(c.get());
    all.swap(g_conns);
  }
  // Every thread ends at once: its waits look at the stop, its socket is
  // shut. Joined without the lock, which a thread's last steps may take.
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    close(c->wake);
    close(c->fd);
  }
  links_close_all();
  close_listeners();
  g_running = false;
  g_port = 0;
}

int vxi11_port() { return g_port; }
bool vxi11_beyond_loopback() { return g_running && !net_bound_loopback(g_core); }
