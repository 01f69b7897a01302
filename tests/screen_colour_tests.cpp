// Drawing gives back the current colour it found, whatever it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/graphics/graph.h"
#include "platform/graphics/surface.h"
#include "platform/host/platform.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

// Queues the Enter that help() waits for; without a key in the queue the page would not close. The
// headless setup comes before initgraph so that the graphics start on it.
void queue_key() {
  PlatformConfig c;
  c.headless = true;
  c.keys = "Enter";
  std::string err;
  ASSERT_TRUE(platform_setup(c, &err)) << err;
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
}

TEST(CurrentColour, EveryRoutineButThePanelGivesItBack) {
  const struct {
    const char* name;
    std::function<void()> draw;
    std::function<void()> prepare = [] {};
  } routines[] = {
      {"fullbox", [] { fullbox(10, 10, 50, 50, 9); }},
      {"box", [] { box(10, 10, 50, 50, 9, 2); }},
      {"knopka fon 7", [] { knopka("Калибр", 0, 0, 170, 310, 7); }},
      {"knopka fon 12 pressed", [] { knopka("Старт", 1, 1, 259, 310, 12); }},
      {"knopka fon 0", [] { knopka("F2", 0, 0, 345, 210, 0); }},
      {"ind", [] { res_t = 12.34; ind(); }},
      {"ind overflow", [] { res_t = 1e6; ind(); }},
      {"help", [] { help(); }, [] { queue_key(); }},
  };
  for (const auto& r : routines)
    for (int before : {0, 3, 7, 12, 15}) {
      surface_reset();
      r.prepare();
      // Set after prepare(), because the initgraph call in there can reset the current colour, and
      // directly before draw(), so that only the routine under test can change it.
      setcolor(before);
      r.draw();
      EXPECT_EQ(getcolor(), before) << r.name;
    }
  // The overflow case leaves res_t at 1e6, which must not leak into other tests.
  state_reset();
}

}  // namespace
