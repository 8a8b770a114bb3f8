// Replays every input kept for one fuzz target, its seed corpus and the
// inputs of past findings (tests/fuzz/corpus/<target> and
// tests/fuzz/regressions/<target>), through the target's own checks in the
// ordinary test build, so that each stays a regression test without
// libFuzzer. A failed check aborts the process, which fails the test.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gtest/gtest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

// TEST pastes its arguments unexpanded; one more macro expands the name.
#define PORTDEX_REPLAY_TEST(target) TEST(FuzzReplay, target)

PORTDEX_REPLAY_TEST(PORTDEX_FUZZ_TARGET) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  std::size_t inputs = 0;
  for (const char *dir : {PORTDEX_FUZZ_CORPUS, PORTDEX_FUZZ_REGRESSIONS}) {
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry &f : fs::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      SCOPED_TRACE(f.path().string());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u) << "no input kept in " << PORTDEX_FUZZ_CORPUS;
}

}  // namespace
