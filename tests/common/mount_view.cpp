#include "mount_view.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace portdex::test {
namespace {

bool fail(char *why, std::size_t size, const char *what, const char *path, int errnum) {
  std::snprintf(why, size, "%s %s: %s", what, path, std::strerror(errnum));
  return false;
}

// The kernel ignores the type of a bind mount or of a propagation change;
// "none" rather than null keeps memcheck quiet.
int make_private(const char *path) {
  return ::mount("none", path, "none", MS_REC | MS_PRIVATE, nullptr);
}

// Makes each directory from below top down to path's parent, open to all.
bool make_parents(const char *top, const char *path, char *why, std::size_t size) {
  char dir[PATH_MAX];
  for (const char *slash = std::strchr(path + std::strlen(top) + 1, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    const std::size_t n = static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) return fail(why, size, "mkdir", dir, errno);
  }
  return true;
}

bool under(const char *path, const char *dir) {
  const std::size_t n = std::strlen(dir);
  return std::strncmp(path, dir, n) == 0 && path[n] == '/';
}

}  // namespace

bool private_mount_namespace(char *why, std::size_t size) {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "/");
  if (::unshare(CLONE_NEWNS) != 0) return fail(why, size, "unshare", "CLONE_NEWNS", errno);
  if (make_private("/") == 0) return true;
  if (errno != EINVAL) return fail(why, size, "making private", "/", errno);
  // / is a directory inside a mount that is out of sight (a chroot): that
  // mount cannot be made private, and a mount on it would reach its peers
  // in other namespaces. Instead, / is bound over a mount point below it,
  // made private first; the copy, made private too, becomes the root.
  for (const char *below : {"/proc", "/dev", "/run", "/sys", "/tmp"}) {
    if (make_private(below) != 0) continue;
    if (::mount("/", below, "none", MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, size, "binding / over", below, errno);
    if (make_private(below) != 0)
      return fail(why, size, "making private the copy of / at", below, errno);
    if (::chdir(below) != 0 || ::chroot(".") != 0)
      return fail(why, size, "entering the copy of / at", below, errno);
    if (::chdir(cwd) != 0 && ::chdir("/") != 0) return fail(why, size, "chdir", "/", errno);
    return true;
  }
  std::snprintf(why, size,
                "/ is not a mount point, and nothing is mounted below it to bind it over");
  return false;
}

bool closed_directory_on_the_way(const char *path, char *dir, std::size_t size) {
  const std::size_t length = std::strlen(path);
  if (path[0] != '/' || length >= size) return false;
  for (std::size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != '/') continue;
    std::memcpy(dir, path, end);
    dir[end] = '\0';
    struct stat st;
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) return true;
  }
  return false;
}

bool reachable_for_all(const char *const *paths, std::size_t count, char *why, std::size_t size) {
  constexpr std::size_t kMost = 8;
  if (count > kMost) {
    std::snprintf(why, size, "more than %zu paths to make reachable", kMost);
    return false;
  }
  char top[kMost][PATH_MAX];
  int fd[kMost];
  bool done[kMost] = {};
  // Every path is opened before anything is put over it.
  for (std::size_t i = 0; i < count; ++i) {
    fd[i] = -1;
    if (!closed_directory_on_the_way(paths[i], top[i], sizeof top[i])) {
      done[i] = true;
      continue;
    }
    fd[i] = ::open(paths[i], O_PATH | O_CLOEXEC);
    if (fd[i] < 0) return fail(why, size, "open", paths[i], errno);
  }
  // The shortest first: a path below another one already bound is
  // reached through it.
  for (;;) {
    std::size_t next = count;
    for (std::size_t i = 0; i < count; ++i)
      if (!done[i] && (next == count || std::strlen(paths[i]) < std::strlen(paths[next]))) next = i;
    if (next == count) break;
    const char *path = paths[next];
    done[next] = true;
    bool bound_above = false;
    for (std::size_t i = 0; i < count; ++i)
      if (i != next && fd[i] >= 0 && done[i] && under(path, paths[i])) bound_above = true;
    if (bound_above) continue;
    // The first path under this directory covers it; the others find it
    // covered.
    bool covered = false;
    for (std::size_t i = 0; i < count; ++i)
      if (i != next && fd[i] >= 0 && done[i] && std::strcmp(top[i], top[next]) == 0) covered = true;
    if (!covered &&
        ::mount("portdex-view", top[next], "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return fail(why, size, "mounting a tmpfs over", top[next], errno);
    if (std::strcmp(top[next], path) != 0) {
      if (!make_parents(top[next], path, why, size)) return false;
      struct stat st;
      if (::fstat(fd[next], &st) != 0) return fail(why, size, "fstat", path, errno);
      if (S_ISDIR(st.st_mode)) {
        if (::mkdir(path, 0755) != 0 && errno != EEXIST)
          return fail(why, size, "mkdir", path, errno);
      } else {
        const int made = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (made < 0) return fail(why, size, "creating", path, errno);
        ::close(made);
      }
    }
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd[next]);
    if (::mount(from, path, "none", MS_BIND | MS_REC, nullptr) != 0)
      return fail(why, size, "binding back", path, errno);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (fd[i] >= 0) ::close(fd[i]);
  return true;
}

bool reachable_for_others(const char *const *paths, std::size_t count, char *why,
                          std::size_t size) {
  char dir[PATH_MAX];
  bool closed = false;
  for (std::size_t i = 0; i < count; ++i)
    closed = closed || closed_directory_on_the_way(paths[i], dir, sizeof dir);
  if (!closed) return true;
  char what[PATH_MAX + 128];
  if (private_mount_namespace(what, sizeof what) &&
      reachable_for_all(paths, count, what, sizeof what))
    return true;
  std::snprintf(why, size, "%s is closed to others, and %s", dir, what);
  return false;
}

}  // namespace portdex::test
