/*
 * Runs a private X server and the program under test as child processes, and lets a test look at
 * them, type into them and end them. A test starts the server, hands its display to the program
 * through the environment given to start_command, finds the window by its title and passes that id
 * to the captures and the close request. The program's output goes to out.txt and err.txt in its
 * working directory; listening_port polls err.txt for the port that LoopbackLines then connects
 * to. Whoever starts a child must also reap it, through wait_tovraks, a wait of its own or
 * Started.
 */
#include "tests/window_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Before Xlib, whose macros (None, Bool) would rename gtest's words.
#include <gtest/gtest.h>

#include "tests/test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Ends with a display that has taken a client, or with a reason in error_; nothing is thrown. Both
// waits below share one limit of 20 s counted from the fork. screen_size is width by height only,
// the depth is added here: 1024x768 becomes 1024x768x24.
Xvfb::Xvfb(const std::string& screen_size) {
  // -displayfd: Xvfb picks a free display itself and writes its number once
  // it accepts clients, which is both the choice and the wait. -noreset: by
  // default the server resets whenever its last client leaves, and refuses
  // whoever connects meanwhile; the tests' xdotool and xwininfo come and go
  // while the program starts, which then found no display now and then.
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The write end has no close-on-exec flag, so it stays open in Xvfb under this same number.
    std::string fd = std::to_string(fds[1]);
    std::string screen = screen_size + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy still open, a server that died early would never show as end of file,
  // and the loop would run out its 20 s.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto start = std::chrono::steady_clock::now();
  // Gathers digits up to the line feed: '1', '2', '\n' gives "12". The short poll lets the time
  // limit be looked at while nothing comes.
  while (seconds_since(start) < 20) {
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  display_ = std::atoi(number.c_str());
  // Ready means a client gets in: on a loaded machine the first one may be
  // refused a moment after the number came.
  while (seconds_since(start) < 20) {
    if (Display* d = XOpenDisplay(display().c_str())) {
      XCloseDisplay(d);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "Xvfb on " + display() + " accepts no client";
  display_ = -1;
}

// Forgetting the pid once it is reaped keeps the destructor from signalling a number the system
// may have given to another process.
void Xvfb::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// SIGTERM comes first so that the server can remove its lock file and socket; SIGKILL, after 5 s,
// leaves it no chance to.
Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  auto start = std::chrono::steady_clock::now();
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (seconds_since(start) > 5) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// args passes through the shell, so the caller quotes what the shell would change, as find_window
// does. status gets xdotool's exit status, 124 when the time limit cut it off, or -1 when the
// shell could not be run or did not exit normally.
std::string Xvfb::xdotool(const std::string& args, int* status) const {
  // --sync waits without a bound of its own: a test must fail, not hang.
  std::string cmd = "DISPLAY=" + display() + " timeout 10 xdotool " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else if (status) {
    *status = -1;
  }
  return out;
}

// Searches at least once, whatever the timeout, and returns the first id found or an empty string.
// "tovraks" matches the titles "tovraks" and "tovraks COM1", not "tovraks2". between, when given,
// is called after each search that found nothing.
std::string Xvfb::find_window(const std::string& name, double timeout_s, void (*between)()) const {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The title goes on with the port once one is chosen.
    std::string id = xdotool("search --name '^" + name + "( .*)?$'");
    id = id.substr(0, id.find('\n'));
    if (!id.empty() || seconds_since(start) > timeout_s) return id;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Keeps one connection open for all its looks, where a capture starts a new process each time. The
// id is read as decimal, the form xdotool prints.
AreaWatch::AreaWatch(const Xvfb& x, const std::string& window_id, int left, int top, int width,
                     int height)
    : left_(left), top_(top), width_(width), height_(height) {
  display_ = XOpenDisplay(x.display().c_str());
  window_ = std::strtoul(window_id.c_str(), nullptr, 10);
}

AreaWatch::~AreaWatch() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<unsigned> AreaWatch::look() {
  if (!display_) return {};
  // Errors (the window gone) come back as a null image, not as an exit.
  auto quiet = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The error handler belongs to the whole process, so the former one is put back right after.
  // XGetImage waits for its reply, so its own error arrives while the quiet handler is still set.
  XImage* image = XGetImage(static_cast<Display*>(display_), window_, left_, top_, unsigned(width_),
                            unsigned(height_), AllPlanes, ZPixmap);
  XSetErrorHandler(quiet);
  if (!image) return {};
  std::vector<unsigned> out(size_t(width_) * height_);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x)
      out[size_t(y) * width_ + x] = XGetPixel(image, x, y) & 0xFFFFFF;
  XDestroyImage(image);
  return out;
}

// Sends the message a window manager sends for its close button. True means it was sent, not that
// the program has acted on it.
bool Xvfb::close_request(const std::string& window_id) const {
  Display* d = XOpenDisplay(display().c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::strtoul(window_id.c_str(), nullptr, 10);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// Gives the pixels row by row as 0xRRGGBB. On failure the result is empty and width and height are
// left untouched, so callers set them beforehand.
std::vector<unsigned> Xvfb::capture(const std::string& window_id, int* width, int* height) const {
  std::string cmd = "xwd -silent -display " + display() + " -id " + window_id + " 2>/dev/null";
  std::string data;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    pclose(f);
  }
  // XWD: a header of big-endian 32-bit fields, the window name, colour
  // entries of 12 bytes, then the pixels.
  auto field = [&](size_t i) -> unsigned {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 4 * i;
    return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
  };
  // The fixed part of the header is 25 fields, 100 bytes. Field 0 is the header's length with the
  // window name included, so the pixels begin after it and the colour entries.
  if (data.size() < 100) return {};
  unsigned header = field(0), w = field(4), h = field(5), byte_order = field(7), bpp = field(11),
           line = field(12), rmask = field(14), gmask = field(15), bmask = field(16), ncolors = field(19);
  size_t start = header + 12ULL * ncolors;
  if (bpp != 32 || data.size() < start + size_t(line) * h) return {};
  // A mask of 0xFF0000 gives 16; an empty mask gives 0 instead of looping for ever.
  auto shift_of = [](unsigned mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++s;
    }
    return s;
  };
  std::vector<unsigned> out(size_t(w) * h);
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + start + size_t(y) * line + 4 * x;
      // Byte order 0 is least significant first: the bytes 33 22 11 00 (hex) make 0x00112233.
      unsigned v = byte_order == 0 ? (unsigned(p[3]) << 24 | unsigned(p[2]) << 16 | unsigned(p[1]) << 8 | p[0])
                                   : (unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]);
      unsigned r = (v & rmask) >> shift_of(rmask), g = (v & gmask) >> shift_of(gmask),
               b = (v & bmask) >> shift_of(bmask);
      out[size_t(y) * w + x] = r << 16 | g << 8 | b;
    }
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return out;
}

pid_t start_tovraks(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& env, int input_fd) {
  std::vector<std::string> argv{TOVRAKS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_command(argv, cwd, env, input_fd);
}

// argv[0] must be a path, since execv does not search PATH, and a relative one is resolved after
// the change to cwd. The child's own failures show as exit statuses: 125 refused, 126 no working
// directory, 127 not executed.
pid_t start_command(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::vector<std::string>& env, int input_fd) {
  const std::string why = unsafe_ports_of_command(argv, env);
  if (!why.empty()) ADD_FAILURE() << "not started, it could reach a real serial port: " << why;
  std::filesystem::create_directories(cwd);
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A refused run is a child that ends at once, so the caller's waits and
  // signals still meet a process of its own.
  if (!why.empty()) _exit(125);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  int in = input_fd >= 0 ? input_fd : open("/dev/null", O_RDONLY);
  int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (const std::string& e : env) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    // An entry with nothing after the '=' removes the variable: "SDL_VIDEODRIVER=" takes away a
    // value inherited from the test's environment.
    if (value.empty()) unsetenv(name.c_str());
    else setenv(name.c_str(), value.c_str(), 1);
  }
  // execv wants writable strings and a closing null pointer; the copy provides the first and must
  // outlive the call.
  std::vector<std::string> copy = argv;
  std::vector<char*> cargs;
  for (auto& a : copy) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  execv(cargs[0], cargs.data());
  _exit(127);
}

// Covers a test that returns early on a failed ASSERT: its child does not outlive it.
Started::~Started() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// wait_tovraks has reaped the child even when it timed out, so the pid is dropped and the
// destructor has nothing to kill. Call it once.
int Started::wait(double timeout_s) {
  const int status = wait_tovraks(pid_, timeout_s);
  pid_ = -1;
  return status;
}

// Returns the exit status, or 128 plus the signal's number (SIGTERM, 15, gives 143). A timeout
// kills and reaps the child and gives -1, as does a pid that cannot be waited for.
int wait_tovraks(pid_t pid, double timeout_s) {
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (seconds_since(start) > timeout_s) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Returns 0 when no port was announced in time.
int listening_port(const std::string& dir, const std::string& what, double timeout_s) {
  const std::string said = what + ": listening on ";
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < timeout_s) {
    const std::string err = whole_file(dir + "/err.txt");
    size_t at = err.find(said);
    if (at != std::string::npos) {
      at += said.size();
      if (err.compare(at, 7, "http://") == 0) at += 7;
      const size_t colon = err.find(':', at), end = err.find_first_not_of("0123456789", colon + 1);
      if (colon != std::string::npos && end != std::string::npos && end > colon + 1 &&
          err.compare(at, colon - at, "127.0.0.1") == 0)
        return std::stoi(err.substr(colon + 1, end - colon - 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A refused connection leaves fd_ at -1; send then returns false and line an empty string.
// Close-on-exec keeps programs started later from holding the connection open.
LoopbackLines::LoopbackLines(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

LoopbackLines::~LoopbackLines() {
  if (fd_ >= 0) close(fd_);
}

bool LoopbackLines::send(const std::string& line) {
  if (fd_ < 0) return false;
  const std::string l = line + "\n";
  return write(fd_, l.data(), l.size()) == ssize_t(l.size());
}

// Bytes after the first line feed wait in buf_: "a\nb\n" read at once gives "a" now and "b" on the
// next call without touching the socket. A part of a line is kept too when time runs out. An empty
// result can mean a timeout, a closed connection or an empty line.
std::string LoopbackLines::line(double timeout_s) {
  const auto start = std::chrono::steady_clock::now();
  while (fd_ >= 0 && buf_.find('\n') == std::string::npos && seconds_since(start) < timeout_s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buf_.append(chunk, size_t(n));
  }
  const size_t eol = buf_.find('\n');
  if (eol == std::string::npos) return "";
  std::string out = buf_.substr(0, eol);
  buf_.erase(0, eol + 1);
  return out;
}
