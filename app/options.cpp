#include "app/options.h"

#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/kor_place.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/serial.h"

namespace {

// The difference, 53 columns, is the room a description gets on each line.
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
  // stoi stops at the first character it cannot use, so used must reach the end of the text: "4x"
  // stops at 1 of 2 and is refused. Empty text throws and leaves used equal to its size of 0,
  // hence the separate test for it.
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
// Splits the text where stod stops: the number before, the unit after. Writes to ns only on
// success.
bool parse_duration(const std::string& text, std::uint64_t* ns) {
  std::size_t used = 0;
  double n = 0;
  try {
    n = std::stod(text, &used);
  } catch (const std::exception&) {
    return false;
  }
  // stod would take "1e3s" as 1000 with used = 3, but the first character that is no digit or
  // point is at 1, so it is refused. In "500ms" that character is at 3, where the unit begins.
  if (text.find_first_not_of("0123456789.") < used) return false;  // no sign, exponent or hex
  const std::string unit = text.substr(used);
  // An unknown or missing unit gives 0, which makes v fall below the shortest interval and so be
  // refused. "1.5s" gives 1.5e9 and "10min" gives 6e11 nanoseconds.
  const double scale = unit == "ms" ? 1e6 : unit == "s" ? 1e9 : unit == "min" ? 60e9 : unit == "h" ? 3600e9 : 0;
  const double v = n * scale;
  if (!(v >= kShortestLogEveryNs && v <= kLongestLogEveryNs)) return false;
  *ns = static_cast<std::uint64_t>(v + 0.5);
  return true;
}

// Only judges the text; parse_options converts it again once parsing is over.
std::string check_duration(const std::string& text) {
  std::uint64_t ns = 0;
  if (parse_duration(text, &ns)) return {};
  return "not a duration from 1ms to 24h (like 500ms, 1s, 10min, 1h): " + text;
}

// A port the set-up would refuse is not remembered; a device path is judged
// only when it is opened.
bool port_text_ok(int com, const std::string& port, std::string* err) {
  // A plain device path passes here unopened. Empty text and the sim: and io: forms go to
  // port_configure, which gives the verdict and the cause.
  if (!port.empty() && port.rfind("sim:", 0) != 0 && port.rfind("io:", 0) != 0) return true;
  return port_configure(com, port, err);
}

// The capacitor; a setting after it (",read=1ms") is the port set-up's to judge.
std::string check_capacitance(const std::string& text) {
  // Without a comma find gives npos and the whole text is taken; "4.7uF,read=1ms" gives "4.7uF".
  const std::string cap = text.substr(0, text.find(','));
  double farads = 0;
  if (cap == "open" || cap == "stuck" || parse_capacitance(cap, &farads)) return {};
  return "not a capacitance (like 22p, 100n, 4.7uF, open, stuck): " + cap;
}

// The token is the file's first line, white space around it dropped. The
// file is the owner's alone, as a key file is, and small.
constexpr std::size_t kTokenFileBytes = 4096;

void read_token(const std::string& path, std::string* token) {
  std::string text, err;
  mode_t mode = 0;
  const SmallFile got = read_small_file(path, kTokenFileBytes, &text, &mode, &err);
  if (got == SmallFile::missing)
    throw CLI::ValidationError("--remote-token", "there is no " + path);
  if (got == SmallFile::failed)
    throw CLI::ValidationError("--remote-token", "cannot read the token: " + err);
  if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    throw CLI::ValidationError("--remote-token",
                               path + " is open to others (mode " + octal + "): chmod 600 " + path);
  }
  const std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) throw CLI::ValidationError("--remote-token", path + " has an empty first line");
  *token = line.substr(first, last - first + 1);
  if (token->size() < 8) throw CLI::ValidationError("--remote-token", "a token of 8 characters or more, in " + path);
}

// What the parse fills: the options, and the values turned into settings
// once every option is read.
struct Parsed {
  Options* o = nullptr;
  std::string sim, log_every, token_file, measure, timing = "count";
  bool forget = false;
};

// Where an option's value goes: a flag's bool, or the text or number of
// the value.
using Target = std::variant<bool*, std::string*, int*>;

// One option: its name, its value's name as the manual page writes it (none
// for a flag), its group in --help, its help (at {conf}: where the ports are
// remembered), where it goes, and what is checked as it is read.
struct OptionRow {
  const char* name;
  const char* value;
  const char* group;
  const char* help;
  Target (*target)(Parsed&);
  std::string (*check)(const std::string&) = nullptr;
  const char* needs = nullptr;  // an option this one is for
  bool value_optional = false;  // given alone, the value is the row's default
};

// As the parser's own range and set checks said it.
std::string check_idle_seconds(const std::string& text) {
  std::size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == text.size() && !text.empty() && n >= 1 && n <= 86400) return {};
  return "Value " + text + " not in range 1 to 86400";
}

std::string check_timing(const std::string& text) {
  if (text == "count" || text == "edges" || text == "pps") return {};
  return text + " not in {count,edges,pps}";
}

constexpr const char* kPorts = "Ports";
constexpr const char* kWindow = "Window and sound";
constexpr const char* kRun = "Keys, logs and the run";
constexpr const char* kFactor = "Calibration factor";
constexpr const char* kRemote = "Remote control";

// Every option, in the order --help shows them. docs/tovraks.1 and the
// README's option table name the same (tests/options_tests.py).
const OptionRow kOptionRows[] = {
    {"--com1", "PORT", kPorts, "what COM1 is: a device path, io:ADDR or sim:CAP[,read=TIME]",
     [](Parsed& p) -> Target { return &p.o->platform.com1; }},
    {"--com2", "PORT", kPorts, "what COM2 is: a device path, io:ADDR or sim:CAP[,read=TIME]",
     [](Parsed& p) -> Target { return &p.o->platform.com2; }},
    {"--remember", nullptr, kPorts,
     "remember this start's ports for the next starts (in {conf}); the command line still wins",
     [](Parsed& p) -> Target { return &p.o->remember; }},
    {"--forget", nullptr, kPorts, "forget the remembered ports (remove their file) and exit",
     [](Parsed& p) -> Target { return &p.forget; }},
    {"--desktop", nullptr, kPorts,
     "started from the desktop's menu: with no ports remembered, or one gone, the window offers "
     "this computer's ports to choose COM1 and COM2 from first, remembered as --remember does; "
     "errors before the window in a message box too",
     [](Parsed& p) -> Target { return &p.o->desktop; }},
    {"--sim", "CAP", kPorts,
     "both ports are simulated probes with capacitor CAP (100n, 4.7uF, open, stuck); "
     "CAP,read=TIME makes each read take TIME, as a slow port's does (stuck,read=1ms)",
     [](Parsed& p) -> Target { return &p.sim; }, check_capacitance},
    {"--timing", "MODE", kPorts,
     "how a serial device times the charge: count (the count loop, the default), edges (the "
     "driver wakes the meter on DCD changes) or pps (a PPS source bound to the port stamps them)",
     [](Parsed& p) -> Target { return &p.timing; }, check_timing},
    {"--pps", "DEVICE", kPorts,
     "the PPS device for --timing pps (default: the one bound to the port, found through sysfs)",
     [](Parsed& p) -> Target { return &p.o->pps; }},
    {"--list-ports", nullptr, kPorts, "list this computer's serial ports and exit",
     [](Parsed& p) -> Target { return &p.o->list_ports; }},
    {"--check-port", "PORT", kPorts,
     "check the wiring on PORT: raise and lower RTS, watch DCD, CTS, DSR and RI, say what it "
     "means, exit",
     [](Parsed& p) -> Target { return &p.o->check_port; }},
    {"--scale", "N", kWindow, "window scale (default: the largest that fits the desktop)",
     [](Parsed& p) -> Target { return &p.o->platform.scale; }, check_scale},
    {"--fullscreen", nullptr, kWindow, "the window fills the screen, the picture centred in it",
     [](Parsed& p) -> Target { return &p.o->platform.fullscreen; }},
    {"--mute", nullptr, kWindow, "no tone from the speaker",
     [](Parsed& p) -> Target { return &p.o->platform.mute; }},
    {"--headless", nullptr, kWindow, "no window; the screen exists only in memory",
     [](Parsed& p) -> Target { return &p.o->platform.headless; }},
    {"--keys", "TOKENS", kRun, "keys typed in order: 1 y Enter F1 C-F1 A-n +500ms shot:FILE ...",
     [](Parsed& p) -> Target { return &p.o->platform.keys; }},
    {"--keys-file", "FILE", kRun,
     "more keys from FILE after those of --keys: the same tokens, any white space between; a # "
     "that begins a token comments out the rest of its line",
     [](Parsed& p) -> Target { return &p.o->platform.keys_file; }},
    {"--screenshot", "FILE", kRun, "write the screen as PNG to FILE when the program ends",
     [](Parsed& p) -> Target { return &p.o->platform.screenshot; }},
    {"--virtual-time", nullptr, kRun,
     "run clock, delays and simulated probe on a modelled clock; simulated probes only (a serial device is "
     "refused, status 2); with remote control, once the keys are done, the clock runs at most an hour "
     "ahead of the real one",
     [](Parsed& p) -> Target { return &p.o->platform.virtual_time; }},
    {"--tone-log", "FILE", kRun, "log every speaker change as 'MILLISECONDS FREQUENCY'",
     [](Parsed& p) -> Target { return &p.o->platform.tone_log; }},
    {"--log", "FILE", kRun,
     "write one CSV line per measuring cycle to FILE (- for standard output)",
     [](Parsed& p) -> Target { return &p.o->platform.reading_log; }},
    {"--log-every", "DURATION", kRun,
     "one --log line per DURATION (500ms, 1s, 10min, 1h) instead: the interval's cycles, the "
     "mean, minimum, maximum and standard deviation of its readings, and its cycles of each status",
     [](Parsed& p) -> Target { return &p.log_every; }, check_duration, "--log"},
    {"--realtime", nullptr, kRun,
     "real-time scheduling, locked memory and one pinned CPU where allowed",
     [](Parsed& p) -> Target { return &p.o->platform.realtime; }},
    {"--measure", "[N]", kRun,
     "take N readings (default 1) with no window and no keys, print each as VALUE UNIT (or the "
     "--log line), save the factor and exit: 0, or 8 for an open circuit and 9 over the range; "
     "COM1 is measured, calibrating first when there is no factor",
     [](Parsed& p) -> Target { return &p.measure; }, nullptr, nullptr, true},
    {"--kor", "FILE", kFactor,
     "the calibration factor file (default const.kor in the current directory)",
     [](Parsed& p) -> Target { return &p.o->kor; }},
    {"--kor-state", nullptr, kFactor,
     "the factor file in $XDG_STATE_HOME/tovraks/const.kor (default ~/.local/state), as the "
     "desktop entry starts it",
     [](Parsed& p) -> Target { return &p.o->kor_state; }},
    {"--scpi", "[ADDR:]PORT", kRemote,
     "remote control by SCPI on TCP [ADDR:]PORT (address 127.0.0.1 unless named), or - for "
     "standard input and output",
     [](Parsed& p) -> Target { return &p.o->platform.scpi; }},
    {"--scpi-idle", "SECONDS", kRemote,
     "seconds a remote connection may sit idle before a new one takes its place when all 8 are "
     "taken (default 30)",
     [](Parsed& p) -> Target { return &p.o->platform.scpi_idle_seconds; }, check_idle_seconds},
    {"--web", "[ADDR:]PORT", kRemote,
     "the meter's web page, metrics and identification on HTTP [ADDR:]PORT (address 127.0.0.1 "
     "unless named)",
     [](Parsed& p) -> Target { return &p.o->platform.web; }},
    {"--vxi11", "[ADDR:]PORT", kRemote,
     "VXI-11 (the VISA resource TCPIP::HOST::INSTR) on TCP [ADDR:]PORT, 0 for any, registered "
     "with rpcbind (address 127.0.0.1 unless named)",
     [](Parsed& p) -> Target { return &p.o->platform.vxi11; }},
    {"--name", "TEXT", kRemote,
     "a description that tells this meter from others (\"bench 3, 100 nF reference\"): in the "
     "web page's title, the identification and the mDNS names",
     [](Parsed& p) -> Target { return &p.o->platform.name; }},
    {"--remote-token", "FILE", kRemote,
     "the token a client beyond loopback must give (first line of FILE); without it one is made "
     "and printed",
     [](Parsed& p) -> Target { return &p.token_file; }},
};

// The row's help as --help shows it in this start.
std::string help_of(const OptionRow& row, const std::string& remembered_at,
                    const RememberedPorts& remembered) {
  std::string help = row.help;
  if (const auto at = help.find("{conf}"); at != std::string::npos)
    help.replace(at, 6, remembered_at.empty() ? "~/.config/tovraks/tovraks.conf" : remembered_at);
  const std::string name = row.name;
  if ((name == "--com1" && !remembered.com1.empty()) ||
      (name == "--com2" && !remembered.com2.empty()))
    help += " (remembered)";
  return help;
}

// The row into the parser: a flag, or an option with its value's name, its
// check and its default shown when it has one.
void add_row(CLI::App& app, const OptionRow& row, Parsed& parsed, const std::string& help) {
  CLI::Option* o = std::visit(
      [&](auto* target) -> CLI::Option* {
        if constexpr (std::is_same_v<decltype(target), bool*>)
          return app.add_flag(row.name, *target, help);
        else
          return app.add_option(row.name, *target, help);
      },
      row.target(parsed));
  o->group(row.group);
  if (!row.value) return;
  o->type_name(row.value);
  if (row.value_optional) o->expected(0, 1);
  if (row.check) o->check(CLI::Validator(row.check, ""));
  if (row.needs) o->needs(row.needs);
  // A port's default is the one in force: built in, or remembered.
  const std::string name = row.name;
  if (name == "--com1" || name == "--com2") o->capture_default_str();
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
  Parsed parsed;
  parsed.o = options;
  for (const OptionRow& row : kOptionRows)
    add_row(app, row, parsed, help_of(row, remembered_at, remembered));
  const std::string& sim = parsed.sim;
  const std::string& log_every = parsed.log_every;
  const std::string& token_file = parsed.token_file;
  const std::string& timing = parsed.timing;
  const std::string& measure = parsed.measure;
  const bool& forget = parsed.forget;
  try {
    app.parse(argc, argv);
    if (forget && options->remember) throw CLI::ExcludesError("--forget", "--remember");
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
  options->remembered_at = remembered_at;
  if (forget) {
    if (remembered_at.empty()) {
      std::fprintf(stderr, "tovraks: no home directory to forget the ports in (HOME is not set)\n");
      return kExitUsage;
    }
    if (std::remove(remembered_at.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "tovraks: cannot forget the remembered ports in %s: %s\n",
                   remembered_at.c_str(), std::strerror(errno));
      return kExitUsage;
    }
    std::fprintf(stderr, "tovraks: no ports remembered now (%s removed)\n", remembered_at.c_str());
    return kExitOk;
  }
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
  // The menu's start has nothing to go by: no port remembered, or a
  // remembered device gone (unplugged, renamed). The command line wins.
  const auto gone = [](const std::string& port) {
    struct stat st;
    return !port.empty() && port.rfind("sim:", 0) != 0 && port.rfind("io:", 0) != 0 &&
           stat(port.c_str(), &st) != 0;
  };
  options->choose_ports = options->desktop && sim.empty() && app.count("--com1") == 0 &&
                          app.count("--com2") == 0 && !options->remember &&
                          remembered_err.empty() &&
                          ((remembered.com1.empty() && remembered.com2.empty()) ||
                           gone(remembered.com1) || gone(remembered.com2));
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
