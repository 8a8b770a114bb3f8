// The one-lookup processes of nss_oneshot_bench are started from this small
// static program rather than from the benchmark: a child's peak memory
// (ru_maxrss) includes what the process it was forked from had mapped, and
// this one maps next to nothing.
//
// Reads lines "program<TAB>library-dir<TAB>source<TAB>key" on stdin; for
// each runs, with LD_LIBRARY_PATH=library-dir and stdout to /dev/null,
// getent -s source services key when program is "getent", otherwise
// program key (a one-lookup program that reads nsswitch.conf; source is
// then unused), and writes "wall-ns maxrss-kb exit-status" on stdout.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kGetent[] = "/usr/bin/getent";
constexpr int kLineBytes = 4096;

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main() {
  char line[kLineBytes];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    char *fields[4] = {line};
    for (int i = 1; i < 4; ++i) {
      fields[i] = std::strchr(fields[i - 1], '\t');
      if (fields[i] == nullptr) return 2;
      *fields[i]++ = '\0';
    }
    const char *program = fields[0];
    const char *dir = fields[1];
    const char *source = fields[2];
    const char *key = fields[3];
    const long long start = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_LIBRARY_PATH", dir, 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      if (std::strcmp(program, "getent") == 0)
        execl(kGetent, "getent", "-s", source, "services", key, static_cast<char *>(nullptr));
      else
        execl(program, program, key, static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
    const long long wall = now_ns() - start;
    std::printf("%lld %ld %d\n", wall, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
  }
  return 0;
}
