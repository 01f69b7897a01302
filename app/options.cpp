#include "app/options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "app/kor_place.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/serial.h"

namespace {

constexpr std::size_t kHelpWidth = 79, kHelpNameColumn = 26;

// Descriptions wrapped at word boundaries to fit kHelpWidth columns beside
// the option names (CLI11 indents the lines after a line end).
class WrappingFormatter : public CLI::Formatter {
 public:
  std::string make_option_desc(const CLI::Option* opt) const override {
    const std::string text = opt->get_description();
    const std::size_t room = kHelpWidth - kHelpNameColumn;
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      std::string word = text.substr(at, end - at);
      if (!line.empty() && line.size() + 1 + word.size() > room) {
        out += line + "\n";
        line.clear();
      }
      // A word wider than the column (a path under a long home directory)
      // is broken after a slash, or where it must.
      while (line.empty() && word.size() > room) {
        std::size_t cut = word.rfind('/', room - 1);
        cut = cut == std::string::npos || cut == 0 ? room : cut + 1;
        out += word.substr(0, cut) + "\n";
        word.erase(0, cut);
      }
      line += (line.empty() ? "" : " ") + word;
      at = end + 1;
    }
    return out + line;
  }
};

// A window scale: a whole number from 1 to 8.
std::string check_scale(const std::string& text) {
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == text.size() && !text.empty() && n >= 1 && n <= 8) return {};
  return "not a whole number from 1 to 8: " + text;
}

// A log interval: a number and ms, s, min or h, from 1 ms to 24 h.
constexpr double kShortestLogEveryNs = 1e6, kLongestLogEveryNs = 24 * 3600e9;
bool parse_duration(const std::string& text, std::uint64_t* ns) {
  std::size_t used = 0;
  double n = 0;
  try {
    n = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  if (text.find_first_not_of("0123456789.") < used) return false;  // no sign, exponent or hex
  const std::string unit = text.substr(used);
  const double scale = unit == "ms" ? 1e6 : unit == "s" ? 1e9 : unit == "min" ? 60e9 : unit == "h" ? 3600e9 : 0;
  const double v = n * scale;
  if (!(v >= kShortestLogEveryNs && v <= kLongestLogEveryNs)) return false;
  *ns = static_cast<std::uint64_t>(v + 0.5);
  return true;
}

std::string check_duration(const std::string& text) {
  std::uint64_t ns = 0;
  if (parse_duration(text, &ns)) return {};
  return "not a duration from 1ms to 24h (like 500ms, 1s, 10min, 1h): " + text;
}

// A port the set-up would refuse is not remembered; a device path is judged
// only when it is opened.
bool port_text_ok(int com, const std::string& port, std::string* err) {
  if (!port.empty() && port.rfind("sim:", 0) != 0 && port.rfind("io:", 0) != 0) return true;
  return port_configure(com, port, err);
}

// The capacitor; a setting after it (",read=1ms") is the port set-up's to judge.
std::string check_capacitance(const std::string& text) {
  const std::string cap = text.substr(0, text.find(','));
  double farads = 0;
  if (cap == "open" || cap == "stuck" || parse_capacitance(cap, &farads)) return {};
  return "not a capacitance (like 22p, 100n, 4.7uF, open, stuck): " + cap;
}

// The token is the file's first line, white space around it dropped.
void read_token(const std::string& path, std::string* token) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line))
    throw CLI::ValidationError("--remote-token", "cannot read the token from " + path);
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) throw CLI::ValidationError("--remote-token", path + " has an empty first line");
  *token = line.substr(first, last - first + 1);
  if (token->size() < 8) throw CLI::ValidationError("--remote-token", "a token of 8 characters or more, in " + path);
}

}  // namespace

std::optional<int> parse_options(int argc, char** argv, Options* options) {
  PlatformConfig& c = options->platform;
  // The remembered ports stand in for the built-in defaults, so --help shows them.
  const std::string remembered_at = remembered_ports_path();
  RememberedPorts remembered;
  std::string remembered_err;
  if (!remembered_at.empty()) remembered_ports_read(remembered_at, &remembered, &remembered_err);
  if (!remembered.com1.empty()) c.com1 = remembered.com1;
  if (!remembered.com2.empty()) c.com2 = remembered.com2;
  CLI::App app{"tovraks: a capacitance meter on a serial port's RTS and DCD lines", "tovraks"};
  app.formatter(std::make_shared<WrappingFormatter>());
  app.get_formatter()->column_width(kHelpNameColumn);
  app.set_version_flag("-V,--version", std::string("tovraks ") + TOVRAKS_VERSION);
  std::string sim;
  app.add_option("--com1", c.com1,
                 "what COM1 is: a device path, io:ADDR or sim:CAP[,read=TIME]" +
                     std::string(remembered.com1.empty() ? "" : " (remembered)"))
      ->capture_default_str();
  app.add_option("--com2", c.com2,
                 "what COM2 is: a device path, io:ADDR or sim:CAP[,read=TIME]" +
                     std::string(remembered.com2.empty() ? "" : " (remembered)"))
      ->capture_default_str();
  app.add_flag("--remember", options->remember,
               "remember this start's ports for the next starts (in " +
                   (remembered_at.empty() ? std::string("~/.config/tovraks/tovraks.conf") : remembered_at) +
                   "); the command line still wins");
  app.add_option("--sim", sim,
                 "both ports are simulated probes with capacitor CAP (100n, 4.7uF, open, stuck); "
                 "CAP,read=TIME makes each read take TIME, as a slow port's does (stuck,read=1ms)")
      ->check(check_capacitance);
  app.add_option("--scale", c.scale, "window scale (default: the largest that fits the desktop)")
      ->check(check_scale);
  app.add_flag("--fullscreen", c.fullscreen, "the window fills the screen, the picture centred in it");
  app.add_flag("--mute", c.mute, "no tone from the speaker");
  app.add_flag("--headless", c.headless, "no window; the screen exists only in memory");
  app.add_option("--keys", c.keys, "keys typed in order: 1 y Enter F1 C-F1 A-n +500ms shot:FILE ...");
  app.add_option("--keys-file", c.keys_file,
                 "more keys from FILE after those of --keys: the same tokens, any white space between; a # that begins a token comments out the rest of its line");
  app.add_option("--screenshot", c.screenshot, "write the screen as PNG to FILE when the program ends");
  app.add_flag(
      "--virtual-time", c.virtual_time,
      "run clock, delays and simulated probe on a modelled clock; simulated probes only (a serial "
      "device is refused, status 2); with remote control, once the keys are done and no command "
      "came for 10 s, the clock keeps to the real one");
  app.add_option("--tone-log", c.tone_log, "log every speaker change as 'MILLISECONDS FREQUENCY'");
  app.add_option("--log", c.reading_log, "write one CSV line per measuring cycle to FILE (- for standard output)");
  std::string log_every;
  app.add_option("--log-every", log_every,
                 "one --log line per DURATION (500ms, 1s, 10min, 1h) instead: the interval's cycles, the mean, "
                 "minimum, maximum and standard deviation of its readings, and its cycles of each status")
      ->check(check_duration)
      ->needs("--log");
  app.add_flag("--realtime", c.realtime, "real-time scheduling, locked memory and one pinned CPU where allowed");
  app.add_option("--kor", options->kor, "the calibration factor file (default const.kor in the current directory)");
  app.add_flag("--kor-state", options->kor_state,
               "the factor file in $XDG_STATE_HOME/tovraks/const.kor (default ~/.local/state), as the desktop entry starts it");
  app.add_option("--scpi", c.scpi,
                 "remote control by SCPI on TCP [ADDR:]PORT (address 127.0.0.1 unless named), or - for standard input and output")
      ->type_name("[ADDR:]PORT");
  app.add_option("--scpi-idle", c.scpi_idle_seconds,
                 "seconds a remote connection may sit idle before a new one takes its place when all 8 are taken "
                 "(default 30)")
      ->check(CLI::Range(1, 86400));
  app.add_option("--web", c.web,
                 "the meter's web page, metrics and identification on HTTP [ADDR:]PORT (address 127.0.0.1 unless named)")
      ->type_name("[ADDR:]PORT");
  app.add_option("--vxi11", c.vxi11,
                 "VXI-11 (the VISA resource TCPIP::HOST::INSTR) on TCP [ADDR:]PORT, 0 for any, registered with rpcbind "
                 "(address 127.0.0.1 unless named)")
      ->type_name("[ADDR:]PORT");
  std::string token_file;
  app.add_option("--remote-token", token_file,
                 "the token a client beyond loopback must give (first line of FILE); without it one is made and printed")
      ->type_name("FILE");
  std::string timing = "count";
  app.add_option("--timing", timing,
                 "how a serial device times the charge: count (the count loop, the default), edges (the "
                 "driver wakes the meter on DCD changes) or pps (a PPS source bound to the port stamps them)")
      ->check(CLI::IsMember({"count", "edges", "pps"}));
  app.add_option("--pps", options->pps,
                 "the PPS device for --timing pps (default: the one bound to the port, found through sysfs)");
  std::string measure;
  app.add_option(
         "--measure", measure,
         "take N readings (default 1) with no window and no keys, print each as VALUE UNIT (or the --log "
         "line), save the factor and exit: 0, or 8 for an open circuit and 9 over the range; COM1 is "
         "measured, calibrating first when there is no factor")
      ->expected(0, 1)
      ->type_name("[N]");
  app.add_flag("--list-ports", options->list_ports, "list this computer's serial ports and exit");
  app.add_option("--check-port", options->check_port,
                 "check the wiring on PORT: raise and lower RTS, watch DCD, CTS, DSR and RI, say what it means, exit");
  // The argument names the manual page uses; a range's own text would only
  // repeat them.
  const std::pair<const char*, const char*> kArgNames[] = {
      {"--com1", "PORT"}, {"--com2", "PORT"},       {"--sim", "CAP"},       {"--scale", "N"},
      {"--keys", "TOKENS"}, {"--screenshot", "FILE"}, {"--tone-log", "FILE"}, {"--log", "FILE"},
      {"--kor", "FILE"}, {"--keys-file", "FILE"}, {"--check-port", "PORT"}, {"--scpi-idle", "SECONDS"},
      {"--timing", "MODE"}, {"--pps", "DEVICE"}, {"--log-every", "DURATION"}};
  for (const auto& [name, arg] : kArgNames) {
    CLI::Option* o = app.get_option(name);
    o->type_name(arg);
    for (int v = 0;; ++v) {
      try {
        o->get_validator(v)->description("");
      } catch (const CLI::OptionNotFound&) {
        break;
      }
    }
  }
  try {
    app.parse(argc, argv);
    // An empty name would fall through to the meter on its default ports.
    if (app.count("--check-port") > 0 && options->check_port.empty())
      throw CLI::ValidationError("--check-port", "the port's name is empty");
    if (options->kor_state && app.count("--kor") > 0)
      throw CLI::ExcludesError("--kor", "--kor-state");
    if (!token_file.empty()) read_token(token_file, &c.access_token);
    // Answers and log lines would mix on one standard output.
    options->timing = timing == "edges" ? PortTiming::edges
                      : timing == "pps" ? PortTiming::pps
                                        : PortTiming::count;
    if (app.count("--pps") > 0 && options->timing != PortTiming::pps && options->check_port.empty())
      throw CLI::ValidationError("--pps", "a PPS device is only for --timing pps");
    if (c.scpi == "-" && c.reading_log == "-")
      throw CLI::ValidationError("--scpi -", "standard output is the answers'; --log - cannot share it");
    if (app.count("--measure") > 0) {
      std::size_t used = 0;
      int n = 0;
      try {
        n = measure.empty() ? 1 : std::stoi(measure, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (!measure.empty() && (used != measure.size() || measure[0] == '+' || measure[0] == '-'))
        n = 0;
      if (n < 1 || n > 1000000)
        throw CLI::ValidationError("--measure",
                                   "not a number of readings from 1 to 1000000: " + measure);
      // The start-up's answers are the measuring run's own.
      if (app.count("--keys") > 0 || app.count("--keys-file") > 0)
        throw CLI::ExcludesError("--measure", app.count("--keys") > 0 ? "--keys" : "--keys-file");
      if (c.scpi == "-")
        throw CLI::ValidationError("--measure", "standard output is the SCPI answers' (--scpi -)");
      c.measure = n;
      c.headless = true;
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "tovraks: %s (see --help)\n", e.what());
    return kExitUsage;
  }
  options->kor_named = app.count("--kor") > 0;
  if (!sim.empty()) c.com1 = c.com2 = "sim:" + sim;
  if (!log_every.empty()) parse_duration(log_every, &c.reading_log_every_ns);
  // A chosen port that cannot be timed is refused when first used; neither: at once.
  const auto timeable = [](const std::string& port) { return port.rfind("sim:", 0) != 0 && port.rfind("io:", 0) != 0; };
  if (options->timing != PortTiming::count && options->check_port.empty() && !timeable(c.com1) &&
      !timeable(c.com2)) {
    std::fprintf(stderr, "tovraks: --timing %s needs a serial device (a /dev path) as COM1 or COM2 (see --help)\n",
                 timing.c_str());
    return kExitUsage;
  }
  c.version = TOVRAKS_VERSION;
  const bool both_named = !sim.empty() || (app.count("--com1") > 0 && app.count("--com2") > 0);
  // A file that cannot be read counts when a port comes from it; --remember
  // writes it anew.
  if (!remembered_err.empty() && !both_named && !options->remember) {
    std::fprintf(stderr, "tovraks: %s (--remember with both ports writes it anew)\n", remembered_err.c_str());
    return kExitUsage;
  }
  if (options->remember) {
    std::string err;
    if (remembered_at.empty()) err = "no home directory to remember the ports in (HOME is not set)";
    else if (port_text_ok(1, c.com1, &err) && port_text_ok(2, c.com2, &err) &&
             remembered_ports_write(remembered_at, {c.com1, c.com2}, &err))
      std::fprintf(stderr, "tovraks: remembered COM1 %s and COM2 %s in %s\n", c.com1.c_str(), c.com2.c_str(),
                   remembered_at.c_str());
    if (!err.empty()) {
      std::fprintf(stderr, "tovraks: %s\n", err.c_str());
      return kExitUsage;
    }
  }
  return std::nullopt;
}
