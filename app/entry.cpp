// Process entry: options, platform set-up, then the meter's own start-up.
#include <cstdio>
#include <string>

#include "app/kor_place.h"
#include "app/options.h"
#include "calib/calib.h"
#include "meter/meter.h"
#include "platform/serial/serial.h"

int main(int argc, char** argv) {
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
  if (options.kor_state && !state_kor_path(&options.kor, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitUsage;
  }
  kor_set_path(options.kor);
  if (!platform_setup(options.platform, &err)) {
    std::fprintf(stderr, "tovraks: %s\n", err.c_str());
    return kExitUsage;
  }
  meter_main();
}
