// The file const.kor: the factor start-up step and zap_kor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

std::string g_kor_path = "const.kor";
constexpr const char* kTextAsk = "Выполнить автокалибровку ? (Y/N)";

// The first bytes of const.kor (at most 10), or nullopt when it cannot be
// opened or read. Non-blocking, so a FIFO of that name cannot stall start-up.
std::optional<std::string> read_kor_head() {
  int handle = open(g_kor_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle < 0) return std::nullopt;
  char buf[12];
  std::size_t bytes = 0;
  bool failed = false;
  while (bytes < 10) {
    ssize_t n = read(handle, buf + bytes, 10 - bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  close(handle);
  if (failed) return std::nullopt;
  return std::string(buf, bytes);
}

// "what: reason" for the errno the failed call left.
std::string cause(const char* what, const std::string& name) {
  const int error = errno;
  return std::string(what) + " " + name + ": " + std::strerror(error);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new file beside const.kor, created as an ordinary file (0666 less the
// umask); its name is left in path.
int create_beside(std::string* path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *path = g_kor_path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The directory that holds the factor file, for syncing the rename.
std::string kor_dir() {
  const std::size_t slash = g_kor_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return g_kor_path.substr(0, slash);
}

}  // namespace

const std::string& kor_path() { return g_kor_path; }

void kor_set_path(std::string path) { g_kor_path = std::move(path); }

std::optional<double> kor_read() {
  auto head = read_kor_head();
  if (!head) return std::nullopt;
  return kor_parse(*head);
}

bool zap_kor(double factor, std::string* err) {
  const std::string text = general_notation(factor, 13);
  std::string sink;
  if (!err) err = &sink;
  // A read-only const.kor keeps its factor, as a file that cannot be created
  // over would; the mode bits count even for a user whom they do not stop.
  struct stat st;
  const char* name = g_kor_path.c_str();
  if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) &&
      ((st.st_mode & 0222) == 0 || access(name, W_OK) != 0)) {
    *err = g_kor_path + " is read-only";
    return false;
  }
  // The new text goes to a file of its own and replaces const.kor in one
  // rename, so const.kor holds the old factor or the new one, never a part.
  std::string tmp;
  int fd = create_beside(&tmp);
  if (fd < 0) {
    *err = cause("creating", tmp);
    return false;
  }
  bool ok = write_all(fd, text);
  if (!ok) *err = cause("writing", tmp);
  if (ok && fsync(fd) != 0) {
    ok = false;
    *err = cause("syncing", tmp);
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    *err = cause("closing", tmp);
  }
  if (ok && rename(tmp.c_str(), name) != 0) {
    ok = false;
    *err = cause("replacing", g_kor_path);
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dir = open(kor_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void kor_startup() {
  const std::optional<double> factor = kor_read();
  if (!factor) {
    // No usable file: no question, the help page and the calibration.
    help();
    avtokalibr();
    return;
  }
  pkor = *factor;
  setcolor(15);
  outtext_centred(275, kTextAsk);
  kl = getch();
  fullbox(170, 200, 500, 320, 0);
  if (kl == 'y' || kl == 'Y') avtokalibr();
}
