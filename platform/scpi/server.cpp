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
#include "platform/scpi/private/session.h"
#include "platform/scpi/server.h"
#include "platform/scpi/status.h"

namespace {

// Unread input kept per connection while its line waits for the meter.
constexpr std::size_t kInputCapBytes = 64 * 1024;

struct Client {
  int in = -1, out = -1;  // one socket, or standard input and output
  bool stdio = false;
  std::string inbuf;        // bytes not yet taken as lines
  bool discarding = false;  // inside a line longer than kScpiLineBytes
  std::string outbuf;
  bool writable = true;     // standard output: poll said it takes a chunk
  Session session;
  bool busy = false;        // a line is being carried out
  bool eof = false;
  bool dead = false;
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

void finish_line(Client& c) {
  c.busy = false;
  if (c.session.any_answer) {
    c.outbuf += c.session.response;
    c.outbuf += '\n';
  }
  c.session.response.clear();
  c.session.any_answer = false;
}

void start_line(Client& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kScpiLineBytes) {
    session_error(c.session, kScpiInputOverrun);
    return;
  }
  session_begin(c.session, line);
  c.busy = true;
}

// Everything standard input asked for is carried out, or can never be: the
// meter is away from its loop with no key on its way there.
bool input_carried_out(const Session& s) {
  if (scpi_settled(s)) return true;
  return !mailbox_readout().panel && !mailbox_keys_coming();
}

// Carries out the client's lines until one waits for the meter.
void run_lines(Client& c) {
  while (!c.dead) {
    if (c.busy) {
      c.session.answer_waiting = !c.outbuf.empty();
      if (!session_run(c.session)) {
        // A socket's client that sends a new message before the answer it
        // asked for came has given that answer up (IEEE 488.2's -410);
        // standard input is a script and waits for each answer in turn.
        if (c.stdio || !session_waits_for_answer(c.session) ||
            scpi_message_end(c.inbuf) == std::string::npos)
          return;
        session_interrupt(c.session);
        c.busy = false;
        continue;
      }
      finish_line(c);
      // A socket's backlog waits for it to be sent; standard output's
      // counts as unread whatever the pipe holds (send_out ends it).
      if (!c.stdio && c.outbuf.size() > kScpiPendingOutBytes) return;
    }
    // Inside a line being dropped no string or block can be told: its
    // first line feed ends it.
    std::size_t lf = c.discarding ? c.inbuf.find('\n') : scpi_message_end(c.inbuf);
    if (lf == std::string::npos) {
      if (c.inbuf.size() > kScpiLineBytes) {
        // Refused once; the rest of it, up to its line end, is dropped.
        if (!c.discarding) session_error(c.session, kScpiInputOverrun);
        c.discarding = true;
        c.inbuf.clear();
      } else if (c.eof && !c.inbuf.empty()) {
        std::string last = std::move(c.inbuf);
        c.inbuf.clear();
        if (!c.discarding) start_line(c, last);
        c.discarding = false;
        continue;
      }
      return;
    }
    std::string line = c.inbuf.substr(0, lf);
    c.inbuf.erase(0, lf + 1);
    if (c.discarding) {
      c.discarding = false;
      continue;
    }
    start_line(c, line);
  }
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
    c.inbuf.append(buf, static_cast<std::size_t>(n));
    c.active = std::chrono::steady_clock::now();
  }
}

// All places taken: the connection idle longest gives its place up, when it
// has been idle for the time set. False when none has.
bool free_a_place() {
  Client* idlest = nullptr;
  for (auto& c : g_clients) {
    if (c->stdio || c->busy || !c->outbuf.empty() || c->dead) continue;
    if (!idlest || c->active < idlest->active) idlest = c.get();
  }
  if (!idlest || std::chrono::steady_clock::now() - idlest->active < std::chrono::seconds(g_hooks.idle_seconds))
    return false;
  idlest->dead = true;
  session_abandon(idlest->session);
  shutdown(idlest->in, SHUT_RDWR);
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
    c->session.beyond_loopback = !net_is_loopback(reinterpret_cast<const sockaddr*>(&peer));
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
      if (!c->eof && (c->discarding || c->inbuf.size() < kInputCapBytes)) ev |= POLLIN;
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
      } else if (!c->busy && c->inbuf.empty() && c->outbuf.empty() && input_carried_out(c->session)) {
        if (g_hooks.input_ended) g_hooks.input_ended();
        c->dead = true;
      }
    }
    for (auto& c : g_clients) {
      if (!c->dead) continue;
      session_abandon(c->session);
      if (!c->stdio) close(c->in);
    }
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
    net_note_listening("scpi: listening on " + text + ": reachable from the network; token " +
                       scpi_access_token());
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
