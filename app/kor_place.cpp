#include "app/kor_place.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

// mkdir -p: every missing directory of path, each with mode 0700.
bool make_dirs(const std::string& path, std::string* err) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *err = "cannot make the directory " + part + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = path + " is not a directory";
    return false;
  }
  return true;
}

}  // namespace

bool state_kor_path(std::string* path, std::string* err) {
  std::string base;
  // The base directory rules ignore a relative XDG_STATE_HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else {
    const std::string home = home_dir();
    if (home.empty()) {
      *err = "no home directory for the factor file (HOME is not set)";
      return false;
    }
    base = home + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/tovraks";
  if (!make_dirs(dir, err)) return false;
  *path = dir + "/const.kor";
  return true;
}

std::string kor_for_timing(const std::string& count_path, PortTiming timing) {
  if (timing == PortTiming::kCount) return count_path;
  const std::size_t slash = count_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : count_path.substr(0, slash + 1);
  return dir + (timing == PortTiming::kEdges ? "edges.kor" : "pps.kor");
}
