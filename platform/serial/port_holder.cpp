// Who holds a serial device open: the processes whose descriptors name it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>

#include "platform/serial/private/device.h"

namespace {

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// True when one of process pid's descriptors is the device rdev.
bool holds(const std::string& pid, dev_t rdev) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;  // gone, or not ours to look at
  bool found = false;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    if (!all_digits(e->d_name)) continue;
    if (stat((fds + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string port_holder(const std::string& path) {
  struct stat port;
  if (stat(path.c_str(), &port) != 0 || !S_ISCHR(port.st_mode)) return {};
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  const std::string self = std::to_string(getpid());
  std::string holder;
  while (dirent* e = readdir(proc)) {
    if (!all_digits(e->d_name) || self == e->d_name || !holds(e->d_name, port.st_rdev)) continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/") + e->d_name + "/comm"), name);
    holder = std::string("process ") + e->d_name + (name.empty() ? "" : " (" + name + ")");
    break;
  }
  closedir(proc);
  return holder;
}
