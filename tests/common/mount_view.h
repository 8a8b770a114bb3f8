// A child's own view of the mounts, for tests that bind files over system
// paths or run something as an unprivileged user. Both work in a chroot
// (where / is not a mount point) and from a clone in a directory closed to
// other users (under /root). Made for a forked child of a test before it
// execs or exits: system calls only, no allocation; a failure's reason is
// written into why.
#pragma once

#include <cstddef>

namespace portdex::test {

// Moves the calling process into a mount namespace of its own whose mounts
// reach no other namespace. Needs root.
bool private_mount_namespace(char *why, std::size_t size);

// In such a namespace: makes each of the count paths reachable for every
// user, the same file or directory at the same path. Where a directory on
// the way is closed to others, a tmpfs is put over it, the directories
// below it made again, open to all, and each path bound back onto its
// place; whatever else that directory held is out of sight.
bool reachable_for_all(const char *const *paths, std::size_t count, char *why, std::size_t size);

// The directory nearest the root on the way to path (path itself
// included) that others may not search, copied into dir; false when there
// is none.
bool closed_directory_on_the_way(const char *path, char *dir, std::size_t size);

// For a child about to become another user: when a directory on the way to
// one of the count paths is closed to others, moves it into a private mount
// namespace and makes every path reachable for all, as above. False, with
// why saying which directory is closed and what failed, when it cannot.
bool reachable_for_others(const char *const *paths, std::size_t count, char *why, std::size_t size);

}  // namespace portdex::test
