// What the module's tests share: the module and the fixture, programs run
// as a user runs them, and the sources in PORTDEX_SYSCONFDIR put in place
// the way the tool and an editor do.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

extern char **environ;

namespace portdex::test {

// The module as built: the object glibc loads through LD_LIBRARY_PATH.
inline constexpr char kModule[] = PORTDEX_NSS_MODULE;
// A small services file; see its comment.
inline const std::string kFixture = std::string(PORTDEX_FIXTURES) + "/nss-services";

struct run_result {
  int status;  // exit status, or -1 when the program did not exit
  std::string out;
};

// The test program itself, as main found it: under valgrind /proc/self/exe
// is valgrind, not the test.
const char *self_path();
void set_self_path(const char *argv0);

// The rounds of a test that starts a fresh process each round:
// PORTDEX_FRESH_ROUNDS, when set, caps them (valgrind starts each slowly).
int fresh_rounds(int rounds);

// Runs a program found on PATH with env; what it writes to stdout. Its
// stderr is the test's.
run_result run(const std::vector<std::string> &args, char **env = environ);

// Builds the database from services with the tool; a test assertion, with
// the tool's messages, fails when it does not exit 0.
void build_database(const std::string &services);

// Put a services file in place as an editor does: a new file renamed over
// the path, from a file's bytes or from text.
void install_services_file(const std::string &services);
void install_services_file_text(const std::string &text);

// Which source a test reads the fixture from.
enum class source { database, text_file, neither };

// Removes every source, then puts the fixture in place as s says.
void prepare(source s);

void PrintTo(source s, std::ostream *os);
std::string source_name(const testing::TestParamInfo<source> &info);

// __nss_configure_lookup for services; false when glibc refuses it.
bool use_sources(const char *config);

// The sanitizer runtimes this process maps, ':'-joined with ASan's first;
// empty when it maps none.
std::string sanitizer_runtimes();
// The environment for getent, which is not built with the sanitizers the
// module may be built with: this process's own, with the runtimes it maps
// preloaded and getent's own leaks not reported.
std::vector<std::string> getent_environment();

// Built with AddressSanitizer or ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace portdex::test
