// The serial library's side of a serial device: the DeviceOps table over
// libserialport. The only file that sees the library.
#include <libserialport.h>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/serial/private/device.h"

namespace {

// The library's debug handler runs on every call, status reads included (a
// getenv each time): only a user who asks for its output pays for it.
void quiet_library() {
  static const bool done = [] {
    if (!std::getenv("LIBSERIALPORT_DEBUG")) sp_set_debug_handler(nullptr);
    return true;
  }();
  (void)done;
}

// The library finds a port by its name under /sys/class/tty, so a link such
// as /dev/serial/by-id/usb-... goes by the device it names.
std::string device_name(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? std::string(resolved) : std::string(path);
}

struct LibPort {
  sp_port* port = nullptr;
  int fd = -1;
  bool rts = false, dtr = false;  // as last set: a change is one modem-line call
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
  if (p->port) sp_free_port(p->port);
  delete p;
}

DeviceCause g_last;  // the cause of the last failed line change or status read

// The errno of a failed call as a cause.
void errno_cause(DeviceCause* cause) { *cause = {errno, std::strerror(errno)}; }

// Raises and lowers lines by one modem-line call each way, leaving the
// rest of the port's settings alone.
bool modem_lines(int fd, int raise, int lower) {
  if (raise && ioctl(fd, TIOCMBIS, &raise) != 0) return false;
  if (lower && ioctl(fd, TIOCMBIC, &lower) != 0) return false;
  return true;
}

// The port to one program: flock, as terminal programs take it, and the
// tty's exclusive mode, so that no other program opens it meanwhile.
bool take_port(LibPort* p, const std::string& name, DeviceCause* cause) {
  if (flock(p->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      errno_cause(cause);
      return false;
    }
    *cause = {EBUSY, port_holder(name)};
    return false;
  }
  if (ioctl(p->fd, TIOCEXCL) != 0) {
    errno_cause(cause);
    return false;
  }
  return true;
}

void* lib_open(const char* path, DeviceCause* cause) {
  quiet_library();
  const std::string name = device_name(path);
  auto* p = new LibPort;
  sp_return r = sp_get_port_by_name(name.c_str(), &p->port);
  if (r != SP_OK) {
    // The library only says it found no port; the file system says why: a
    // file that is there but no tty the library knows is no serial port.
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
      *cause = {errno, std::strerror(errno)};
    } else {
      *cause = {ENOTTY, std::strerror(ENOTTY)};
    }
    p->port = nullptr;
    lib_free(p);
    return nullptr;
  }
  r = sp_open(p->port, SP_MODE_READ_WRITE);
  if (r != SP_OK) {
    lib_cause(r, cause);
    if (cause->code == EBUSY) cause->text = port_holder(name);
    lib_free(p);
    return nullptr;
  }
  // The kernel raised RTS and DTR at the open (it does on every open of a
  // line whose speed is not 0), and the library set again what it found:
  // both go low in one call, before anything else is asked of the port.
  bool ok = sp_get_port_handle(p->port, &p->fd) == SP_OK;
  if (!ok) lib_cause(SP_ERR_FAIL, cause);
  if (ok && !modem_lines(p->fd, 0, TIOCM_RTS | TIOCM_DTR)) {
    errno_cause(cause);
    ok = false;
  }
  // No program this one starts inherits the port, nor with it the lock.
  if (ok) {
    const int flags = fcntl(p->fd, F_GETFD);
    if (flags < 0 || fcntl(p->fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      errno_cause(cause);
      ok = false;
    }
  }
  if (ok) ok = take_port(p, name, cause);
  if (!ok) {
    sp_close(p->port);
    lib_free(p);
    return nullptr;
  }
  return p;
}

void lib_close(void* handle) {
  auto* p = static_cast<LibPort*>(handle);
  sp_close(p->port);  // the last close ends the exclusive mode and the lock
  lib_free(p);
}


bool lib_set_lines(void* handle, bool rts, bool dtr) {
  auto* p = static_cast<LibPort*>(handle);
  int raise = 0, lower = 0;
  if (rts != p->rts) (rts ? raise : lower) |= TIOCM_RTS;
  if (dtr != p->dtr) (dtr ? raise : lower) |= TIOCM_DTR;
  if (!modem_lines(p->fd, raise, lower)) {
    errno_cause(&g_last);
    return false;
  }
  p->rts = rts;
  p->dtr = dtr;
  return true;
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
  if (sp_get_signals(static_cast<LibPort*>(handle)->port, &s) != SP_OK) {
    lib_cause(SP_ERR_FAIL, &g_last);
    return -1;
  }
  return kMsrOfSignals[s & 15];
}


void lib_last_cause(DeviceCause* cause) { *cause = g_last; }

void lib_entry(const sp_port* port, PortEntry* e) {
  const char* name = sp_get_port_name(port);
  e->name = name ? name : "";
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      e->transport = PortTransport::usb;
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
      e->transport = PortTransport::bluetooth;
      const char* a = sp_get_port_bluetooth_address(port);
      e->bluetooth_address = a ? a : "";
      break;
    }
    default: e->transport = PortTransport::native; break;
  }
}

bool lib_describe(const char* path, PortEntry* entry) {
  quiet_library();
  sp_port* port = nullptr;
  if (sp_get_port_by_name(device_name(path).c_str(), &port) != SP_OK) return false;  // does not open it
  lib_entry(port, entry);
  sp_free_port(port);
  return true;
}

bool lib_list(std::vector<PortEntry>* entries, std::string* err) {
  quiet_library();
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

int lib_fd(void* handle) {
  int fd = -1;
  return sp_get_port_handle(static_cast<LibPort*>(handle)->port, &fd) == SP_OK ? fd : -1;
}

constexpr DeviceOps kLibOps = {lib_open,    lib_close,      lib_set_lines, lib_set_format,
                               lib_signals, lib_last_cause, lib_describe,  lib_list, lib_fd};
}  // namespace

extern const DeviceOps kSerialLibraryOps = kLibOps;

std::uint8_t msr_of_signals(unsigned flags) { return kMsrOfSignals[flags & 15]; }
