// Process entry: options, platform set-up, then the meter's own start-up.
#include <cstdio>
#include <string>

#include "app/kor_place.h"
#include "app/options.h"
#include "room/link.h"
#include "app/window_icon.h"
#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/output/output.h"
#include "platform/serial/serial.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard error must not become the log.
  output_std_fds_open();
  Options options;
  if (auto status = parse_options(argc, argv, &options)) return *status;
  std::string err;
  if (options.list_ports) {
    if (!list_ports_print(&err)) {
      std::fprintf(stderr, "tovraks: %s\n", err.c_str());
      return kExitPort;
    }
    return kExitOk;
  }
  // The wiring check opens the port as the count loop does and says which timings it takes.
  port_set_timing(options.check_port.empty() ? options.timing : PortTiming::count, options.pps);
  if (!options.check_port.empty()) return check_port_run(options.check_port);
  if (options.kor_state && !state_kor_path(&options.kor, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitUsage;
  }
  if (!options.kor_named) options.kor = kor_for_timing(options.kor, options.timing);
  kor_set_path(options.kor);
  if (options.platform.measure > 0) {
    // The start-up answered as the user would: COM1, no calibration; with no
    // factor the help page and the calibration's end take a key each.
    std::string kor_err;
    const bool calibrate = !kor_read(&kor_err) && kor_err.empty();
    options.platform.keys = calibrate ? "1 n n" : "1 n";
    if (calibrate)
      std::fprintf(stderr, "tovraks: no calibration factor in %s: calibrating first\n",
                   kor_path().c_str());
  }
  options.platform.icon = kWindowIcon;
  options.platform.icon_size = kWindowIconSize;
  output_protect(kor_path());
  // The room's commands are in place before the server takes a line.
  if (!options.platform.scpi.empty() || !options.platform.web.empty() || !options.platform.vxi11.empty())
    room_link_install(options.platform.version);
  if (!platform_setup(options.platform, &err)) {
    // An option's own setting that cannot be: as a wrong option is told.
    std::fprintf(stderr, "tovraks: %s%s\n", err.c_str(), err.rfind("--", 0) == 0 ? " (see --help)" : "");
    return kExitUsage;
  }
  run_hosted(meter_main);
}
