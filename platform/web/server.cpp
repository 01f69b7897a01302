// The HTTP server on libmicrohttpd: its limits, access, routes, keys and the event stream's reply.
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bios/keycodes.h"
#include "platform/mailbox/mailbox.h"
#include "platform/net/net.h"
#include "platform/web/private/feed.h"
#include "platform/web/private/gzip.h"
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

bool peer_is_loopback(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info && info->client_addr && net_is_loopback(info->client_addr);
}

std::string lookup(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  const char* v = MHD_lookup_connection_value(c, kind, key);
  return v ? v : "";
}

bool token_given(MHD_Connection* c, const std::string& posted) {
  std::string auth = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (auth.rfind("Bearer ", 0) == 0 && net_same_token(auth.substr(7), g_config.token)) return true;
  if (net_same_token(lookup(c, MHD_GET_ARGUMENT_KIND, "token"), g_config.token)) return true;
  return !posted.empty() && net_same_token(posted, g_config.token);
}

// A page elsewhere must not press keys through the user's browser, nor a
// name that resolves to loopback read the meter (DNS rebinding).
bool host_and_origin_ok(MHD_Connection* c, bool pressing) {
  const std::string host = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (!g_beyond_loopback) {
    std::string name = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']'
                                          ? host.size()
                                          : host.rfind(':'));
    bool ok = name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0;
    if (!ok) return false;
  }
  if (pressing) {
    const std::string origin = lookup(c, MHD_HEADER_KIND, "Origin");
    if (!origin.empty() && origin != "http://" + host) return false;
  }
  return true;
}

// ---- Slow senders (header_watch.h) ---------------------------------------

void on_connection(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    header_watch_disarm(c);
    feed_connections(-1);
    return;
  }
  feed_connections(+1);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  header_watch_arm(c, info->connect_fd);
}

// The header is in (the request handler runs), or a new request may begin.
void header_done(MHD_Connection* c, bool done) {
  if (done) {
    header_watch_disarm(c);
  } else if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    header_watch_arm(c, info->connect_fd);
  }
}

// ---- Answers --------------------------------------------------------------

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
  MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

// ---- Keys -----------------------------------------------------------------

struct Post {
  MHD_PostProcessor* pp = nullptr;
  std::string key, token, js;
  std::size_t bytes = 0;
  bool too_big = false;
};

MHD_Result post_field(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                      const char* data, std::uint64_t off, std::size_t size) {
  Post& p = *static_cast<Post*>(cls);
  std::string* into = std::strcmp(key, "key") == 0 ? &p.key : std::strcmp(key, "token") == 0 ? &p.token
                                                       : std::strcmp(key, "js") == 0      ? &p.js
                                                                                          : nullptr;
  if (into && off + size <= 256) into->append(data, size);
  return MHD_YES;
}

// The script's post is answered with nothing; a form's goes back to the page.
MHD_Result back_to_page(MHD_Connection* c, bool js) {
  if (js) return send(c, MHD_HTTP_NO_CONTENT, "", "");
  std::string back = "/";
  if (g_beyond_loopback) back += "?token=" + g_config.token;
  return send(c, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "done\n",
              MHD_HTTP_HEADER_LOCATION, back);
}

MHD_Result press(MHD_Connection* c, Post& p, const std::string& url) {
  if (p.too_big) return send_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "request too large");
  std::string name = p.key.empty() ? lookup(c, MHD_GET_ARGUMENT_KIND, "key") : p.key;
  bool js = !p.js.empty() || !lookup(c, MHD_GET_ARGUMENT_KIND, "js").empty();
  if (g_beyond_loopback && !token_given(c, p.token)) return send_text(c, MHD_HTTP_FORBIDDEN, "a key needs the token");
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

MHD_Result route_get(MHD_Connection* c, const std::string& url) {
  const std::string host = lookup(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  if (url == "/") {
    PageLinks links;
    if (g_beyond_loopback) links.token = g_config.token;
    const std::string q = links.token.empty() ? "" : "?token=" + links.token;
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
    std::uint64_t seq = 0;
    auto png = feed_frame_png(&seq);
    if (!png || png->empty()) return send_text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no screen drawn yet");
    return send(c, MHD_HTTP_OK, "image/png", *png, "Content-Disposition", "inline; filename=\"tovraks.png\"");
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

MHD_Result on_request(void*, MHD_Connection* c, const char* url_c, const char* method_c, const char*,
                      const char* upload, std::size_t* upload_size, void** con_cls) {
  if (*con_cls == nullptr) header_done(c, true);
  const std::string url = url_c, method = method_c;
  const bool is_post = method == MHD_HTTP_METHOD_POST;
  if (is_post) {
    if (*con_cls == nullptr) {
      if (url != "/key" && url != "/clear") return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
      auto* p = new Post();
      p->pp = MHD_create_post_processor(c, 1024, post_field, p);
      *con_cls = p;
      return MHD_YES;
    }
    Post& p = *static_cast<Post*>(*con_cls);
    if (*upload_size != 0) {
      p.bytes += *upload_size;
      if (p.bytes > kWebRequestBytes) p.too_big = true;
      else if (p.pp) MHD_post_process(p.pp, upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
  }
  // Loopback reads freely; from beyond, everything but the identification
  // (an unsecured read, as *IDN? is) asks for the token.
  const std::string posted = is_post ? static_cast<Post*>(*con_cls)->token : std::string();
  const bool identification = !is_post && url == "/lxi/identification";
  if (!identification && !peer_is_loopback(c) && !token_given(c, posted))
    return send_text(c, MHD_HTTP_FORBIDDEN, "this meter needs its token from beyond loopback");
  if (!host_and_origin_ok(c, is_post)) return send_text(c, MHD_HTTP_FORBIDDEN, "not this meter's host or origin");
  if (is_post) return press(c, *static_cast<Post*>(*con_cls), url);
  if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
    return send_text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "GET, HEAD or POST");
  return route_get(c, url);
}

void on_completed(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
  // Kept alive, the connection may start another request.
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) header_done(c, false);
  auto* p = static_cast<Post*>(*con_cls);
  if (!p) return;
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
  if (g_beyond_loopback && g_config.token.empty()) g_config.token = net_made_token();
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
  // Signals are the program's watcher's: none on the server's threads (the
  // connections' threads inherit the mask).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  g_daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
      &on_request, nullptr, MHD_OPTION_LISTEN_SOCKET, g_listen, MHD_OPTION_CONNECTION_LIMIT,
      kWebConnections, MHD_OPTION_CONNECTION_TIMEOUT, kWebIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(kWebRequestBytes * 2),
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
      &on_connection, nullptr, MHD_OPTION_END);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!g_daemon) {
    g_running = false;
    close(g_listen);
    g_listen = -1;
    *err = "--web: the HTTP server did not start on " + config.where;
    return false;
  }
  if (!header_watch_start(err)) {
    web_stop();
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&bound), &len);
  std::string at = net_address_text(reinterpret_cast<const sockaddr*>(&bound));
  if (g_beyond_loopback)
    net_note_listening("web: listening on http://" + at + "/: reachable from the network; token " +
                       g_config.token);
  else
    net_note_listening("web: listening on http://" + at + "/");
  return true;
}

void web_stop() {
  if (!g_daemon) return;
  g_running = false;
  header_watch_stop();
  feed_stop();
  for (int ms = 0; ms < kEndedGraceMs && g_streams_open.load() > 0; ms += 5) usleep(5000);
  MHD_stop_daemon(g_daemon);  // closes the listening socket too
  g_daemon = nullptr;
  g_listen = -1;
  g_port = 0;
}

const WebConfig& web_config() { return g_config; }

bool web_running() { return g_running.load(std::memory_order_relaxed); }
int web_port() { return g_port; }
bool web_beyond_loopback() { return g_beyond_loopback; }
