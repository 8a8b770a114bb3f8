#include "portdex/memcluster.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assert/checks.h"
#include "memory/limits.h"

namespace {

using portdex::kChunksPerBatch;
using portdex::kRoundUnit;
using portdex::round_size;

// The first word of a free block or of a spare chunk.
struct link {
  link *next;
};

struct size_stats {
  unsigned long gets;             // blocks of this requested size held now
  unsigned long cumulative_gets;  // gets ever made of this requested size
  unsigned long chunks_carved;    // chunks carved for this rounded size
  unsigned long free_blocks;      // length of the free list of this rounded size
};

// Process-wide state. The allocator is initialised exactly when freelists
// exists; stats exists with it. Neither is ever released.
std::size_t max_size;
std::size_t chunk_size;
link **freelists;    // max_size list heads, indexed by rounded size
link *spare_chunks;  // uncarved chunks of the latest batch, in address order
size_stats *stats;   // max_size + 1 records; record max_size counts malloc'd blocks

// The allocator's checks report fixed positions, whatever lines they stand on.
constexpr const char *kCheckFile = "memcluster";
constexpr int kPutUninitialisedLine = 355;
constexpr int kPutUnheldLargeLine = 399;
constexpr int kPutUnheldSmallLine = 436;

// Sizes that the lists, the batches and the tables can be built with.
bool sizes_are_usable(std::size_t bound, std::size_t chunk) {
  if (chunk % kRoundUnit != 0) return false;
  // The largest rounded size below the bound must fit in one chunk.
  const std::size_t largest = (bound - 1) / kRoundUnit * kRoundUnit;
  if (largest > chunk) return false;
  std::size_t bytes;
  if (__builtin_mul_overflow(kChunksPerBatch, chunk, &bytes)) return false;
  if (__builtin_mul_overflow(bound, sizeof(link *), &bytes)) return false;
  std::size_t records;
  if (__builtin_add_overflow(bound, std::size_t{1}, &records)) return false;
  return !__builtin_mul_overflow(records, sizeof(size_stats), &bytes);
}

// Takes the next spare chunk, obtaining a new batch when none is left, and
// carves it into the empty list of rounded size r.
bool refill(std::size_t r) {
  if (spare_chunks == nullptr) {
    char *batch = static_cast<char *>(std::malloc(kChunksPerBatch * chunk_size));
    if (batch == nullptr) {
      errno = ENOMEM;
      return false;
    }
    // An earlier batch is fully carved by now; batches are never freed.
    link *next = nullptr;
    for (std::size_t k = kChunksPerBatch; k-- > 0;) {
      link *chunk = reinterpret_cast<link *>(batch + k * chunk_size);
      chunk->next = next;
      next = chunk;
    }
    spare_chunks = next;
  }
  char *chunk = reinterpret_cast<char *>(spare_chunks);
  spare_chunks = spare_chunks->next;

  const std::size_t count = chunk_size / r;
  stats[r].free_blocks += count;
  stats[r].chunks_carved += 1;
  // Linked back to front so that block 0 ends up the head, and the blocks go
  // out in ascending address order.
  link *next = freelists[r];
  for (std::size_t j = count; j-- > 0;) {
    link *block = reinterpret_cast<link *>(chunk + j * r);
    block->next = next;
    next = block;
  }
  freelists[r] = next;
  return true;
}

// The complete get; get() below takes only the common case inline.
__attribute__((noinline)) void *get_slow(std::size_t size) {
  const std::size_t r = round_size(size);
  if (freelists == nullptr && __meminit(0, 0) == -1) return nullptr;
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The same bound test as in put_slow(), so a malloc'd block always goes to free.
  if (size >= max_size || r >= max_size) {
    // Counted before the call, and left counted when malloc fails.
    stats[max_size].gets += 1;
    stats[max_size].cumulative_gets += 1;
    return std::malloc(size);
  }
  if (freelists[r] == nullptr && !refill(r)) return nullptr;
  link *block = freelists[r];
  freelists[r] = block->next;
  stats[size].gets += 1;
  stats[size].cumulative_gets += 1;
  stats[r].free_blocks -= 1;
  return block;
}

// The complete release, with the checks; put() below takes only the common
// case inline.
__attribute__((noinline)) void put_slow(void *mem, std::size_t size) {
  const std::size_t r = round_size(size);
  PORTDEX_CHECK_AT(kCheckFile, kPutUninitialisedLine, assertion_require, freelists != NULL);
  if (size == 0) {
    errno = EINVAL;
    return;
  }
  // Only reached when a callback returned from the report above: there are
  // no tables to put the block in.
  if (freelists == nullptr) return;
  if (size >= max_size || r >= max_size) {
    std::free(mem);
    PORTDEX_CHECK_AT(kCheckFile, kPutUnheldLargeLine, assertion_insist, stats[max_size].gets != 0U);
    stats[max_size].gets -= 1;
    return;
  }
  link *block = static_cast<link *>(mem);
  block->next = freelists[r];
  freelists[r] = block;
  PORTDEX_CHECK_AT(kCheckFile, kPutUnheldSmallLine, assertion_insist, stats[size].gets != 0U);
  stats[size].gets -= 1;
  stats[r].free_blocks += 1;
}

// For a rounded size r on an initialised allocator: whether the size is
// neither 0 nor at or above the bound. r is 0 exactly for size 0 and for the
// sizes whose rounding wraps, which are above any bound; otherwise r is at
// least the size, so r below the bound puts both below it.
inline bool below_bound(std::size_t r) { return r - 1 < max_size - 1; }

// A block off a non-empty list: the same steps as get_slow() takes then.
inline void *get(std::size_t size) {
  const std::size_t r = round_size(size);
  link **lists = freelists;
  if (__builtin_expect(lists != nullptr && below_bound(r), 1)) {
    link *block = lists[r];
    if (__builtin_expect(block != nullptr, 1)) {
      lists[r] = block->next;
      size_stats *records = stats;
      records[size].gets += 1;
      records[size].cumulative_gets += 1;
      records[r].free_blocks -= 1;
      return block;
    }
  }
  return get_slow(size);
}

// A block below the bound whose size is held: the same steps as put_slow()
// takes when its checks pass.
inline void put(void *mem, std::size_t size) {
  const std::size_t r = round_size(size);
  link **lists = freelists;
  if (__builtin_expect(lists != nullptr && below_bound(r), 1)) {
    size_stats *records = stats;
    if (__builtin_expect(records[size].gets != 0, 1)) {
      link *block = static_cast<link *>(mem);
      block->next = lists[r];
      lists[r] = block;
      records[size].gets -= 1;
      records[r].free_blocks += 1;
      return;
    }
  }
  put_slow(mem, size);
}

}  // namespace

extern "C" {

int __meminit(std::size_t init_max_size, std::size_t init_chunk_size) {
  if (freelists != nullptr) {
    errno = EEXIST;
    return -1;
  }
  const std::size_t bound = init_max_size != 0 ? init_max_size : portdex::kDefaultMaxSize;
  const std::size_t chunk = init_chunk_size != 0 ? init_chunk_size : portdex::kDefaultChunkSize;
  if (!sizes_are_usable(bound, chunk)) {
    errno = EINVAL;
    return -1;
  }
  link **lists = static_cast<link **>(std::malloc(bound * sizeof(link *)));
  if (lists == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  size_stats *records = static_cast<size_stats *>(std::malloc((bound + 1) * sizeof(size_stats)));
  if (records == nullptr) {
    std::free(lists);
    errno = ENOMEM;
    return -1;
  }
  std::memset(lists, 0, bound * sizeof(link *));
  std::memset(records, 0, (bound + 1) * sizeof(size_stats));
  max_size = bound;
  chunk_size = chunk;
  freelists = lists;
  stats = records;
  spare_chunks = nullptr;
  return 0;
}

void *__memget(std::size_t size) { return get(size); }

void *__memget_record(std::size_t size, const char * /*file*/, int /*line*/) { return get(size); }

void __memput(void *mem, std::size_t size) { put(mem, size); }

void __memput_record(void *mem, std::size_t size, const char * /*file*/, int /*line*/) {
  put(mem, size);
}

int __memactive(void) {
  if (stats == nullptr) return 0;
  for (std::size_t i = 1; i <= max_size; ++i) {
    if (stats[i].gets != 0) return 1;
  }
  return 0;
}

void __memstats(FILE *out) {
  if (freelists == nullptr) return;
  for (std::size_t i = 1; i <= max_size; ++i) {
    const size_stats &record = stats[i];
    if (record.cumulative_gets == 0 && record.gets == 0) continue;
    std::fprintf(out, "%s%5lu: %11lu gets, %11lu rem", i == max_size ? ">=" : "  ",
                 static_cast<unsigned long>(i), record.cumulative_gets, record.gets);
    if (record.chunks_carved != 0) {
      std::fprintf(out, " (%lu bl, %lu ff)", record.chunks_carved, record.free_blocks);
    }
    std::fputc('\n', out);
  }
}

void *__memget_debug(std::size_t size, const char *file, int line) {
  void *mem = __memget_record(size, file, line);
  // fprintf may change errno; the caller sees the get's.
  const int saved = errno;
  std::fprintf(stderr, "%s:%d: memget(%lu) -> %p\n", file, line, static_cast<unsigned long>(size),
               mem);
  errno = saved;
  return mem;
}

void __memput_debug(void *mem, std::size_t size, const char *file, int line) {
  // Written first, so the line is out even when the release then fails.
  std::fprintf(stderr, "%s:%d: memput(%p, %lu)\n", file, line, mem,
               static_cast<unsigned long>(size));
  __memput_record(mem, size, file, line);
}

}  // extern "C"
