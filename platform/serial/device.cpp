// A serial device through the OS driver: MCR drives RTS and DTR, MSR reads
// the modem status, LCR and the divisor latch set the line format. Also the
// port list and the USB adapter warning.
#include "platform/serial/private/device.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/serial/private/charge_timer.h"
#include "platform/serial/port.h"

namespace {

const DeviceOps* g_ops = &kSerialLibraryOps;

// ---- The device behind the 8250 register model ----------------------------------

class Device final : private UartLines {
 public:
  Device(std::string path, PortTiming timing, const std::string& pps_path)
      : path_(std::move(path)), timer_(make_charge_timer(timing, pps_path)), pps_path_(pps_path) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool open(std::string* err) {
    DeviceCause cause;
    handle_ = g_ops->open(path_.c_str(), &cause);
    if (!handle_) {
      *err = device_open_failure_message(path_, cause.code, cause.text);
      return false;
    }
    opened_lines();
    if (timer_ && !timer_->open(os_fd_, path_, err)) {
      close();
      return false;
    }
    return true;
  }

  void close() {
    if (timer_) timer_->close();
    if (!handle_) return;
    g_ops->set_lines(handle_, false, false);
    os_fd_ = -1;
    g_ops->close(handle_);
    handle_ = nullptr;
  }

  // Another thread's view: only the descriptor, set at each open.
  void lower_from_outside() {
    int fd = os_fd_.load();
    int lines = TIOCM_RTS | TIOCM_DTR;
    if (fd >= 0) ioctl(fd, TIOCMBIC, &lines);
  }

  void write(unsigned offset, std::uint8_t value) { uart_.write(offset, value); }
  std::uint8_t read(unsigned offset) { return uart_.read(offset); }
  bool failed() const { return failed_; }
  bool timed() const { return timer_ != nullptr; }

  // The charge after RTS rose, timed by the kernel; a failure reads as an
  // open circuit, as a failed read does.
  void timed_charge(double bound, TimedCharge* out) {
    *out = {};
    if (failed_ || !handle_ || !timer_ready_) {
      open_shown_ = true;
      return;
    }
    const ChargeOutcome o = timer_->charge(bound);
    if (o.failed) {
      fail(DeviceCause{0, o.cause});
      open_shown_ = true;
      return;
    }
    out->count = o.count;
    out->disturbed = o.disturbed;
  }

  std::string timing_modes() { return timing_modes_line(os_fd_, path_, pps_path_); }

 private:
  std::uint8_t read_msr() override {
    // The count loop's look at DCD: one driver query.
    bool first = first_look_;
    first_look_ = false;
    int s = failed_ ? -1 : g_ops->signals(handle_);
    if (s < 0) {
      if (!failed_) fail();
      // Inside a count too: the count a failed read ends is no count, and
      // the meter shows the open circuit.
      if (first || rts_) open_shown_ = true;
      return 0;  // DCD inactive: the cycle ends as an open circuit
    }
    return static_cast<std::uint8_t>(s);
  }

  void opened_lines() {
    os_fd_ = g_ops->fd ? g_ops->fd(handle_) : -1;
    failed_ = open_shown_ = false;
    rts_ = dtr_ = false;  // the open lowered both
    if (have_format_) g_ops->set_format(handle_, format_);
  }

  void set_format(const LineFormat& f) override {
    if (f.baud == 0 || (have_format_ && f == format_)) return;
    format_ = f;
    have_format_ = true;
    if (handle_ && !failed_) g_ops->set_format(handle_, f);
  }

  void write_mcr(std::uint8_t value) override {
    bool rts = value & kMcrRts, dtr = value & kMcrDtr;
    const bool rise = rts && !rts_asked_;
    rts_asked_ = rts;
    if (rise) first_look_ = true;
    if (failed_) {
      // A port that failed stays failed until a cycle has found DCD inactive
      // at its first look (the meter shows an open circuit and stops); the
      // next charge (Enter starting it again) opens it anew, silently
      // whether or not that works.
      if (!rise || !open_shown_) {
        // Lowered RTS still goes out where the device takes it: the capacitor
        // discharges while the meter stands.
        if (handle_ && rts_ && !rts && g_ops->set_lines(handle_, false, dtr)) rts_ = false;
        return;
      }
      os_fd_ = -1;
      if (handle_) g_ops->close(handle_);
      DeviceCause ignored;
      handle_ = g_ops->open(path_.c_str(), &ignored);
      if (!handle_) return;
      opened_lines();
      std::string ignored_why;
      timer_ready_ = !timer_ || timer_->open(os_fd_, path_, &ignored_why);
      first_look_ = true;
    }
    if (rts == rts_ && dtr == dtr_) return;
    const bool timed_rise = timer_ && rts && !rts_;
    if (timed_rise) timer_->before_rise();
    if (!g_ops->set_lines(handle_, rts, dtr)) {
      fail();
      return;
    }
    if (timed_rise) timer_->after_rise();
    rts_ = rts;
    dtr_ = dtr;
    reported_ = false;  // the port works: a later failure is a new one
  }

  void fail() {
    DeviceCause cause;
    g_ops->last_cause(&cause);
    fail(cause);
  }

  void fail(const DeviceCause& cause) {
    failed_ = true;
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "tovraks: %s\n", device_failure_message(path_, cause).c_str());
  }

  std::string path_;
  Uart8250 uart_{this};
  void* handle_ = nullptr;
  std::atomic<int> os_fd_{-1};
  bool failed_ = false;    // reads give MSR 0 until a reopen works
  bool reported_ = false;  // the line for this failure is out
  bool rts_asked_ = false;   // RTS as the program last wrote it
  bool first_look_ = false;  // the next MSR read is a cycle's first
  bool open_shown_ = false;  // a failed first look: the meter saw an open circuit
  bool rts_ = false, dtr_ = false;  // the lines as last set on the device
  LineFormat format_;
  bool have_format_ = false;
  std::unique_ptr<ChargeTimer> timer_;  // null: the count loop counts
  std::string pps_path_;
  bool timer_ready_ = true;  // false while a reopen found the timing gone
};

std::string usb_details(const PortEntry& e) {
  std::string out;
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    if (!out.empty()) out += ' ';
    out += s;
  };
  add(e.usb_manufacturer);
  add(e.usb_product);
  if (e.usb_vid >= 0 && e.usb_pid >= 0) {
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", e.usb_vid & 0xFFFF, e.usb_pid & 0xFFFF);
    add(id);
  }
  return out;
}

}  // namespace

void device_set_ops(const DeviceOps* ops) { g_ops = ops ? ops : &kSerialLibraryOps; }

std::string format_port_line(const PortEntry& e) {
  std::string line = e.name + "  ";
  std::string details;
  switch (e.transport) {
    case PortTransport::native: line += "native"; break;
    case PortTransport::usb:
      line += "usb";
      details = usb_details(e);
      break;
    case PortTransport::bluetooth:
      line += "bluetooth";
      details = e.bluetooth_address;
      break;
  }
  if (!details.empty()) line += " " + details;
  if (!e.by_id.empty()) line += "  " + e.by_id;
  return line;
}

void add_by_id_names(std::vector<PortEntry>* entries, const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;  // no udev, or no adapter it names
  std::vector<std::string> links;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') links.push_back(dir + "/" + e->d_name);
  closedir(d);
  std::sort(links.begin(), links.end());  // the same choice every time
  for (PortEntry& entry : *entries) {
    struct stat device;
    if (stat(entry.name.c_str(), &device) != 0) continue;
    for (const std::string& link : links) {
      struct stat target;
      if (stat(link.c_str(), &target) == 0 && target.st_dev == device.st_dev && target.st_ino == device.st_ino) {
        entry.by_id = link;
        break;
      }
    }
  }
}

std::string usb_warning(int com, const PortEntry& e) {
  if (e.transport != PortTransport::usb) return {};
  std::string details = usb_details(e);
  return "COM" + std::to_string(com) + " is " + e.name + ", a USB serial adapter" +
         (details.empty() ? "" : " (" + details + ")") +
         ": readings below about 1 \u00b5F will be coarse, because a USB adapter answers "
         "a modem-status query only about once a millisecond";
}

std::string device_failure_message(const std::string& path, const DeviceCause& cause) {
  return "serial port " + path + " failed: " +
         (cause.text.empty() ? std::string("unknown error") : cause.text) +
         "; measuring stops, Enter tries the port again";
}

std::string device_open_failure_message(const std::string& path, int code,
                                        const std::string& cause) {
  std::string head = "cannot open serial port " + path + ": ";
  std::string why = cause.empty() ? (code ? std::strerror(code) : "unknown error") : cause;
  switch (code) {
    case ENOENT: case ENODEV: case ENXIO:
      return head + "no such device (" + why + "); tovraks --list-ports shows the ports there are";
    case EACCES: case EPERM:
      return head + why + "; join the dialout group (sudo usermod -aG dialout $USER) "
             "and log in again";
    case ENOTTY: case EINVAL:
      return head + "not a serial port (" + why + ")";
    case EBUSY:
      return head + "in use by another program: " + why + "; only one program at a time can use a port";
    default:
      return head + why;
  }
}

void device_warn_if_usb(int com, const std::string& path) {
  PortEntry e;
  if (!g_ops->describe(path.c_str(), &e)) return;
  std::string w = usb_warning(com, e);
  if (!w.empty()) std::fprintf(stderr, "tovraks: %s\n", w.c_str());
}

bool list_ports_print(std::string* err) {
  std::vector<PortEntry> entries;
  if (!g_ops->list(&entries, err)) return false;
  add_by_id_names(&entries, kSerialByIdDir);
  for (const PortEntry& e : entries) std::printf("%s\n", format_port_line(e).c_str());
  if (entries.empty()) std::fprintf(stderr, "tovraks: no serial ports found\n");
  std::fflush(stdout);
  return true;
}

bool list_port_names(std::vector<std::string>* names, std::string* err) {
  std::vector<PortEntry> entries;
  if (!g_ops->list(&entries, err)) return false;
  add_by_id_names(&entries, kSerialByIdDir);
  for (const PortEntry& e : entries) names->push_back(e.by_id.empty() ? e.name : e.by_id);
  return true;
}

PortBackend device_backend(const std::string& path, PortTiming timing, const std::string& pps_path) {
  PortBackend b{};
  auto* device = new Device(path, timing, pps_path);
  b.self = device;
  if (device->timed())
    b.timed_charge = [](void* self, double bound, TimedCharge* charge) {
      static_cast<Device*>(self)->timed_charge(bound, charge);
      return true;
    };
  b.timing_modes = [](void* self) { return static_cast<Device*>(self)->timing_modes(); };
  b.open = [](void* self, std::string* err) { return static_cast<Device*>(self)->open(err); };
  b.close = [](void* self) { static_cast<Device*>(self)->close(); };
  b.lower_from_outside = [](void* self) { static_cast<Device*>(self)->lower_from_outside(); };
  b.write = [](void* self, unsigned offset, std::uint8_t value) {
    static_cast<Device*>(self)->write(offset, value);
  };
  b.read = [](void* self, unsigned offset) { return static_cast<Device*>(self)->read(offset); };
  b.destroy = [](void* self) { delete static_cast<Device*>(self); };
  b.failed = [](void* self) { return static_cast<Device*>(self)->failed(); };
  b.name = path;
  return b;
}
