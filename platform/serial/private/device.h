// A serial device through the OS driver, and this computer's list of ports.
//
// The calls into the serial library go through a small table of operations,
// so a test double can stand in for real hardware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial/private/backend.h"
#include "platform/serial/uart8250.h"

enum class PortTransport { native, usb, bluetooth };

struct PortEntry {
  std::string name;
  PortTransport transport = PortTransport::native;
  std::string usb_manufacturer, usb_product;
  int usb_vid = -1, usb_pid = -1;  // -1 when unknown
  std::string bluetooth_address;
  std::string by_id;  // udev's stable name for it (/dev/serial/by-id/...), or ""
};

struct DeviceCause {
  int code = 0;      // errno when known, else 0
  std::string text;  // the system's own words
};

struct DeviceOps {
  // Opens the device for this program alone (locked; EBUSY with the holder
  // as the cause when another has it) with RTS and DTR lowered at once; a
  // link such as a /dev/serial/by-id name goes by its device. Null and the
  // cause on failure.
  void* (*open)(const char* path, DeviceCause* cause);
  void (*close)(void* handle);
  // Sets RTS and DTR by one modem-line call for the lines it raises and one
  // for those it lowers, nothing else; false when the driver refuses.
  bool (*set_lines)(void* handle, bool rts, bool dtr);
  // Sets as much of the format as the device takes; refusals are quiet.
  void (*set_format)(void* handle, const LineFormat& format);
  // Modem status as MSR bits (DCD 0x80, RI 0x40, DSR 0x20, CTS 0x10); -1 on
  // failure. One driver query, nothing allocated.
  int (*signals)(void* handle);
  // The cause of the last failed call.
  void (*last_cause)(DeviceCause* cause);
  // What the system knows of a port without opening it; false if nothing.
  bool (*describe)(const char* path, PortEntry* entry);
  // Every serial port of this computer.
  bool (*list)(std::vector<PortEntry>* entries, std::string* err);
  // The OS file descriptor behind an open handle, -1 when there is none.
  int (*fd)(void* handle) = nullptr;
};

// The serial library's operations (libserialport_ops.cpp).
extern const DeviceOps kSerialLibraryOps;
// The operations in use; null restores the serial library's.
void device_set_ops(const DeviceOps* ops);

// Who else holds the device at path open, for the message that it is in
// use: "process 1234 (picocom)", or "" when no such process can be seen.
std::string port_holder(const std::string& path);

// MSR bits for the serial library's line flags (1 CTS, 2 DSR, 4 DCD, 8 RI).
std::uint8_t msr_of_signals(unsigned flags);

// Where udev keeps the stable names of serial ports: links to the devices.
constexpr const char* kSerialByIdDir = "/dev/serial/by-id";
// Gives each entry the name of the link in dir that leads to its device.
void add_by_id_names(std::vector<PortEntry>* entries, const std::string& dir);

// "NAME  TRANSPORT [details]  [BY-ID NAME]", for the port list.
std::string format_port_line(const PortEntry& entry);
// The warning for a COM port on a USB adapter, or "" for other transports.
std::string usb_warning(int com, const PortEntry& entry);
// The one line shown when a device fails while the meter runs.
std::string device_failure_message(const std::string& path, const DeviceCause& cause);
// Probes a configured device's transport (without opening it) and prints the
// USB warning when it applies.
void device_warn_if_usb(int com, const std::string& path);
