// The VXI-11 links: the core and abort channels' procedures, each link's
// message exchange (the socket's own), the lock, the service requests.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/scpi/exchange.h"
#include "platform/vxi11/private/links.h"
#include "platform/vxi11/vxi11.h"

#include <vxi11_rpc.h>  // rpcgen's, in the build tree

namespace {

// The protocol's error codes and flags.
constexpr long kErrNone = 0, kErrNotAccessible = 3, kErrInvalidLink = 4, kErrParameter = 5,
               kErrNoChannel = 6, kErrNotSupported = 8, kErrResources = 9, kErrLocked = 11,
               kErrNoLock = 12, kErrTimeout = 15, kErrIo = 17, kErrAbort = 23,
               kErrChannelThere = 29;
constexpr long kFlagWaitLock = 0x01, kFlagEnd = 0x08, kFlagTermChar = 0x80;
constexpr long kReasonCount = 0x01, kReasonChar = 0x02, kReasonEnd = 0x04;
// The most one device_read hands over; the rest waits for the next.
constexpr std::size_t kReadChunkBytes = 128 * 1024;
// A link on its own connection's thread waits this long for a place that a
// client without the token is made to give up.
constexpr unsigned long kPlaceWaitMs = 1000;
// How often a connection whose links asked for service requests looks at
// the status byte while idle.
constexpr int kSrqLookMs = 100;
constexpr int kMss = 0x40;
// Messages refused for want of the token before a link's connection goes.
constexpr int kStrangerRefusals = 4;

struct Link {
  long lid = 0;
  Vxi11Conn* owner = nullptr;
  ScpiExchange* x = nullptr;
  // Service requests: device_enable_srq's handle, and the last status byte's MSS.
  bool srq = false;
  std::string srq_handle;
  bool mss_seen = false;
};

// Shared by every connection's thread: the table and the lock. A link's own
// fields are its owner's thread's.
std::mutex g_mu;
std::map<long, std::unique_ptr<Link>> g_links;
long g_lock_owner = 0;  // 0: nobody holds the lock

// A link id no client can tell from another's: random, positive, unused.
long fresh_lid() {
  for (;;) {
    std::uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r = static_cast<std::uint32_t>(std::rand());
    long lid = static_cast<long>(r & 0x7FFFFFFF);
    if (lid != 0 && g_links.find(lid) == g_links.end()) return lid;
  }
}

// The link, when the connection asking made it.
Link* find(long lid) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_links.find(lid);
  if (it == g_links.end() || it->second->owner != vxi11_conn()) return nullptr;
  return it->second.get();
}

bool lock_lets_through(long lid) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_lock_owner == 0 || g_lock_owner == lid;
}

std::uint64_t deadline(unsigned long ms) { return vxi11_now_ms() + ms; }

// Another link's lock: error 11, or after waitlock's wait for it 0, 11 or 23.
long wait_for_lock(const Link& l, long flags, unsigned long lock_timeout) {
  if (lock_lets_through(l.lid)) return kErrNone;
  if (!(flags & kFlagWaitLock)) return kErrLocked;
  switch (vxi11_wait(l.owner, l.lid, deadline(lock_timeout),
                     [&] { return lock_lets_through(l.lid); })) {
    case Vxi11Wait::ready: return kErrNone;
    case Vxi11Wait::aborted: return kErrAbort;
    default: return kErrLocked;
  }
}

void release_lock_of(long lid) {
  bool freed = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_lock_owner == lid) g_lock_owner = 0, freed = true;
  }
  if (freed) vxi11_wake_all();
}

// Carries the link's messages out as far as they go now. A stranger that
// keeps sending what it may not is let go, as on the socket.
void pump(Link& l) {
  scpi_exchange_run(l.x);
  if (!l.owner->beyond_loopback) return;
  if (scpi_exchange_trusted(l.x))
    l.owner->trusted = true;
  else if (scpi_exchange_refused(l.x) >= kStrangerRefusals)
    vxi11_let_go(l.owner);
}

std::vector<Link*> links_of(Vxi11Conn* c) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Link*> mine;
  for (auto& [lid, l] : g_links)
    if (l->owner == c) mine.push_back(l.get());
  return mine;
}

void close_intr(Vxi11Conn* c) {
  if (c->intr) clnt_destroy(static_cast<CLIENT*>(c->intr));
  if (c->intr_fd >= 0) close(c->intr_fd);
  c->intr = nullptr;
  c->intr_fd = -1;
}

// device_intr_srq to the client, a call with no reply awaited.
void send_srq(Vxi11Conn* c, const Link& l) {
  if (!c->intr) return;
  // Whatever the client's interrupt server answered is not wanted.
  char junk[512];
  for (;;) {
    ssize_t n = recv(c->intr_fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return close_intr(c);
    break;
  }
  Device_SrqParms p{};
  p.handle.handle_len = static_cast<u_int>(l.srq_handle.size());
  p.handle.handle_val = const_cast<char*>(l.srq_handle.data());
  timeval none{0, 0};
  enum clnt_stat st =
      clnt_call(static_cast<CLIENT*>(c->intr), DEVICE_INTR_SRQ,
                reinterpret_cast<xdrproc_t>(xdr_Device_SrqParms), reinterpret_cast<char*>(&p),
                reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr, none);
  // A zero timeout sends and does not wait: anything but "timed out" is a failure.
  if (st != RPC_TIMEDOUT && st != RPC_SUCCESS) close_intr(c);
}

// Looks at the status byte for each link that asked: MSS rising is a service request.
void look_for_srq(Vxi11Conn* c, Link& l) {
  if (!l.srq) return;
  bool mss = (scpi_exchange_status_byte(l.x) & kMss) != 0;
  if (mss && !l.mss_seen) send_srq(c, l);
  l.mss_seen = mss;
}

void free_link(std::unique_ptr<Link> l) {
  scpi_exchange_close(l->x);
  release_lock_of(l->lid);
}

// IPv4 address of the client as the interrupt channel names it.
bool peer_ipv4(const Vxi11Conn* c, std::uint32_t* addr) {
  if (c->peer.ss_family == AF_INET) {
    *addr = ntohl(reinterpret_cast<const sockaddr_in*>(&c->peer)->sin_addr.s_addr);
    return true;
  }
  if (c->peer.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&c->peer);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      std::uint32_t v;
      std::memcpy(&v, a6->sin6_addr.s6_addr + 12, 4);
      *addr = ntohl(v);
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- The core channel ---------------------------------------------------------
// rpcgen's dispatch calls these on the connection's thread with the
// arguments decoded, and frees the results after sending them.

bool_t create_link_1_svc(Create_LinkParms* p, Create_LinkResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Vxi11Conn* c = vxi11_conn();
  r->abortPort = vxi11_abort_port();
  r->maxRecvSize = kVxi11RecvBytes;
  std::string device = p->device ? p->device : "";
  std::transform(device.begin(), device.end(), device.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (device != "inst0") return r->error = kErrNotAccessible, TRUE;
  // Who has not given the token holds no lock.
  if (p->lockDevice && !c->trusted.load()) return r->error = kErrNotAccessible, TRUE;
  // All places taken: one held from beyond loopback without the token is given up.
  auto has_room = [] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_links.size() < static_cast<std::size_t>(kVxi11Links);
  };
  if (!has_room()) {
    bool freed = false;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      for (auto& [lid, l] : g_links) {
        if (l->owner != c && l->owner->beyond_loopback && !l->owner->trusted.load() &&
            !l->owner->stop.load()) {
          vxi11_let_go(l->owner);
          freed = true;
          break;
        }
      }
    }
    if (!freed || vxi11_wait(c, 0, deadline(kPlaceWaitMs), has_room) != Vxi11Wait::ready)
      return r->error = kErrResources, TRUE;
  }
  auto l = std::make_unique<Link>();
  l->owner = c;
  ScpiExchangeOptions options;
  options.beyond_loopback = c->beyond_loopback;
  l->x = scpi_exchange_open(options);
  Link* link = l.get();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_links.size() >= static_cast<std::size_t>(kVxi11Links)) {
      scpi_exchange_close(l->x);
      return r->error = kErrResources, TRUE;
    }
    l->lid = fresh_lid();
    g_links[l->lid] = std::move(l);
  }
  if (p->lockDevice) {
    auto take = [&] {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_lock_owner != 0) return false;
      g_lock_owner = link->lid;
      return true;
    };
    if (vxi11_wait(c, 0, deadline(p->lock_timeout), take) != Vxi11Wait::ready) {
      std::unique_ptr<Link> gone;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_links.find(link->lid);
        gone = std::move(it->second);
        g_links.erase(it);
      }
      free_link(std::move(gone));
      return r->error = kErrLocked, TRUE;
    }
  }
  r->lid = link->lid;
  return TRUE;
}

bool_t device_write_1_svc(Device_WriteParms* p, Device_WriteResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if ((r->error = wait_for_lock(*l, p->flags, p->lock_timeout)) != kErrNone) return TRUE;
  const std::size_t size = p->data.data_len;
  if (size > kVxi11RecvBytes) return r->error = kErrParameter, TRUE;
  scpi_exchange_write(l->x, std::string_view(p->data.data_val, size), (p->flags & kFlagEnd) != 0);
  r->size = static_cast<unsigned long>(size);
  pump(*l);
  return TRUE;
}

bool_t device_read_1_svc(Device_ReadParms* p, Device_ReadResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if ((r->error = wait_for_lock(*l, p->flags, p->lock_timeout)) != kErrNone) return TRUE;
  // An answer, or nothing under way that could give one (IEEE 488.2's -420).
  pump(*l);
  if (!scpi_exchange_mav(l->x) && !scpi_exchange_read_unasked(l->x))
    return r->error = kErrTimeout, TRUE;
  auto answered = [l] {
    pump(*l);
    return scpi_exchange_mav(l->x) || scpi_exchange_idle(l->x);
  };
  switch (vxi11_wait(l->owner, l->lid, deadline(p->io_timeout), answered)) {
    case Vxi11Wait::ready: break;
    case Vxi11Wait::timeout: return r->error = kErrTimeout, TRUE;
    case Vxi11Wait::aborted: return r->error = kErrAbort, TRUE;
    case Vxi11Wait::gone: return r->error = kErrIo, TRUE;
  }
  if (!scpi_exchange_mav(l->x) && !scpi_exchange_read_unasked(l->x))
    return r->error = kErrTimeout, TRUE;
  bool end = false;
  std::string data =
      scpi_exchange_read(l->x, std::min<std::size_t>(p->requestSize, kReadChunkBytes), &end);
  const std::size_t n = data.size();
  long reason = end ? kReasonEnd : 0;
  if ((p->flags & kFlagTermChar) && n > 0 && data[n - 1] == static_cast<char>(p->termChar))
    reason |= kReasonChar;
  if (!(reason & (kReasonEnd | kReasonChar)) && n == p->requestSize) reason |= kReasonCount;
  r->reason = reason;
  r->data.data_len = static_cast<u_int>(n);
  r->data.data_val = static_cast<char*>(std::malloc(n ? n : 1));
  std::memcpy(r->data.data_val, data.data(), n);
  return TRUE;
}

bool_t device_readstb_1_svc(Device_GenericParms* p, Device_ReadStbResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if ((r->error = wait_for_lock(*l, p->flags, p->lock_timeout)) != kErrNone) return TRUE;
  pump(*l);
  r->stb = static_cast<u_char>(scpi_exchange_status_byte(l->x));
  return TRUE;
}

bool_t device_clear_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if ((r->error = wait_for_lock(*l, p->flags, p->lock_timeout)) != kErrNone) return TRUE;
  scpi_exchange_clear(l->x);
  return TRUE;
}

bool_t device_lock_1_svc(Device_LockParms* p, Device_Error* r, struct svc_req*) {
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if (!l->owner->trusted.load()) return r->error = kErrNotAccessible, TRUE;
  long state = 0;  // 1 taken, 2 this link's already, 0 another's
  auto take = [&] {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_lock_owner == l->lid)
      state = 2;
    else if (g_lock_owner == 0)
      g_lock_owner = l->lid, state = 1;
    else
      state = 0;
    return state != 0;
  };
  if (take()) return r->error = state == 1 ? kErrNone : kErrLocked, TRUE;
  if (!(p->flags & kFlagWaitLock)) return r->error = kErrLocked, TRUE;
  switch (vxi11_wait(l->owner, l->lid, deadline(p->lock_timeout), take)) {
    case Vxi11Wait::ready: r->error = state == 1 ? kErrNone : kErrLocked; break;
    case Vxi11Wait::aborted: r->error = kErrAbort; break;
    default: r->error = kErrLocked;
  }
  return TRUE;
}

bool_t device_unlock_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  Link* l = find(*lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    r->error = g_lock_owner == l->lid ? kErrNone : kErrNoLock;
  }
  if (r->error == kErrNone) release_lock_of(l->lid);
  return TRUE;
}

bool_t destroy_link_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  std::unique_ptr<Link> gone;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_links.find(*lid);
    if (it == g_links.end() || it->second->owner != vxi11_conn())
      return r->error = kErrInvalidLink, TRUE;
    gone = std::move(it->second);
    g_links.erase(it);
  }
  free_link(std::move(gone));
  r->error = kErrNone;
  return TRUE;
}

bool_t device_enable_srq_1_svc(Device_EnableSrqParms* p, Device_Error* r, struct svc_req*) {
  Link* l = find(p->lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  l->srq = p->enable;
  l->srq_handle.assign(p->handle.handle_val ? p->handle.handle_val : "", p->handle.handle_len);
  // A request already standing is not news: only a rise from here on.
  l->mss_seen = (scpi_exchange_status_byte(l->x) & kMss) != 0;
  r->error = kErrNone;
  return TRUE;
}

bool_t create_intr_chan_1_svc(Device_RemoteFunc* p, Device_Error* r, struct svc_req*) {
  Vxi11Conn* c = vxi11_conn();
  if (c->intr) return r->error = kErrChannelThere, TRUE;
  if (p->progFamily != DEVICE_TCP) return r->error = kErrNotSupported, TRUE;
  // The meter calls back only the client itself, and only one that gave the token.
  std::uint32_t peer = 0;
  if (!c->trusted.load() || !peer_ipv4(c, &peer) || peer != static_cast<std::uint32_t>(p->hostAddr))
    return r->error = kErrNoChannel, TRUE;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(p->hostPort);
  to.sin_addr.s_addr = htonl(peer);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (fd >= 0 && !up && errno == EINPROGRESS) {
    pollfd w{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    up =
        poll(&w, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!up) {
    if (fd >= 0) close(fd);
    return r->error = kErrNoChannel, TRUE;
  }
  // Blocking writes, bounded: a client that stops reading loses its channel.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  netbuf where{sizeof to, sizeof to, &to};
  CLIENT* client = clnt_vc_create(fd, &where, p->progNum, p->progVers, 0, 0);
  if (!client) {
    close(fd);
    return r->error = kErrNoChannel, TRUE;
  }
  c->intr = client;
  c->intr_fd = fd;
  r->error = kErrNone;
  return TRUE;
}

bool_t destroy_intr_chan_1_svc(void*, Device_Error* r, struct svc_req*) {
  Vxi11Conn* c = vxi11_conn();
  r->error = c->intr ? kErrNone : kErrNoChannel;
  close_intr(c);
  return TRUE;
}

namespace {

bool_t not_supported(long lid, long flags, unsigned long lock_timeout, Device_Error* r) {
  Link* l = find(lid);
  if (!l) return r->error = kErrInvalidLink, TRUE;
  if ((r->error = wait_for_lock(*l, flags, lock_timeout)) != kErrNone) return TRUE;
  r->error = kErrNotSupported;
  return TRUE;
}

}  // namespace

// A meter has no trigger, no remote/local state and no device-specific commands.
bool_t device_trigger_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, p->flags, p->lock_timeout, r);
}
bool_t device_remote_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, p->flags, p->lock_timeout, r);
}
bool_t device_local_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, p->flags, p->lock_timeout, r);
}
bool_t device_docmd_1_svc(Device_DocmdParms* p, Device_DocmdResp* r, struct svc_req*) {
  std::memset(r, 0, sizeof *r);
  r->error = find(p->lid) ? kErrNotSupported : kErrInvalidLink;
  return TRUE;
}

int device_core_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

// ---- The abort channel --------------------------------------------------------
// A link of the same client (its address): the call its connection waits in
// on that link ends at once with error 23.
bool_t device_abort_1_svc(Device_Link* lid, Device_Error* r, struct svc_req*) {
  Vxi11Conn* c = vxi11_conn();
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_links.find(*lid);
  if (it == g_links.end() || it->second->owner->peer_host != c->peer_host)
    return r->error = kErrInvalidLink, TRUE;
  Vxi11Conn* owner = it->second->owner;
  if (owner->call_lid.load() == *lid) {
    owner->abort_lid = *lid;
    vxi11_wake(owner);
  }
  r->error = kErrNone;
  return TRUE;
}

int device_async_1_freeresult(SVCXPRT*, xdrproc_t xdr_result, caddr_t result) {
  xdr_free(xdr_result, result);
  return 1;
}

int links_idle(Vxi11Conn* c) {
  int look = -1;
  for (Link* l : links_of(c)) {
    pump(*l);
    look_for_srq(c, *l);
    if (l->srq) look = kSrqLookMs;
  }
  return look;
}

void links_conn_closed(Vxi11Conn* c) {
  std::vector<std::unique_ptr<Link>> gone;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto it = g_links.begin(); it != g_links.end();) {
      if (it->second->owner == c) {
        gone.push_back(std::move(it->second));
        it = g_links.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& l : gone) free_link(std::move(l));
  close_intr(c);
  // A place is free for a link that waits for one.
  if (!gone.empty()) vxi11_wake_all();
}

void links_close_all() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto& [lid, l] : g_links) scpi_exchange_close(l->x);
  g_links.clear();
  g_lock_owner = 0;
}
