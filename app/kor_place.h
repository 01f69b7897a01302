// Where the meter keeps what outlives a run when it is started from the
// desktop: the factor file in the user's state directory instead of whatever
// directory the launcher used, and the ports the user chose to remember.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/serial/serial.h"

// $XDG_STATE_HOME/tovraks/const.kor, or ~/.local/state/tovraks/const.kor
// when XDG_STATE_HOME is unset, empty or relative. Creates the missing
// directories (mode 0700). False with a one-line cause in err when there is
// no home directory or a directory cannot be made.
bool state_kor_path(std::string* path, std::string* err);

// The factor file of a timing mode: a timed charge's counts per nF are the
// probe circuit's, not the count loop's, so each mode keeps its own file
// beside const.kor (edges.kor, pps.kor); const.kor is the count loop's.
std::string kor_for_timing(const std::string& count_path, PortTiming timing);

// A small settings file read whole: opened without waiting (a FIFO or a
// device never holds the start up), a regular file only, at most limit
// bytes. missing: there is none; failed: err names the file and the cause.
enum class SmallFile { read, missing, failed };
SmallFile read_small_file(const std::string& path, std::size_t limit, std::string* text,
                          mode_t* mode, std::string* err);

// The remembered ports (--remember): $XDG_CONFIG_HOME/tovraks/tovraks.conf,
// or ~/.config/tovraks/tovraks.conf when XDG_CONFIG_HOME is unset, empty or
// relative; empty when there is no home directory. The file is text, one
// setting a line: "com1=PORT" and "com2=PORT"; empty lines and lines that
// begin with # are ignored.
std::string remembered_ports_path();
struct RememberedPorts {
  std::string com1, com2;  // empty: not remembered
};
// Reads the file at path: true with nothing set when there is none; false
// with a cause naming the file (and the line) when it cannot be read or
// holds anything else.
bool remembered_ports_read(const std::string& path, RememberedPorts* ports, std::string* err);
// Writes both ports to path, replacing the file whole (a new file renamed
// over it) and making the missing directories (mode 0700).
bool remembered_ports_write(const std::string& path, const RememberedPorts& ports, std::string* err);
