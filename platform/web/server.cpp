// The HTTP server on libmicrohttpd: its limits, access, routes, keys and the event stream's reply.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bios/keycodes.h"
#include "platform/graphics/deflate.h"
#include "platform/mailbox/mailbox.h"
#include "platform/net/net.h"
#include "platform/web/private/feed.h"
#include "platform/web/private/header_watch.h"
#include "platform/web/private/history.h"
#include "platform/web/private/identification.h"
#include "platform/web/private/pages.h"
#include "platform/web/private/stream.h"

namespace {

// Chart.js as Debian installs it (libjs-chart.js).
constexpr const char* kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";
// Kernel room for a client that does not read, so it is idle soon: the
// event stream paced by change fills less a second than it used to.
constexpr int kSendBufferBytes = 16 * 1024;

MHD_Daemon* g_daemon = nullptr;
std::atomic<bool> g_running{false};
int g_listen = -1;
int g_port = 0;
bool g_beyond_loopback = false;
WebConfig g_config;
bool g_token_made = false;  // made for this run, not read from a file

// A static part of the page: sent gzipped to a client that takes it, and
// kept by the browser for good when asked for by its content hash.
struct Static {
  std::string text, gz, hash, type;
};
Static g_js, g_css, g_chart;

std::string content_hash(const std::string& text) {
  // FNV-1a: a name for the content, not a guard against anyone.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

Static make_static(std::string text, const char* type) {
  Static st;
  st.hash = content_hash(text);
  st.gz = gzip_text(text);
  st.text = std::move(text);
  st.type = type;
  return st;
}

// ---- Access ---------------------------------------------------------------

// The cookie that remembers the token in the browser, one per port: a
// browser sends every port's cookies of a host to each.
std::string g_cookie_name;
// This computer's host name, lower case, as a Host header may name it.
std::string g_host_name;
// Set for the answer this connection's thread queues next (a thread per
// connection): the cookie that remembers a token just shown.
thread_local std::string t_set_cookie;

bool peer_is_loopback(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // A peer whose address cannot be had counts as beyond loopback, so it has to give the token.
  return info && info->client_addr && net_is_loopback(info->client_addr);
}

// An absent value and an empty one both come back as "", so callers cannot tell them apart.
std::string lookup(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  const char* v = MHD_lookup_connection_value(c, kind, key);
  return v ? v : "";
}

enum class Shown { none, wrong, right, in_query };

// The token as a client shows it: Authorization: Bearer, ?token= or the
// cookie. Never the body, which is read only after this is judged.
Shown token_shown(MHD_Connection* c) {
  bool any = false;
  const std::string auth = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (auth.rfind("Bearer ", 0) == 0) {
    any = true;
    if (net_same_token(auth.substr(7), g_config.token)) return Shown::right;
  }
  if (const char* q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token"); q && *q) {
    any = true;
    if (net_same_token(q, g_config.token)) return Shown::in_query;
  }
  if (const char* k = MHD_lookup_connection_value(c, MHD_COOKIE_KIND, g_cookie_name.c_str());
      k && *k) {
    any = true;
    if (net_same_token(k, url_encoded(g_config.token))) return Shown::right;
  }
  return any ? Shown::wrong : Shown::none;
}

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether Host names this server by a name no one else's DNS can point
// here (DNS rebinding). A loopback server answers to loopback's names only;
// one beyond loopback also to an address literal (a browser sends the
// address it connected to) and to this computer's host name. Any port, or
// none: a forwarded one (ssh -L 8080:localhost:PORT) is this server too.
bool host_names_server(const std::string& host) {
  std::string name, port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port = host.substr(close + 2);
    }
  } else {
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) port = host.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  if (name == "127.0.0.1" || name == "[::1]" || lower_equal(name, "localhost")) return true;
  if (!g_beyond_loopback) return false;
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, name.c_str(), addr) == 1) return true;
  if (name.size() > 2 && name.front() == '[' &&
      inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), addr) == 1)
    return true;
  return !g_host_name.empty() &&
         (lower_equal(name, g_host_name) || lower_equal(name, g_host_name + ".local"));
}

// The addresses a client may open: the one listened on, or for a wildcard
// every address of this computer's interfaces that are up (link-local
// IPv6 left out, as it needs a zone), loopback's first.
std::vector<std::string> listening_addresses(const sockaddr* bound) {
  const int port = g_port;
  bool any4 = false, any6 = false;
  if (bound->sa_family == AF_INET)
    any4 = reinterpret_cast<const sockaddr_in*>(bound)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (bound->sa_family == AF_INET6) {
    any6 = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(bound)->sin6_addr);
    any4 = any6;  // a wildcard IPv6 socket takes IPv4 too, unless v6only
  }
  if (!any4 && !any6) return {net_address_text(bound)};
  std::vector<std::string> out, far;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {net_address_text(bound)};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    sockaddr_storage a{};
    if (i->ifa_addr->sa_family == AF_INET && any4) {
      std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (i->ifa_addr->sa_family == AF_INET6 && any6) {
      std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in6));
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      in6->sin6_port = htons(static_cast<std::uint16_t>(port));
      in6->sin6_scope_id = 0;
    } else {
      continue;
    }
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
    const std::string text = net_address_text(sa);
    auto& into = net_is_loopback(sa) ? out : far;
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(text);
  }
  freeifaddrs(list);
  out.insert(out.end(), far.begin(), far.end());
  if (out.empty()) out.push_back(net_address_text(bound));
  return out;
}

// ---- Slow senders (header_watch.h) ---------------------------------------

std::atomic<unsigned> g_open{0};  // connections accepted and not yet closed

void on_connection(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    header_watch_disarm(c);
    feed_connections(-1);
    --g_open;
    return;
  }
  feed_connections(+1);
  const unsigned now_open = ++g_open;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  header_watch_arm(c, info->connect_fd);
  // Clients that hold a place without finishing a request give it up first.
  if (now_open > kWebConnections) header_watch_make_room();
}

// The request is in (the handler answers it), or a new one may begin.
void header_done(MHD_Connection* c, bool done) {
  if (done) {
    header_watch_disarm(c);
  } else if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    header_watch_arm(c, info->connect_fd);
  }
}

// ---- Answers --------------------------------------------------------------

// The cookie of a token just shown in the query goes with the answer.
void remember_token(MHD_Response* r) {
  if (!t_set_cookie.empty())
    MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, t_set_cookie.c_str());
  t_set_cookie.clear();
}

MHD_Result send(MHD_Connection* c, unsigned status, const std::string& type, const std::string& body,
                const char* extra_name = nullptr, const std::string& extra_value = {}) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!type.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'");
  if (extra_name) MHD_add_response_header(r, extra_name, extra_value.c_str());
  remember_token(r);
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& text) {
  return send(c, status, "text/plain; charset=utf-8", text + "\n");
}

bool takes_gzip(MHD_Connection* c) {
  const std::string accept = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  return accept.find("gzip") != std::string::npos;
}

MHD_Result send_static(MHD_Connection* c, const Static& st) {
  const bool gz = !st.gz.empty() && takes_gzip(c);
  const std::string& body = gz ? st.gz : st.text;
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, st.type.c_str());
  // Asked for by its hash, it never changes; by its plain name, it is checked.
  const bool by_hash = lookup(c, MHD_GET_ARGUMENT_KIND, "v") == st.hash;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL,
                          by_hash ? "private, max-age=31536000, immutable" : "no-cache");
  MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, ("\"" + st.hash + "\"").c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
  if (gz) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  remember_token(r);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  const bool same =
      lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH) == "\"" + st.hash + "\"";
  MHD_Result ret = MHD_queue_response(c, same ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

// ---- The readings as CSV, streamed ----------------------------------------

// The cycles one by one from an index on, or the chart's points: the run
// read in pieces, never held whole in one answer.
struct CsvStream {
  bool points = false;
  std::uint64_t next = 0;  // cycle index, or the last point's seq
  bool header_sent = false, done = false;
  std::string out;
  std::size_t sent = 0;
};

bool csv_refill(CsvStream& s) {
  s.out.clear();
  s.sent = 0;
  if (s.done) return false;
  if (!s.header_sent) {
    s.out = s.points ? kReadingIntervalHeader : kReadingLogHeader;
    s.header_sent = true;
    if (!s.points) return true;
  }
  if (s.points) {
    s.out += point_lines(history_points_since(0));
    s.done = true;
    return true;
  }
  std::uint64_t first = 0, total = 0;
  const std::vector<WebRow> rows = history_rows(s.next, 2048, &first, &total);
  if (rows.empty()) return false;
  s.next = std::max(s.next, first) + rows.size();
  s.out = reading_lines(rows);
  return true;
}

ssize_t csv_read(void* cls, std::uint64_t, char* buf, std::size_t max) {
  CsvStream& s = *static_cast<CsvStream*>(cls);
  if (s.sent == s.out.size() && !csv_refill(s)) return MHD_CONTENT_READER_END_OF_STREAM;
  std::size_t n = std::min(max, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  return static_cast<ssize_t>(n);
}

void csv_free(void* cls) { delete static_cast<CsvStream*>(cls); }

// The whole run: every cycle while all are kept, else the chart's points
// (the interval log's columns); ?since=SECONDS: the cycles kept after that
// moment on the program's clock; ?points=1: the points.
MHD_Result send_csv(MHD_Connection* c) {
  auto* s = new CsvStream();
  const std::string since = lookup(c, MHD_GET_ARGUMENT_KIND, "since");
  std::uint64_t first = 0, total = 0;
  history_rows(0, 0, &first, &total);
  if (!since.empty()) {
    char* end = nullptr;
    const double at = std::strtod(since.c_str(), &end);
    if (end == since.c_str() || *end != '\0' || !std::isfinite(at)) {
      delete s;
      return send_text(c, MHD_HTTP_BAD_REQUEST,
                       "since: seconds on the meter's clock, as the log's second column");
    }
    s->next = history_row_after(at);
  } else {
    s->points = !lookup(c, MHD_GET_ARGUMENT_KIND, "points").empty() || first > 0;
  }
  MHD_Response* r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, csv_read, s, csv_free);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/csv; charset=utf-8");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Disposition",
                          s->points ? "attachment; filename=\"tovraks-points.csv\""
                                    : "attachment; filename=\"tovraks.csv\"");
  remember_token(r);
  MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

// ---- The event stream -----------------------------------------------------

// Streams that have not yet said the meter ended: the end waits a moment
// for them, so a page can tell an end from a broken network.
std::atomic<int> g_streams_open{0};
constexpr int kEndedGraceMs = 300;

void stream_done(EventStream& s) {
  if (!s.done) --g_streams_open;
  s.done = true;
}

ssize_t stream_read(void* cls, std::uint64_t, char* buf, std::size_t max) {
  EventStream& s = *static_cast<EventStream*>(cls);
  if (s.sent == s.out.size() && !stream_refill(s)) {
    stream_done(s);
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  std::size_t n = std::min(max, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  return static_cast<ssize_t>(n);
}

void stream_free(void* cls) {
  auto* s = static_cast<EventStream*>(cls);
  stream_done(*s);
  delete s;
}

MHD_Result send_stream(MHD_Connection* c) {
  auto* s = new EventStream();
  ++g_streams_open;
  // A page that made its stream anew names what it has in ?last=.
  std::string last = lookup(c, MHD_HEADER_KIND, "Last-Event-ID");
  if (last.empty()) last = lookup(c, MHD_GET_ARGUMENT_KIND, "last");
  stream_open(*s, last);
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, stream_read, s, stream_free);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  remember_token(r);
  MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

// ---- Keys -----------------------------------------------------------------

struct Post {
  MHD_PostProcessor* pp = nullptr;
  std::string key, js;
  std::size_t bytes = 0;
  bool too_big = false;
};

MHD_Result post_field(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                      const char* data, std::uint64_t off, std::size_t size) {
  Post& p = *static_cast<Post*>(cls);
  // A multipart part without a name comes with no key; a field without a
  // value may come without data.
  if (key == nullptr || (data == nullptr && size != 0)) return MHD_YES;
  const std::string_view name = key;
  std::string* into = name == "key" ? &p.key : name == "js" ? &p.js : nullptr;
  if (into && off + size <= 256 && size != 0) into->append(data, size);
  return MHD_YES;
}

// The script's post is answered with nothing; a form's goes back to the page.
MHD_Result back_to_page(MHD_Connection* c, bool js) {
  if (js) return send(c, MHD_HTTP_NO_CONTENT, "", "");
  // The browser shows the token by its cookie.
  return send(c, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "done\n",
              MHD_HTTP_HEADER_LOCATION, "/");
}

MHD_Result press(MHD_Connection* c, Post& p, const std::string& url) {
  if (p.too_big) return send_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "request too large");
  std::string name = p.key.empty() ? lookup(c, MHD_GET_ARGUMENT_KIND, "key") : p.key;
  bool js = !p.js.empty() || !lookup(c, MHD_GET_ARGUMENT_KIND, "js").empty();
  if (url == "/clear") {
    // Every page's statistics start again, as a key acts on every window.
    history_clear_stats();
    feed_touch();
    return back_to_page(c, js);
  }
  std::uint16_t code = panel_key_code(name);
  if (code == 0) return send_text(c, MHD_HTTP_BAD_REQUEST, "not a key of the panel: " + name.substr(0, 40));
  // In the mailbox, a key takes its place among the window's and the other
  // front ends' keys.
  if (mailbox_full()) return send_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the meter has too many keys waiting");
  MailboxOp op;
  op.key = code;
  mailbox_post(op);
  return back_to_page(c, js);
}

// ---- Routes ---------------------------------------------------------------

std::string with_hash(const char* path, const std::string& q, const Static& st) {
  return std::string(path) + (q.empty() ? "?" : q + "&") + "v=" + st.hash;
}

// Where the asking connection arrived: its interface, address and MAC.
MHD_Result send_identification(MHD_Connection* c) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const bool known =
      info && getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  const IdentityPlace place =
      identification_place(known ? reinterpret_cast<sockaddr*>(&local) : nullptr, g_port);
  return send(c, MHD_HTTP_OK, "text/xml; charset=utf-8", identification_xml(g_config, place));
}

// What route_get answers, for the 405 of another method (a path added there
// belongs here too); the methods of each are GET and HEAD, and of /key and
// /clear POST alone.
constexpr const char* kGetPaths[] = {
    "/",       "/page.js", "/page.css",     "/chart.js",           "/events",     "/screen.png",
    "/status", "/metrics", "/readings.csv", "/lxi/identification", "/favicon.ico"};
constexpr const char* kPostPaths[] = {"/key", "/clear"};

template <std::size_t N>
bool one_of(const char* const (&paths)[N], const std::string& url) {
  return std::any_of(std::begin(paths), std::end(paths), [&](const char* p) { return url == p; });
}

MHD_Result route_get(MHD_Connection* c, const std::string& url) {
  const std::string host = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (url == "/") {
    PageLinks links;
    const std::string q;  // the token goes by its cookie, never in the page
    links.js = with_hash("/page.js", q, g_js);
    links.css = with_hash("/page.css", q, g_css);
    links.chart = with_hash("/chart.js", q, g_chart);
    links.host = clean_host(host);
    return send(c, MHD_HTTP_OK, "text/html; charset=utf-8",
                page_html(g_config, feed_view(), history_stats(), links));
  }
  if (url == "/page.js") return send_static(c, g_js);
  if (url == "/page.css") return send_static(c, g_css);
  if (url == "/chart.js") {
    if (g_chart.text.empty())
      return send_text(c, MHD_HTTP_NOT_FOUND, std::string("no ") + kChartJsPath);
    return send_static(c, g_chart);
  }
  if (url == "/events") return send_stream(c);
  if (url == "/screen.png") {
    const WebFrame frame = feed_frame();
    if (!frame.png || frame.png->empty())
      return send_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no screen drawn yet");
    return send(c, MHD_HTTP_OK, "image/png", *frame.png, "Content-Disposition",
                "inline; filename=\"tovraks.png\"");
  }
  if (url == "/readings.csv") return send_csv(c);
  if (url == "/status")
    return send(c, MHD_HTTP_OK, "text/plain; charset=utf-8",
                status_text(g_config, feed_view(), history_stats()));
  if (url == "/metrics")
    return send(c, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", metrics_text(feed_view(), g_config.version));
  if (url == "/lxi/identification") return send_identification(c);
  if (url == "/favicon.ico") return send(c, MHD_HTTP_NO_CONTENT, "", "");
  return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
}

// The 403 of a request that needs the token: a page with a form to give it
// (which comes back as ?token=) for a browser's GET, a line for the rest.
MHD_Result ask_token(MHD_Connection* c, const std::string& url, bool get, Shown shown) {
  const bool wrong = shown == Shown::wrong;
  if (get) {
    return send(c, MHD_HTTP_FORBIDDEN, "text/html; charset=utf-8",
                token_page(one_of(kGetPaths, url) ? url : "/", wrong));
  }
  return send_text(c, MHD_HTTP_FORBIDDEN,
                   wrong ? "not this meter's token" : "this needs the meter's token");
}

// Everything judged from the header alone, before a byte of the body is
// read: the Host, the Origin of a key, the token, the resource and its
// method. An answer when the request stops here; nullopt when it goes on.
std::optional<MHD_Result> refused(MHD_Connection* c, const std::string& url,
                                  const std::string& method) {
  const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
  const bool post = method == MHD_HTTP_METHOD_POST;
  const char* host_c = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (host_c == nullptr) return send_text(c, MHD_HTTP_BAD_REQUEST, "a request needs a Host header");
  const std::string host = host_c;
  const Shown shown = token_shown(c);
  const bool token = shown == Shown::right || shown == Shown::in_query;
  // A name someone else's DNS gives (DNS rebinding) reaches nothing without
  // the token; a loopback server takes loopback's names alone.
  if (!host_names_server(host)) {
    if (!g_beyond_loopback) return send_text(c, MHD_HTTP_FORBIDDEN, "not this meter's host");
    // A name of the lab's own DNS: the token lets it in, so the page asks.
    if (!token) return ask_token(c, url, get, shown);
  }
  if (post) {
    const std::string origin = lookup(c, MHD_HEADER_KIND, "Origin");
    if (!origin.empty() && origin != "http://" + host)
      return send_text(c, MHD_HTTP_FORBIDDEN, "not this meter's origin");
  }
  // Loopback reads freely; from beyond, everything needs the token, and on a
  // server beyond loopback so do the page (which presses keys) and the keys.
  // The identification is an unsecured read, as *IDN? is.
  const bool is_get = one_of(kGetPaths, url), is_post = one_of(kPostPaths, url);
  const bool needs_token = (!peer_is_loopback(c) && !(get && url == "/lxi/identification")) ||
                           (g_beyond_loopback && (url == "/" || (is_post && post)));
  if (needs_token && !token) return ask_token(c, url, get, shown);
  // A GET of a path not listed is route_get's to answer (its 404, or a
  // route added there and not yet here).
  if (!is_get && !is_post && !get) return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
  if ((is_get && !get) || (is_post && !post)) {
    return send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                std::string("not with ") + method.substr(0, 20) + "\n", MHD_HTTP_HEADER_ALLOW,
                is_post ? "POST" : "GET, HEAD");
  }
  if (shown == Shown::in_query) {
    // Remembered by the browser: for this run when the token was made, for
    // a month when it is the file's; the page itself is asked for again
    // without it, so the token leaves the address bar.
    t_set_cookie = g_cookie_name + "=" + url_encoded(g_config.token) +
                   "; Path=/; HttpOnly; SameSite=Strict" +
                   (g_token_made ? "" : "; Max-Age=2592000");
    if (url == "/" && get)
      return send(c, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "token taken\n",
                  MHD_HTTP_HEADER_LOCATION, "/");
  }
  return std::nullopt;
}

MHD_Result on_request(void*, MHD_Connection* c, const char* url_c, const char* method_c, const char*,
                      const char* upload, std::size_t* upload_size, void** con_cls) {
  const std::string url = url_c ? url_c : "", method = method_c ? method_c : "";
  if (*con_cls == nullptr) {
    t_set_cookie.clear();
    // A refused request is closed once answered; its body, if any, stays
    // under the request's deadline till then.
    if (auto answer = refused(c, url, method)) return *answer;
    if (method != MHD_HTTP_METHOD_POST) {
      header_done(c, true);
      return route_get(c, url);
    }
    auto* p = new Post();
    // Null for a body that is not a form (text/plain, none): its bytes are
    // counted and dropped, and the key may come as ?key=.
    p->pp = MHD_create_post_processor(c, 1024, post_field, p);
    *con_cls = p;
    return MHD_YES;
  }
  Post& p = *static_cast<Post*>(*con_cls);
  if (*upload_size != 0) {
    p.bytes += *upload_size;
    if (p.bytes > kWebRequestBytes)
      p.too_big = true;
    else if (p.pp)
      MHD_post_process(p.pp, upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  header_done(c, true);  // the body is in: a slow one was bound like a slow header
  return press(c, p, url);
}

// Runs at the end of a request however it ended. Only a request that completed normally arms the
// watch again, as the others leave no connection to reuse.
void on_completed(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
  // Kept alive, the connection may start another request.
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) header_done(c, false);
  auto* p = static_cast<Post*>(*con_cls);
  if (!p) return;
  // The processor goes before the Post, since post_field writes into it.
  if (p->pp) MHD_destroy_post_processor(p->pp);
  delete p;
  *con_cls = nullptr;
}

}  // namespace

bool web_start(const WebConfig& config, std::string* err) {
  web_stop();
  g_config = config;
  g_listen = net_listen(config.where, "--web", "[ADDR:]PORT", err);
  if (g_listen < 0) return false;
  g_port = net_bound_port(g_listen);
  g_beyond_loopback = !net_bound_loopback(g_listen);
  g_token_made = config.token_made || config.token.empty();
  if (g_config.token.empty()) g_config.token = net_made_token();
  g_cookie_name = "tovraks_token_" + std::to_string(g_port);
  char name[256] = {};
  g_host_name = gethostname(name, sizeof name - 1) == 0 ? name : "";
  g_config.com1_by_id = serial_by_id(config.com1);
  g_config.com2_by_id = serial_by_id(config.com2);
  std::ifstream js(kChartJsPath, std::ios::binary);
  std::ostringstream text;
  text << js.rdbuf();
  g_chart = make_static(text.str(), "text/javascript; charset=utf-8");
  g_js = make_static(page_js(), "text/javascript; charset=utf-8");
  g_css = make_static(page_css(), "text/css; charset=utf-8");
  feed_reset();
  // A page that saw another run starts its chart again.
  char run[48];
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  std::snprintf(run, sizeof run, "%llx-%x",
                static_cast<unsigned long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
                static_cast<unsigned>(getpid()));
  history_reset(run);
  g_running = true;
  // The watch is there before the first connection can arm it.
  if (!header_watch_start(err)) {
    g_running = false;
    close(g_listen);
    g_listen = -1;
    return false;
  }
  // Signals are the program's watcher's: none on the server's threads (the
  // connections' threads inherit the mask).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  g_daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
      &on_request, nullptr, MHD_OPTION_LISTEN_SOCKET, g_listen, MHD_OPTION_CONNECTION_LIMIT,
      kWebConnections + kWebSpareConnections, MHD_OPTION_CONNECTION_TIMEOUT, kWebIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(kWebRequestBytes * 2),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, nullptr, MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!g_daemon) {
    g_running = false;
    header_watch_stop();
    close(g_listen);
    g_listen = -1;
    *err = "--web: the HTTP server did not start on " + config.where;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&bound), &len);
  const sockaddr* at = reinterpret_cast<const sockaddr*>(&bound);
  if (!g_beyond_loopback) {
    net_note_listening("web: listening on http://" + net_address_text(at) + "/");
    return true;
  }
  // A token read from a file stays there; a made one is given as addresses
  // to open, one for each address that reaches this server.
  net_note_listening("web: listening on http://" + net_address_text(at) +
                     "/: reachable from the network" +
                     (g_token_made ? "" : "; the token is the --remote-token file's"));
  if (g_token_made)
    for (const std::string& a : listening_addresses(at))
      net_note_listening("web: open http://" + a + "/?token=" + url_encoded(g_config.token));
  return true;
}

void web_stop() {
  if (!g_daemon) return;
  g_running = false;
  feed_stop();
  for (int ms = 0; ms < kEndedGraceMs && g_streams_open.load() > 0; ms += 5) usleep(5000);
  MHD_stop_daemon(g_daemon);  // closes the listening socket too
  // Only once no connection's thread is left to arm or wake it.
  header_watch_stop();
  g_daemon = nullptr;
  g_listen = -1;
  g_port = 0;
}

const WebConfig& web_config() { return g_config; }

// Relaxed is enough: the flag stands alone, and no other data is published through it.
bool web_running() { return g_running.load(std::memory_order_relaxed); }
int web_port() { return g_port; }
// Keeps the last start's answer after web_stop, while web_port goes back to 0.
bool web_beyond_loopback() { return g_beyond_loopback; }
