/*
 * Brings the platform up inside the test's own process, then lets a test collect the writes that
 * reach a simulated port's probe.
 */
#include "tests/platform_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/graphics/graph.h"
#include "platform/host/platform.h"

void headless_platform_once(const std::string& com1, const std::string& com2) {
  static bool done = false;
  if (done) return;
  // Set before the work, so a failed setup is not tried again.
  done = true;
  PlatformConfig c;
  c.headless = true;
  c.virtual_time = true;
  c.mute = true;
  c.com1 = com1;
  c.com2 = com2;
  std::string err;
  if (!platform_setup(c, &err)) std::fprintf(stderr, "platform_setup: %s\n", err.c_str());
  int gd = 0, gm = 0;
  initgraph(&gd, &gm, "");
}

void record_sim_writes(int com, std::vector<SimWrite>* into) {
  SimProbe* p = sim_probe(com);
  if (!p) {
    ADD_FAILURE() << "COM" << com << " is not simulated";
    return;
  }
  // The vector travels as the hook's bare context pointer, so it must outlive the hook.
  p->set_write_hook(
      [](void* context, const SimWrite& w) { static_cast<std::vector<SimWrite>*>(context)->push_back(w); },
      into);
}
