// The VXI-11 links: the core and abort channels' procedures, each link's SCPI lines, the lock.
#include <rpc/rpc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/net/net.h"
#include "platform/scpi/lines.h"
#include "platform/vxi11/private/links.h"
#include "platform/vxi11/vxi11.h"

#include <vxi11_rpc.h>  // rpcgen's, in the build tree

namespace {

// The protocol's error codes and flags.
constexpr long kErrNone = 0, kErrNotAccessible = 3, kErrInvalidLink = 4, kErrParameter = 5,
               kErrNotSupported = 8, kErrResources = 9, kErrLocked = 11, kErrNoLock = 12,
               kErrTimeout = 15;
constexpr long kFlagEnd = 0x08, kFlagTermChar = 0x80;
constexpr long kReasonCount = 0x01, kReasonChar = 0x02, kReasonEnd = 0x04;
// However long a client asks to wait, this thread serves the others again
// after this.
constexpr unsigned long kLongestWaitMs = 10000;

struct Link {
  ScpiLines* lines = nullptr;
  std::string in;  // written, not yet taken as lines
  bool line_busy = false;
  std::string out;  // answers not yet read
};

std::map<long, Link> g_links;
long g_next_lid = 1;
long g_lock_owner = 0;  // 0: nobody holds the lock

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Carries the link's lines out until one waits for the meter or its answers
// pile up unread.
void pump(Link& l) {
  for (;;) {
    if (l.line_busy) {
      if (!scpi_lines_run(l.lines, &l.out)) return;
      l.line_busy = false;
    }
    if (l.out.size() > kVxi11RecvBytes) return;
    std::size_t lf = l.in.find('\n');
    if (lf == std::string::npos) return;
    std::string line = l.in.substr(0, lf);
    l.in.erase(0, lf + 1);
    scpi_lines_begin(l.lines, line, !l.out.empty());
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
    vxi11_wait_for_meter(static_cast<int>(end - now));
  }
}

Link* find(long lid) {
  auto it = g_links.find(lid);
  return it == g_links.end() ? nullptr : &it->second;
}

bool locked_out(long lid) { return g_lock_owner != 0 && g_lock_owner != lid; }

}  // namespace

// ---- The core channel ---------------------------------------------------------
// rpcgen's dispatch calls these with the arguments decoded and frees the
// results after sending them.

bool_t create_link_1_svc(Create_LinkParms* p, Create_LinkResp* r, struct svc_req* req) {
  std::memset(r, 0, sizeof *r);
  r->abortPort = vxi11_abort_port();
  r->maxRecvSize = kVxi11RecvBytes;
  std::string device = p->device ? p->device : "";
  std::transform(device.begin(), device.end(), device.begin(),
                 [](unsigned char c) { return std::tolower(c); });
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
  g_links[lid].lines = scpi_lines_open(beyond);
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
  if (size > kVxi11RecvBytes || l->in.size() + size > kVxi11RecvBytes)
    return r->error = kErrResources, TRUE;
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
  r->stb = static_cast<u_char>(scpi_lines_status_byte(!l->out.empty()));
  return TRUE;
}

bool_t device_clear_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  Link* l = find(p->lid);
  r->error = l ? kErrNone : kErrInvalidLink;
  if (l && locked_out(p->lid)) return r->error = kErrLocked, TRUE;
  if (l) {
    scpi_lines_clear(l->lines);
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
  scpi_lines_close(it->second.lines);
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
bool_t device_trigger_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, r);
}
bool_t device_remote_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, r);
}
bool_t device_local_1_svc(Device_GenericParms* p, Device_Error* r, struct svc_req*) {
  return not_supported(p->lid, r);
}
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

void links_pump_all() {
  for (auto& [lid, l] : g_links) pump(l);
}

void links_close_all() {
  for (auto& [lid, l] : g_links) scpi_lines_close(l.lines);
  g_links.clear();
  g_lock_owner = 0;
}
