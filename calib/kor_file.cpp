// The factor file (const.kor unless named otherwise): the factor start-up
// step and zap_kor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "calib/calib.h"
#include "platform/bios/bios.h"
#include "platform/graphics/graph.h"
#include "platform/lifecycle/lifecycle.h"
#include "platform/output/replace.h"
#include "screen/screen.h"
#include "state/state.h"

namespace {

std::string g_kor_path = "const.kor";
constexpr const char* kTextAsk = "Выполнить автокалибровку ? (Y/N)";
constexpr std::size_t kReadMax = 10;  // only the first 10 bytes count

std::string error_text(int error) { return std::strerror(error); }

// The first bytes of the factor file (at most 10). nullopt with err empty
// when there is no such file; nullopt with the cause in err when it is there
// but cannot be read, or is no ordinary file.
std::optional<std::string> read_kor_head(std::string* err) {
  const char* path = g_kor_path.c_str();
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    *err = error_text(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = error_text(EISDIR);
    return std::nullopt;
  }
  // A FIFO or a device is never opened: it could wait, or do something.
  if (!S_ISREG(st.st_mode)) {
    *err = "not an ordinary file";
    return std::nullopt;
  }
  // Non-blocking still, should a FIFO have taken the file's place since.
  int handle = output_open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (handle < 0) {
    if (errno == ENOENT) return std::nullopt;  // gone since the look
    *err = error_text(errno);
    return std::nullopt;
  }
  char buf[kReadMax + 2];
  std::size_t bytes = 0;
  while (bytes < kReadMax) {
    ssize_t n = read(handle, buf + bytes, kReadMax - bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = error_text(errno);
      close(handle);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  close(handle);
  return std::string(buf, bytes);
}


}  // namespace

const std::string& kor_path() { return g_kor_path; }
void kor_set_path(std::string path) { g_kor_path = path.empty() ? "const.kor" : std::move(path); }

std::optional<double> kor_read(std::string* err) {
  std::string sink;
  if (!err) err = &sink;
  err->clear();
  auto head = read_kor_head(err);
  if (!head) return std::nullopt;
  return kor_parse(*head);
}

bool zap_kor(double factor, std::string* err) {
  std::string sink;
  // The reader stops at a blank: an in-place rewrite pads with blanks.
  return output_replace(g_kor_path, kor_text(factor), ' ', err ? err : &sink);
}

void kor_startup() {
  std::string err;
  const std::optional<double> factor = kor_read(&err);
  if (!err.empty()) {
    // A file that is there but cannot be read is no missing file: its
    // factor must not be calibrated away and saved over.
    const std::string why = "cannot read the calibration factor file " + g_kor_path + ": " + err;
    exit_with_error(kExitKorUnreadable, why.c_str());
  }
  if (!factor) {
    // No usable file: no question, the help page and the calibration.
    help();
    avtokalibr();
    return;
  }
  pkor = *factor;
  setcolor(kWhite);
  outtext_centred(275, kTextAsk);
  phase = Phase::question;
  kl = getch();
  fullbox(170, 200, 500, 320, kBlack);
  if (kl == 'y' || kl == 'Y') avtokalibr();
}
