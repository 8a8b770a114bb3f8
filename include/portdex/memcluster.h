/* The memory cluster allocator: per-size free lists carved from chunks.
 * See libportdex(3). */
#ifndef PORTDEX_MEMCLUSTER_H
#define PORTDEX_MEMCLUSTER_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks carry no size, so a put must repeat its get's size; the first get initialises with
   default sizes, after which __meminit fails with EEXIST. */
int __meminit(size_t max_size, size_t chunk_size);
void *__memget(size_t size);
void *__memget_record(size_t size, const char *file, int line);
void __memput(void *mem, size_t size);
void __memput_record(void *mem, size_t size, const char *file, int line);
int __memactive(void);

/* Prints nothing before initialisation; the line marked >= counts gets passed to malloc. */
void __memstats(FILE *out);
void *__memget_debug(size_t size, const char *file, int line);
void __memput_debug(void *mem, size_t size, const char *file, int line);

#ifdef __cplusplus
}
#endif

#endif
