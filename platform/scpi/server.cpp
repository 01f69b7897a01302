// The server's thread: the listening socket or standard input and output,
// lines in, answers out, and the limits that keep one connection from
// stalling the others or the meter.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/mailbox/mailbox.h"
#include "platform/net/front_thread.h"
#include "platform/net/net.h"
#include "platform/scpi/exchange.h"
#include "platform/scpi/private/session.h"
#include "platform/scpi/server.h"
#include "platform/scpi/status.h"

namespace {

// Lines refused for want of the token after which a stranger is let go.
constexpr int kStrangerRefusals = 4;

struct Client {
  int in = -1, out = -1;  // one socket, or standard input and output
  bool stdio = false;
  ScpiExchange* x = nullptr;
  std::string outbuf;    // answers taken from the exchange, not yet sent
  bool writable = true;  // standard output: poll said it takes a chunk
  bool eof = false;
  bool eof_written = false;  // the exchange was told the input ended
  bool dead = false;
  ~Client() { scpi_exchange_close(x); }
  // Last read or written: who has been idle longest when all places are taken.
  std::chrono::steady_clock::time_point active = std::chrono::steady_clock::now();
};

int g_listen = -1;
int g_wake = -1;  // g_thread's
FrontThread g_thread;
ScpiServerHooks g_hooks;
bool g_running = false;
bool g_stdio = false;
std::vector<std::unique_ptr<Client>> g_clients;  // the server's thread only

// Standard output is gone: the program ends, said once.
void output_lost(const char* why) {
  static bool said = false;
  if (said) return;
  said = true;
  if (g_hooks.output_lost) g_hooks.output_lost(why);
}

void send_out(Client& c) {
  while (!c.outbuf.empty() && !c.dead) {
    ssize_t w;
    if (c.stdio) {
      // A blocking descriptor shared with others: never more than poll
      // promised, which is at least PIPE_BUF.
      if (!c.writable) break;
      w = write(c.out, c.outbuf.data(), std::min<std::size_t>(c.outbuf.size(), PIPE_BUF));
      c.writable = false;
    } else {
      w = send(c.out, c.outbuf.data(), c.outbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      if (c.stdio) output_lost(std::strerror(errno));
      c.dead = true;
      return;
    }
    c.outbuf.erase(0, static_cast<std::size_t>(w));
    c.active = std::chrono::steady_clock::now();
  }
  // A client that does not read its answers is let go.
  if (c.outbuf.size() > kScpiPendingOutBytes) {
    if (c.stdio) output_lost("64 KiB of answers unread");
    c.dead = true;
  }
}

// Everything standard input asked for is carried out, or can never be: the
// meter is away from its loop with no key on its way there.
bool input_carried_out(const Client& c) {
  if (scpi_exchange_settled(c.x)) return true;
  return !mailbox_readout().panel && !mailbox_keys_coming();
}

// Carries out the client's messages until one waits for the meter, and takes
// their answers for sending.
void run_lines(Client& c) {
  if (c.dead) return;
  if (c.eof && !c.eof_written) {
    // What stands after the last line end is a message too.
    scpi_exchange_write(c.x, {}, true);
    c.eof_written = true;
  }
  for (;;) {
    scpi_exchange_set_unsent(c.x, !c.outbuf.empty());
    scpi_exchange_run(c.x);
    if (!scpi_exchange_mav(c.x)) break;
    while (scpi_exchange_mav(c.x)) c.outbuf += scpi_exchange_read(c.x, scpi_exchange_pending(c.x));
    // A socket's backlog waits for it to be sent; standard output's counts
    // as unread whatever the pipe holds (send_out ends it).
    if (!c.stdio && c.outbuf.size() > kScpiPendingOutBytes) break;
  }
  // A stranger that keeps being refused is let go.
  if (!c.stdio && scpi_exchange_refused(c.x) >= kStrangerRefusals) c.dead = true;
}

void read_in(Client& c) {
  char buf[16384];
  ssize_t n = c.stdio ? read(c.in, buf, sizeof buf) : recv(c.in, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) {
    c.eof = true;
  } else if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (c.stdio) c.eof = true;
      else c.dead = true;
    }
  } else {
    scpi_exchange_write(c.x, std::string_view(buf, static_cast<std::size_t>(n)), false);
    c.active = std::chrono::steady_clock::now();
  }
}

// All places taken: a stranger that has not given the token gives its place
// up first, whatever it does; else the connection idle longest, when it has
// been idle for the time set. False when none may.
bool free_a_place() {
  Client* stranger = nullptr;
  Client* idlest = nullptr;
  for (auto& c : g_clients) {
    if (c->stdio || c->dead) continue;
    if (!scpi_exchange_trusted(c->x)) {
      if (!stranger || c->active < stranger->active) stranger = c.get();
      continue;
    }
    if (!scpi_exchange_idle(c->x) || !c->outbuf.empty()) continue;
    if (!idlest || c->active < idlest->active) idlest = c.get();
  }
  Client* out = stranger;
  if (!out && idlest &&
      std::chrono::steady_clock::now() - idlest->active >=
          std::chrono::seconds(g_hooks.idle_seconds))
    out = idlest;
  if (!out) return false;
  out->dead = true;
  shutdown(out->in, SHUT_RDWR);
  return true;
}

// Clients that hung up since the last look, found before a place is
// refused: their last lines are carried out, then they are let go.
void let_hung_up_go() {
  for (auto& c : g_clients) {
    if (c->stdio || c->dead) continue;
    if (!c->eof) read_in(*c);
    if (!c->eof) continue;
    run_lines(*c);
    send_out(*c);
    c->dead = true;
  }
}

std::size_t live_clients() {
  std::size_t live = 0;
  for (auto& c : g_clients) live += c->stdio || c->dead ? 0 : 1;
  return live;
}

void accept_all() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(g_listen, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: none left; anything else: try at the next wake
    if (live_clients() >= kScpiClients) let_hung_up_go();
    if (live_clients() >= kScpiClients && !free_a_place()) {
      close(fd);
      continue;
    }
    // Little room in the kernel for a client that does not read, so its
    // backlog shows up here, against kScpiPendingOutBytes.
    int sndbuf = static_cast<int>(kScpiPendingOutBytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Client>();
    c->in = c->out = fd;
    ScpiExchangeOptions options;
    options.beyond_loopback = !net_is_loopback(reinterpret_cast<const sockaddr*>(&peer));
    c->x = scpi_exchange_open(options);
    g_clients.push_back(std::move(c));
  }
}

void server_loop() {
  std::vector<pollfd> fds;
  while (!g_thread.stopping()) {
    fds.clear();
    fds.push_back({g_wake, POLLIN, 0});
    if (g_listen >= 0) fds.push_back({g_listen, POLLIN, 0});
    const std::size_t first = fds.size();
    for (auto& c : g_clients) {
      short ev = 0;
      if (!c->eof && scpi_exchange_wants_input(c->x)) ev |= POLLIN;
      if (!c->outbuf.empty()) ev |= POLLOUT;
      if (c->stdio) {
        // Two descriptors: input first, output beside it.
        fds.push_back({c->eof ? -1 : c->in, static_cast<short>(ev & POLLIN), 0});
        fds.push_back({c->out, static_cast<short>(ev & POLLOUT), 0});
      } else {
        // A hang-up is seen even while its input is not wanted.
        fds.push_back({c->in, static_cast<short>(ev | POLLRDHUP), 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      ssize_t r = read(g_wake, &n, sizeof n);
      (void)r;
    }
    if (g_thread.stopping()) break;
    std::size_t k = first;
    std::vector<Client*> present;
    for (auto& c : g_clients) present.push_back(c.get());
    for (Client* c : present) {
      short in_ev = fds[k].revents;
      short out_ev = c->stdio ? fds[k + 1].revents : fds[k].revents;
      k += c->stdio ? 2 : 1;
      if (in_ev & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) read_in(*c);
      if (out_ev & POLLERR && !c->stdio) c->dead = true;
      if (out_ev & POLLOUT) c->writable = true;
    }
    if (g_listen >= 0 && (fds[1].revents & POLLIN)) accept_all();
    for (auto& c : g_clients) {
      run_lines(*c);
      send_out(*c);
      if (!c->eof) continue;
      if (!c->stdio) {
        // A client that hung up is let go at once: what its lines still
        // wait for is abandoned, and its place is free.
        c->dead = true;
      } else if (scpi_exchange_idle(c->x) && c->outbuf.empty() && input_carried_out(*c)) {
        if (g_hooks.input_ended) g_hooks.input_ended();
        c->dead = true;
      }
    }
    for (auto& c : g_clients)
      if (c->dead && !c->stdio) close(c->in);
    g_clients.erase(std::remove_if(g_clients.begin(), g_clients.end(), [](auto& c) { return c->dead; }),
                    g_clients.end());
  }
}

bool open_listener(const std::string& where, std::string* err) {
  int fd = net_listen(where, "--scpi", "[ADDR:]PORT or -", err);
  if (fd < 0) return false;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&bound);
  std::string text = net_address_text(a);
  if (net_is_loopback(a))
    net_note_listening("scpi: listening on " + text);
  else
    net_note_listening("scpi: listening on " + text + ": reachable from the network" +
                       scpi_access_token_said());
  g_listen = fd;
  return true;
}

}  // namespace

bool scpi_server_start(const std::string& where, const ScpiServerHooks& hooks, std::string* err) {
  scpi_server_stop();
  g_stdio = where == "-";
  if (!g_stdio && !open_listener(where, err)) return false;
  if (!g_thread.open_wake("--scpi", err)) {
    if (g_listen >= 0) close(g_listen);
    g_listen = -1;
    return false;
  }
  g_wake = g_thread.wake_fd();
  g_hooks = hooks;
  session_build_table();
  instrument_status().power_on();
  mailbox_watch(g_wake);
  if (g_stdio) {
    auto c = std::make_unique<Client>();
    ScpiExchangeOptions options;
    // A script waits for each answer in turn.
    options.interrupts = false;
    c->x = scpi_exchange_open(options);
    c->stdio = true;
    c->in = 0;
    c->out = 1;
    g_clients.push_back(std::move(c));
  }
  g_running = true;
  if (!g_thread.start("tovraks-scpi", server_loop, "--scpi", err)) {
    scpi_server_stop();
    return false;
  }
  return true;
}

void scpi_server_stop() {
  if (!g_running) return;
  mailbox_unwatch(g_wake);
  g_thread.stop();  // closes the wake
  for (auto& c : g_clients)
    if (!c->stdio) close(c->in);
  g_clients.clear();
  if (g_listen >= 0) close(g_listen);
  g_listen = g_wake = -1;
  g_running = false;
}

bool scpi_server_running() { return g_running; }

int scpi_server_port() { return net_bound_port(g_listen); }
