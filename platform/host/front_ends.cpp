// The remote front ends: the SCPI server, VXI-11 and the web page, the one
// mailbox they share, the wake their commands give the key wait, and what
// mDNS announces of them.
#include "platform/host/private/front_ends.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/automation/reading_log.h"
#include "platform/bios/keyboard.h"
#include "platform/discovery/discovery.h"
#include "platform/net/net.h"
#include "platform/output/output.h"
#include "platform/mailbox/mailbox.h"
#include "platform/scpi/server.h"
#include "platform/sdl/window.h"
#include "platform/vxi11/vxi11.h"
#include "platform/web/web.h"

namespace {

// Remote control is on: its commands are keys that may still come, and they
// wake the key wait through this descriptor (headless) or the window.
bool g_scpi_or_vxi11 = false;
bool g_web = false;
int g_input_wake_fd = -1;

// Any thread: a remote command waits for the meter.
void wake_input() {
  if (g_input_wake_fd >= 0) {
    std::uint64_t one = 1;
    ssize_t r = write(g_input_wake_fd, &one, sizeof one);
    (void)r;
  }
  keyboard_wake();
  window_wake();
}

// The server's thread, when standard input ended: the quit request of
// SIGTERM, handled on the meter's thread.
void scpi_input_ended() { kill(getpid(), SIGTERM); }

// Standard output gone under --scpi -: one message, the exit status of a
// failed output, and the end as SIGTERM's.
void scpi_output_lost(const char* why) {
  output_failed(std::string("cannot write the SCPI answers to standard output: ") + why);
  kill(getpid(), SIGTERM);
}

// The address of "PORT" or "ADDR:PORT" as net_listen binds it: 127.0.0.1
// unless named, brackets off an IPv6 one.
std::string address_of(const std::string& where) {
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos) return "127.0.0.1";
  std::string host = where.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// What listens beyond loopback is announced by mDNS, on the addresses it
// listens on, with the identity *IDN? gives; nothing on loopback.
void announce(const PlatformConfig& config) {
  const std::vector<std::string> identity = {"txtvers=1", "Manufacturer=tovraks",
                                             "Model=capacitance meter", "SerialNumber=0",
                                             "FirmwareVersion=" + config.version};
  auto with_identity = [&](std::vector<std::string> txt) {
    txt.insert(txt.begin(), identity.begin(), identity.end());
    return txt;
  };
  std::vector<DiscoveryService> services;
  if (g_scpi_or_vxi11 && scpi_server_port() > 0 && !net_where_is_loopback(config.scpi))
    services.push_back(
        {"_scpi-raw._tcp", scpi_server_port(), with_identity({}), address_of(config.scpi)});
  if (vxi11_beyond_loopback())
    services.push_back({"_vxi-11._tcp", 111, with_identity({}), address_of(config.vxi11)});
  if (g_web && web_beyond_loopback()) {
    services.push_back({"_http._tcp", web_port(), {"path=/"}, address_of(config.web)});
    services.push_back({"_lxi._tcp", web_port(), with_identity({"path=/lxi/identification"}),
                        address_of(config.web)});
  }
  discovery_start(services, config.name);
}

// Each front end config names, in order; false at the first that fails.
bool start_each(const PlatformConfig& config, std::string* err) {
  g_scpi_or_vxi11 = false;
  // One token for every front end; one is made and printed when none is given.
  const std::string token = config.access_token.empty() ? net_made_token() : config.access_token;
  scpi_set_access_token(token, config.access_token.empty());
  if (!config.scpi.empty() || !config.web.empty() || !config.vxi11.empty()) {
    if (g_input_wake_fd < 0) g_input_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mailbox_open(wake_input);
  }
  if (!config.scpi.empty()) {
    ScpiServerHooks hooks;
    hooks.input_ended = scpi_input_ended;
    hooks.output_lost = scpi_output_lost;
    hooks.idle_seconds = config.scpi_idle_seconds;
    // Started before --realtime: its thread keeps ordinary scheduling.
    if (!scpi_server_start(config.scpi, hooks, err)) return false;
    g_scpi_or_vxi11 = true;
  }
  if (!config.vxi11.empty()) {
    if (!vxi11_start(config.vxi11, err)) return false;
    g_scpi_or_vxi11 = true;
  }
  g_web = false;
  reading_log_set_tap(nullptr);
  if (!config.web.empty()) {
    WebConfig web;
    web.where = config.web;
    web.version = config.version;
    web.token = token;
    web.token_made = config.access_token.empty();
    web.name = config.name;
    web.com1 = config.com1;
    web.com2 = config.com2;
    if (vxi11_port() > 0) web.resources.push_back("TCPIP::HOST::INSTR");
    if (scpi_server_port() > 0)
      web.resources.push_back("TCPIP::HOST::" + std::to_string(scpi_server_port()) + "::SOCKET");
    if (!web_start(web, err)) return false;
    reading_log_set_tap(web_reading);
    g_web = true;
  }
  return true;
}

}  // namespace

bool front_ends_on() { return g_scpi_or_vxi11 || g_web; }
bool front_end_web_on() { return g_web; }

void front_ends_sleep_ns(std::uint64_t ns) {
  if (g_input_wake_fd >= 0) {
    // A remote command ends the sleep early, as a signal does.
    pollfd p{g_input_wake_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>((ns + 999999) / 1000000)) > 0) {
      std::uint64_t n;
      ssize_t r = read(g_input_wake_fd, &n, sizeof n);
      (void)r;
    }
    return;
  }
  timespec ts{static_cast<time_t>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)};
  nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

bool front_ends_check(const PlatformConfig& config, std::string* err) {
  return (config.scpi.empty() || config.scpi == "-" ||
          net_where_valid(config.scpi, "--scpi", "[ADDR:]PORT or -", err)) &&
         (config.vxi11.empty() || net_where_valid(config.vxi11, "--vxi11", "[ADDR:]PORT", err)) &&
         (config.web.empty() || net_where_valid(config.web, "--web", "[ADDR:]PORT", err));
}

void front_ends_stop() {
  discovery_stop();
  reading_log_set_tap(nullptr);
  web_stop();
  vxi11_stop();
  scpi_server_stop();
  net_drop_listening();
  g_scpi_or_vxi11 = g_web = false;
}

bool front_ends_start(const PlatformConfig& config, std::string* err) {
  if (!start_each(config, err)) {
    front_ends_stop();
    return false;
  }
  net_say_listening();
  announce(config);
  return true;
}
