/*
 * Turns "PORT" or "ADDR:PORT" text into a listening TCP socket, and judges or prints socket
 * addresses. The text passes through split_where and then getaddrinfo, of whose results only the
 * first is used, so checking, loopback test and listening follow the same steps. Functions that
 * take a descriptor ask the kernel through getsockname instead. Apart from that, one process-wide
 * list holds start-up lines until they are printed or dropped, and two helpers make and compare
 * tokens.
 */
#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool bound_address(int fd, sockaddr_storage* out) {
  socklen_t len = sizeof *out;
  return fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0;
}

// "PORT", "ADDR:PORT", "[V6]:PORT" into host and port; false when malformed.
bool split_where(const std::string& where, std::string* host, std::string* port) {
  *host = "127.0.0.1";
  *port = where;
  // The last colon splits, so the colons inside an IPv6 address stay with the host: "[::1]:5025"
  // gives "[::1]" and "5025".
  std::size_t colon = where.rfind(':');
  if (colon != std::string::npos) {
    *host = where.substr(0, colon);
    *port = where.substr(colon + 1);
    // getaddrinfo takes an IPv6 address without its brackets, so "[::1]" becomes "::1".
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  }
  // At most five digits reach std::stoi, which therefore can neither throw nor overflow; "99999"
  // passes here and fails the range test. Port 0 is accepted and lets the kernel choose, after
  // which net_bound_port tells the choice.
  bool digits = !port->empty() && port->size() <= 5 &&
                std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits && std::stoi(*port) <= 65535 && !host->empty();
}

addrinfo* resolve(const std::string& host, const std::string& port, int* rc) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  *rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // The caller owns a non-null list and releases it with freeaddrinfo; on nullptr, rc holds a code
  // for gai_strerror, not an errno.
  return *rc == 0 ? found : nullptr;
}

}  // namespace

bool net_where_is_loopback(const std::string& where) {
  std::string host, port;
  int rc = 0;
  // Malformed text and a failed lookup both answer true, so true alone doesn't show that where can
  // be bound; net_where_valid tells that.
  if (!split_where(where, &host, &port)) return true;
  addrinfo* found = resolve(host, port, &rc);
  if (!found) return true;
  bool loopback = net_is_loopback(found->ai_addr);
  freeaddrinfo(found);
  return loopback;
}

bool net_is_loopback(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string net_host_text(const sockaddr* a) {
  // Large enough for either family's text; the "?" stays for a family that is neither.
  char host[INET6_ADDRSTRLEN] = "?";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, host, sizeof host);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, host, sizeof host);
  return host;
}

std::string net_address_text(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return net_host_text(a) + ":" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port));
  return "[" + net_host_text(a) + "]:" +
         std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port));
}

int net_bound_port(int fd) {
  sockaddr_storage bound{};
  if (!bound_address(fd, &bound)) return 0;
  const sockaddr* a = reinterpret_cast<const sockaddr*>(&bound);
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

bool net_bound_loopback(int fd) {
  sockaddr_storage bound{};
  // A socket whose address can't be read counts as not loopback.
  return bound_address(fd, &bound) && net_is_loopback(reinterpret_cast<const sockaddr*>(&bound));
}

namespace {

std::vector<std::string>& listening_notes() {
  // Allocated once and never deleted, so no destructor runs on it at exit.
  static std::vector<std::string>& notes = *new std::vector<std::string>;
  return notes;
}

// where resolved, or nullptr with the error as the option says it.
addrinfo* resolve_where(const std::string& where, const char* option, const char* forms,
                        std::string* err) {
  std::string host, port;
  if (!split_where(where, &host, &port)) {
    *err = std::string(option) + ": not " + forms + ": " + where;
    return nullptr;
  }
  int rc = 0;
  addrinfo* found = resolve(host, port, &rc);
  if (!found) *err = std::string(option) + ": " + host + ": " + gai_strerror(rc);
  return found;
}

}  // namespace

void net_note_listening(const std::string& line) { listening_notes().push_back(line); }

void net_say_listening() {
  for (const std::string& line : listening_notes()) std::fprintf(stderr, "%s\n", line.c_str());
  listening_notes().clear();
}

void net_drop_listening() { listening_notes().clear(); }

bool net_where_valid(const std::string& where, const char* option, const char* forms,
                     std::string* err) {
  addrinfo* found = resolve_where(where, option, forms, err);
  if (found) freeaddrinfo(found);
  return found != nullptr;
}

int net_listen(const std::string& where, const char* option, const char* forms, std::string* err) {
  addrinfo* found = resolve_where(where, option, forms, err);
  if (!found) return -1;
  // The family comes from the resolved address, so an IPv6 where gets an IPv6 socket.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Must come before bind: it lets a restarted program take the port while old connections still
  // linger in TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The chain stops at the first call that fails, so errno is still that call's when the message
  // is built; close and freeaddrinfo come after, as they could change it.
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    *err = std::string(option) + ": cannot listen on " + where + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  return fd;
}

std::string net_made_token() {
  unsigned char bytes[16];
  // A short read counts as failure too, so a token is never made from partly filled bytes.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0xa7 adds "a7", so 16 bytes make 32 digits.
  for (unsigned char b : bytes) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

bool net_same_token(const std::string& a, const std::string& b) {
  if (b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff with no early exit: 'a' against 'c' sets 2, and later equal
  // characters can't clear it.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
