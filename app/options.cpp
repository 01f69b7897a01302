#include "app/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "platform/serial/serial.h"

namespace {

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
  CLI::App app{"tovraks: a capacitance meter on a serial port's RTS and DCD lines", "tovraks"};
  app.set_version_flag("-V,--version", std::string("tovraks ") + TOVRAKS_VERSION);
  std::string sim;
  app.add_option("--com1", c.com1, "what COM1 is: a device path, io:ADDR or sim:CAP[,read=TIME]")
      ->capture_default_str();
  app.add_option("--com2", c.com2, "what COM2 is: a device path, io:ADDR or sim:CAP[,read=TIME]")
      ->capture_default_str();
  app.add_option("--sim", sim,
                 "both ports are simulated probes with capacitor CAP (100n, 4.7uF, open, stuck); "
                 "CAP,read=TIME makes each read take TIME, as a slow port's does (stuck,read=1ms)")
      ->check(check_capacitance);
  app.add_option("--scale", c.scale, "window scale (default: the largest that fits the desktop)")
      ->check(CLI::Range(1, 8));
  app.add_flag("--fullscreen", c.fullscreen, "the window fills the screen, the picture centred in it");
  app.add_flag("--mute", c.mute, "no tone from the speaker");
  app.add_flag("--headless", c.headless, "no window; the screen exists only in memory");
  app.add_option("--keys", c.keys, "keys typed in order: 1 y Enter F1 C-F1 A-n +500ms shot:FILE ...");
  app.add_option("--keys-file", c.keys_file,
                 "more keys from FILE after those of --keys: the same tokens, any white space between; a # that begins a token comments out the rest of its line");
  app.add_option("--screenshot", c.screenshot, "write the screen as PNG to FILE when the program ends");
  app.add_flag("--virtual-time", c.virtual_time, "run clock, delays and simulated probe on a modelled clock");
  app.add_option("--tone-log", c.tone_log, "log every speaker change as 'MILLISECONDS FREQUENCY'");
  app.add_option("--log", c.reading_log, "write one CSV line per measuring cycle to FILE (- for standard output)");
  app.add_flag("--realtime", c.realtime, "real-time scheduling, locked memory and one pinned CPU where allowed");
  app.add_option("--kor", options->kor, "the calibration factor file (default const.kor in the current directory)");
  app.add_flag("--kor-state", options->kor_state,
               "the factor file in $XDG_STATE_HOME/tovraks/const.kor (default ~/.local/state), as the desktop entry starts it");
  app.add_option("--scpi", c.scpi,
                 "remote control by SCPI on TCP [ADDR:]PORT (address 127.0.0.1 unless named), or - for standard input and output")
      ->type_name("[ADDR:]PORT");
  app.add_option("--web", c.web,
                 "the meter's web page, metrics and identification on HTTP [ADDR:]PORT (address 127.0.0.1 unless named)")
      ->type_name("[ADDR:]PORT");
  std::string token_file;
  app.add_option("--remote-token", token_file,
                 "the token a client beyond loopback must give (first line of FILE); without it one is made and printed")
      ->type_name("FILE");
  app.add_flag("--list-ports", options->list_ports, "list this computer's serial ports and exit");
  app.add_option("--check-port", options->check_port,
                 "check the wiring on PORT: raise and lower RTS, watch DCD, CTS, DSR and RI, say what it means, exit");
  // The argument names the manual page uses; a range's own text would only
  // repeat them.
  const std::pair<const char*, const char*> kArgNames[] = {
      {"--com1", "PORT"}, {"--com2", "PORT"},       {"--sim", "CAP"},       {"--scale", "N"},
      {"--keys", "TOKENS"}, {"--screenshot", "FILE"}, {"--tone-log", "FILE"}, {"--log", "FILE"},
      {"--kor", "FILE"}, {"--keys-file", "FILE"}, {"--check-port", "PORT"}};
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
    if (!token_file.empty()) read_token(token_file, &c.remote_token);
    // Answers and log lines would mix on one standard output.
    if (c.scpi == "-" && c.reading_log == "-")
      throw CLI::ValidationError("--scpi -", "standard output is the answers'; --log - cannot share it");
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
  if (!sim.empty()) c.com1 = c.com2 = "sim:" + sim;
  c.version = TOVRAKS_VERSION;
  return std::nullopt;
}
