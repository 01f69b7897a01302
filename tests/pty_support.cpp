// The pty rig's runs and what they leave (pty_support.h).
#include "tests/pty_support.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/indicator_support.h"

namespace {

const std::string kRig = std::string(TOVRAKS_BINARY_DIR) + "/tests/ptyline/ptyrig";
constexpr int kRigSkipped = 77;

}  // namespace

PtyRun run_rigged(const std::string& name, const Rig& rig, const std::vector<std::string>& command,
                  int timeout_s) {
  PtyRun run;
  run.dir = fresh_dir("pty-" + name);
  if (!rig.factor.empty()) std::ofstream(run.dir + "/" + rig.factor_file) << rig.factor;
  std::vector<std::string> argv{kRig};
  if (rig.preload) argv.insert(argv.end(), {"--preload", TOVRAKS_PTYLINE});
  if (rig.hangup_after_ms >= 0) argv.insert(argv.end(), {"--hangup-after-ms", std::to_string(rig.hangup_after_ms)});
  // A sanitized program takes a preloaded library ahead of its runtime.
  argv.insert(argv.end(), {"--", "/usr/bin/env", "PTYLINE_LOG=" + run.dir + "/calls.txt",
                           "ASAN_OPTIONS=verify_asan_link_order=0"});
  argv.insert(argv.end(), rig.env.begin(), rig.env.end());
  argv.insert(argv.end(), command.begin(), command.end());
  run.r = run_program(argv, run.dir, timeout_s);
  run.skipped = run.r.status == kRigSkipped && run.r.err.find("ptyrig: skipped") != std::string::npos;
  std::ifstream in(run.dir + "/calls.txt");
  for (std::string line; std::getline(in, line);) run.calls.push_back(line);
  return run;
}

PtyRun run_meter(const std::string& name, const Rig& rig, const std::string& keys,
                 std::vector<std::string> extra) {
  std::vector<std::string> command{TOVRAKS_BIN, "--headless", "--mute", "--com1", "{}", "--com2", "sim:open",
                                   "--log", "log.csv", "--keys", "1 n " + keys};
  command.insert(command.end(), extra.begin(), extra.end());
  return run_rigged(name, rig, command);
}

std::vector<Reading> readings(const PtyRun& run) {
  auto cells = [](const std::string& line) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, ',');) f.push_back(cell);
    if (!line.empty() && line.back() == ',') f.push_back("");
    return f;
  };
  std::ifstream in(run.dir + "/log.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header = cells(line);
  auto column = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t count = column("count"), mean = column("mean_count"), unit = column("unit"),
               status = column("status");
  std::vector<Reading> out;
  while (std::getline(in, line)) {
    std::vector<std::string> f = cells(line);
    if (f.size() != header.size()) continue;
    out.push_back({std::stod(f[count]), std::stod(f[mean]), f[unit], f[status]});
  }
  return out;
}

int count_lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool open_look(const std::vector<int>& picture) {
  return !picture.empty() && text_at(picture, 203, 287, "Обрыв", 10) && indicator_text(picture) == "0.000";
}

double median_count(const std::vector<Reading>& cycles) {
  std::vector<double> counts;
  for (size_t k = 1; k < cycles.size(); ++k)
    if (!adds_nothing(cycles[k])) counts.push_back(cycles[k].count);  // run again, not summed
  if (counts.empty()) return 0;
  std::nth_element(counts.begin(), counts.begin() + counts.size() / 2, counts.end());
  return counts[counts.size() / 2];
}
