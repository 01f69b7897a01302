// The serial library's side of a serial device: the DeviceOps table over
// libserialport. The only file that sees the library.
#include <libserialport.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/serial/device.h"

namespace {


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
}  // namespace

extern const DeviceOps kSerialLibraryOps = kLibOps;

std::uint8_t msr_of_signals(unsigned flags) { return kMsrOfSignals[flags & 15]; }
