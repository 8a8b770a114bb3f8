/* services_lookup: prints the services entry for NAME[/PROTO] or
 * PORT[/PROTO], or every entry, through the services accessor of libportdex:
 * from the services database when it opens, else from the services file.
 *
 *   cc -std=c11 services_lookup.c $(pkg-config --cflags --libs portdex)
 *   ./a.out smtp/tcp      ./a.out 53      ./a.out
 *
 * Each entry is printed as a services line: name, port/protocol, aliases.
 * Exit status 0 when something was printed, 1 when nothing was found, 2 on
 * a usage error. */
#include <arpa/inet.h>
#include <netdb.h>
#include <portdex/services.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print_entry(const struct servent *e) {
  printf("%s %u/%s", e->s_name, (unsigned)ntohs((uint16_t)e->s_port),
         e->s_proto != NULL ? e->s_proto : "");
  for (char **alias = e->s_aliases; *alias != NULL; ++alias) printf(" %s", *alias);
  putchar('\n');
}

/* A port is written in decimal, 0 to 65535; anything else is a name. */
static int parse_port(const char *text, long *port) {
  char *end;
  if (*text < '0' || *text > '9') return 0;
  *port = strtol(text, &end, 10);
  return *end == '\0' && *port <= 65535;
}

int main(int argc, char **argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: %s [NAME[/PROTO] | PORT[/PROTO]]\n", argv[0]);
    return 2;
  }
  sv_accessor *sv = __vex_lcl_sv();
  if (sv == NULL) {
    perror("__vex_lcl_sv");
    return 1;
  }

  int found = 0;
  if (argc == 1) {
    struct servent *e;
    while ((e = sv->next(sv)) != NULL) {
      print_entry(e);
      found = 1;
    }
  } else {
    /* The protocol follows the last "/": NAME/ asks for the empty one. */
    char *key = argv[1];
    char *slash = strrchr(key, '/');
    const char *proto = NULL;
    if (slash != NULL) {
      *slash = '\0';
      proto = slash + 1;
    }
    long port;
    struct servent *e = parse_port(key, &port) ? sv->lookup_port(sv, htons((uint16_t)port), proto)
                                               : sv->lookup_name(sv, key, proto);
    if (e != NULL) {
      print_entry(e);
      found = 1;
    } else {
      fprintf(stderr, "%s%s%s: not found\n", key, proto != NULL ? "/" : "",
              proto != NULL ? proto : "");
    }
  }
  sv->close(sv);
  return found ? 0 : 1;
}
