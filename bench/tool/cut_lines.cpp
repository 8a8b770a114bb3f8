// Reads the services file of its argument and cuts its lines into entries,
// and nothing more: the fair peer of a whole tool run, paying the same
// process start, loading and C++ runtime, with none of the tool's work on
// the entries. Exits 1 when the file cannot be opened or read.
#include <cstdio>

#include "portdex/services.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  static lclsv_file sv;
  sv.fp = std::fopen(argv[1], "r");
  if (sv.fp == nullptr) return 1;
  // Each entry is looked at, as the tool looks at it, and no more.
  unsigned long ports = 0;
  while (const servent *e = __vex_lclsv_fnxt(&sv)) ports += static_cast<unsigned>(e->s_port);
  const bool ok = !std::ferror(sv.fp);
  std::fclose(sv.fp);
  return ok && ports != ~0ul ? 0 : 1;
}
