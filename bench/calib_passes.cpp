// The automatic calibration's pass count, in the program's own threads,
// with its window presenting every step or headless: what presenting costs
// the count. Prints "passes N".
//
//   calib_passes [--window]     (a window needs DISPLAY)
#include <cstdio>
#include <cstring>
#include <string>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/host/platform.h"
#include "platform/lifecycle/lifecycle.h"
#include "state/state.h"

namespace {

void calibrate() {
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  if (graphresult() != grOk) {
    std::fprintf(stderr, "calib_passes: %s\n", grapherrormsg(graphresult()));
    exit_program(1);
  }
  avtokalibr();  // the script's Enter ends it
  std::printf("passes %.0f\n", wrem);
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  PlatformConfig c;
  c.com1 = c.com2 = "sim:100n";
  c.mute = true;
  c.headless = !(argc > 1 && std::strcmp(argv[1], "--window") == 0);
  c.keys = "Enter";
  std::string err;
  if (!platform_setup(c, &err)) {
    std::fprintf(stderr, "calib_passes: %s\n", err.c_str());
    return 2;
  }
  run_hosted(calibrate);
}
