/* The smallest program that looks a service up: one getservbyname of
 * argv[1] ("name/proto") through the system's nsswitch.conf, nothing
 * printed. Exit status 0 when found, 2 when not, as getent's. Dynamically
 * linked against the C library only, as most programs that make one
 * lookup are. */
#include <netdb.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 2) return 1;
  char *name = argv[1];
  char *proto = strchr(name, '/');
  if (proto != NULL) *proto++ = '\0';
  return getservbyname(name, proto) != NULL ? 0 : 2;
}
