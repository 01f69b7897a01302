/*
 * Opens output files for writing, keeps them off one protected path and remembers whether any
 * output failed. output_open goes through output_check and output_is_protected before it calls
 * open, because O_TRUNC would empty the file at that moment. The protected path and the failure
 * mark belong to the whole process, so output_protect has to run before the first output is
 * opened; until then nothing is refused.
 */
#include "platform/output/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

std::string g_protected;
std::atomic<bool> g_failed{false};  // the window thread may write the trace

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path a file of this name would have once created: links followed to
// their last target, the directory made absolute and free of dots and links.
std::string resolved(std::string path) {
  // The limit of 40 ends a loop of links. A relative target counts from the link's own directory:
  // /a/log pointing to b/x becomes /a/b/x.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;
    std::string target(buf, static_cast<std::size_t>(n));
    path = target[0] == '/' ? target : dir_of(path) + "/" + target;
  }
  std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::error_code ec;
  // weakly_canonical accepts a directory that is not there yet: it resolves the part that exists
  // and tidies the rest as text.
  std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(dir_of(path), ec), ec);
  return (dir / base).lexically_normal().string();
}

}  // namespace

void output_std_fds_open() {
  // Upwards, so that every descriptor below fd is already open when open picks one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open gives the lowest free descriptor: this one.
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

void output_protect(std::string path) { g_protected = std::move(path); }

bool output_is_protected(const std::string& path) {
  if (g_protected.empty() || path.empty()) return false;
  struct stat a, b;
  const bool have_a = stat(path.c_str(), &a) == 0;
  const bool have_b = stat(g_protected.c_str(), &b) == 0;
  // Comparing the inode also catches a hard link, whose path looks unrelated.
  if (have_a && have_b) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  if (have_a || have_b) return false;
  return resolved(path) == resolved(g_protected);
}

bool output_check(const std::string& path, const char* what, std::string* err) {
  if (!output_is_protected(path)) return true;
  *err = std::string("refusing to write ") + what + " " + path + ": it is the calibration factor file " +
         g_protected;
  return false;
}

std::FILE* output_open(const std::string& path, const char* what, bool append, std::string* err) {
  if (!output_check(path, what, err)) return nullptr;
  // Non-blocking only for the open: a FIFO without a reader fails at once
  // (ENXIO) instead of waiting for one.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  int fd;
  do fd = open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) *err = std::string("cannot write ") + what + " " + path + ": a FIFO with no reader";
    else *err = output_cause(what, path, errno);
    return nullptr;
  }
  // Back to blocking, or a write to a FIFO with a slow reader would fail with EAGAIN instead of
  // waiting.
  int fl = fcntl(fd, F_GETFL);
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, append ? "a" : "w");
  if (!f) {
    *err = output_cause(what, path, errno);
    // Without a stream nothing else owns fd. The message is made first, as close may change errno.
    close(fd);
  }
  return f;
}

std::string output_cause(const char* what, const std::string& path, int error) {
  return std::string("cannot write ") + what + " " + path + ": " + std::strerror(error);
}

void output_failed(const std::string& message) {
  g_failed = true;
  std::fprintf(stderr, "tovraks: %s\n", message.c_str());
}

bool output_any_failed() { return g_failed; }

void output_reset() { g_failed = false; }
