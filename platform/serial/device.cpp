// A serial device through libserialport: MCR drives RTS and DTR, MSR reads
// the modem status, LCR and the divisor latch set the line format. Also the
// port list and the USB adapter warning.
#include "platform/serial/device.h"

#include <libserialport.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/serial/port.h"

namespace {

// ---- libserialport ----------------------------------------------------------

struct LibPort {
  sp_port* port = nullptr;
  sp_port_config* lines = nullptr;  // only RTS and DTR set: the rest left as is
};

void lib_cause(sp_return result, DeviceCause* cause) {
  if (result == SP_ERR_FAIL) {
    cause->code = sp_last_error_code();
    char* text = sp_last_error_message();
    cause->text = text ? text : "";
    sp_free_error_message(text);
  } else if (result == SP_ERR_SUPP) {
    *cause = {0, "not supported by this port"};
  } else {
    *cause = {0, "invalid port"};
  }
}

void lib_free(LibPort* p) {
  if (p->lines) sp_free_config(p->lines);
  if (p->port) sp_free_port(p->port);
  delete p;
}

void* lib_open(const char* path, DeviceCause* cause) {
  auto* p = new LibPort;
  sp_return r = sp_get_port_by_name(path, &p->port);
  if (r != SP_OK) {
    // The library only says it found no port; the file system says why.
    struct stat st;
    if (stat(path, &st) != 0) {
      *cause = {errno, std::strerror(errno)};
    } else {
      lib_cause(r, cause);
      if (!S_ISCHR(st.st_mode)) *cause = {ENOTTY, std::strerror(ENOTTY)};
    }
    p->port = nullptr;
    lib_free(p);
    return nullptr;
  }
  r = sp_open(p->port, SP_MODE_READ_WRITE);
  if (r != SP_OK) {
    lib_cause(r, cause);
    lib_free(p);
    return nullptr;
  }
  // The tty driver raised RTS and DTR at open: lower both in one call.
  r = sp_new_config(&p->lines);
  if (r == SP_OK) r = sp_set_config_rts(p->lines, SP_RTS_OFF);
  if (r == SP_OK) r = sp_set_config_dtr(p->lines, SP_DTR_OFF);
  if (r == SP_OK) r = sp_set_config(p->port, p->lines);
  if (r != SP_OK) {
    lib_cause(r, cause);
    sp_close(p->port);
    lib_free(p);
    return nullptr;
  }
  return p;
}

void lib_close(void* handle) {
  auto* p = static_cast<LibPort*>(handle);
  sp_close(p->port);
  lib_free(p);
}

bool lib_set_lines(void* handle, bool rts, bool dtr) {
  auto* p = static_cast<LibPort*>(handle);
  sp_set_config_rts(p->lines, rts ? SP_RTS_ON : SP_RTS_OFF);
  sp_set_config_dtr(p->lines, dtr ? SP_DTR_ON : SP_DTR_OFF);
  return sp_set_config(p->port, p->lines) == SP_OK;
}

void lib_set_format(void* handle, const LineFormat& f) {
  // One call each, so a setting the adapter refuses (5 data bits on many USB
  // adapters) leaves the others in place; the format does not matter to the
  // measurement, so refusals are quiet.
  sp_port* port = static_cast<LibPort*>(handle)->port;
  sp_parity parity = f.parity == 'O' ? SP_PARITY_ODD
                     : f.parity == 'E' ? SP_PARITY_EVEN
                     : f.parity == 'M' ? SP_PARITY_MARK
                     : f.parity == 'S' ? SP_PARITY_SPACE
                                       : SP_PARITY_NONE;
  sp_set_baudrate(port, f.baud);
  sp_set_bits(port, f.data_bits);
  sp_set_stopbits(port, f.stop_bits);
  sp_set_parity(port, parity);
}

// MSR bits for each combination of the library's CTS, DSR, DCD and RI flags.
constexpr std::uint8_t kMsrOfSignals[16] = {
    0x00, 0x10, 0x20, 0x30, 0x80, 0x90, 0xA0, 0xB0,
    0x40, 0x50, 0x60, 0x70, 0xC0, 0xD0, 0xE0, 0xF0};
static_assert(SP_SIG_CTS == 1 && SP_SIG_DSR == 2 && SP_SIG_DCD == 4 && SP_SIG_RI == 8);

int lib_signals(void* handle) {
  sp_signal s;
  if (sp_get_signals(static_cast<LibPort*>(handle)->port, &s) != SP_OK) return -1;
  return kMsrOfSignals[s & 15];
}


void lib_last_cause(DeviceCause* cause) { lib_cause(SP_ERR_FAIL, cause); }

void lib_entry(const sp_port* port, PortEntry* e) {
  const char* name = sp_get_port_name(port);
  e->name = name ? name : "";
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      e->transport = PortTransport::kUsb;
      const char* m = sp_get_port_usb_manufacturer(port);
      const char* p = sp_get_port_usb_product(port);
      e->usb_manufacturer = m ? m : "";
      e->usb_product = p ? p : "";
      int vid = -1, pid = -1;
      if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        e->usb_vid = vid;
        e->usb_pid = pid;
      }
      break;
    }
    case SP_TRANSPORT_BLUETOOTH: {
      e->transport = PortTransport::kBluetooth;
      const char* a = sp_get_port_bluetooth_address(port);
      e->bluetooth_address = a ? a : "";
      break;
    }
    default:
      e->transport = PortTransport::kNative;
      break;
  }
}

bool lib_describe(const char* path, PortEntry* entry) {
  sp_port* port = nullptr;
  if (sp_get_port_by_name(path, &port) != SP_OK) return false;  // does not open it
  lib_entry(port, entry);
  sp_free_port(port);
  return true;
}

bool lib_list(std::vector<PortEntry>* entries, std::string* err) {
  sp_port** ports = nullptr;
  sp_return r = sp_list_ports(&ports);
  if (r != SP_OK) {
    DeviceCause cause;
    lib_cause(r, &cause);
    *err = "cannot list the serial ports: " + cause.text;
    return false;
  }
  for (sp_port** p = ports; *p; ++p) {
    PortEntry e;
    lib_entry(*p, &e);
    entries->push_back(std::move(e));
  }
  sp_free_port_list(ports);
  return true;
}

constexpr DeviceOps kLibOps = {lib_open,    lib_close,      lib_set_lines, lib_set_format,
                               lib_signals, lib_last_cause, lib_describe,  lib_list};
const DeviceOps* g_ops = &kLibOps;

// ---- The device as an 8250 ----------------------------------------------------

class Device {
 public:
  explicit Device(std::string path) : path_(std::move(path)) {}

  bool open(std::string* err) {
    DeviceCause cause;
    handle_ = g_ops->open(path_.c_str(), &cause);
    if (!handle_) {
      *err = device_open_failure_message(path_, cause.code, cause.text);
      return false;
    }
    opened_lines();
    return true;
  }

  void close() {
    if (!handle_) return;
    g_ops->set_lines(handle_, false, false);
    g_ops->close(handle_);
    handle_ = nullptr;
  }

  void write(unsigned offset, std::uint8_t value) {
    bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
      case kUartDll: if (dlab) dll_ = value; break;  // else THR: nothing is sent
      case kUartDlm: (dlab ? dlm_ : ier_) = value; break;
      case kUartLcr:
        lcr_ = value;
        if (!(value & kLcrDlab)) apply_format();
        break;
      case kUartMcr: set_mcr(value); break;
      case kUartScr: scr_ = value; break;
      default: break;
    }
  }

  std::uint8_t read(unsigned offset) {
    if (offset == kUartMsr) {
      // The count loop's look at DCD: one driver query.
      if (failed_) return 0;
      int s = g_ops->signals(handle_);
      if (s < 0) {
        fail();
        return 0;  // DCD inactive: the cycle ends as an open circuit
      }
      return static_cast<std::uint8_t>(s);
    }
    bool dlab = lcr_ & kLcrDlab;
    switch (offset) {
      case kUartDll: return dlab ? dll_ : 0;
      case kUartDlm: return dlab ? dlm_ : ier_;
      case kUartIir: return kIirNoInterrupt;
      case kUartLcr: return lcr_;
      case kUartMcr: return mcr_;
      case kUartLsr: return kLsrTransmitterIdle;
      case kUartScr: return scr_;
      default: return 0xFF;
    }
  }

 private:
  void opened_lines() {
    failed_ = false;
    rts_ = dtr_ = false;  // the open lowered both
    if (have_format_) g_ops->set_format(handle_, format_);
  }

  void apply_format() {
    LineFormat f = line_format(lcr_, static_cast<std::uint16_t>(dlm_ << 8 | dll_));
    if (f.baud == 0 || (have_format_ && f == format_)) return;
    format_ = f;
    have_format_ = true;
    if (handle_ && !failed_) g_ops->set_format(handle_, f);
  }

  void set_mcr(std::uint8_t value) {
    mcr_ = value;
    if (failed_) {
      // A port that failed gets another chance at each MCR write (the meter
      // writes one when Enter starts it again); silent whether or not it works.
      if (handle_) g_ops->close(handle_);
      DeviceCause ignored;
      handle_ = g_ops->open(path_.c_str(), &ignored);
      if (!handle_) return;
      opened_lines();
    }
    bool rts = value & kMcrRts, dtr = value & kMcrDtr;
    if (rts == rts_ && dtr == dtr_) return;
    if (!g_ops->set_lines(handle_, rts, dtr)) {
      fail();
      return;
    }
    rts_ = rts;
    dtr_ = dtr;
    reported_ = false;  // the port works: a later failure is a new one
  }

  void fail() {
    failed_ = true;
    if (reported_) return;
    reported_ = true;
    DeviceCause cause;
    g_ops->last_cause(&cause);
    std::fprintf(stderr, "tovraks: %s\n", device_failure_message(path_, cause).c_str());
  }

  std::string path_;
  void* handle_ = nullptr;
  bool failed_ = false;    // reads give MSR 0 until a reopen works
  bool reported_ = false;  // the line for this failure is out
  bool rts_ = false, dtr_ = false;
  std::uint8_t lcr_ = 0, dll_ = 0, dlm_ = 0, ier_ = 0, mcr_ = 0, scr_ = 0;
  LineFormat format_;
  bool have_format_ = false;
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

std::uint8_t msr_of_signals(unsigned flags) { return kMsrOfSignals[flags & 15]; }

void device_set_ops(const DeviceOps* ops) { g_ops = ops ? ops : &kLibOps; }

LineFormat line_format(std::uint8_t lcr, std::uint16_t divisor) {
  LineFormat f;
  f.baud = divisor ? 115200 / divisor : 0;
  f.data_bits = 5 + (lcr & 0x03);
  f.stop_bits = (lcr & 0x04) ? 2 : 1;  // 1.5 with 5 data bits: the nearest is 2
  static constexpr char kParity[8] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
  f.parity = kParity[(lcr >> 3) & 0x07];
  return f;
}

std::string format_port_line(const PortEntry& e) {
  std::string line = e.name + "  ";
  std::string details;
  switch (e.transport) {
    case PortTransport::kNative: line += "native"; break;
    case PortTransport::kUsb: line += "usb"; details = usb_details(e); break;
    case PortTransport::kBluetooth: line += "bluetooth"; details = e.bluetooth_address; break;
  }
  if (!details.empty()) line += " " + details;
  return line;
}

std::string usb_warning(int com, const PortEntry& e) {
  if (e.transport != PortTransport::kUsb) return {};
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
      return head + "busy, another program is using it (" + why + ")";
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
  for (const PortEntry& e : entries) std::printf("%s\n", format_port_line(e).c_str());
  if (entries.empty()) std::fprintf(stderr, "tovraks: no serial ports found\n");
  std::fflush(stdout);
  return true;
}

PortBackend device_backend(const std::string& path) {
  PortBackend b{};
  b.self = new Device(path);
  b.open = [](void* self, std::string* err) { return static_cast<Device*>(self)->open(err); };
  b.close = [](void* self) { static_cast<Device*>(self)->close(); };
  b.write = [](void* self, unsigned offset, std::uint8_t value) {
    static_cast<Device*>(self)->write(offset, value);
  };
  b.read = [](void* self, unsigned offset) { return static_cast<Device*>(self)->read(offset); };
  b.destroy = [](void* self) { delete static_cast<Device*>(self); };
  b.name = path;
  return b;
}
