// Replacing a small file's whole content: a new file renamed over it, or
// where that cannot be, the file rewritten so that it never reads as a mix.
#include "platform/output/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// The in-place rewrite keeps an old text up to this size to put it back.
constexpr off_t kOldKeptMax = 65536;

std::string error_text(int error) { return std::strerror(error); }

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

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names of new content beside the file: BASE.new-PID-TAG.
std::string new_name(const std::string& base, unsigned tag) {
  return base + ".new-" + std::to_string(getpid()) + "-" + std::to_string(tag);
}

unsigned random_tag() {
  unsigned tag = 0;
  if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag))
    tag = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
  return tag;
}

// Removes BASE.new-PID-TAG names that a save killed half-way left behind:
// those of processes that no longer exist, and those with our own PID, which
// this process has not made yet.
void remove_stale(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = base + ".new-";
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    long pid = 0;
    unsigned tag = 0;
    auto p = std::from_chars(rest.data(), rest.data() + dash, pid);
    auto t = std::from_chars(rest.data() + dash + 1, rest.data() + rest.size(), tag);
    if (p.ec != std::errc() || p.ptr != rest.data() + dash || t.ec != std::errc() ||
        t.ptr != rest.data() + rest.size() || pid <= 0)
      continue;
    if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Where the text goes, found as opening the file would find it: through
// its links (so the kernel's rules for links in shared directories hold),
// to a target that need not exist yet.
struct Target {
  std::string path;  // the file to replace
  bool exists = false;
  struct stat st {};
};

bool find_target(const std::string& path, Target* t, std::string* err) {
  t->path = path;
  struct stat lst;
  const bool is_link = lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  int fd = output_open_retrying(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && is_link) {
    // A dangling link: create its target through it, as open would.
    fd = output_open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                              0666);
    if (fd < 0) {
      *err = "creating " + path + ": " + error_text(errno);
      return false;
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *err = path + ": " + error_text(errno);
    return false;
  }
  bool ok = fstat(fd, &t->st) == 0;
  if (!ok) *err = path + ": " + error_text(errno);
  if (ok && is_link) {
    // The target's own name: the new content is made beside it.
    char buf[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/') {
      ok = false;
      *err = "cannot find the target of the link " + path;
    } else {
      t->path.assign(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (!ok) return false;
  t->exists = true;
  if (!S_ISREG(t->st.st_mode)) {
    *err = t->path + " is not an ordinary file";
    return false;
  }
  return true;
}

// The new content in a file with the target's mode and owner. An unnamed
// file where the file system allows it, so that a kill leaves nothing; the
// name is given only just before the rename.
int create_new(const Target& t, const std::string& text, std::string* tmp, std::string* err,
               int* cause) {
  const std::string dir = dir_of(t.path);
  int fd = output_open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  const bool unnamed = fd >= 0;
  if (!unnamed && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOSPC ||
                   errno == EDQUOT || errno == ENOENT)) {
    *cause = errno;
    *err = "creating a file in " + dir + ": " + error_text(errno);
    return -1;
  }
  const std::string base = base_of(t.path);
  if (!unnamed) {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      *tmp = dir + "/" + new_name(base, random_tag());
      fd = output_open_retrying(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      *cause = errno;
      *err = "creating " + *tmp + ": " + error_text(errno);
      tmp->clear();
      return -1;
    }
  }
  auto fail = [&](const char* what) {
    *cause = errno;
    *err = std::string(what) + " the new " + base + " in " + dir + ": " + error_text(errno);
    close(fd);
    if (!tmp->empty()) unlink(tmp->c_str());
    tmp->clear();
    return -1;
  };
  if (t.exists) {
    // The owner only where we may give it (root saving a user's file).
    if ((t.st.st_uid != geteuid() || t.st.st_gid != getegid()) &&
        fchown(fd, t.st.st_uid, t.st.st_gid) != 0 && errno != EPERM)
      return fail("giving the owner to");
    if (fchmod(fd, t.st.st_mode & 07777) != 0) return fail("setting the mode of");
  }
  if (!write_all(fd, text)) return fail("writing");
  if (fsync(fd) != 0) return fail("syncing");
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      *tmp = dir + "/" + new_name(base, random_tag());
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp->c_str(), AT_SYMLINK_FOLLOW) == 0) break;
      // No /proc: the descriptor itself, where this process may.
      if (errno == ENOENT && linkat(fd, "", AT_FDCWD, tmp->c_str(), AT_EMPTY_PATH) == 0) break;
      const int e = errno;
      tmp->clear();
      if (e != EEXIST) {
        errno = e;
        return fail("naming");
      }
    }
    if (tmp->empty()) {
      errno = EEXIST;
      return fail("naming");
    }
  }
  return fd;
}

// Rewrites the target itself, for a writable file in a directory where no
// new file can be made. Room for the new text is claimed first, so a full
// disk fails before a byte changes; a failed write puts the old text back.
bool rewrite_in_place(const Target& t, const std::string& text, char pad, std::string* err) {
  int fd =
      output_open_retrying(t.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *err = "opening " + t.path + ": " + error_text(errno);
    return false;
  }
  auto fail = [&](const char* what) {
    *err = std::string(what) + " " + t.path + ": " + error_text(errno);
    close(fd);
    return false;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("examining");
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return fail("rewriting");
  }
  const off_t old_size = st.st_size;
  std::string old;
  if (old_size > 0 && old_size <= kOldKeptMax) {
    old.resize(static_cast<std::size_t>(old_size));
    if (pread(fd, old.data(), old.size(), 0) != old_size) return fail("reading");
  }
  const off_t len = static_cast<off_t>(text.size());
  if (len > old_size && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len) != 0 && errno != EOPNOTSUPP)
    return fail("making room in");
  // A shorter text covers the old one with the pad, where the reader stops:
  // until the truncation the file reads as the new text, never as it
  // followed by the rest of the old one.
  std::string covered = text;
  if (len < old_size)
    covered.resize(static_cast<std::size_t>(std::min(old_size, kOldKeptMax)), pad);
  const ssize_t covered_len = static_cast<ssize_t>(covered.size());
  if (pwrite(fd, covered.data(), covered.size(), 0) != covered_len) {
    const int e = errno ? errno : ENOSPC;
    if (!old.empty() && pwrite(fd, old.data(), old.size(), 0) == old_size)
      (void)!ftruncate(fd, old_size);
    errno = e;
    return fail("writing");
  }
  if (ftruncate(fd, len) != 0) return fail("truncating");
  if (fsync(fd) != 0) return fail("syncing");
  if (close(fd) != 0) {
    *err = "closing " + t.path + ": " + error_text(errno);
    return false;
  }
  return true;
}

bool may_not_create_here(int error) { return error == EACCES || error == EPERM; }

}  // namespace

int output_open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool output_replace(const std::string& path, const std::string& text, char pad, std::string* err) {
  Target t;
  if (!find_target(path, &t, err)) return false;
  // A read-only file keeps its content, as a file that cannot be created
  // over would; the mode bits count even for a user whom they do not stop.
  if (t.exists && ((t.st.st_mode & 0222) == 0 || access(t.path.c_str(), W_OK) != 0)) {
    *err = t.path + " is read-only";
    return false;
  }
  const std::string dir = dir_of(t.path);
  remove_stale(dir, base_of(t.path));
  // The new text goes to a file of its own and replaces the old one in one
  // rename, so the file holds the old factor or the new one, never a part.
  std::string tmp;
  int cause = 0;
  int fd = create_new(t, text, &tmp, err, &cause);
  if (fd < 0) {
    if (t.exists && may_not_create_here(cause)) return rewrite_in_place(t, text, pad, err);
    return false;
  }
  // The rename at once after the name was given: a kill in between is the
  // only way a name is left, and the next save removes it.
  if (rename(tmp.c_str(), t.path.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    close(fd);
    // A sticky directory may let us make files but not replace another's.
    if (t.exists && may_not_create_here(e)) return rewrite_in_place(t, text, pad, err);
    *err = "replacing " + t.path + ": " + error_text(e);
    return false;
  }
  close(fd);  // written and synced already
  // The rename itself reaches the disk with the directory.
  int d = output_open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}
