// The links and the procedures on them (links.cpp) beside the connections,
// their threads and rpcbind (server.cpp, rpcbind.cpp).
//
// Each TCP connection of the core or the abort channel is served by a thread
// of its own, which answers its calls one after another. A link belongs to
// the core connection that made it: only that connection's thread touches
// its lines, and the link goes when the connection goes. What threads share
// (the table of links, the lock) sits under the links' mutex.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

struct Vxi11Conn {
  std::uint64_t serial = 0;  // never used twice in a run
  bool abort_channel = false;
  bool beyond_loopback = true;
  std::string peer_host;  // the client's address without its port
  sockaddr_storage peer{};
  int fd = -1;    // the connection; TI-RPC reads and writes a duplicate of it
  int wake = -1;  // eventfd: the mailbox, the end, an abort, a lock freed
  std::atomic<bool> stop{false};
  // The link a call of this connection waits on, and an abort for it.
  std::atomic<long> call_lid{0};
  std::atomic<long> abort_lid{0};
  // A link of it may be driven from beyond loopback: loopback, or the token given.
  std::atomic<bool> trusted{false};
  std::atomic<bool> finished{false};
  std::thread thread;
  // The interrupt channel create_intr_chan opened (this thread's only).
  void* intr = nullptr;  // CLIENT*
  int intr_fd = -1;
};

// --- server.cpp ------------------------------------------------------------------
// The connection whose call this thread answers.
Vxi11Conn* vxi11_conn();
// The abort channel's port, for create_link's answer.
unsigned short vxi11_abort_port();
void vxi11_wake(Vxi11Conn* c);
// Every connection looks again (a lock was freed).
void vxi11_wake_all();
// The connection is let go: its thread ends and frees its links.
void vxi11_let_go(Vxi11Conn* c);

enum class Vxi11Wait { ready, timeout, aborted, gone };
// Waits until ready() or deadline_ms (steady clock), ending at once on an
// abort of lid, the end of the server or the client hanging up. ready() runs
// on this thread, first at once.
template <class Ready>
Vxi11Wait vxi11_wait(Vxi11Conn* c, long lid, std::uint64_t deadline_ms, Ready ready);
Vxi11Wait vxi11_wait_once(Vxi11Conn* c, long lid, std::uint64_t deadline_ms);
std::uint64_t vxi11_now_ms();

template <class Ready>
Vxi11Wait vxi11_wait(Vxi11Conn* c, long lid, std::uint64_t deadline_ms, Ready ready) {
  c->abort_lid = 0;
  c->call_lid = lid;
  for (;;) {
    if (ready()) break;
    Vxi11Wait w = vxi11_wait_once(c, lid, deadline_ms);
    if (w != Vxi11Wait::ready) {
      c->call_lid = 0;
      // What came meanwhile counts, as the deadline passes.
      return w == Vxi11Wait::timeout && ready() ? Vxi11Wait::ready : w;
    }
  }
  c->call_lid = 0;
  return Vxi11Wait::ready;
}

// --- links.cpp -------------------------------------------------------------------
// The connection's thread was woken with no call under way: its links'
// lines go on and the service requests it asked for are sent. The longest
// it may sleep before it looks again (-1: until woken).
int links_idle(Vxi11Conn* c);
// The connection is gone: its links, their lock and its interrupt channel too.
void links_conn_closed(Vxi11Conn* c);
// Every link closed, the lock free (the server is stopped).
void links_close_all();

// --- rpcbind.cpp -----------------------------------------------------------------
// Registers (or, port 0, unregisters) a program's version over TCP with the
// system's rpcbind, within timeout_ms: a hung rpcbind costs that, no more.
enum class RpcbindAnswer { yes, no, silent };
RpcbindAnswer rpcbind_set(unsigned long prog, unsigned long vers, int port, int timeout_ms);
RpcbindAnswer rpcbind_unset(unsigned long prog, unsigned long vers, int timeout_ms);
