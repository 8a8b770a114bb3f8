// The main of the module's tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// The database handle that the module keeps open until the process ends
// holds its buffers in Berkeley DB regions, which refer to them by offset,
// not by pointer, so LeakSanitizer takes them for leaks. Only Berkeley DB's
// own allocations (through __os_malloc) are exempt here; the lookup
// library's tests check that a closed handle leaves nothing behind.
extern "C" const char *__lsan_default_suppressions() { return "leak:__os_malloc\n"; }

// glibc finds the module through LD_LIBRARY_PATH, which the dynamic loader
// reads once at start: run again with the module's directory on it.
int main(int argc, char **argv) {
  const std::string dir = std::filesystem::path(PORTDEX_NSS_MODULE).parent_path();
  const char *path = std::getenv("LD_LIBRARY_PATH");
  const std::string current = path != nullptr ? path : "";
  if (current != dir && !current.starts_with(dir + ":")) {
    const std::string wanted = current.empty() ? dir : dir + ":" + current;
    setenv("LD_LIBRARY_PATH", wanted.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
