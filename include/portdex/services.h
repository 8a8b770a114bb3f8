/* The local services source: the services file line reader and the
 * services accessor. See libportdex(3). */
#ifndef PORTDEX_SERVICES_H
#define PORTDEX_SERVICES_H

#include <netdb.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reading state of one services file. Only fp needs a value before the
 * first call of __vex_lclsv_fnxt; the entry it returns lives in linebuf
 * and alias_slots until the next call. */
typedef struct lclsv_file {
  FILE *fp;
  char linebuf[8193]; /* the reader uses at most 8192 bytes of it */
  struct servent entry;
  char *alias_slots[35]; /* at most 34 aliases, then a null pointer */
} lclsv_file;

/* The next usable entry of sv->fp, or null at end of file or on a read
 * error (tell them apart with ferror). */
struct servent *__vex_lclsv_fnxt(lclsv_file *sv);

/* A services accessor: lookups from the services database, or from the
 * services file when the database cannot be opened. Every operation takes
 * the accessor itself; an entry returned stays valid until the next
 * operation on the same accessor. */
typedef struct sv_accessor sv_accessor;
struct sv_accessor {
  void *state;
  void (*close)(sv_accessor *sv);
  struct servent *(*lookup_name)(sv_accessor *sv, const char *name, const char *proto);
  struct servent *(*lookup_port)(sv_accessor *sv, int port, const char *proto);
  struct servent *(*next)(sv_accessor *sv);
  void (*rewind)(sv_accessor *sv);
  void (*release)(sv_accessor *sv);
  void *spare1;
  void *spare2;
};

/* A new, unopened accessor, or null with errno ENOMEM. */
sv_accessor *__vex_lcl_sv(void);

#ifdef __cplusplus
}
#endif

#endif
