// The router: COM1 at 0x3F8 and COM2 at 0x2F8, eight registers each, to
// whichever backend the port was configured with. Backends open at the first
// access to their port, so only the port the user chose is ever touched.
#include "platform/serial/port.h"

#include <algorithm>
#include <cstdio>

#include "platform/bios/bios.h"
#include "platform/bios/vclock.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/serial/private/backend.h"
#include "platform/serial/private/charge_timer.h"
#include "platform/serial/private/device.h"
#include "platform/serial/private/sim_probe.h"

namespace {

constexpr unsigned kComBase[2] = {0x3F8, 0x2F8};
constexpr unsigned kRegisterMask = 7;
constexpr unsigned char kNoDevice = 0xFF;  // what an empty ISA address reads

struct Slot {
  PortBackend backend{};
  bool configured = false;
  bool opened = false;
  bool simulated = false;              // sim:...
  std::uint64_t measured_read_ns = 0;  // 0: not measured yet
  std::string refusal;  // why it cannot be used with the timing asked; "" if it can
};

// Batches of reads timed for a port's read cost; the median of them stands.
constexpr int kReadsTimed = 5, kReadsPerBatch = 16;

Slot g_slots[2];
PortClockNow g_now = clock_ns;
PortClockAdvance g_advance = clock_advance_ns;
PortTiming g_timing = PortTiming::count;
std::string g_pps_path;
void (*g_opened)(int com, const char* name) = nullptr;

// What a timed port's rest spins at its end: a process woken on time is
// back within this.
constexpr std::uint64_t kTimedRestSpinNs = 100000;

const char* timing_name(PortTiming t) { return t == PortTiming::edges ? "edges" : "pps"; }

void release(Slot& s) {
  if (s.opened) s.backend.close(s.backend.self);
  if (s.configured && s.backend.destroy) s.backend.destroy(s.backend.self);
  s = Slot{};
}

// The exit list closes the window and the other ports.
[[noreturn]] void open_failed(const std::string& why) { exit_with_error(kExitPort, why.c_str()); }

inline Slot* slot_of(unsigned port) {
  unsigned base = port & ~kRegisterMask;
  int i = base == kComBase[0] ? 0 : base == kComBase[1] ? 1 : -1;
  if (i < 0 || !g_slots[i].configured) return nullptr;
  Slot* s = &g_slots[i];
  if (!s->opened) {
    if (!s->refusal.empty()) exit_with_error(kExitUsage, s->refusal.c_str());
    std::string why;
    if (!s->backend.open(s->backend.self, &why)) open_failed(why);
    s->opened = true;
    // A device's count takes real time, which a modelled clock's rest does
    // not give back: the capacitor would never discharge.
    if (clock_is_virtual() && !s->simulated)
      exit_with_error(kExitUsage,
                      (s->backend.name + ": --virtual-time runs simulated probes only (sim:CAP); "
                                         "a serial device's count takes real time")
                          .c_str());
    if (g_opened) g_opened(i + 1, s->backend.name.c_str());
  }
  return s;
}

}  // namespace

void port_open(unsigned base) { slot_of(base); }

void ports_on_open(void (*opened)(int com, const char* name)) { g_opened = opened; }

void outportb(unsigned port, unsigned char value) {
  if (Slot* s = slot_of(port)) s->backend.write(s->backend.self, port & kRegisterMask, value);
}

unsigned char inportb(unsigned port) {
  Slot* s = slot_of(port);
  g_advance(s ? s->backend.read_cost_ns : kPortReadCostNs);
  if (s) return s->backend.read(s->backend.self, port & kRegisterMask);
  return kNoDevice;
}

PortRead port_read_resolved(unsigned port) {
  Slot* s = slot_of(port);
  if (!s) return {[](void*, unsigned) { return kNoDevice; }, nullptr, 0};
  // Only the virtual clock (or a test's) is charged for each read, as
  // inportb charges it; on the real clock the charge would do nothing.
  if (g_advance == clock_advance_ns && !clock_is_virtual())
    return {s->backend.read, s->backend.self, port & kRegisterMask};
  return {[](void* self, unsigned offset) {
            Slot* slot = static_cast<Slot*>(self);
            g_advance(slot->backend.read_cost_ns);
            return slot->backend.read(slot->backend.self, offset);
          },
          s, port & kRegisterMask};
}

bool port_timed_charge(unsigned base, double bound, TimedCharge* charge) {
  Slot* s = slot_of(base);
  return s && s->backend.timed_charge && s->backend.timed_charge(s->backend.self, bound, charge);
}

bool port_failed(unsigned base) {
  Slot* s = slot_of(base);
  return s && s->backend.failed && s->backend.failed(s->backend.self);
}

std::uint64_t port_read_cost_ns(unsigned base) {
  Slot* s = slot_of(base);
  if (!s) return 0;
  if (s->backend.timed_charge) return kTimedNsPerCount;
  // A simulated probe's reads take what it models, on any clock: its
  // schedule, which a measurement would see through its catching up.
  if (sim_probe_of(&s->backend)) return s->backend.read_cost_ns;
  if (s->measured_read_ns == 0) {
    // Batches of reads back to back, after one that meets a paced port's
    // schedule: a batch's mean is what a pass of a loop of reads costs, the
    // loop's own time and a paced port's schedule included. The median batch
    // stands, so one batch held up by a preemption does not.
    inportb(base + kUartMsr);
    std::uint64_t took[kReadsTimed];
    std::uint64_t last = g_now();
    for (std::uint64_t& t : took) {
      for (int n = 0; n < kReadsPerBatch; ++n) inportb(base + kUartMsr);
      const std::uint64_t now = g_now();
      t = std::max<std::uint64_t>(1, (now - last + kReadsPerBatch / 2) / kReadsPerBatch);
      last = now;
    }
    std::nth_element(took, took + kReadsTimed / 2, took + kReadsTimed);
    s->measured_read_ns = took[kReadsTimed / 2];
  }
  return s->measured_read_ns;
}

bool port_configure(int com, const std::string& port_name, std::string* err) {
  if (com != 1 && com != 2) {
    *err = "no such port: COM" + std::to_string(com);
    return false;
  }
  PortBackend b{};
  // A simulated probe runs on the ports' clock, whichever that is then.
  const SimClock clock{port_clock_now, port_clock_is_wall, port_clock_advance};
  if (port_name.rfind("sim:", 0) == 0) {
    std::string cap = port_name.substr(4);
    // The settings after the capacitor: only ",read=TIME" so far.
    std::uint64_t read_ns = 0;
    if (const std::size_t comma = cap.find(','); comma != std::string::npos) {
      const std::string setting = cap.substr(comma + 1);
      cap.resize(comma);
      if (setting.rfind("read=", 0) != 0 || !parse_read_time(setting.substr(5), &read_ns)) {
        *err = port_name + ": not a read time setting (like ,read=1ms or ,read=250us): ," + setting;
        return false;
      }
    }
    double farads = 0;
    if (cap == "open") {
      b = sim_backend(SimKind::open, 0, clock);
    } else if (cap == "stuck") {
      b = sim_backend(SimKind::stuck, 0, clock);
    } else if (parse_capacitance(cap, &farads)) {
      b = sim_backend(SimKind::capacitor, farads, clock);
    } else {
      *err = port_name + ": not a capacitance (like 22p, 100n, 4.7uF, 1m), open or stuck";
      return false;
    }
    if (read_ns != 0) {
      sim_probe_of(&b)->set_read_time_ns(read_ns);
      b.read_cost_ns = read_ns;
    }
  } else if (port_name.rfind("io:", 0) == 0) {
    unsigned address = 0;
    if (!parse_io_address(port_name.substr(3), &address)) {
      *err = port_name + ": not an I/O port address (like io:0x3F8 or io:1016)";
      return false;
    }
    b = direct_io_backend(address);
  } else if (port_name.empty()) {
    *err = "COM" + std::to_string(com) + ": no port given";
    return false;
  } else {
    b = device_backend(port_name, g_timing, g_pps_path);
    device_warn_if_usb(com, port_name);  // before the window opens, without opening the port
  }
  b.name = port_name;
  Slot& slot = g_slots[com - 1];
  release(slot);
  slot.backend = b;
  slot.configured = true;
  slot.simulated = port_name.rfind("sim:", 0) == 0;
  // Only a serial device is timed by the kernel; the other port may be anything until it is chosen.
  if (g_timing != PortTiming::count && !b.timed_charge)
    slot.refusal = port_name + ": --timing " + timing_name(g_timing) +
                   " needs a serial device (a /dev path): the kernel times the edges there";
  return true;
}

void port_set_timing(PortTiming timing, const std::string& pps_path) {
  g_timing = timing;
  g_pps_path = pps_path;
  // The meter sleeps through the rest with RTS low too, all but its end: a
  // rest that wakes late is caught by the rule for held rests.
  if (timing != PortTiming::count) clock_set_wait_spin_ns(kTimedRestSpinNs);
}

void ports_close_all() {
  for (Slot& s : g_slots) {
    if (!s.opened) continue;
    s.backend.close(s.backend.self);
    s.opened = false;
  }
}

void ports_lower_from_outside() {
  // configured is set before the instrument's thread starts; opened is its.
  for (Slot& s : g_slots)
    if (s.configured && s.backend.lower_from_outside) s.backend.lower_from_outside(s.backend.self);
}

PortBackend* port_backend(int com) {
  if ((com != 1 && com != 2) || !g_slots[com - 1].configured) return nullptr;
  return &g_slots[com - 1].backend;
}

SimProbe* sim_probe(int com) { return sim_probe_of(port_backend(com)); }

void port_set_time_source(PortClockNow now, PortClockAdvance advance) {
  g_now = now ? now : clock_ns;
  g_advance = advance ? advance : clock_advance_ns;
}

std::uint64_t port_clock_now() { return g_now(); }

void port_clock_advance(std::uint64_t ns) { g_advance(ns); }

bool port_clock_is_wall() { return g_now == clock_ns && !clock_is_virtual(); }
