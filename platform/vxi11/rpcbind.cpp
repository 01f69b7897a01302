// rpcbind, told where the channels listen: each call on a connection of its
// own with a deadline, so a stopped or hung rpcbind delays the start or the
// end by the deadline and never more (libtirpc's pmap_set waits a minute).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_prot.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/vxi11/private/links.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connected socket to rpcbind (its local socket, else its TCP port on
// loopback) by the deadline; -1 when there is none.
int connect_rpcbind(Clock::time_point deadline, sockaddr_storage* addr, socklen_t* len) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strncpy(local.sun_path, _PATH_RPCBINDSOCK, sizeof local.sun_path - 1);
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_port = htons(111);
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::pair<const sockaddr*, socklen_t> tries[] = {
      {reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(sizeof local)},
      {reinterpret_cast<const sockaddr*>(&loop), static_cast<socklen_t>(sizeof loop)}};
  for (const auto& [a, a_len] : tries) {
    int fd = socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool up = connect(fd, a, a_len) == 0;
    if (!up && errno == EINPROGRESS) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t err_len = sizeof err;
      up = left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
    }
    if (up) {
      // TI-RPC's client waits in poll() for the answer; its writes block.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      std::memcpy(addr, a, a_len);
      *len = a_len;
      return fd;
    }
    close(fd);
  }
  return -1;
}

RpcbindAnswer call(rpcproc_t proc, rpcb* parms, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_storage addr{};
  socklen_t len = 0;
  int fd = connect_rpcbind(deadline, &addr, &len);
  if (fd < 0) return RpcbindAnswer::silent;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 1) left = 1;
  timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  netbuf where{len, len, &addr};
  CLIENT* client = clnt_vc_create(fd, &where, RPCBPROG, RPCBVERS, 0, 0);
  bool_t done = FALSE;
  RpcbindAnswer answer = RpcbindAnswer::silent;
  if (client) {
    enum clnt_stat st = clnt_call(
        client, proc, reinterpret_cast<xdrproc_t>(xdr_rpcb), reinterpret_cast<char*>(parms),
        reinterpret_cast<xdrproc_t>(xdr_bool), reinterpret_cast<char*>(&done), tv);
    if (st == RPC_SUCCESS) answer = done ? RpcbindAnswer::yes : RpcbindAnswer::no;
    clnt_destroy(client);
  }
  close(fd);
  return answer;
}

}  // namespace

RpcbindAnswer rpcbind_set(unsigned long prog, unsigned long vers, int port, int timeout_ms) {
  // As a universal address: any IPv4 address, the port in two bytes.
  std::string uaddr =
      "0.0.0.0." + std::to_string((port >> 8) & 0xFF) + "." + std::to_string(port & 0xFF);
  std::string owner = std::to_string(geteuid());
  char netid[] = "tcp";
  rpcb parms{static_cast<rpcprog_t>(prog), static_cast<rpcvers_t>(vers), netid, uaddr.data(),
             owner.data()};
  return call(RPCBPROC_SET, &parms, timeout_ms);
}

RpcbindAnswer rpcbind_unset(unsigned long prog, unsigned long vers, int timeout_ms) {
  // Every transport's entry of ours at once.
  std::string owner = std::to_string(geteuid());
  char empty[] = "";
  rpcb parms{static_cast<rpcprog_t>(prog), static_cast<rpcvers_t>(vers), empty, empty,
             owner.data()};
  return call(RPCBPROC_UNSET, &parms, timeout_ms);
}
