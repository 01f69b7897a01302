// The installed tree and the Debian package carry the program, its manual
// page and its desktop entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

int shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kInstalled[] = {"bin/tovraks", "share/man/man1/tovraks.1",
                                  "share/applications/tovraks.desktop"};

}  // namespace

TEST(Install, PutsProgramManualAndDesktopEntryUnderThePrefix) {
  std::string prefix = fresh_dir("install") + "/usr";
  std::string out;
  ASSERT_EQ(shell(std::string("cmake --install ") + TOVRAKS_BINARY_DIR + " --prefix " + prefix, &out), 0)
      << out;
  for (const char* f : kInstalled) EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
  ASSERT_EQ(shell(prefix + "/bin/tovraks --version", &out), 0);
  EXPECT_NE(out.find("tovraks"), std::string::npos) << out;
}

TEST(Install, ManualPageRendersWithoutWarnings) {
  std::string out;
  ASSERT_EQ(shell(std::string("MANWIDTH=80 man --warnings -l ") + TOVRAKS_SOURCE_DIR +
                      "/docs/tovraks.1 >/dev/null",
                  &out),
            0);
  EXPECT_EQ(out, "") << out;
}

TEST(Install, DebianPackageHoldsTheInstalledFiles) {
  std::string dir = fresh_dir("cpack");
  std::string out;
  ASSERT_EQ(shell("cd " + dir + " && cpack -G DEB --config " + TOVRAKS_BINARY_DIR + "/CPackConfig.cmake", &out),
            0)
      << out;
  std::string deb;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << out;
  ASSERT_EQ(shell("dpkg-deb -c " + deb, &out), 0);
  for (const char* f : kInstalled) EXPECT_NE(out.find(std::string("./usr/") + f), std::string::npos) << f << "\n" << out;
}
