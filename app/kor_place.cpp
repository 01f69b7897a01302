/*
 * Works out the per-user paths for the factor file and the remembered ports, and reads and writes
 * the latter. Both paths come from base_dir, which yields an empty string when no home directory
 * is found; the callers check for that before appending a name. Only state_kor_path and
 * remembered_ports_write create directories, so looking up or reading the remembered ports leaves
 * the disk as it was. Failures come back as a return value plus a one-line cause in err, and
 * nothing here prints.
 */
#include "app/kor_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Two port names and a few comments; anything longer is not this file.
constexpr std::size_t kRememberedPortsBytes = 16 * 1024;

// An empty HOME counts as unset; the password database's entry for the real user id is tried next,
// and an empty result means neither gave a directory.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

// The base directory rules: the variable when it holds an absolute path
// (a relative one is ignored), otherwise fallback below the home directory;
// empty when there is no home directory.
std::string base_dir(const char* variable, const char* fallback) {
  std::string base;
  if (const char* value = std::getenv(variable); value && value[0] == '/') {
    base = value;
  } else {
    const std::string home = home_dir();
    // Without this return the path would start at the root, as in /.config.
    if (home.empty()) return {};
    base = home + "/" + fallback;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// mkdir -p: every missing directory of path, each with mode 0700.
bool make_dirs(const std::string& path, std::string* err) {
  // Starting at 1 skips the empty prefix before a leading slash: /a/b gives /a at 2 and /a/b at 4,
  // where the end of the string stands in for a slash.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *err = "cannot make the directory " + part + ": " + std::strerror(errno);
    return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the last component still
  // has to be proved a directory.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace

bool state_kor_path(std::string* path, std::string* err) {
  const std::string base = base_dir("XDG_STATE_HOME", ".local/state");
  if (base.empty()) {
    *err = "no home directory for the factor file (HOME is not set)";
    return false;
  }
  const std::string dir = base + "/tovraks";
  if (!make_dirs(dir, err)) return false;
  *path = dir + "/const.kor";
  return true;
}

std::string kor_for_timing(const std::string& count_path, PortTiming timing) {
  if (timing == PortTiming::count) return count_path;
  const std::size_t slash = count_path.rfind('/');
  // The slash stays in dir, so /x/const.kor becomes /x/edges.kor, and a bare const.kor becomes
  // edges.kor in the current directory.
  const std::string dir = slash == std::string::npos ? "" : count_path.substr(0, slash + 1);
  return dir + (timing == PortTiming::edges ? "edges.kor" : "pps.kor");
}

std::string remembered_ports_path() {
  const std::string base = base_dir("XDG_CONFIG_HOME", ".config");
  return base.empty() ? std::string() : base + "/tovraks/tovraks.conf";
}

SmallFile read_small_file(const std::string& path, std::size_t limit, std::string* text,
                          mode_t* mode, std::string* err) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return SmallFile::missing;
    *err = path + ": " + std::strerror(errno);
    return SmallFile::failed;
  }
  struct stat st;
  // Checked on the open descriptor rather than the path, so the type and mode belong to the very
  // file that is read next.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file";
    close(fd);
    return SmallFile::failed;
  }
  if (mode) *mode = st.st_mode;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = path + ": " + std::strerror(errno);
      close(fd);
      return SmallFile::failed;
    }
    if (n == 0) break;
    text->append(buf, static_cast<std::size_t>(n));
    // Tested after each block, so memory use stays within limit plus one buffer; a file of exactly
    // limit bytes passes. On this failure text still holds what was read.
    if (text->size() > limit) {
      *err = path + " is larger than " + std::to_string(limit) + " bytes";
      close(fd);
      return SmallFile::failed;
    }
  }
  close(fd);
  return SmallFile::read;
}

bool remembered_ports_read(const std::string& path, RememberedPorts* ports, std::string* err) {
  std::string text, why;
  switch (read_small_file(path, kRememberedPortsBytes, &text, nullptr, &why)) {
    case SmallFile::missing: return true;
    case SmallFile::failed: *err = "cannot read the remembered ports: " + why; return false;
    case SmallFile::read: break;
  }
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign splits the line, so com1=sim:100n,read=1ms keeps its whole
    // setting. A repeated name takes the later value, and ports set before a bad line stay set.
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq == std::string::npos ? line.size() : eq);
    if (eq == std::string::npos || (name != "com1" && name != "com2") || eq + 1 == line.size()) {
      *err = path + ":" + std::to_string(number) + ": not com1=PORT or com2=PORT: " + line;
      return false;
    }
    (name == "com1" ? ports->com1 : ports->com2) = line.substr(eq + 1);
  }
  return true;
}

bool remembered_ports_write(const std::string& path, const RememberedPorts& ports, std::string* err) {
  // A line end inside a name would start a further line in the file, which the reader would take
  // as a setting of its own.
  if ((ports.com1 + ports.com2).find('\n') != std::string::npos) {
    *err = "cannot remember a port whose name holds a line end";
    return false;
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!make_dirs(dir, err)) return false;
  const std::string text = "# The ports tovraks starts with; written by --remember, the command line wins.\n"
                           "com1=" + ports.com1 + "\ncom2=" + ports.com2 + "\n";
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  const std::string tmp = path + ".new-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = "cannot remember the ports in " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int e = written ? 0 : (errno ? errno : ENOSPC);
  // The first error is kept in e, since later calls may change errno. The rename happens only
  // after a full write and a successful close, so a failure leaves the earlier file in place.
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e == 0) return true;
  unlink(tmp.c_str());
  *err = "cannot remember the ports in " + path + ": " + std::strerror(e);
  return false;
}
